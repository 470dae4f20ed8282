# Builds the application's configuration and permission files into the desktop
# library as texts, which the context creation parses at start-up. The build
# settings below fill in the configuration.
set(PELMO_UPDATE_HOST "updates.pelmo.invalid" CACHE STRING
    "Host of the update endpoint https://HOST/pelmo/latest.json")
# The default is a key whose secret half was never kept: a build that does not
# set the maker's key accepts no update.
set(PELMO_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkVBOTIyNjFCQUY2RkYxQwpSV1FjLy9hNllTS3BMdjVpYzJuVHU4UXlISjBPYUtva1dxMVZUckpVMnJGMkpYd1JWN1RjeSsyZAo="
    CACHE STRING "Base64 text of the minisign public-key file that verifies updates")

# The maker's name (the About box's copyright line) and the product's page
# (the About box's website and the update dialogs' download page).
set(PELMO_MAKER "The Pelmo developers" CACHE STRING "The maker's name, shown in the About box")
set(PELMO_PRODUCT_PAGE "https://pelmo.invalid/" CACHE STRING
    "The product's page: the About box's website and the update dialogs' download page")

set(PELMO_VERSION ${PROJECT_VERSION})
set(PELMO_UPDATE_ENDPOINT "https://${PELMO_UPDATE_HOST}/pelmo/latest.json")

set(app_dir ${CMAKE_CURRENT_LIST_DIR})
set(app_files app.json permissions/app.json permissions/framework.json capabilities/main.json
              capabilities/tools.json)
list(TRANSFORM app_files PREPEND ${app_dir}/ OUTPUT_VARIABLE app_file_paths)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${app_file_paths})
foreach(name ${app_files})
  file(READ ${app_dir}/${name} text)
  string(CONFIGURE "${text}" text @ONLY)
  string(MAKE_C_IDENTIFIER ${name} id)
  set(app_file_${id} "${text}")
endforeach()

# The program's icon: the largest of the bundle's images, as bytes.
set(icon_file ${app_dir}/icons/128x128@2x.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${icon_file})
file(READ ${icon_file} icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," app_icon_bytes "${icon_hex}")

set(generated ${CMAKE_CURRENT_BINARY_DIR}/app_files.cpp)
file(CONFIGURE OUTPUT ${generated} CONTENT [==[
// Made by desktop/app/app_files.cmake from the files in desktop/app/.
#include "shell/app_files.h"

namespace pelmo_desktop::app_files {

std::string_view config() { return R"pelmo_file(@app_file_app_json@)pelmo_file"; }
std::string_view app_manifest() { return R"pelmo_file(@app_file_permissions_app_json@)pelmo_file"; }
std::string_view framework_manifests() { return R"pelmo_file(@app_file_permissions_framework_json@)pelmo_file"; }
std::string_view maker() { return R"pelmo_file(@PELMO_MAKER@)pelmo_file"; }
std::string_view product_page() { return R"pelmo_file(@PELMO_PRODUCT_PAGE@)pelmo_file"; }
std::span<const unsigned char> icon() {
  static constexpr unsigned char bytes[] = {@app_icon_bytes@};
  return bytes;
}
std::vector<std::string_view> capabilities() {
  return {R"pelmo_file(@app_file_capabilities_main_json@)pelmo_file",
          R"pelmo_file(@app_file_capabilities_tools_json@)pelmo_file"};
}

}  // namespace pelmo_desktop::app_files
]==] @ONLY)
target_sources(pelmo_desktop PRIVATE ${generated})
