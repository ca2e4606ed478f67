#include "internal/infrastructure/repository/usage_repositories.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "internal/infrastructure/persistence/mappers/usage_mappers.hpp"
#include "internal/infrastructure/repository/kept_results.hpp"
#include "internal/infrastructure/repository/usage_generation.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
namespace sub = domain::subscription;
namespace mappers = persistence::mappers;
using persistence::models::SubscriptionUsageStatsModel;

const db::Columns<SubscriptionUsageStatsModel>& Stats() { return persistence::models::SubscriptionUsageStatsColumns(); }

bool IsZero(shared::Instant t) { return t == shared::Instant{}; }

// A WHERE clause put together at run time with its values bound by name.
struct Where {
  std::string sql;
  std::vector<std::string> texts;  // bound values live here until the statement runs
  std::vector<std::string> names;

  void Add(std::string condition) {
    if (!sql.empty()) sql += " AND ";
    sql += std::move(condition);
  }
  void Add(const std::string& condition, const std::string& name, std::string value) {
    Add(condition);
    names.push_back(name);
    texts.push_back(std::move(value));
  }
  // from <= period (when from is set) and period <= to, or period < to when
  // the upper bound is exclusive.
  void Period(shared::Instant from, shared::Instant to, bool to_exclusive = false) {
    if (!IsZero(from)) Add("period >= :period_from", "period_from", mappers::UsagePeriodDateAtOrAfter(from));
    if (IsZero(to)) return;
    if (to_exclusive) {
      Add("period < :period_to", "period_to", mappers::UsagePeriodDateAtOrAfter(to));
    } else {
      Add("period <= :period_to", "period_to", mappers::UsagePeriodDate(to));
    }
  }
  void Bind(soci::statement& st) {
    for (std::size_t i = 0; i < texts.size(); ++i) st.exchange(soci::use(texts[i], names[i]));
  }
};

// SUM of BIGINT UNSIGNED is DECIMAL; each is cast back so it never passes
// through a double.
constexpr const char* kSums =
    "CAST(COALESCE(SUM(upload), 0) AS UNSIGNED), CAST(COALESCE(SUM(download), 0) AS UNSIGNED), "
    "CAST(COALESCE(SUM(total), 0) AS UNSIGNED)";

// Runs a SELECT built on `where` and hands each row to fn.
template <typename Fn>
void ForEachRow(const shared::Context& ctx, const std::shared_ptr<db::Database>& database, const std::string& sql,
                Where& where, Fn&& fn) {
  db::Conn conn = db::SessionFor(ctx, database, db::Tx::Own);
  soci::row r;
  soci::statement st(*conn);
  st.exchange(soci::into(r));
  where.Bind(st);
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  st.execute(false);
  while (st.fetch()) fn(r);
}

// The same for a SELECT whose last three columns are kSums: each row's
// leading key (0 when the query has none) and sums go to fn.
template <typename Fn>
void ForEachSum(const shared::Context& ctx, const std::shared_ptr<db::Database>& database, const std::string& sql,
                Where& where, bool keyed, Fn&& fn) {
  const std::size_t first = keyed ? 1 : 0;
  ForEachRow(ctx, database, sql, where, [&](const soci::row& r) {
    fn(keyed ? r.get<unsigned long long>(0) : 0ull, r.get<unsigned long long>(first),
       r.get<unsigned long long>(first + 1), r.get<unsigned long long>(first + 2));
  });
}

std::vector<sub::UsageStatsPtr> ToEntities(const std::vector<SubscriptionUsageStatsModel>& rows) {
  std::vector<sub::UsageStatsPtr> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(errors::WrapErrors("failed to map model ID " + std::to_string(row.ID),
                                     [&] { return sub::UsageStatsPtr(mappers::UsageStatsToEntity(row)); }));
  }
  return out;
}

// The totals' resource_type for a filter: '' stands for every type; a
// present empty type matches nothing (no daily row has one), so it has no
// key.
std::optional<std::string> TotalsType(const std::optional<std::string>& type) {
  if (!type) return std::string();
  if (type->empty()) return std::nullopt;
  return *type;
}

// usage_daily_totals of one scope and type key, bounded like the daily
// rows they sum.
Where TotalsWhere(const char* scope, const std::string& type, shared::Instant from, shared::Instant to) {
  Where where;
  where.Add(std::string("scope = '") + scope + "'");
  where.Add("resource_type = :resource_type", "resource_type", type);
  where.Period(from, to);
  return where;
}

