/*
 * Stores subscriptions and answers lookups by id, user, plan, node, status and period. Reads load
 * SubscriptionModel rows and map them to entities; Create and Update map the entity to a model
 * first. Statements join the transaction carried by the context, and reads of subscriptions skip
 * soft-deleted rows. Update relies on the version the entity was read with, and Suspend raises
 * that version in SQL, so the two cannot silently overwrite each other. Update, Suspend and Delete
 * announce the change once their statement has succeeded. Queries for usable subscriptions share
 * UsableNowCondition and must bind :now.
 */
#include "internal/infrastructure/repository/subscription_repository.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/infrastructure/persistence/mappers/subscription_mapper.hpp"
#include "internal/infrastructure/repository/usage_generation.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
namespace sub = domain::subscription;
namespace mappers = persistence::mappers;
using persistence::models::SubscriptionModel;

using persistence::models::SubscriptionColumns;

// One row that cannot be mapped fails the whole list, so callers never get a partial result. The
// inner wrapper adds the id of that row, the outer one names the step.
std::vector<sub::SubscriptionPtr> ToEntities(const std::vector<SubscriptionModel>& rows) {
  return errors::WrapErrors("failed to map subscriptions", [&] {
    std::vector<sub::SubscriptionPtr> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      out.push_back(errors::WrapErrors("failed to map model ID " + std::to_string(row.ID),
                                       [&] { return mappers::SubscriptionToEntity(row); }));
    }
    return out;
  });
}

// Looks at the first row only, so the query behind it must settle by its condition, order or limit
// which row that is. No rows gives null, which is how GetByID and GetBySID report a subscription
// that is absent or deleted.
sub::SubscriptionPtr First(const std::vector<SubscriptionModel>& rows) {
  if (rows.empty()) return nullptr;
  return errors::WrapErrors("failed to map subscription", [&] { return mappers::SubscriptionToEntity(rows.front()); });
}

}  // namespace

namespace {

// The statuses from which a subscription may be suspended, quoted for an
// IN list.
const std::string& SuspendableStatuses() {
  // Built on the first call and then reused; the initialisation of a local static is thread-safe.
  // With two qualifying statuses a and b the text is 'a', 'b'.
  static const std::string statuses = [] {
    std::string out;
    for (const auto& s : sub::valueobjects::ValidStatuses()) {
      // The list follows the domain's own transition rules, so the SQL guard in Suspend changes
      // along with them and needs no second list kept by hand.
      if (!s.CanTransitionTo(sub::valueobjects::SubscriptionStatus::Suspended())) continue;
      if (!out.empty()) out += ", ";
      out += "'" + s.String() + "'";
    }
    return out;
  }();
  return statuses;
}

}  // namespace

// Builds the SQL test for a subscription that is usable at :now: a usable status and a period that
// covers the instant. The alias "s" yields s.status, s.start_date and s.end_date; an empty alias
// leaves the columns bare. The caller must bind :now, and may bind an instant other than the
// current one, as FindStartedBetween does.
std::string UsableNowCondition(std::string_view alias) {
  const std::string p = alias.empty() ? std::string() : std::string(alias) + ".";
  std::string statuses;
  for (const auto& s : sub::valueobjects::UsableStatuses()) {
    if (!statuses.empty()) statuses += ", ";
    statuses += "'" + s + "'";
  }
  // Both ends are inclusive: a subscription whose end_date equals :now still counts as usable.
  // FindExpiredSubscriptions tests end_date < :now, so at one instant no row satisfies both.
  return p + "status IN (" + statuses + ") AND " + p + "start_date <= :now AND " + p + "end_date >= :now";
}

SubscriptionRepositoryImpl::SubscriptionRepositoryImpl(
    std::shared_ptr<db::Database> database, shared::logger::LoggerPtr log,
    std::shared_ptr<application::invalidation::InvalidationPublisher> changes)
    : db_(std::move(database)),
      log_(shared::logger::Required(std::move(log), "SubscriptionRepositoryImpl")),
      changes_(std::move(changes), application::invalidation::kKindSubscription) {}

