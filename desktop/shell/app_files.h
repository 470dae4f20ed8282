#pragma once

#include <span>
#include <string_view>
#include <vector>

// The files of desktop/app/ as the build made them into the program, with the
// build settings (version, update endpoint, update key) filled in.
namespace pelmo_desktop::app_files {

// app.json: the application's configuration.
std::string_view config();
// permissions/app.json: the manifest of the shell's own commands.
std::string_view app_manifest();
// permissions/framework.json: the window layer's modules and plugins, by manifest key.
std::string_view framework_manifests();
// capabilities/*.json: the static grants, window "main" first.
std::vector<std::string_view> capabilities();
// The build settings of the About box: the maker's name and the product's page,
// which is also the update dialogs' download page.
std::string_view maker();
std::string_view product_page();
// icons/128x128@2x.png: the program's icon, from which the windows' icon is made.
std::span<const unsigned char> icon();

}  // namespace pelmo_desktop::app_files