// The daily rows of one day summed per scope (see the table's migration):
// per type first, then the platform's and the users' sums over every type
// from those. Users are found through subscriptions whether deleted or not;
// readers take the deleted ones out. Each sum is held at the largest
// BIGINT UNSIGNED: the rows of a day may add up beyond it, and a value out
// of range would fail the whole roll-up.
constexpr const char* kDayTotals[] = {
    "INSERT INTO usage_daily_totals (scope, resource_type, period, scope_id, upload, download, total, row_count)"
    " SELECT 'platform', resource_type, period, 0, LEAST(SUM(upload), 18446744073709551615),"
    " LEAST(SUM(download), 18446744073709551615), LEAST(SUM(total), 18446744073709551615), COUNT(*)"
    " FROM subscription_usage_stats WHERE granularity = 'daily' AND period = :day GROUP BY resource_type, period",
    "INSERT INTO usage_daily_totals (scope, resource_type, period, scope_id, upload, download, total, row_count)"
    " SELECT 'resource', resource_type, period, resource_id, LEAST(SUM(upload), 18446744073709551615),"
    " LEAST(SUM(download), 18446744073709551615), LEAST(SUM(total), 18446744073709551615), COUNT(*)"
    " FROM subscription_usage_stats WHERE granularity = 'daily' AND period = :day"
    " GROUP BY resource_type, period, resource_id",
    "INSERT INTO usage_daily_totals (scope, resource_type, period, scope_id, upload, download, total, row_count)"
    " SELECT 'user', u.resource_type, u.period, s.user_id, LEAST(SUM(u.upload), 18446744073709551615),"
    " LEAST(SUM(u.download), 18446744073709551615), LEAST(SUM(u.total), 18446744073709551615), COUNT(*)"
    " FROM subscription_usage_stats u JOIN subscriptions s ON s.id = u.subscription_id"
    " WHERE u.granularity = 'daily' AND u.period = :day GROUP BY u.resource_type, u.period, s.user_id",
    "INSERT INTO usage_daily_totals (scope, resource_type, period, scope_id, upload, download, total, row_count)"
    " SELECT scope, '', period, scope_id, LEAST(SUM(upload), 18446744073709551615),"
    " LEAST(SUM(download), 18446744073709551615), LEAST(SUM(total), 18446744073709551615), SUM(row_count)"
    " FROM usage_daily_totals WHERE scope IN ('platform', 'user') AND period = :day GROUP BY scope, period, scope_id",
};

// Replaces the totals of one business day (its DATE text) with the sums of
// its daily rows as they are now, on the caller's (transaction's) session.
void RebuildDayTotals(soci::session& session, const std::string& day) {
  std::string d = day;
  db::Exec(session, "DELETE FROM usage_daily_totals WHERE period = :day", soci::use(d, "day"));
  for (const char* sql : kDayTotals) db::Exec(session, sql, soci::use(d, "day"));
}

// Inserts the row or replaces the counters of the row it collides with on
// the unique key; the kept row's id. The counters are replaced, never added
// to, so a roll-up run again writes the same rows.
unsigned long long UpsertRow(soci::session& session, SubscriptionUsageStatsModel& m) {
  m.BeforeCreate();
  // id = LAST_INSERT_ID(id) reports the kept row's id.
  static const std::string sql = Stats().Insert() +
                                 " ON DUPLICATE KEY UPDATE upload = VALUES(upload), download = VALUES(download),"
                                 " total = VALUES(total), updated_at = VALUES(updated_at), id = LAST_INSERT_ID(id)";
  db::RowWriter<SubscriptionUsageStatsModel> values(Stats(), m, db::kInsert);
  soci::statement st(session);
  values.Use(st);
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  st.execute(true);
  return db::LastInsertId(session);
}

// How many times a day's replacement is run again from its reads when the
// server ends it to break a deadlock.
constexpr int kDayWriteAttempts = 3;

// The hours kept with a business day's daily rows (its DATE text), read
// with `lock` ("FOR UPDATE", "LOCK IN SHARE MODE") on the caller's
// (transaction's) session: nothing when the day has no daily rows, every
// hour for rows written before the hours were kept (none kept, or 0).
std::optional<sub::DayHours> DayHoursRead(soci::session& session, const std::string& day, const char* lock) {
  std::string d = day;
  unsigned long long hours = 0;
  soci::indicator ind = soci::i_null;
  session << std::string("SELECT hours_read FROM usage_daily_rollups WHERE period = :d ") + lock, soci::use(d, "d"),
      soci::into(hours, ind);
  if (session.got_data() && ind == soci::i_ok && hours != 0) return static_cast<sub::DayHours>(hours);
  long long rows = 0;
  session << "SELECT COUNT(*) FROM (SELECT 1 FROM subscription_usage_stats WHERE granularity = 'daily' AND"
             " period = :d LIMIT 1) AS any_row",
      soci::use(d, "d"), soci::into(rows);
  if (rows > 0) return sub::kWholeDayHours;
  return std::nullopt;
}

// The sums of SELECTs whose rows are (key, upload, download, total, rows).
struct Sums {
  unsigned long long upload = 0, download = 0, total = 0, rows = 0;
};