// The new id reaches the entity only after the insert has succeeded, so a failed insert leaves the
// caller's entity without one. Unlike Update, Suspend and Delete, this method announces no change.
void SubscriptionRepositoryImpl::Create(const shared::Context& ctx, sub::Subscription& subscription) {
  SubscriptionModel m = errors::WrapErrors(
      "failed to map subscription entity", [&] { return mappers::SubscriptionToModel(subscription); },
      shared::logger::OnFailure(log_, "failed to map subscription entity to model"));
  m.BeforeCreate();
  unsigned long long new_id = db::Execute(
      "failed to create subscription",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        db::InsertRow(*conn, SubscriptionColumns(), m);
        // Must run on the connection that did the insert, since the last generated id is kept per
        // connection; another pooled session would give an unrelated value.
        return db::LastInsertId(*conn);
      },
      shared::logger::OnFailure(log_, "failed to create subscription in database"));
  errors::WrapErrors("failed to set subscription ID", [&] { subscription.SetID(new_id); });
  subscription.MarkStored();
  log_->Info("subscription created successfully", "id", subscription.ID(), "user_id", subscription.UserID(), "plan_id",
             subscription.PlanID());
}

sub::SubscriptionPtr SubscriptionRepositoryImpl::GetByID(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  std::vector<SubscriptionModel> rows = db::SelectRows(
      "failed to get subscription",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(*conn, SubscriptionColumns(),
                              SubscriptionColumns().Select(db::NotDeleted("id = :id")) + " LIMIT 1",
                              soci::use(key, "id"));
      },
      shared::logger::OnFailure(log_, "failed to get subscription by ID", "id", id));
  return First(rows);
}

sub::SubscriptionPtr SubscriptionRepositoryImpl::GetBySID(const shared::Context& ctx, std::string_view sid) {
  const std::string key(sid);
  std::vector<SubscriptionModel> rows = db::SelectRows(
      "failed to get subscription",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // Should several live rows share a sid, the lowest id wins, so repeated calls give the
        // same row.
        return db::SelectRows(*conn, SubscriptionColumns(),
                              SubscriptionColumns().Select(db::NotDeleted("sid = :sid")) + " ORDER BY id LIMIT 1",
                              soci::use(key, "sid"));
      },
      shared::logger::OnFailure(log_, "failed to get subscription by SID", "sid", key));
  return First(rows);
}

std::map<std::uint64_t, sub::SubscriptionPtr> SubscriptionRepositoryImpl::GetByIDs(
    const shared::Context& ctx, const std::vector<std::uint64_t>& ids) {
  std::map<std::uint64_t, sub::SubscriptionPtr> out;
  // An empty list would produce "id IN ()", which is not valid SQL, so the answer is given without
  // a query.
  if (ids.empty()) return out;
  const std::vector<unsigned long long> keys(ids.begin(), ids.end());
  std::vector<SubscriptionModel> rows = db::SelectRows(
      "failed to get subscriptions by IDs",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // IdList writes numbers only.
        return db::SelectRows(*conn, SubscriptionColumns(),
                              SubscriptionColumns().Select(db::NotDeleted("id IN (" + db::IdList(keys) + ")")));
      },
      shared::logger::OnFailure(log_, "failed to get subscriptions by IDs", "count", ids.size()));
  // Keyed by the entity's id, so the order and repeats of the input do not matter, and ids without
  // a live row are simply absent. Asking for 5, 5 and 9 with 9 deleted returns a map holding 5
  // alone.
  for (auto& s : ToEntities(rows)) out[s->ID()] = s;
  return out;
}

std::vector<sub::SubscriptionPtr> SubscriptionRepositoryImpl::GetByUserID(const shared::Context& ctx,
                                                                          std::uint64_t user_id) {
  const unsigned long long key = user_id;
  std::vector<SubscriptionModel> rows = db::SelectRows(
      "failed to get subscriptions",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // Rows of any status are returned, newest first; the id settles the order of rows created
        // at the same instant.
        return db::SelectRows(
            *conn, SubscriptionColumns(),
            SubscriptionColumns().Select(db::NotDeleted("user_id = :user_id")) + " ORDER BY created_at DESC, id DESC",
            soci::use(key, "user_id"));
      },
      shared::logger::OnFailure(log_, "failed to get subscriptions by user ID", "user_id", user_id));
  return ToEntities(rows);
}

std::vector<sub::SubscriptionPtr> SubscriptionRepositoryImpl::GetActiveByUserID(const shared::Context& ctx,
                                                                                std::uint64_t user_id) {
  const unsigned long long key = user_id;
  // Read once, so the start and end of the period are tested against the same instant. The string
  // must outlive the statement, because soci::use refers to it.
  const std::string now = db::NowDBTime();
  std::vector<SubscriptionModel> rows = db::SelectRows(
      "failed to get active subscriptions",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(
            *conn, SubscriptionColumns(),
            SubscriptionColumns().Select(db::NotDeleted("user_id = :user_id AND " + UsableNowCondition())) +
                " ORDER BY created_at DESC, id DESC",
            soci::use(key, "user_id"), soci::use(now, "now"));
      },
      shared::logger::OnFailure(log_, "failed to get active subscriptions by user ID", "user_id", user_id));
  return ToEntities(rows);
}

