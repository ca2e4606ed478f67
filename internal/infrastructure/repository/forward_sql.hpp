#pragma once

// Statements with a varying set of bound values, for the forward stores'
// .cpp files (SOCI stays out of every other header).
#include <soci/soci.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/domain/forward/stamp.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/statement.hpp"

namespace tavok::infrastructure::repository::forward_sql {

// One value bound by name (":name" in the statement text).
struct Param {
  std::string name;
  std::variant<std::string, long long, unsigned long long> value;
};
using Params = std::vector<Param>;

// An id bound by name (SOCI takes ids as unsigned long long).
inline Param IdParam(const char* name, std::uint64_t id) { return {name, static_cast<unsigned long long>(id)}; }

// The current forward stamp as the columns take it.
inline std::string StampNowText() { return ::tavok::shared::db::ToDBTime(::tavok::domain::forward::StampNow()); }

inline void Bind(soci::statement& st, const Params& params) {
  for (const Param& p : params) {
    std::visit([&](const auto& v) { st.exchange(soci::use(v, p.name)); }, p.value);
  }
}

// "IN (:<prefix>0, :<prefix>1, ...)" for the texts, with their values
// appended to params. The texts reach the statement only as bound values.
inline std::string InTexts(const std::vector<std::string>& texts, const std::string& prefix, Params& params) {
  std::string list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string name = prefix + std::to_string(i);
    list += (i == 0 ? ":" : ", :") + name;
    params.push_back({name, texts[i]});
  }
  return "IN (" + list + ")";
}

// Every row of a SELECT made by columns.Select.
template <typename R>
std::vector<R> Rows(soci::session& session, const shared::db::Columns<R>& columns, const std::string& sql,
                    const Params& params) {
  return shared::db::SelectRowsBound(session, columns, sql, [&](soci::statement& st) { Bind(st, params); });
}

// The one number a statement selects (COUNT, SUM, EXISTS).
inline long long Scalar(soci::session& session, const std::string& sql, const Params& params) {
  long long value = 0;
  soci::indicator ind = soci::i_ok;
  soci::statement st(session);
  st.exchange(soci::into(value, ind));
  Bind(st, params);
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  st.execute(true);
  return ind == soci::i_null ? 0 : value;
}

// Runs a change; returns the rows it matched.
inline long long Run(soci::session& session, const std::string& sql, const Params& params) {
  soci::statement st(session);
  Bind(st, params);
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  st.execute(true);
  return st.get_affected_rows();
}

}  // namespace tavok::infrastructure::repository::forward_sql