// The key of a kept result: the read, the type filter and the bound dates
// exactly as the statement would get them.
std::string MemoKey(char read, const std::optional<std::string>& type, shared::Instant from, shared::Instant to) {
  std::string key(1, read);
  key += type ? "=" + *type : std::string("*");
  key += '|';
  if (!IsZero(from)) key += mappers::UsagePeriodDateAtOrAfter(from);
  key += '|';
  if (!IsZero(to)) key += mappers::UsagePeriodDate(to);
  return key;
}

}  // namespace

struct SubscriptionUsageStatsRepositoryImpl::Memo {
  // Owners kept at most; past it they are read again.
  static constexpr std::size_t kOwnerLimit = 1'000'000;

  // Results of one generation, at most a limit per kind (KeptResults), the
  // oldest dropped first. Reads over every subscription or user of a range:
  // a few, each large.
  static constexpr std::size_t kGroupedLimit = 16;
  // Daily sums of single subscriptions (the quota checks'): many, each small.
  static constexpr std::size_t kTotalLimit = 100'000;

  std::mutex mu;
  unsigned long long generation = 0;
  bool started = false;
  KeptResults<std::vector<sub::SubscriptionUsageSummary>> by_subscription{kGroupedLimit};
  KeptResults<std::vector<sub::UserUsageSummary>> by_user{kGroupedLimit};
  // One subscription's daily sums by their bounds.
  KeptResults<sub::UsageSummary> totals{kTotalLimit};
  // Live subscriptions only; looked up ten thousand at a time, so hashed.
  std::unordered_map<std::uint64_t, std::uint64_t> owners;

  // Under mu: whether results of `g` may be read and kept. A newer
  // generation drops everything kept; an older one (a reader that started
  // before a write) neither reads nor keeps.
  bool At(unsigned long long g) {
    if (started && g == generation) return true;
    if (started && g < generation) return false;
    by_subscription.Clear();
    by_user.Clear();
    owners.clear();
    totals.Clear();
    generation = g;
    started = true;
    return true;
  }

  // The kept result of generation g, or a fresh one from `read`, kept.
  template <typename Value, typename Read>
  Value Through(KeptResults<Value>& kept, unsigned long long g, const std::string& key, Read&& read) {
    {
      std::lock_guard lock(mu);
      if (At(g)) {
        if (auto hit = kept.Find(key)) return std::move(*hit);
      }
    }
    Value value = read();
    std::lock_guard lock(mu);
    if (At(g)) kept.Store(key, value);
    return value;
  }
};

namespace {

unsigned long long CurrentUsageGeneration(const shared::Context& ctx, const std::shared_ptr<db::Database>& database) {
  db::Conn conn = db::SessionFor(ctx, database, db::Tx::Own);
  return ReadUsageGeneration(*conn);
}

}  // namespace

SubscriptionUsageStatsRepositoryImpl::SubscriptionUsageStatsRepositoryImpl(std::shared_ptr<db::Database> database,
                                                                           shared::logger::LoggerPtr log)
    : db_(std::move(database)),
      log_(shared::logger::Required(std::move(log), "SubscriptionUsageStatsRepositoryImpl")),
      memo_(std::make_shared<Memo>()) {}

void SubscriptionUsageStatsRepositoryImpl::Upsert(const shared::Context& ctx, sub::SubscriptionUsageStats& stats) {
  SubscriptionUsageStatsModel m = errors::WrapErrors(
      "failed to map subscription usage stats entity", [&] { return mappers::UsageStatsToModel(stats); },
      shared::logger::OnFailure(log_, "failed to map subscription usage stats entity to model"));
  unsigned long long id = 0;
  db::Execute(
      "failed to upsert subscription usage stats",
      [&] {
        db::TransactionManager(db_).RunInTransaction(ctx, [&](const shared::Context& tx) {
          db::Conn conn = db::SessionFor(tx, db_, db::Tx::Join);
          id = UpsertRow(*conn, m);
          if (m.Granularity == sub::Granularity::Daily().String()) RebuildDayTotals(*conn, m.Period);
          RaiseUsageGeneration(*conn);
        });
      },
      shared::logger::OnFailure(log_, "failed to upsert subscription usage stats", "resource_type", m.ResourceType,
                                "resource_id", m.ResourceID, "granularity", m.Granularity, "period", m.Period));
  if (stats.ID() == 0 && id != 0) {
    if (auto failure = errors::Capture([&] { stats.SetID(id); })) {
      log_->Warn("failed to set subscription usage stats ID", "error", failure);
    }
  }
  log_->Info("subscription usage stats upserted successfully", "id", stats.ID(), "resource_type", m.ResourceType,
             "resource_id", m.ResourceID, "granularity", m.Granularity, "period", m.Period);
}

