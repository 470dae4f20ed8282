#pragma once

#include <filesystem>
#include <sys/types.h>

#include "store/store_error.h"

namespace pelmo_core::store {

// While it lives, files this process creates get no group or other
// permissions. The mask is process-wide: other threads' new files are
// tightened too for that moment, never widened.
class PrivateCreation {
 public:
  PrivateCreation();
  ~PrivateCreation();
  PrivateCreation(const PrivateCreation&) = delete;
  PrivateCreation& operator=(const PrivateCreation&) = delete;

 private:
  mode_t saved_;
};

// Takes the group and other permissions off `path` when it exists; never adds any.
StoreResult<void> make_private(const std::filesystem::path& path);

}  // namespace pelmo_core::store