// Walks from the node to its resource groups, from the active groups to their plans, and from the
// plans to the subscriptions usable now. For a node with groups 3 and 4, where 3 is active with
// plan 10 and 4 is inactive, the result is the usable subscriptions of plan 10. The walk ends with
// an empty list, not an error, as soon as a step yields nothing. The steps are separate
// statements, so a change made between them may show in the later ones.
std::vector<sub::SubscriptionPtr> SubscriptionRepositoryImpl::GetActiveSubscriptionsByNodeID(const shared::Context& ctx,
                                                                                             std::uint64_t node_id) {
  const unsigned long long key = node_id;
  std::string group_text;
  // With an indicator SOCI reports a NULL column instead of throwing, so a node whose group_ids is
  // NULL is handled as a node without groups.
  soci::indicator group_ind = soci::i_null;
  bool node_found = db::SelectRows(
      "failed to query node",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        *conn << "SELECT CAST(group_ids AS CHAR) FROM nodes WHERE id = :id", soci::use(key, "id"),
            soci::into(group_text, group_ind);
        // Tells a node that does not exist from one that exists with NULL group_ids; the text and
        // indicator alone would look alike in both cases.
        return conn->got_data();
      },
      shared::logger::OnFailure(log_, "failed to query node", "node_id", node_id));
  if (!node_found) {
    log_->Info("node not found", "node_id", node_id);
    return {};
  }

  std::vector<unsigned long long> group_ids;
  // NULL and empty text leave group_ids empty, as does the JSON array []. Text that is not a JSON
  // array, the JSON value null included, throws and fails the call.
  if (group_ind == soci::i_ok && !group_text.empty()) {
    errors::WrapErrors(
        "failed to parse group_ids",
        [&] { group_ids = nlohmann::json::parse(group_text).get<std::vector<unsigned long long>>(); },
        shared::logger::OnFailure(log_, "failed to unmarshal group_ids", "node_id", node_id));
  }
  // Has to return before the next query, whose IN list would otherwise be empty. The check on
  // plan_ids below does the same for the last query.
  if (group_ids.empty()) {
    log_->Info("node has no resource groups", "node_id", node_id);
    return {};
  }

  std::vector<unsigned long long> plan_ids;
  db::SelectRows(
      "failed to query resource groups",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        unsigned long long plan_id = 0;
        // DISTINCT keeps a plan shared by several groups from appearing more than once in
        // plan_ids.
        soci::statement st =
            (conn->prepare << "SELECT DISTINCT plan_id FROM resource_groups WHERE " +
                                  db::NotDeleted("status = 'active' AND id IN (" + db::IdList(group_ids) + ")"),
             soci::into(plan_id));
        // execute() without an argument runs the query but fetches nothing. Each fetch() then
        // overwrites plan_id, so the value is copied into plan_ids row by row.
        st.execute();
        while (st.fetch()) plan_ids.push_back(plan_id);
      },
      shared::logger::OnFailure(log_, "failed to query resource groups", "group_ids", db::IdList(group_ids)));
  if (plan_ids.empty()) {
    log_->Info("no active resource groups found", "group_ids", db::IdList(group_ids));
    return {};
  }

  const std::string now = db::NowDBTime();
  std::vector<SubscriptionModel> rows = db::SelectRows(
      "failed to query subscriptions",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(*conn, SubscriptionColumns(),
                              SubscriptionColumns().Select(db::NotDeleted("plan_id IN (" + db::IdList(plan_ids) +
                                                                          ") AND " + UsableNowCondition())) +
                                  " ORDER BY created_at DESC, id DESC",
                              soci::use(now, "now"));
      },
      shared::logger::OnFailure(log_, "failed to query active subscriptions", "plan_ids", db::IdList(plan_ids)));
  std::vector<sub::SubscriptionPtr> out = ToEntities(rows);
  log_->Debug("retrieved active subscriptions for node", "node_id", node_id, "group_ids", db::IdList(group_ids),
              "plan_ids", db::IdList(plan_ids), "subscription_count", out.size());
  return out;
}

