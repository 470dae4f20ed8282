# Sourced by the build scripts. Where the machine has ccache, sets
# compiler_cache to the CMake options that compile through it, else to none.
#   . scripts/compiler_cache.sh ROOT    ROOT: the clone's top folder
# ccache hashes the paths under ROOT relative to it and leaves the working
# folder out of the hash (it is in the debugging information only), so a fresh
# clone in another folder hits what an earlier clone's build cached.
compiler_cache=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$1" CCACHE_NOHASHDIR=1
  compiler_cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
