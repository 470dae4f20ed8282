/*
 * Picks fixed wording by exact comparison; the views point at literals, so never dangle.
 */
#include "tools/account_words.h"

namespace pelmo_desktop::tools {

std::string_view account_words(const std::optional<std::string>& access) {
  if (access == "read") return "the read-only account";
  if (access == "full") return "the full account";
  return "no saved account";
}

}  // namespace pelmo_desktop::tools