// Saves under an optimistic lock: the row is written only while its version is still the one the
// entity was read with. If the entity was read at version 3 and Suspend has since moved the row to
// 4, nothing matches and the caller gets SubscriptionModifiedError, with the stored row untouched.
void SubscriptionRepositoryImpl::Update(const shared::Context& ctx, sub::Subscription& subscription) {
  SubscriptionModel m = errors::WrapErrors(
      "failed to map subscription entity", [&] { return mappers::SubscriptionToModel(subscription); },
      shared::logger::OnFailure(log_, "failed to map subscription entity to model", "id", subscription.ID()));
  const unsigned long long id = m.ID;
  const long long read_version = subscription.ReadVersion();
  // Declared outside the lambda so that the follow-up count runs on the same session as the write,
  // and the session stays held until the method ends.
  db::Conn conn;
  const long long matched = db::Execute(
      "failed to update subscription",
      [&] {
        conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // The session counts matched rows: a write that changes no value
        // still finds its row.
        return db::UpdateRows(*conn, SubscriptionColumns(), m,
                              db::NotDeleted("id = :where_id AND version = :read_version"), soci::use(id, "where_id"),
                              soci::use(read_version, "read_version"));
      },
      shared::logger::OnFailure(log_, "failed to update subscription", "id", subscription.ID()));
  if (matched == 0) {
    // Answered by the caller (404, 409, or read again), not a store failure.
    const long long present = db::SelectRows(
        "failed to update subscription",
        [&] {
          return db::CountRows(*conn, "subscriptions", db::NotDeleted("id = :id"),
                               [&](soci::statement& st) { st.exchange(soci::use(id, "id")); });
        },
        shared::logger::OnFailure(log_, "failed to update subscription", "id", subscription.ID()));
    // No live row means that the id is unknown or soft-deleted. A live row means that only the
    // version test failed, so somebody else has stored the subscription since it was read. Both
    // errors are thrown outside the store-call wrappers and keep their own type.
    if (present < 1) throw errors::NewNotFoundError("subscription not found");
    throw sub::SubscriptionModifiedError();
  }
  // Reached only when the row was written: a failed or stale save neither marks the entity as
  // stored nor announces a change.
  subscription.MarkStored();
  changes_.Changed(ctx, db::Tx::Join, {subscription.ID()}, "updated");
  log_->Info("subscription updated successfully", "id", subscription.ID());
}

// Checks the status and changes it in one statement, without loading the entity, so no other
// writer can slip in between the check and the write. Raising the version makes an Update based on
// an earlier read fail instead of undoing the suspension. False covers an unknown id, a deleted
// row and a status that does not allow suspension, without telling them apart.
bool SubscriptionRepositoryImpl::Suspend(const shared::Context& ctx, std::uint64_t id, std::string_view reason,
                                         shared::Instant at) {
  const unsigned long long key = id;
  const std::string why(reason);
  const std::string stamp = db::ToDBTime(at);
  const long long changed = db::Execute(
      "failed to update subscription",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // SuspendableStatuses writes known status texts only.
        return db::Exec(*conn,
                        "UPDATE subscriptions SET status = 'suspended', cancel_reason = :reason, "
                        "version = version + 1, updated_at = :at WHERE " +
                            db::NotDeleted("id = :id AND status IN (" + SuspendableStatuses() + ")"),
                        soci::use(why, "reason"), soci::use(stamp, "at"), soci::use(key, "id"));
      },
      shared::logger::OnFailure(log_, "failed to update subscription", "id", id));
  // Nothing was written, so there is nothing to announce.
  if (changed == 0) return false;
  changes_.Changed(ctx, db::Tx::Join, {id}, "updated");
  log_->Info("subscription updated successfully", "id", id);
  return true;
}

// Soft delete: the row stays and gets a deleted_at, after which the queries here no longer see it.
// An id with no live row is not an error.
void SubscriptionRepositoryImpl::Delete(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  const std::string now = db::NowDBTime();
  db::Execute(
      "failed to delete subscription",
      [&] {
        // Who counts in the traffic statistics changes with it.
        db::TransactionManager(db_).RunInTransaction(ctx, [&](const shared::Context& tx) {
          // Taken from `tx`, not from the outer `ctx`, so that the statement joins the transaction
          // just opened.
          db::Conn conn = db::SessionFor(tx, db_, db::Tx::Join);
          if (db::Exec(*conn, "UPDATE subscriptions SET deleted_at = :now WHERE " + db::NotDeleted("id = :id"),
                       soci::use(now, "now"), soci::use(key, "id")) > 0) {
            // Uses the same connection as the UPDATE, so both are committed or rolled back
            // together. A repeated delete matches no row and leaves the generation as it is.
            RaiseUsageGeneration(*conn);
          }
        });
      },
      shared::logger::OnFailure(log_, "failed to delete subscription", "id", id));
  // Comes after RunInTransaction has returned, so a failed delete is not announced. The row count
  // is not consulted here: deleting an id with no live row is announced too.
  changes_.Changed(ctx, db::Tx::Join, {id}, "deleted");
  log_->Info("subscription deleted successfully", "id", id);
}

