#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace pelmo_core {

// How claim_private_dir treats a folder that is not there, and a link in the
// folder's place.
struct PrivateDirRules {
  bool create_missing = true;  // else a missing folder is left to whoever first writes to it
  bool follow_link = false;    // else a link is refused like any other non-folder
};

// What claim_private_dir found.
struct ClaimedDir {
  bool missing = false;              // not there, and left so
  std::optional<mode_t> opened_from;  // the wider mode it had before it was made 0700
};

// Makes `dir` a folder that only this user can enter: created 0700 with its
// missing parents when it is not there (unless the rules leave it), set to
// 0700 when it is this user's own folder with a wider mode. A folder of
// another user or anything that is no folder is refused ("{dir} belongs to
// another user (uid N)", "{dir} is not a folder"), and nothing is changed.
// The folder is looked at and changed through one descriptor, so that what
// is changed is what was looked at.
Result<ClaimedDir> claim_private_dir(const std::filesystem::path& dir, PrivateDirRules rules = {});

}  // namespace pelmo_core
