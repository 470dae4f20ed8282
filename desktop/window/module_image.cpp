// plugin:image|* and plugin:resources|close: images as resources of the pages.
#include <array>

#include <fmt/format.h>

#include "base/private_file.h"
#include "window/module_commands.h"
#include "window/windows.h"

namespace pelmo_desktop::window {

namespace {

// Far above any icon; only keeps a wrong path (a device, a huge file) from filling memory.
constexpr std::size_t kImageFileLimit = 256 * 1024 * 1024;

using pelmo_core::json::Value;

// Reads a JSON list of numbers from 0 to 255. One entry that is anything else, such as 256, -1 or
// a text, fails the whole argument; an empty list is accepted.
std::expected<std::vector<unsigned char>, std::string> bytes_arg(const Value& args, std::string_view key) {
  const pelmo_core::json::Array* list = args[key].as_array();
  // Built up front because the missing list and the bad entry fail with the same text.
  std::string bad = fmt::format("invalid args `{}`: a list of bytes is required", key);
  if (!list) return std::unexpected(bad);
  std::vector<unsigned char> out;
  out.reserve(list->size());
  for (const Value& v : *list) {
    std::optional<std::uint64_t> b = v.as_u64();
    if (!b || *b > 255) return std::unexpected(bad);
    out.push_back(static_cast<unsigned char>(*b));
  }
  return out;
}

// Stores the image in the resource table and answers with its id, which the page passes as `rid`
// from then on. The entry stays until the page closes it with plugin:resources|close.
CommandResult keep(ModuleCall& c, IconImage image) {
  auto& state = c.windows.module_state();
  std::uint32_t rid = state.next_resource++;
  state.resources.emplace(rid, std::move(image));
  return module::json(Value(rid));
}

// An image decoded at its own size.
std::expected<IconImage, std::string> decode(std::span<const unsigned char> bytes) {
  // This first pass only finds out the image's own size. The pixels come from load_icon, which
  // decodes the bytes again and scales to that same size.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) != 0;
  // As in load_icon, the loader is closed even after a failed write, and the error slot is passed
  // only while it is still empty.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) != 0 && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The size is read before the loader is released, since the pixbuf belongs to the loader.
  // Without a pixbuf the size stays 0 x 0, which the check below turns into a failure.
  IconSize size = pixbuf ? IconSize{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)} : IconSize{};
  std::string message = error ? error->message : "the image could not be decoded";
  g_clear_error(&error);
  g_object_unref(loader);
  if (!ok || size.width < 1) return std::unexpected(message);
  return load_icon(bytes, size);
}

// Takes pixels that are already decoded, four bytes each, so the image decoder is not involved.
// id_arg is used for the dimensions because it reads any unsigned 32-bit number; its failure text
// therefore speaks of a resource id.
CommandResult image_new(ModuleCall& c) {
  auto rgba = bytes_arg(c.args, "rgba");
  if (!rgba) return std::unexpected(rgba.error());
  auto width = module::id_arg(c.args, "width");
  if (!width) return std::unexpected(width.error());
  auto height = module::id_arg(c.args, "height");
  if (!height) return std::unexpected(height.error());
  if (std::uint64_t{*width} * *height * 4 != rgba->size())
    return std::unexpected(std::string("the pixels do not fill width x height x 4 bytes"));
  return keep(c, IconImage{std::move(*rgba), *width, *height});
}

CommandResult from_bytes(ModuleCall& c) {
  auto bytes = bytes_arg(c.args, "bytes");
  if (!bytes) return std::unexpected(bytes.error());
  auto image = decode(*bytes);
  if (!image) return std::unexpected(image.error());
  return keep(c, std::move(*image));
}

CommandResult from_path(ModuleCall& c) {
  auto path = module::text_arg(c.args, "path");
  if (!path) return std::unexpected(path.error());
  // The read is bounded by kImageFileLimit, and the failure names only the path, not the reason.
  auto bytes = pelmo_core::read_file(*path, kImageFileLimit);
  if (!bytes) return std::unexpected(fmt::format("cannot read {}", *path));
  auto image = decode(*bytes);
  if (!image) return std::unexpected(image.error());
  return keep(c, std::move(*image));
}

// Looks up the image that `rid` names. The pointer leads into the resource table, so it must not
// be used once the entry is erased.
std::expected<const IconImage*, std::string> image_of(ModuleCall& c) {
  auto rid = module::id_arg(c.args, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto& resources = c.windows.module_state().resources;
  auto it = resources.find(*rid);
  // Menu entries live in the same table under the same kind of id, so an id that exists may still
  // not be an image; both cases get the same failure.
  if (it == resources.end() || !std::holds_alternative<IconImage>(it->second))
    return std::unexpected(fmt::format("no image with the id {}", *rid));
  return &std::get<IconImage>(it->second);
}

CommandResult rgba(ModuleCall& c) {
  auto image = image_of(c);
  if (!image) return std::unexpected(image.error());
  pelmo_core::json::Array bytes;
  bytes.reserve((*image)->rgba.size());
  // Each byte becomes a JSON number, the same form that plugin:image|new takes as `rgba`.
  for (std::uint8_t b : (*image)->rgba) bytes.push_back(Value(b));
  return module::json(Value(std::move(bytes)));
}

CommandResult size(ModuleCall& c) {
  auto image = image_of(c);
  if (!image) return std::unexpected(image.error());
  return module::json(Value::object({{"width", Value((*image)->width)}, {"height", Value((*image)->height)}}));
}

CommandResult close(ModuleCall& c) {
  auto rid = module::id_arg(c.args, "rid");
  if (!rid) return std::unexpected(rid.error());
  // Erases whatever the id names, a menu entry as well as an image, and an unknown id is no
  // failure. Menus may still list an erased id; they skip it when they are listed or shown.
  c.windows.module_state().resources.erase(*rid);
  return "null";
}

constexpr std::array<ModuleCommand, 5> image_commands = {{
    {"plugin:image|from_bytes", from_bytes},
    {"plugin:image|from_path", from_path},
    {"plugin:image|new", image_new},
    {"plugin:image|rgba", rgba},
    {"plugin:image|size", size},
}};

// The resources module has its own list because its command prefix differs, though it works on the
// table that the images are kept in.
constexpr std::array<ModuleCommand, 1> resources_commands = {{{"plugin:resources|close", close}}};

}  // namespace

std::span<const ModuleCommand> image_module() { return image_commands; }
std::span<const ModuleCommand> resources_module() { return resources_commands; }

}  // namespace pelmo_desktop::window