std::vector<sub::SubscriptionPtr> SubscriptionRepositoryImpl::FindExpiringSubscriptions(const shared::Context& ctx,
                                                                                        int days) {
  // Both bounds derive from one reading of the clock. With days = 3 at noon on the 1st, `until` is
  // noon on the 4th.
  const auto now_instant = shared::biztime::NowUTC();
  const std::string now = db::ToDBTime(now_instant);
  const std::string until = db::ToDBTime(now_instant + std::chrono::days(days));
  std::vector<SubscriptionModel> rows = db::SelectRows(
      "failed to find expiring subscriptions",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // UsableNowCondition supplies the lower bound, so subscriptions that have already ended
        // are left out, as are those not set to renew. A negative `days` puts `until` before now
        // and finds nothing.
        return db::SelectRows(*conn, SubscriptionColumns(),
                              SubscriptionColumns().Select(db::NotDeleted(
                                  "auto_renew = TRUE AND end_date <= :until AND " + UsableNowCondition())) +
                                  " ORDER BY end_date ASC, id",
                              soci::use(until, "until"), soci::use(now, "now"));
      },
      shared::logger::OnFailure(log_, "failed to find expiring subscriptions", "days", days));
  return ToEntities(rows);
}

// Finds rows whose period is over while the status still says active, trialing or past_due. It
// only reads; a row stays in the result until its status, its end_date or its deletion takes it
// out.
std::vector<sub::SubscriptionPtr> SubscriptionRepositoryImpl::FindExpiredSubscriptions(const shared::Context& ctx) {
  const std::string now = db::NowDBTime();
  std::vector<SubscriptionModel> rows = db::SelectRows(
      "failed to find expired subscriptions",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(*conn, SubscriptionColumns(),
                              SubscriptionColumns().Select(
                                  db::NotDeleted("status IN ('active', 'trialing', 'past_due') AND end_date < :now")) +
                                  " ORDER BY end_date ASC, id",
                              soci::use(now, "now"));
      },
      shared::logger::OnFailure(log_, "failed to find expired subscriptions"));
  return ToEntities(rows);
}

// Finds usable subscriptions whose start falls after `after` and no later than `until`. With the
// upper end included and the lower one not, a caller that passes the previous `until` as the next
// `after` covers each start instant once.
std::vector<sub::SubscriptionPtr> SubscriptionRepositoryImpl::FindStartedBetween(const shared::Context& ctx,
                                                                                 shared::Instant after,
                                                                                 shared::Instant until) {
  const std::string from = db::ToDBTime(after);
  // Bound as :now, so the status and period are judged at `until` and not at the clock's present
  // time.
  const std::string now = db::ToDBTime(until);
  std::vector<SubscriptionModel> rows = db::SelectRows("failed to find started subscriptions", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
    // A row starting at 10:00 and last stored at 09:00 is returned; one stored at 10:02 is not. A
    // row with no updated_at is returned as well.
    return db::SelectRows(
        *conn, SubscriptionColumns(),
        // A row stored at or after its start was pushed by that store.
        SubscriptionColumns().Select(db::NotDeleted("start_date > :after AND " + UsableNowCondition() +
                                                    " AND (updated_at IS NULL OR updated_at < start_date)")) +
            " ORDER BY start_date ASC, id",
        soci::use(from, "after"), soci::use(now, "now"));
  });
  return ToEntities(rows);
}