void SubscriptionUsageStatsRepositoryImpl::UpsertAll(const shared::Context& ctx,
                                                     const std::vector<sub::UsageStatsPtr>& rows) {
  if (rows.empty()) return;
  std::vector<SubscriptionUsageStatsModel> models;
  models.reserve(rows.size());
  errors::WrapErrors(
      "failed to map subscription usage stats entity",
      [&] {
        for (const auto& row : rows) models.push_back(mappers::UsageStatsToModel(*row));
      },
      shared::logger::OnFailure(log_, "failed to map subscription usage stats entity to model"));
  std::set<std::string> days;
  for (const auto& m : models) {
    if (m.Granularity == sub::Granularity::Daily().String()) days.insert(m.Period);
  }
  db::Execute(
      "failed to upsert subscription usage stats",
      [&] {
        db::TransactionManager(db_).RunInTransaction(ctx, [&](const shared::Context& tx) {
          db::Conn conn = db::SessionFor(tx, db_, db::Tx::Join);
          for (auto& m : models) UpsertRow(*conn, m);
          for (const auto& day : days) RebuildDayTotals(*conn, day);
          RaiseUsageGeneration(*conn);
        });
      },
      shared::logger::OnFailure(log_, "failed to upsert subscription usage stats", "rows", models.size(), "granularity",
                                models.front().Granularity, "period", models.front().Period));
  log_->Info("subscription usage stats upserted successfully", "rows", models.size(), "granularity",
             models.front().Granularity, "days_totalled", days.size());
}

std::optional<sub::DayHours> SubscriptionUsageStatsRepositoryImpl::GetDayHours(const shared::Context& ctx,
                                                                               shared::Instant day) {
  std::string date = mappers::UsagePeriodDate(day);
  return db::SelectRows(
      "failed to get the hours of a day's usage rows",
      [&] {
        std::optional<sub::DayHours> hours;
        // The shared lock waits for a write of the day under way.
        db::TransactionManager(db_).RunInTransaction(ctx, [&](const shared::Context& tx) {
          db::Conn conn = db::SessionFor(tx, db_, db::Tx::Join);
          hours = DayHoursRead(*conn, date, "LOCK IN SHARE MODE");
        });
        return hours;
      },
      shared::logger::OnFailure(log_, "failed to get the hours of a day's usage rows", "period", date));
}

sub::DayReplacement SubscriptionUsageStatsRepositoryImpl::ReplaceDay(const shared::Context& ctx, shared::Instant day,
                                                                     sub::DayHours hours,
                                                                     const std::vector<sub::UsageStatsPtr>& rows,
                                                                     shared::Instant write_by) {
  std::string date = mappers::UsagePeriodDate(day);
  std::vector<SubscriptionUsageStatsModel> models;
  models.reserve(rows.size());
  errors::WrapErrors(
      "failed to map subscription usage stats entity",
      [&] {
        for (const auto& row : rows) {
          models.push_back(mappers::UsageStatsToModel(*row));
          if (models.back().Granularity != sub::Granularity::Daily().String() || models.back().Period != date) {
            throw errors::Error("a row of another day or granularity: " + models.back().Granularity + " " +
                                models.back().Period);
          }
        }
      },
      shared::logger::OnFailure(log_, "failed to map subscription usage stats entity to model"));
  // Each row is known by its key; rows without a subscription never collide
  // on the unique key, so the day's are deleted and written again.
  using Key = std::tuple<unsigned long long, std::string, unsigned long long>;
  std::set<Key> kept;
  for (const auto& m : models) {
    if (m.SubscriptionID) kept.emplace(*m.SubscriptionID, m.ResourceType, m.ResourceID);
  }
  sub::DayReplacement out;
  db::Execute(
      "failed to replace a day's usage stats",
      [&] {
        for (int attempt = 1;; ++attempt) {
          try {
            db::TransactionManager(db_).RunInTransaction(ctx, [&](const shared::Context& tx) {
              db::Conn conn = db::SessionFor(tx, db_, db::Tx::Join);
              // The day's row, taken for this write: writers of one day
              // follow each other from here.
              std::string now = db::NowDBTime();
              db::Exec(*conn,
                       "INSERT INTO usage_daily_rollups (period, hours_read, created_at, updated_at)"
                       " VALUES (:d, 0, :now, :now) ON DUPLICATE KEY UPDATE period = period",
                       soci::use(date, "d"), soci::use(now, "now"));
              const sub::DayHours stored = DayHoursRead(*conn, date, "FOR UPDATE").value_or(0);
              out.Hours = stored;
              if (std::popcount(hours) <= std::popcount(stored)) {
                out.Result = sub::DayReplacement::Outcome::HasFuller;
                return;
              }
              if (shared::biztime::NowUTC() >= write_by) {
                out.Result = sub::DayReplacement::Outcome::TooLate;
                return;
              }
              std::vector<unsigned long long> gone;
              {
                soci::rowset<soci::row> found =
                    (conn->prepare << "SELECT id, subscription_id, resource_type, resource_id FROM "
                                      "subscription_usage_stats WHERE granularity = 'daily' AND period = :d",
                     soci::use(date, "d"));
                for (const soci::row& r : found) {
                  const bool owned = r.get_indicator(1) != soci::i_null;
                  if (!owned || kept.count(Key{r.get<unsigned long long>(1), r.get<std::string>(2),
                                               r.get<unsigned long long>(3)}) == 0) {
                    gone.push_back(r.get<unsigned long long>(0));
                  }
                }
              }
              if (!gone.empty()) {
                // Ids only: no lock beyond the rows themselves.
                db::ExecRaw(*conn, "DELETE FROM subscription_usage_stats WHERE id IN (" + db::IdList(gone) + ")");
              }
              for (auto& m : models) UpsertRow(*conn, m);
              RebuildDayTotals(*conn, date);
              RaiseUsageGeneration(*conn);
              unsigned long long held = hours;
              db::Exec(*conn, "UPDATE usage_daily_rollups SET hours_read = :h, updated_at = :now WHERE period = :d",
                       soci::use(held, "h"), soci::use(now, "now"), soci::use(date, "d"));
              out.Result = sub::DayReplacement::Outcome::Written;
              out.Hours = hours;
            });
            return;
          } catch (...) {
            if (!db::IsDeadlock(std::current_exception()) || attempt >= kDayWriteAttempts) throw;
          }
        }
      },
      shared::logger::OnFailure(log_, "failed to replace a day's usage stats", "period", date, "rows", models.size()));
  if (out.Result == sub::DayReplacement::Outcome::Written) {
    log_->Info("subscription usage stats upserted successfully", "rows", models.size(), "granularity", "daily",
               "period", date, "hours_read", std::popcount(hours));
  }
  return out;
}

