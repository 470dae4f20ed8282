#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/columns.h"
#include "store/sqlite.h"

// One table per stored record gives both the column list its SELECT
// statements name and the reader that takes those columns by position:
//
//   template <>
//   struct RowTable<Map> {
//     static constexpr auto columns = std::tuple{
//         column("id", &Map::id), column("name", &Map::name), ...};
//   };
//
// A column is an SQL expression and the member it fills, read by the member's
// type (Columns' strict rules: Id32, std::int32_t, std::int64_t, bool, double,
// std::string, their optionals, and byte vectors), or by a function
// `value(Columns&, int index)` given as the third argument.
//
// A column whose value decodes from its stored form, in a way that can fail
// (an address, a JSON text), is given by `decoded`. Its stored form is read
// first, before any other column of the row; the decoding runs in its place
// among the others. A row with several bad columns thus reports a stored form
// of the wrong type first, then the first bad column in table order.
namespace pelmo_core::store {

template <class T>
struct RowTable;

template <class R, class M, class Read>
struct Column {
  std::string_view sql;
  M R::*member;
  Read read;
};

struct ByType {};

template <class R, class M>
constexpr Column<R, M, ByType> column(std::string_view sql, M R::*member) {
  return {sql, member, {}};
}
template <class R, class M, class Read>
constexpr Column<R, M, Read> column(std::string_view sql, M R::*member, Read read) {
  return {sql, member, read};
}

// `decode(const Stored&)` gives the member's value or the StoreError to report.
template <class R, class M, class Stored, class Decode>
struct DecodedColumn {
  std::string_view sql;
  M R::*member;
  Decode decode;
};

// The stored form is read by the member rules of `Stored`: text unless named.
template <class Stored = std::string, class R, class M, class Decode>
constexpr DecodedColumn<R, M, Stored, Decode> decoded(std::string_view sql, M R::*member, Decode decode) {
  return {sql, member, decode};
}

namespace detail {

template <class M>
M read_by_type(Columns& c, int i) {
  if constexpr (std::is_same_v<M, std::string>) return c.text(i);
  else if constexpr (std::is_same_v<M, std::optional<std::string>>) return c.opt_text(i);
  else if constexpr (std::is_same_v<M, Id32>) return c.id32(i);
  else if constexpr (std::is_same_v<M, std::optional<Id32>>) return c.opt_id32(i);
  else if constexpr (std::is_same_v<M, std::int32_t>) return c.int32(i);
  else if constexpr (std::is_same_v<M, std::int64_t>) return c.int64(i);
  else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) return c.opt_int64(i);
  else if constexpr (std::is_same_v<M, bool>) return c.flag(i);
  else if constexpr (std::is_same_v<M, double>) return c.real(i);
  else if constexpr (std::is_same_v<M, std::optional<double>>) return c.opt_real(i);
  else if constexpr (std::is_same_v<M, std::vector<std::uint8_t>>) return c.bytes(i);
  else static_assert(sizeof(M) == 0, "no column rule for this member type");
}

template <class T>
constexpr std::size_t column_list_size() {
  return std::apply(
      [](const auto&... c) { return (c.sql.size() + ... + 0) + 2 * (sizeof...(c) - 1); }, RowTable<T>::columns);
}

template <class T>
struct ColumnList {
  static constexpr auto chars = [] {
    std::array<char, column_list_size<T>()> out{};
    std::size_t at = 0;
    std::apply(
        [&](const auto&... c) {
          auto put = [&](std::string_view sql) {
            if (at > 0) {
              out[at++] = ',';
              out[at++] = ' ';
            }
            for (char ch : sql) out[at++] = ch;
          };
          (put(c.sql), ...);
        },
        RowTable<T>::columns);
    return out;
  }();
};

// What the first pass keeps of a column: a decoded column's stored form.
struct NothingStored {};
template <class C>
struct StoredOf {
  using type = NothingStored;
};
template <class R, class M, class Stored, class Decode>
struct StoredOf<DecodedColumn<R, M, Stored, Decode>> {
  using type = Stored;
};

template <class C>
void read_stored(const C&, Columns&, int, NothingStored&) {}
template <class R, class M, class Stored, class Decode>
void read_stored(const DecodedColumn<R, M, Stored, Decode>&, Columns& c, int index, Stored& stored) {
  stored = read_by_type<Stored>(c, index);
}

template <class R, class M, class Read>
void read_column(const Column<R, M, Read>& col, Columns& c, int index, NothingStored&, R& record) {
  if constexpr (std::is_same_v<Read, ByType>) {
    record.*(col.member) = read_by_type<M>(c, index);
  } else {
    record.*(col.member) = col.read(c, index);
  }
}
template <class R, class M, class Stored, class Decode>
void read_column(const DecodedColumn<R, M, Stored, Decode>& col, Columns& c, int, Stored& stored, R& record) {
  // After a failure nothing is decoded: the failure kept is the one reported.
  if (!c.ok()) return;
  auto value = col.decode(stored);
  if (value) {
    record.*(col.member) = std::move(*value);
  } else {
    c.fail(std::move(value.error()));
  }
}

}  // namespace detail

// "id, name, ...": the record's columns as its SELECT statements name them.
template <class T>
inline constexpr std::string_view column_list{detail::ColumnList<T>::chars.data(),
                                              detail::ColumnList<T>::chars.size()};

// "a.id, a.name, ...": the same columns read through the table alias `alias`
// of a join. Each column's SQL must start with a column name.
template <class T>
std::string qualified_column_list(std::string_view alias) {
  std::string out;
  std::apply(
      [&](const auto&... c) {
        auto put = [&](std::string_view sql) {
          if (!out.empty()) out += ", ";
          out.append(alias).append(".").append(sql);
        };
        (put(c.sql), ...);
      },
      RowTable<T>::columns);
  return out;
}

template <class T>
inline constexpr int column_total = static_cast<int>(std::tuple_size_v<decltype(RowTable<T>::columns)>);

// The record from the row's columns, or the first failure in the order above.
template <class T>
StoreResult<T> read_row(const Row& row) {
  using Table = std::remove_cvref_t<decltype(RowTable<T>::columns)>;
  Columns c(row);
  T record{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::tuple<typename detail::StoredOf<std::tuple_element_t<I, Table>>::type...> stored;
    (detail::read_stored(std::get<I>(RowTable<T>::columns), c, static_cast<int>(I), std::get<I>(stored)), ...);
    (detail::read_column(std::get<I>(RowTable<T>::columns), c, static_cast<int>(I), std::get<I>(stored), record), ...);
  }(std::make_index_sequence<column_total<T>>());
  return c.finish(std::move(record));
}

}  // namespace pelmo_core::store
