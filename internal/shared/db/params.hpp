#pragma once

// Values bound by name to a statement whose text is put together at run
// time, for the repositories' .cpp files (SOCI stays out of every other
// header).
#include <soci/soci.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavok::shared::db {

// One value bound by name (":name" in the statement text).
struct Param {
  std::string name;
  std::variant<std::string, long long, unsigned long long> value;
};
using Params = std::vector<Param>;

// An id bound by name (SOCI takes ids as unsigned long long).
inline Param IdParam(const char* name, std::uint64_t id) { return {name, static_cast<unsigned long long>(id)}; }

inline void BindParams(soci::statement& st, const Params& params) {
  for (const Param& p : params) {
    std::visit([&](const auto& v) { st.exchange(soci::use(v, p.name)); }, p.value);
  }
}

// The `bind` of SelectRowsBound and CountRows for a list of values; it
// keeps its own copy, so a temporary list may be given.
inline auto Bound(Params params) {
  return [params = std::move(params)](soci::statement& st) { BindParams(st, params); };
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

// The one number a statement selects (COUNT, SUM, EXISTS, an id); 0 for
// NULL or no row.
inline long long SelectNumber(soci::session& session, const std::string& sql, const Params& params) {
  long long value = 0;
  soci::indicator ind = soci::i_ok;
  soci::statement st(session);
  st.exchange(soci::into(value, ind));
  BindParams(st, params);
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  st.execute(true);
  return ind == soci::i_null ? 0 : value;
}

// Runs a change with its values; returns the rows it matched.
inline long long ExecParams(soci::session& session, const std::string& sql, const Params& params) {
  soci::statement st(session);
  BindParams(st, params);
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  st.execute(true);
  return st.get_affected_rows();
}

}  // namespace tavok::shared::db