std::vector<sub::UsageStatsPtr> SubscriptionUsageStatsRepositoryImpl::GetBySubscriptionID(
    const shared::Context& ctx, std::uint64_t subscription_id, const sub::Granularity& granularity,
    shared::Instant from, shared::Instant to) {
  Where where;
  where.Add("subscription_id = " + std::to_string(subscription_id));
  where.Add("granularity = :granularity", "granularity", granularity.String());
  where.Period(from, to);
  std::vector<SubscriptionUsageStatsModel> rows = db::SelectRows(
      "failed to get usage stats by subscription ID",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return db::SelectRowsBound(*conn, Stats(), Stats().Select(where.sql) + " ORDER BY period ASC, id ASC",
                                   [&](soci::statement& st) { where.Bind(st); });
      },
      shared::logger::OnFailure(log_, "failed to get usage stats by subscription ID", "subscription_id",
                                subscription_id, "granularity", granularity.String()));
  return errors::WrapErrors(
      "failed to map subscription usage stats", [&] { return ToEntities(rows); },
      shared::logger::OnFailure(log_, "failed to map subscription usage stats models to entities"));
}

namespace {

// The sums of the subscriptions' rows of a granularity between two
// instants; a failure goes up named, without a record.
sub::UsageSummary TotalOfRows(const shared::Context& ctx, const std::shared_ptr<db::Database>& database,
                              const std::vector<std::uint64_t>& subscription_ids,
                              const std::optional<std::string>& resource_type, const sub::Granularity& granularity,
                              shared::Instant from, shared::Instant to) {
  sub::UsageSummary out;
  out.From = from;
  out.To = to;
  if (subscription_ids.empty()) return out;
  Where where;
  // IdList writes numbers only.
  where.Add("subscription_id IN (" +
            db::IdList(std::vector<unsigned long long>(subscription_ids.begin(), subscription_ids.end())) + ")");
  where.Add("granularity = :granularity", "granularity", granularity.String());
  if (resource_type) where.Add("resource_type = :resource_type", "resource_type", *resource_type);
  where.Period(from, to);
  // SUM of BIGINT UNSIGNED is DECIMAL; cast back so it never passes through
  // a double.
  const std::string sql =
      "SELECT CAST(COALESCE(SUM(upload), 0) AS UNSIGNED), CAST(COALESCE(SUM(download), 0) AS UNSIGNED),"
      " CAST(COALESCE(SUM(total), 0) AS UNSIGNED) FROM subscription_usage_stats WHERE " +
      where.sql;
  unsigned long long up = 0;
  unsigned long long down = 0;
  unsigned long long total = 0;
  db::SelectRows("failed to get total usage by subscription IDs", [&] {
    db::Conn conn = db::SessionFor(ctx, database, db::Tx::Own);
    soci::statement st(*conn);
    st.exchange(soci::into(up));
    st.exchange(soci::into(down));
    st.exchange(soci::into(total));
    where.Bind(st);
    st.alloc();
    st.prepare(sql);
    st.define_and_bind();
    st.execute(true);
  });
  out.Upload = up;
  out.Download = down;
  out.Total = total;
  return out;
}

}  // namespace

