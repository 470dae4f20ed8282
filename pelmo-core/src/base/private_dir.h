#pragma once

#include <filesystem>

#include "base/error.h"

namespace pelmo_core {

// Makes `dir` a folder that only this user can enter: created 0700 with its
// missing parents when it is not there, set to 0700 when it is this user's
// own folder with a wider mode. A folder of another user, a link or anything
// that is no folder is refused ("{dir} belongs to another user", "{dir} is
// not a folder"), and nothing is changed.
Result<void> claim_private_dir(const std::filesystem::path& dir);

}  // namespace pelmo_core
