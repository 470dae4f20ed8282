#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmo_core::store {

// A device's tags as stored: a JSON array of strings, in list order, duplicates
// and empty texts kept. Errors carry the reader's exact text and position.
Result<std::vector<std::string>> tags_from_json(std::string_view text);
// Compact; "[]" for no tags.
std::string tags_to_json(const std::vector<std::string>& tags);

}  // namespace pelmo_core::store