sub::UsageSummary SubscriptionUsageStatsRepositoryImpl::GetTotalBySubscriptionIDs(
    const shared::Context& ctx, const std::vector<std::uint64_t>& subscription_ids,
    const std::optional<std::string>& resource_type, const sub::Granularity& granularity, shared::Instant from,
    shared::Instant to) {
  return errors::Observed(
      [&] { return TotalOfRows(ctx, db_, subscription_ids, resource_type, granularity, from, to); },
      shared::logger::OnFailure(log_, "failed to get total usage by subscription IDs", "subscription_ids_count",
                                subscription_ids.size(), "granularity", granularity.String()));
}

sub::UsageSummary SubscriptionUsageStatsRepositoryImpl::GetSubscriptionDailyTotal(
    const shared::Context& ctx, std::uint64_t subscription_id, const std::optional<std::string>& resource_type,
    shared::Instant from, shared::Instant to) {
  // No record here: the period reader, its one caller, writes one for the
  // failure through the record limit (every quota check fails alike while
  // the database does not answer).
  const unsigned long long generation =
      db::SelectRows("failed to get total usage by subscription IDs", [&] { return CurrentUsageGeneration(ctx, db_); });
  // The bounds as the statement takes them: the dates they enclose.
  const std::string key = std::to_string(subscription_id) + ' ' + MemoKey('t', resource_type, from, to);
  sub::UsageSummary sum = memo_->Through(memo_->totals, generation, key, [&] {
    return TotalOfRows(ctx, db_, {subscription_id}, resource_type, sub::Granularity::Daily(), from, to);
  });
  // Kept by the dates the bounds enclose: other instants of the same dates
  // share the sum.
  sum.From = from;
  sum.To = to;
  return sum;
}

std::vector<sub::UsageStatsPtr> SubscriptionUsageStatsRepositoryImpl::GetDailyStatsByPeriod(
    const shared::Context& ctx, shared::Instant from, shared::Instant to, std::uint64_t last_id, int limit) {
  Where where;
  where.Add("granularity = 'daily'");
  where.Period(from, to, /*to_exclusive=*/true);
  if (last_id != 0) where.Add("id > " + std::to_string(last_id));
  std::vector<SubscriptionUsageStatsModel> rows = db::SelectRows(
      "failed to get daily stats",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        // The period range picks the rows; without the hint a short page
        // (the catch-up asks for one row of yesterday) walks the primary key
        // from its start, through every older row.
        const std::string sql = "SELECT " + Stats().List() +
                                " FROM subscription_usage_stats FORCE INDEX (idx_usage_stats_daily_range) WHERE " +
                                where.sql + " ORDER BY id ASC LIMIT " + std::to_string(limit < 0 ? 0 : limit);
        return db::SelectRowsBound(*conn, Stats(), sql, [&](soci::statement& st) { where.Bind(st); });
      },
      shared::logger::OnFailure(log_, "failed to get daily stats by period", "from", from, "to", to, "last_id", last_id,
                                "limit", limit));
  return ToEntities(rows);
}

SubscriptionUsageRepositoryImpl::SubscriptionUsageRepositoryImpl(std::shared_ptr<db::Database> database,
                                                                 shared::logger::LoggerPtr log)
    : db_(std::move(database)), log_(shared::logger::Required(std::move(log), "SubscriptionUsageRepositoryImpl")) {}

void SubscriptionUsageRepositoryImpl::DeleteOldRecords(const shared::Context& ctx, shared::Instant before) {
  std::string cutoff = db::ToDBTime(before);
  long long deleted = db::Execute(
      "failed to delete old usage records",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return db::Exec(*conn, "DELETE FROM subscription_usages WHERE period < :before", soci::use(cutoff, "before"));
      },
      shared::logger::OnFailure(log_, "failed to delete old usage records", "before", before));
  log_->Info("old usage records deleted successfully", "before", before, "deleted_count", deleted);
}

sub::UsageSummary SubscriptionUsageStatsRepositoryImpl::GetPlatformTotalUsageByResourceType(
    const shared::Context& ctx, const std::optional<std::string>& resource_type, shared::Instant from,
    shared::Instant to) {
  sub::UsageSummary out;
  out.From = from;
  out.To = to;
  const auto type = TotalsType(resource_type);
  if (!type) return out;
  Where where = TotalsWhere("platform", *type, from, to);
  db::SelectRows(
      "failed to get platform total usage",
      [&] {
        ForEachSum(ctx, db_, std::string("SELECT ") + kSums + " FROM usage_daily_totals WHERE " + where.sql, where,
                   false,
                   [&](unsigned long long, unsigned long long up, unsigned long long down, unsigned long long total) {
                     out.Upload = up;
                     out.Download = down;
                     out.Total = total;
                   });
      },
      shared::logger::OnFailure(log_, "failed to get platform total usage by resource type", "resource_type",
                                resource_type.value_or(""), "from", shared::utils::FormatRFC3339(from), "to",
                                shared::utils::FormatRFC3339(to)));
  return out;
}

