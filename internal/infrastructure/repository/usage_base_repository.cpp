/*
 * Stores upload, download and total counters per resource type under a subscription and a period
 * start, and answers them from memory once known. Save writes through the caller's transaction and
 * leaves the memory alone. Find looks in kept_, then joins or leads a shared read in reads_, whose
 * result goes into kept_; FoundWithStart fills the same memory with rows read elsewhere. mu_
 * guards kept_ alone and is not held while the database is read. A start has to be committed
 * before it is first asked for, because an empty answer is kept too.
 */
#include "internal/infrastructure/repository/usage_base_repository.hpp"

#include <soci/soci.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/shared/db/database.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace sub = domain::subscription;

// Find and FoundWithStart must build the same key to meet in kept_. The space keeps the two
// numbers apart: subscription 7 with count 1700 gives "7 1700" and 71 with 700 gives "71 700",
// where both would otherwise read "71700".
std::string KeyOf(std::uint64_t subscription_id, shared::Instant start) {
  return std::to_string(subscription_id) + ' ' + std::to_string(start.time_since_epoch().count());
}

}  // namespace

PeriodUsageBaseRepositoryImpl::PeriodUsageBaseRepositoryImpl(std::shared_ptr<db::Database> database,
                                                             shared::logger::LoggerPtr log)
    : db_(std::move(database)), log_(shared::logger::Required(std::move(log), "PeriodUsageBaseRepositoryImpl")) {}

// Joins the transaction in ctx, so the bases commit or roll back with the caller's other writes.
// With empty bases the older starts' rows are still deleted and nothing is inserted.
void PeriodUsageBaseRepositoryImpl::Save(const shared::Context& ctx, std::uint64_t subscription_id,
                                         shared::Instant start, const std::vector<sub::PeriodUsageBase>& bases) {
  const unsigned long long id = subscription_id;
  const std::string at = db::ToDBTime(start);
  const std::string now = db::NowDBTime();
  db::Execute(
      "failed to save period usage base",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // Only the current start keeps rows. The older ones are found by a
        // plain read and deleted each by its whole key: a delete over a
        // range locks the gaps beside the subscription's rows as well, into
        // which other subscriptions' rows go, so that resets of different
        // subscriptions at once deadlocked on each other's inserts. The
        // subscription's row, updated first in the same transaction, keeps
        // every other writer of its bases waiting.
        std::vector<std::pair<std::string, std::string>> older;
        {
          // The start is read as text so that it can be bound unchanged in the DELETE's equality.
          // The keys are copied out and the rowset ends with this block, before the same session
          // runs the deletes.
          soci::rowset<soci::row> rows =
              (conn->prepare << "SELECT CAST(period_start AS CHAR), resource_type FROM subscription_usage_bases WHERE "
                                "subscription_id = :id AND period_start <> :start",
               soci::use(id, "id"), soci::use(at, "start"));
          for (const auto& r : rows) older.emplace_back(r.get<std::string>(0), r.get<std::string>(1));
        }
        // Here start is the older row's own text and hides the parameter; the new start is bound
        // from at.
        for (const auto& [start, type] : older) {
          db::Exec(*conn,
                   "DELETE FROM subscription_usage_bases WHERE subscription_id = :id AND period_start = :start AND "
                   "resource_type = :type",
                   soci::use(id, "id"), soci::use(start, "start"), soci::use(type, "type"));
        }
        for (const auto& b : bases) {
          // soci::use refers to these variables rather than copying them, so they must live until
          // Exec has run.
          unsigned long long hu = b.Hour.Upload, hd = b.Hour.Download, ht = b.Hour.Total;
          unsigned long long du = b.Day.Upload, dd = b.Day.Download, dt = b.Day.Total;
          // Saving a start again replaces its counters and never adds to them: an hour_upload of 5
          // saved again as 8 ends as 8.
          db::Exec(*conn,
                   "INSERT INTO subscription_usage_bases (subscription_id, period_start, resource_type, hour_upload, "
                   "hour_download, hour_total, day_upload, day_download, day_total, created_at) VALUES (:id, :start, "
                   ":type, :hu, :hd, :ht, :du, :dd, :dt, :now) ON DUPLICATE KEY UPDATE hour_upload = "
                   "VALUES(hour_upload), hour_download = VALUES(hour_download), hour_total = VALUES(hour_total), "
                   "day_upload = VALUES(day_upload), day_download = VALUES(day_download), day_total = "
                   "VALUES(day_total), created_at = VALUES(created_at)",
                   soci::use(id, "id"), soci::use(at, "start"), soci::use(b.ResourceType, "type"), soci::use(hu, "hu"),
                   soci::use(hd, "hd"), soci::use(ht, "ht"), soci::use(du, "du"), soci::use(dd, "dd"),
                   soci::use(dt, "dt"), soci::use(now, "now"));
        }
      },
      shared::logger::OnFailure(log_, "failed to save period usage base", "subscription_id", subscription_id));
}

