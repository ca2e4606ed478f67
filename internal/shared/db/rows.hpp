#pragma once

// Reading and writing whole rows through a table's Columns, for the
// repositories' .cpp files (SOCI stays out of every other header).
#include <soci/soci.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/db/statement.hpp"

namespace tavok::shared::db {

namespace detail {

// How a member travels: booleans and ints as a signed number, ids as an
// unsigned one, texts and instants as text.
enum class SlotKind { Integer, Unsigned, Text };

template <typename Field>
constexpr SlotKind KindOf() {
  if constexpr (std::is_same_v<Field, bool> || std::is_same_v<Field, int> || std::is_same_v<Field, std::int64_t> ||
                std::is_same_v<Field, std::optional<std::int64_t>>) {
    return SlotKind::Integer;
  }
  if constexpr (std::is_same_v<Field, std::uint64_t> || std::is_same_v<Field, std::optional<std::uint64_t>>) {
    return SlotKind::Unsigned;
  }
  return SlotKind::Text;
}

template <typename R>
SlotKind KindOf(const FieldOf<R>& field) {
  return std::visit([](auto member) { return KindOf<std::remove_cvref_t<decltype(std::declval<R&>().*member)>>(); },
                    field);
}

// A number column's value from the text the server sent. The driver's own
// reading builds a stream per value, which a page of rows pays hundreds of
// times over; this takes the same texts (all of it a decimal number in the
// member's range; on an unsigned member a minus sign wraps the number, as
// the driver's reading does) and refuses the others with the driver's error.
template <typename Number>
Number ParseNumber(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  const bool wrap = std::is_unsigned_v<Number> && first != last && *first == '-';
  if (wrap) ++first;
  Number value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) throw soci::soci_error("Cannot convert data.");
  return wrap ? static_cast<Number>(Number{0} - value) : value;
}

// One column's value on its way to or from the driver.
struct Slot {
  SlotKind kind = SlotKind::Text;
  std::string name;  // the parameter name, when written
  std::string text;
  long long integer = 0;
  unsigned long long unsigned_integer = 0;
  soci::indicator ind = soci::i_null;
};

// Binds the slot as an into() (every kind as text: RowReader parses the
// numbers) or a by-name use().
inline void Into(soci::statement& st, Slot& slot) { st.exchange(soci::into(slot.text, slot.ind)); }

inline void Use(soci::statement& st, Slot& slot) {
  switch (slot.kind) {
    case SlotKind::Integer:
      st.exchange(soci::use(slot.integer, slot.ind, slot.name));
      break;
    case SlotKind::Unsigned:
      st.exchange(soci::use(slot.unsigned_integer, slot.ind, slot.name));
      break;
    case SlotKind::Text:
      st.exchange(soci::use(slot.text, slot.ind, slot.name));
      break;
  }
}

}  // namespace detail

// Buffers for the rows of a SELECT made by Columns::Select: Into binds one
// into() per column in the table's order (the order of Columns::List), and
// after each fetch Record gives the row as an R.
template <typename R>
class RowReader {
 public:
  explicit RowReader(const Columns<R>& columns) : columns_(columns), slots_(columns.All().size()) {
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].kind = detail::KindOf<R>(columns.All()[i].field);
  }

  void Into(soci::statement& st) {
    for (detail::Slot& slot : slots_) detail::Into(st, slot);
  }

  // NULL reads as the member's zero value (an empty optional for optional
  // members).
  R Record() const {
    R out{};
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const detail::Slot& slot = slots_[i];
      const bool null = slot.ind == soci::i_null;
      // Numbers arrive as text (see detail::Into).
      long long integer = 0;
      unsigned long long unsigned_integer = 0;
      if (!null && slot.kind == detail::SlotKind::Integer) integer = detail::ParseNumber<long long>(slot.text);
      if (!null && slot.kind == detail::SlotKind::Unsigned) {
        unsigned_integer = detail::ParseNumber<unsigned long long>(slot.text);
      }
      std::visit(
          [&](auto member) {
            auto& field = out.*member;
            using Field = std::remove_cvref_t<decltype(field)>;
            if constexpr (std::is_same_v<Field, bool>) {
              field = integer != 0;
            } else if constexpr (std::is_same_v<Field, int>) {
              field = static_cast<int>(std::clamp<long long>(integer, INT_MIN, INT_MAX));
            } else if constexpr (std::is_same_v<Field, std::uint64_t>) {
              field = unsigned_integer;
            } else if constexpr (std::is_same_v<Field, std::int64_t>) {
              field = integer;
            } else if constexpr (std::is_same_v<Field, std::optional<std::int64_t>>) {
              field = null ? std::nullopt : std::optional<std::int64_t>(integer);
            } else if constexpr (std::is_same_v<Field, std::optional<std::uint64_t>>) {
              field = null ? std::nullopt : std::optional<std::uint64_t>(unsigned_integer);
            } else if constexpr (std::is_same_v<Field, std::string>) {
              field = null ? std::string() : slot.text;
            } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
              field = TextFrom(slot.text, slot.ind);
            } else if constexpr (std::is_same_v<Field, Instant>) {
              field = null ? Instant{} : FromDBTime(slot.text);
            } else {
              field = FromDBTime(slot.text, slot.ind);
            }
          },
          columns_.All()[i].field);
    }
    return out;
  }

 private:
  const Columns<R>& columns_;
  std::vector<detail::Slot> slots_;
};

