#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace pelmod::auth {

// The host key: the text with which the command line on this computer proves
// that it runs here. Kept in "host.key" in the data folder.
//
// A file whose text, trimmed, is 64 bytes gives that text (its characters are
// not examined). A missing file, or one that is not UTF-8 or of another length,
// is replaced by 64 lower-case hexadecimal digits of 32 random bytes, written
// privately and whole (the data folder is created first, private). A file that
// exists but cannot be read is an error ("read the host key {}"), never
// overwritten. Other errors: "system random", or the system's text of a failed
// folder creation or write.
pelmo_core::Result<std::string> load_or_create_host_key(const std::filesystem::path& data_dir);

}  // namespace pelmod::auth
