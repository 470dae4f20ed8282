/*
 * Reads the whole devices table while parsing only rows that differ from the last read. read_all
 * walks the query's rows and known_ side by side, both in ascending id order. A row equal to its
 * kept encoding hands back the earlier shared record; any other is parsed and encoded anew.
 * same_columns reads the exact layout that encode_columns writes, so the two must change together.
 */
#include "store/device_rows.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "store/readers.h"

namespace pelmo_core::store {
namespace {

// Both loops below stop at this count, so a selected column beyond it could change without being
// noticed.
constexpr int kColumns = column_total<Device>;

// A row's columns as one text: per column its type byte, then an integer or
// a real as 8 bytes, or a text or blob as a 4-byte length and its bytes.
std::string encode_columns(const Row& row) {
  // An integer takes 9 bytes, the text abc takes 1 + 4 + 3 = 8, and a NULL takes just its type
  // byte. Numbers keep the machine's own byte order, which is enough because the encoding is
  // compared only in memory.
  std::string out;
  for (int c = 0; c < kColumns; ++c) {
    const ColumnType type = row.type(c);
    out += static_cast<char>(type);
    auto put_word = [&out](std::uint64_t word) {
      char bytes[8];
      std::memcpy(bytes, &word, sizeof bytes);
      out.append(bytes, sizeof bytes);
    };
    auto put_bytes = [&out](std::span<const char> bytes) {
      const auto size = static_cast<std::uint32_t>(bytes.size());
      char length[4];
      std::memcpy(length, &size, sizeof length);
      out.append(length, sizeof length);
      out.append(bytes.data(), bytes.size());
    };
    switch (type) {
      case ColumnType::Integer: put_word(static_cast<std::uint64_t>(row.integer(c))); break;
      // Reals are compared by bit pattern: 0.0 and -0.0 count as different, which costs only a
      // fresh parse.
      case ColumnType::Real: put_word(std::bit_cast<std::uint64_t>(row.real(c))); break;
      case ColumnType::Text: {
        const std::string_view text = row.text(c);
        put_bytes({text.data(), text.size()});
        break;
      }
      case ColumnType::Blob: {
        const auto blob = row.blob(c);
        put_bytes({reinterpret_cast<const char*>(blob.data()), blob.size()});
        break;
      }
      case ColumnType::Null: break;
    }
  }
  return out;
}

// Whether `row` has exactly the columns `encoded` holds; reads the row in
// place, without copying a column.
bool same_columns(const Row& row, std::string_view encoded) {
  std::size_t at = 0;
  auto take = [&](std::size_t n) -> std::string_view {
    // The position moves only when enough bytes remain, so it cannot pass the end and this
    // subtraction cannot wrap.
    if (encoded.size() - at < n) return {};
    std::string_view piece = encoded.substr(at, n);
    at += n;
    return piece;
  };
  auto same_word = [&](std::uint64_t word) {
    const std::string_view piece = take(8);
    return piece.size() == 8 && std::memcmp(piece.data(), &word, 8) == 0;
  };
  auto same_bytes = [&](const void* data, std::size_t size) {
    const std::string_view length = take(4);
    if (length.size() != 4) return false;
    std::uint32_t held = 0;
    std::memcpy(&held, length.data(), 4);
    if (held != size) return false;
    const std::string_view bytes = take(size);
    // An empty column may come with a null pointer, which memcmp must not be given even for size
    // 0.
    return bytes.size() == size && (size == 0 || std::memcmp(bytes.data(), data, size) == 0);
  };
  for (int c = 0; c < kColumns; ++c) {
    const ColumnType type = row.type(c);
    const std::string_view tag = take(1);
    // The type is compared first, so an integer 1 and a real 1.0 are different before their bytes
    // are looked at.
    if (tag.size() != 1 || tag[0] != static_cast<char>(type)) return false;
    bool same = true;
    switch (type) {
      case ColumnType::Integer: same = same_word(static_cast<std::uint64_t>(row.integer(c))); break;
      case ColumnType::Real: same = same_word(std::bit_cast<std::uint64_t>(row.real(c))); break;
      case ColumnType::Text: {
        const std::string_view text = row.text(c);
        same = same_bytes(text.data(), text.size());
        break;
      }
      case ColumnType::Blob: {
        const auto blob = row.blob(c);
        same = same_bytes(blob.data(), blob.size());
        break;
      }
      case ColumnType::Null: break;
    }
    if (!same) return false;
  }
  return at == encoded.size();
}

}  // namespace

StoreResult<std::vector<std::shared_ptr<const Device>>> DeviceRows::read_all(Connection& connection) {
  static const std::string kSql = fmt::format("SELECT {} FROM devices ORDER BY id", kDeviceColumns);
  auto stmt = connection.prepare(kSql);
  // Nothing has been moved out of known_ yet, so it stays intact when prepare fails.
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<Known> next;
  next.reserve(known_.size());
  std::vector<std::shared_ptr<const Device>> devices;
  devices.reserve(known_.size());
  std::size_t cursor = 0;  // the first known row not yet passed
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) {
      // A failed read keeps nothing: every row is parsed again next time.
      if (!more) {
        known_.clear();
        return std::unexpected(more.error());
      }
      break;
    }
    const Row row = stmt->row();
    // Relies on id being the first selected column. With known ids 1, 2, 4 and rows 1, 4, 5, row 4
    // moves the cursor past the vanished 2 and can reuse its entry, while row 5 finds none and is
    // parsed.
    const std::int64_t id = row.integer(0);
    while (cursor < known_.size() && known_[cursor].id < id) ++cursor;
    if (cursor < known_.size() && known_[cursor].id == id && same_columns(row, known_[cursor].columns)) {
      // Moving empties the old entry, so from here known_ has to be replaced at the end or cleared
      // on failure.
      next.push_back(std::move(known_[cursor++]));
    } else {
      auto device = read_device(row);
      if (!device) {
        known_.clear();
        return std::unexpected(device.error());
      }
      next.push_back(Known{device->id, encode_columns(row), std::make_shared<const Device>(std::move(*device))});
    }
    devices.push_back(next.back().device);
  }
  // Records dropped from the list live on for callers that still hold their pointers.
  known_ = std::move(next);
  return devices;
}

}  // namespace pelmo_core::store