std::vector<sub::SubscriptionUsageSummary> SubscriptionUsageStatsRepositoryImpl::GetUsageGroupedBySubscription(
    const shared::Context& ctx, const std::optional<std::string>& resource_type, shared::Instant from,
    shared::Instant to) {
  Where where;
  where.Add("granularity = :granularity", "granularity", "daily");
  where.Add("subscription_id IS NOT NULL");
  if (resource_type) where.Add("resource_type = :resource_type", "resource_type", *resource_type);
  where.Period(from, to);
  return db::SelectRows(
      "failed to get usage grouped by subscription",
      [&] {
        return memo_->Through(
            memo_->by_subscription, CurrentUsageGeneration(ctx, db_), MemoKey('s', resource_type, from, to), [&] {
              std::vector<sub::SubscriptionUsageSummary> out;
              ForEachSum(
                  ctx, db_,
                  std::string("SELECT subscription_id, ") + kSums + " FROM subscription_usage_stats WHERE " +
                      where.sql + " GROUP BY subscription_id ORDER BY 4 DESC, subscription_id",
                  where, true,
                  [&](unsigned long long id, unsigned long long up, unsigned long long down, unsigned long long total) {
                    out.push_back({id, up, down, total});
                  });
              return out;
            });
      },
      shared::logger::OnFailure(log_, "failed to get usage grouped by subscription", "resource_type",
                                resource_type.value_or(""), "from", shared::utils::FormatRFC3339(from), "to",
                                shared::utils::FormatRFC3339(to)));
}

std::vector<sub::ResourceUsageSummary> SubscriptionUsageStatsRepositoryImpl::GetUsageGroupedByResourceID(
    const shared::Context& ctx, const std::string& resource_type, shared::Instant from, shared::Instant to) {
  std::vector<sub::ResourceUsageSummary> out;
  if (resource_type.empty()) return out;
  Where where = TotalsWhere("resource", resource_type, from, to);
  db::SelectRows(
      "failed to get usage grouped by resource ID",
      [&] {
        ForEachSum(
            ctx, db_,
            std::string("SELECT scope_id, ") + kSums + " FROM usage_daily_totals WHERE " + where.sql +
                " GROUP BY scope_id ORDER BY 4 DESC, scope_id",
            where, true,
            [&](unsigned long long id, unsigned long long up, unsigned long long down, unsigned long long total) {
              out.push_back({resource_type, id, up, down, total});
            });
      },
      shared::logger::OnFailure(log_, "failed to get usage grouped by resource ID", "resource_type", resource_type,
                                "from", shared::utils::FormatRFC3339(from), "to", shared::utils::FormatRFC3339(to)));
  return out;
}

std::vector<sub::UserUsageSummary> SubscriptionUsageStatsRepositoryImpl::GetUsageGroupedByUser(
    const shared::Context& ctx, const std::optional<std::string>& resource_type, shared::Instant from,
    shared::Instant to) {
  const auto type = TotalsType(resource_type);
  if (!type) return {};
  // The day totals count every subscription of the user; the rows of the
  // deleted ones are read apart (one index range each) and taken out.
  std::map<unsigned long long, Sums> users;
  std::map<unsigned long long, Sums> deleted;
  auto sum = [&](const std::string& sql, Where& where, std::map<unsigned long long, Sums>& into) {
    ForEachRow(ctx, db_, sql, where, [&](const soci::row& r) {
      into[r.get<unsigned long long>(0)] = {r.get<unsigned long long>(1), r.get<unsigned long long>(2),
                                            r.get<unsigned long long>(3), r.get<unsigned long long>(4)};
    });
  };
  const auto read = [&] {
    Where totals = TotalsWhere("user", *type, from, to);
    sum(std::string("SELECT scope_id, ") + kSums + ", CAST(SUM(row_count) AS UNSIGNED) FROM usage_daily_totals WHERE " +
            totals.sql + " GROUP BY scope_id",
        totals, users);
    Where gone;
    gone.Add("s.deleted_at IS NOT NULL");
    gone.Add("u.granularity = 'daily'");
    if (resource_type) gone.Add("u.resource_type = :resource_type", "resource_type", *resource_type);
    gone.Period(from, to);
    sum(std::string("SELECT s.user_id, ") + kSums +
            ", CAST(COUNT(*) AS UNSIGNED) FROM subscriptions s"
            " JOIN subscription_usage_stats u ON u.subscription_id = s.id WHERE " +
            gone.sql + " GROUP BY s.user_id",
        gone, deleted);
    auto minus = [](unsigned long long a, unsigned long long b) { return a > b ? a - b : 0; };
    std::vector<sub::UserUsageSummary> out;
    out.reserve(users.size());
    for (const auto& [id, u] : users) {
      Sums live = u;
      if (auto d = deleted.find(id); d != deleted.end()) {
        live = {minus(u.upload, d->second.upload), minus(u.download, d->second.download),
                minus(u.total, d->second.total), minus(u.rows, d->second.rows)};
      }
      if (live.rows > 0) out.push_back({id, live.upload, live.download, live.total});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Total > b.Total; });
    return out;
  };
  return db::SelectRows("failed to get usage grouped by user", [&] {
    return memo_->Through(memo_->by_user, CurrentUsageGeneration(ctx, db_), MemoKey('u', resource_type, from, to),
                          read);
  });
}