// The values of one record for the columns a statement writes (kInsert or
// kUpdate), bound by name. Keep it alive until the statement has run.
template <typename R>
class RowWriter {
 public:
  // Only the named columns when `only` is given.
  RowWriter(const Columns<R>& columns, const R& record, unsigned writes,
            const std::vector<std::string_view>* only = nullptr) {
    for (const Column<R>& c : columns.All()) {
      if ((c.writes & writes) == 0) continue;
      if (only != nullptr && std::find(only->begin(), only->end(), c.name) == only->end()) continue;
      detail::Slot slot;
      slot.kind = detail::KindOf<R>(c.field);
      slot.name = std::string(c.name);
      slot.ind = soci::i_ok;
      std::visit(
          [&](auto member) {
            const auto& field = record.*member;
            using Field = std::remove_cvref_t<decltype(field)>;
            if constexpr (std::is_same_v<Field, bool>) {
              slot.integer = field ? 1 : 0;
            } else if constexpr (std::is_same_v<Field, int>) {
              slot.integer = field;
            } else if constexpr (std::is_same_v<Field, std::uint64_t>) {
              slot.unsigned_integer = field;
            } else if constexpr (std::is_same_v<Field, std::int64_t>) {
              slot.integer = field;
            } else if constexpr (std::is_same_v<Field, std::optional<std::int64_t>>) {
              slot.integer = field.value_or(0);
              slot.ind = field ? soci::i_ok : soci::i_null;
            } else if constexpr (std::is_same_v<Field, std::optional<std::uint64_t>>) {
              slot.unsigned_integer = field.value_or(0);
              slot.ind = field ? soci::i_ok : soci::i_null;
            } else if constexpr (std::is_same_v<Field, std::string>) {
              slot.text = field;
            } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
              const NullableText v = TextOrNull(field);
              slot.text = v.value;
              slot.ind = v.ind;
            } else if constexpr (std::is_same_v<Field, Instant>) {
              slot.text = ToDBTime(field);
            } else {
              const NullableText v = DBTimeOrNull(field);
              slot.text = v.value;
              slot.ind = v.ind;
            }
          },
          c.field);
      slots_.push_back(std::move(slot));
    }
  }

  void Use(soci::statement& st) {
    for (detail::Slot& slot : slots_) detail::Use(st, slot);
  }

 private:
  std::vector<detail::Slot> slots_;
};

// Runs `sql` (from columns.Select) after `bind` has added the statement's
// use() elements, and returns every row. For statements whose set of bound
// values is known only at run time.
template <typename R, typename Bind>
std::vector<R> SelectRowsBound(soci::session& session, const Columns<R>& columns, const std::string& sql, Bind&& bind) {
  RowReader<R> row(columns);
  soci::statement st(session);
  row.Into(st);
  bind(st);
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  st.execute();
  std::vector<R> out;
  while (st.fetch()) out.push_back(row.Record());
  return out;
}

// Runs `sql` (from columns.Select) with its parameters bound by name
// (soci::use(value, "name")) and returns every row.
template <typename R, typename... Params>
std::vector<R> SelectRows(soci::session& session, const Columns<R>& columns, const std::string& sql,
                          Params&&... params) {
  return SelectRowsBound(session, columns, sql,
                         [&](soci::statement& st) { (st.exchange(std::forward<Params>(params)), ...); });
}

// "SELECT COUNT(*) FROM <table> WHERE <where>" with the parameters bound by
// `bind`: the total of a paged list.
template <typename Bind>
long long CountRows(soci::session& session, std::string_view table, const std::string& where, Bind&& bind) {
  long long total = 0;
  soci::statement st(session);
  st.exchange(soci::into(total));
  bind(st);
  st.alloc();
  st.prepare("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + where);
  st.define_and_bind();
  st.execute(true);
  return total;
}

// Inserts the record's insert columns; returns the rows affected.
template <typename R>
long long InsertRow(soci::session& session, const Columns<R>& columns, const R& record) {
  RowWriter<R> values(columns, record, kInsert);
  soci::statement st(session);
  values.Use(st);
  st.alloc();
  st.prepare(columns.Insert());
  st.define_and_bind();
  st.execute(true);
  return st.get_affected_rows();
}

// Writes the record's update columns to the rows where `where` holds, its
// values bound by name like the columns'; returns the rows matched (see
// Exec).
template <typename R, typename... Params>
long long UpdateRows(soci::session& session, const Columns<R>& columns, const R& record, std::string_view where,
                     Params&&... params) {
  RowWriter<R> values(columns, record, kUpdate);
  soci::statement st(session);
  values.Use(st);
  (st.exchange(std::forward<Params>(params)), ...);
  st.alloc();
  st.prepare(columns.Update(where));
  st.define_and_bind();
  st.execute(true);
  return st.get_affected_rows();
}

// Writes only the named update columns of the record (the parts a change
// touched, so concurrent changes to other columns stand), then `more` with
// its values among params, to the rows where `where` holds; returns the rows
// matched.
//   UpdateColumns(session, cols, row, {"status", "updated_at"}, "version = version + :steps",
//                 "id = :id", soci::use(steps, "steps"), soci::use(id, "id"));
template <typename R, typename... Params>
long long UpdateColumns(soci::session& session, const Columns<R>& columns, const R& record,
                        const std::vector<std::string_view>& names, std::string_view more, std::string_view where,
                        Params&&... params) {
  const std::string sql = columns.UpdateOf(names, more, where);
  RowWriter<R> values(columns, record, kUpdate, &names);
  soci::statement st(session);
  values.Use(st);
  (st.exchange(std::forward<Params>(params)), ...);
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  st.execute(true);
  return st.get_affected_rows();
}

}  // namespace tavok::shared::db
