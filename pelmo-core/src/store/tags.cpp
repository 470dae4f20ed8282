/*
 * Converts tag lists to and from their JSON text, handing a read failure on as an Error and not a
 * StoreError.
 */
#include "store/tags.h"

#include "json/bind.h"

namespace pelmo_core::store {

Result<std::vector<std::string>> tags_from_json(std::string_view text) {
  auto tags = json::read<std::vector<std::string>>(text);
  if (!tags) return std::unexpected(tags.error().to_error());
  return std::move(*tags);
}

std::string tags_to_json(const std::vector<std::string>& tags) { return json::to_json(tags); }

}  // namespace pelmo_core::store