std::map<std::uint64_t, std::set<std::uint64_t>> SubscriptionUsageStatsRepositoryImpl::GetSubscriptionsWithUsageByUser(
    const shared::Context& ctx, const std::vector<std::uint64_t>& user_ids,
    const std::optional<std::string>& resource_type, shared::Instant from, shared::Instant to) {
  std::map<std::uint64_t, std::set<std::uint64_t>> out;
  if (user_ids.empty()) return out;
  Where used;
  used.Add("u.subscription_id = s.id");
  used.Add("u.granularity = 'daily'");
  if (resource_type) used.Add("u.resource_type = :resource_type", "resource_type", *resource_type);
  used.Period(from, to);
  // IdList writes numbers only.
  const std::string sql = "SELECT s.user_id, s.id FROM subscriptions s WHERE s.user_id IN (" +
                          db::IdList(std::vector<unsigned long long>(user_ids.begin(), user_ids.end())) +
                          ") AND s.deleted_at IS NULL AND EXISTS (SELECT 1 FROM subscription_usage_stats u WHERE " +
                          used.sql + ")";
  db::SelectRows("failed to get subscriptions with usage", [&] {
    ForEachRow(ctx, db_, sql, used,
               [&](const soci::row& r) { out[r.get<unsigned long long>(0)].insert(r.get<unsigned long long>(1)); });
  });
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> SubscriptionUsageStatsRepositoryImpl::GetSubscriptionOwners(
    const shared::Context& ctx, const std::vector<std::uint64_t>& subscription_ids) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (subscription_ids.empty()) return out;
  db::SelectRows("failed to get subscription owners", [&] {
    // Owners of live subscriptions kept from this generation; the others
    // (new, deleted or unknown) are read.
    const unsigned long long generation = CurrentUsageGeneration(ctx, db_);
    std::vector<std::uint64_t> ids = subscription_ids;
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    out.reserve(ids.size());
    std::vector<unsigned long long> unknown;
    bool keep = false;
    {
      std::lock_guard lock(memo_->mu);
      keep = memo_->At(generation);
      for (std::uint64_t id : ids) {
        const auto it = keep ? memo_->owners.find(id) : memo_->owners.end();
        if (it != memo_->owners.end()) {
          out.emplace_back(id, it->second);
        } else {
          unknown.push_back(id);
        }
      }
    }
    if (unknown.empty()) return;
    Where none;
    // IdList writes numbers only.
    const std::string sql =
        "SELECT id, user_id FROM subscriptions WHERE id IN (" + db::IdList(unknown) + ") AND deleted_at IS NULL";
    std::vector<std::pair<std::uint64_t, std::uint64_t>> read;
    ForEachRow(ctx, db_, sql, none, [&](const soci::row& r) {
      read.emplace_back(r.get<unsigned long long>(0), r.get<unsigned long long>(1));
    });
    {
      std::lock_guard lock(memo_->mu);
      if (keep && memo_->At(generation)) {
        if (memo_->owners.size() + read.size() > Memo::kOwnerLimit) memo_->owners.clear();
        memo_->owners.insert(read.begin(), read.end());
      }
    }
    out.insert(out.end(), read.begin(), read.end());
    std::sort(out.begin(), out.end());
  });
  return out;
}

std::vector<sub::UsageTrendPoint> SubscriptionUsageStatsRepositoryImpl::GetDailyUsageTrend(
    const shared::Context& ctx, const std::optional<std::string>& resource_type, shared::Instant from,
    shared::Instant to) {
  std::vector<sub::UsageTrendPoint> out;
  const auto type = TotalsType(resource_type);
  if (!type) return out;
  Where where = TotalsWhere("platform", *type, from, to);
  const std::string sql =
      "SELECT DATE_FORMAT(period, '%Y-%m-%d'), upload, download, total FROM usage_daily_totals WHERE " + where.sql +
      " ORDER BY period";
  db::SelectRows(
      "failed to get usage trend",
      [&] {
        ForEachRow(ctx, db_, sql, where, [&](const soci::row& r) {
          out.push_back({mappers::UsagePeriodInstant(r.get<std::string>(0)), r.get<unsigned long long>(1),
                         r.get<unsigned long long>(2), r.get<unsigned long long>(3)});
        });
      },
      shared::logger::OnFailure(log_, "failed to get usage trend", "resource_type", resource_type.value_or(""), "from",
                                shared::utils::FormatRFC3339(from), "to", shared::utils::FormatRFC3339(to)));
  return out;
}

}  // namespace tavok::infrastructure::repository
