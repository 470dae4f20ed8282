/*
 * Builds the permission authority from the built-in manifests and grants first, since the windows
 * take their admission from it; when the permissions cannot be had, the error's text is returned
 * and nothing is built.
 */
#include "shell_layer.h"

#include "shell/context.h"
#include "common/page_table.h"

namespace pelmo_test {

std::expected<ShellLayer, std::string> shell_layer(pelmo_desktop::window::Dispatch dispatch) {
  auto built = pelmo_desktop::built_in_permissions();
  if (!built) return std::unexpected(built.error().to_string());
  ShellLayer layer;
  layer.authority =
      std::make_unique<pelmo_desktop::PermissionAuthority>(std::move(built->manifests), std::move(built->grants));
  pelmo_desktop::window::LayerOptions options;
  options.pages = pelmo_desktop::built_in_pages();
  options.admission = layer.authority->admission();
  options.dispatch = std::move(dispatch);
  layer.windows = std::make_unique<pelmo_desktop::window::Windows>(std::move(options));
  return layer;
}

}  // namespace pelmo_test