sub::SubscriptionListResult SubscriptionRepositoryImpl::List(const shared::Context& ctx,
                                                             const sub::SubscriptionFilter& filter) {
  // The fallbacks only give the bindings something to refer to; `bind` skips a filter that is not
  // set, so 0 or an empty status is never searched for in its place.
  const unsigned long long user_id = filter.UserID.value_or(0);
  const unsigned long long plan_id = filter.PlanID.value_or(0);
  const std::string status = filter.Status.value_or("");
  // A condition that is always true lets each optional filter be added with a leading AND, and
  // keeps the clause valid when none is set.
  std::string where = "1 = 1";
  if (filter.UserID) where += " AND user_id = :user_id";
  if (filter.PlanID) where += " AND plan_id = :plan_id";
  if (filter.Status) where += " AND status = :status";
  where = db::NotDeleted(where);
  // Must bind exactly the placeholders added to `where` above, under the same tests. The count and
  // the page query both use it, so a new filter needs a line in each of the two blocks.
  const auto bind = [&](soci::statement& st) {
    if (filter.UserID) st.exchange(soci::use(user_id, "user_id"));
    if (filter.PlanID) st.exchange(soci::use(plan_id, "plan_id"));
    if (filter.Status) st.exchange(soci::use(status, "status"));
  };

  // Matching ignores ASCII case, and a field outside the allow-list falls back to created_at
  // without an error. The check matters because a column name cannot be bound and goes into the
  // statement as text.
  std::string sort_by = shared::utils::ToLowerASCII(filter.SortBy);
  if (std::find(std::begin(kAllowedSubscriptionSortByFields), std::end(kAllowedSubscriptionSortByFields), sort_by) ==
      std::end(kAllowedSubscriptionSortByFields)) {
    sort_by = "created_at";
  }
  // The column comes from the allow-list; the id keeps equal values in one
  // order from page to page.
  const char* direction = filter.SortDesc ? " DESC" : " ASC";
  std::string tail = " ORDER BY " + sort_by + direction + ", id" + direction;
  // Page numbers start at 1: page 3 of size 20 gives LIMIT 20 OFFSET 40. If either value is not
  // positive, no limit is added and all matching rows are returned.
  if (filter.Page > 0 && filter.PageSize > 0) {
    unsigned long long offset = 0;
    // A product too large for 64 bits would wrap to a small offset and show rows of some earlier
    // page; the largest offset gives an empty page instead.
    if (__builtin_mul_overflow(static_cast<unsigned long long>(filter.Page - 1),
                               static_cast<unsigned long long>(filter.PageSize), &offset)) {
      offset = std::numeric_limits<unsigned long long>::max();
    }
    tail += " LIMIT " + std::to_string(filter.PageSize) + " OFFSET " + std::to_string(offset);
  }

  sub::SubscriptionListResult result;
  std::vector<SubscriptionModel> rows;
  db::Conn conn;
  // Counts all rows that match the filter, whatever the page, so Total may exceed the number of
  // subscriptions returned.
  result.Total = db::SelectRows(
      "failed to count subscriptions",
      [&] {
        conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::CountRows(*conn, "subscriptions", where, bind);
      },
      shared::logger::OnFailure(log_, "failed to count subscriptions"));
  // Runs on the session opened for the count, which is why `conn` lives outside both lambdas.
  rows = db::SelectRows(
      "failed to list subscriptions",
      [&] {
        return db::SelectRowsBound(*conn, SubscriptionColumns(), SubscriptionColumns().Select(where) + tail, bind);
      },
      shared::logger::OnFailure(log_, "failed to list subscriptions"));
  result.Subscriptions = ToEntities(rows);
  return result;
}

std::int64_t SubscriptionRepositoryImpl::CountByPlanID(const shared::Context& ctx, std::uint64_t plan_id) {
  const unsigned long long key = plan_id;
  // COUNT(*) yields one row even when nothing matches, so `count` is always set. Live rows of
  // every status are included, also those whose period has ended.
  long long count = 0;
  db::SelectRows(
      "failed to count subscriptions",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        *conn << "SELECT COUNT(*) FROM subscriptions WHERE " + db::NotDeleted("plan_id = :plan_id"),
            soci::use(key, "plan_id"), soci::into(count);
      },
      shared::logger::OnFailure(log_, "failed to count subscriptions by plan ID", "plan_id", plan_id));
  return count;
}

// The status is bound as given and not checked against the known ones; a text that no live row
// holds counts as 0.
std::int64_t SubscriptionRepositoryImpl::CountByStatus(const shared::Context& ctx, std::string_view status) {
  const std::string key(status);
  long long count = 0;
  db::SelectRows(
      "failed to count subscriptions",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        *conn << "SELECT COUNT(*) FROM subscriptions WHERE " + db::NotDeleted("status = :status"),
            soci::use(key, "status"), soci::into(count);
      },
      shared::logger::OnFailure(log_, "failed to count subscriptions by status", "status", key));
  return count;
}

}  // namespace tavok::infrastructure::repository