std::vector<sub::PeriodUsageBase> PeriodUsageBaseRepositoryImpl::Find(const shared::Context& ctx,
                                                                      std::uint64_t subscription_id,
                                                                      shared::Instant start) {
  const std::string key = KeyOf(subscription_id, start);
  // The result tells a start kept with no bases (an empty vector) from one not kept (nullopt);
  // only the latter leads to a read.
  const auto kept = [&]() -> std::optional<std::vector<sub::PeriodUsageBase>> {
    std::lock_guard lock(mu_);
    return kept_.Find(key);
  };
  // A kept start costs no more than the look-up.
  if (auto found = kept()) return std::move(*found);
  return reads_.Do(ctx, key, [&] {
    // A read that ended while this one came to lead kept it.
    if (auto found = kept()) return std::move(*found);
    const unsigned long long id = subscription_id;
    const std::string at = db::ToDBTime(start);
    // A failure leaves through here before Store, so nothing is kept for the start and a later
    // Find can read it again.
    auto bases = db::SelectRows("failed to get period usage base", [&] {
      // Never a transaction's session: what is kept must be committed.
      db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
      soci::rowset<soci::row> rows =
          (conn->prepare << "SELECT resource_type, hour_upload, hour_download, hour_total, day_upload, "
                            "day_download, day_total FROM subscription_usage_bases WHERE subscription_id = :id "
                            "AND period_start = :start",
           soci::use(id, "id"), soci::use(at, "start"));
      std::vector<sub::PeriodUsageBase> out;
      for (const auto& r : rows) {
        sub::PeriodUsageBase b;
        b.ResourceType = r.get<std::string>(0);
        // Columns are taken by position, 1 to 3 for the hour and 4 to 6 for the day, so a change
        // to the SELECT list must change these indexes too.
        b.Hour = {r.get<unsigned long long>(1), r.get<unsigned long long>(2), r.get<unsigned long long>(3)};
        b.Day = {r.get<unsigned long long>(4), r.get<unsigned long long>(5), r.get<unsigned long long>(6)};
        out.push_back(std::move(b));
      }
      return out;
    });
    // Stored before the shared read ends: a Find arriving later either joins this read or finds
    // its result, with no gap in which it would send another.
    std::lock_guard lock(mu_);
    kept_.Store(key, bases);
    return bases;
  });
}

// The caller must pass the complete committed bases of this start, since Find then answers with
// them without asking the database. An empty vector is kept as "no bases".
void PeriodUsageBaseRepositoryImpl::FoundWithStart(std::uint64_t subscription_id, shared::Instant start,
                                                   const std::vector<sub::PeriodUsageBase>& bases) {
  std::lock_guard lock(mu_);
  kept_.Store(KeyOf(subscription_id, start), bases);
}

}  // namespace tavok::infrastructure::repository
