/*
 * Stores subscription plans and their prices through SOCI, with the mappers translating between
 * domain entities and table rows. Methods copy their arguments into locals that can be bound, then
 * pass db::Execute or db::SelectRows an error message, a callback that runs the SQL on a session
 * chosen from the context, and a failure logger. Rows become entities only after the callback has
 * returned. Deleting just stamps deleted_at, and db::NotDeleted keeps stamped rows out of later
 * statements. Plan updates and deletions are also announced through changes_, once the write has
 * gone through.
 */
#include "internal/infrastructure/repository/plan_repository.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/infrastructure/persistence/mappers/plan_mapper.hpp"
#include "internal/infrastructure/repository/list_query.hpp"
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
namespace vo = domain::subscription::valueobjects;
namespace mappers = persistence::mappers;
using persistence::models::PlanModel;
using persistence::models::PlanPricingModel;

// The one column list behind plan selects, inserts and updates, so the row layout agrees in all of
// them. Counting and soft deletion name the table directly instead.
const db::Columns<PlanModel>& Plans() { return persistence::models::PlanColumns(); }
const db::Columns<PlanPricingModel>& Prices() { return persistence::models::PlanPricingColumns(); }

// The catalogue order, with the id last so that pages never overlap.
constexpr const char* kPlanOrder = " ORDER BY sort_order ASC, created_at DESC, id DESC";
// Cycle order: weekly, monthly, quarterly, semi_annual, yearly, lifetime.
constexpr const char* kCycleOrder =
    "FIELD(billing_cycle, 'weekly', 'monthly', 'quarterly', 'semi_annual', 'yearly', 'lifetime'), id";

// Keeps the order the query gave. The first row that cannot be converted aborts the whole list
// with an error naming its id, so callers never receive a partial catalogue.
std::vector<sub::PlanPtr> ToPlans(const std::vector<PlanModel>& rows) {
  std::vector<sub::PlanPtr> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(errors::WrapErrors("failed to convert model ID " + std::to_string(row.ID),
                                     [&] { return mappers::PlanToEntity(row); }));
  }
  return out;
}

// Keeps the query's order, so sorting is left entirely to the SQL. One row that cannot be
// converted fails the whole list.
std::vector<vo::PlanPricing> ToPrices(const std::vector<PlanPricingModel>& rows) {
  std::vector<vo::PlanPricing> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(
        errors::WrapErrors("failed to convert model at index", [&] { return mappers::PricingToEntity(row); }));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- plans

PlanRepositoryImpl::PlanRepositoryImpl(std::shared_ptr<db::Database> database, shared::logger::LoggerPtr log,
                                       std::shared_ptr<application::invalidation::InvalidationPublisher> changes)
    : db_(std::move(database)),
      log_(shared::logger::Required(std::move(log), "PlanRepositoryImpl")),
      changes_(std::move(changes), application::invalidation::kKindPlan) {}

// Inserts the plan and writes the generated id back into the caller's object. Conversion comes
// before the database work, so a plan that cannot be mapped never reaches the insert.
void PlanRepositoryImpl::Create(const shared::Context& ctx, sub::Plan& plan) {
  PlanModel m = errors::WrapErrors(
      "failed to convert plan to model", [&] { return mappers::PlanToModel(plan); },
      shared::logger::OnFailure(log_, "failed to convert plan to model"));
  // Runs on the model, not the entity: it has to come after the mapping and before the insert for
  // its effect to reach the row.
  m.BeforeCreate();
  unsigned long long new_id = db::Execute(
      "failed to create subscription plan",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        db::InsertRow(*conn, Plans(), m);
        // Must use the same session as the insert, because MySQL keeps the last generated id per
        // connection.
        return db::LastInsertId(*conn);
      },
      shared::logger::OnFailure(log_, "failed to create subscription plan", "slug", m.Slug));
  // Reached only when the insert did not throw, so a failed Create leaves the plan with the id it
  // came with.
  plan.SetID(new_id);
  log_->Info("subscription plan created successfully", "plan_id", plan.ID(), "slug", plan.Slug());
}

sub::PlanPtr PlanRepositoryImpl::GetByID(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  // Two overloads are at work here: the outer one takes the message, the callback and the failure
  // logger, while the inner one takes a session and runs the statement. The other row lookups
  // follow the same pattern.
  std::vector<PlanModel> rows = db::SelectRows(
      "failed to get subscription plan",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(*conn, Plans(), Plans().Select(db::NotDeleted("id = :id")) + " LIMIT 1",
                              soci::use(key, "id"));
      },
      shared::logger::OnFailure(log_, "failed to get subscription plan by ID", "plan_id", id));
  return rows.empty() ? nullptr : mappers::PlanToEntity(rows.front());
}

sub::PlanPtr PlanRepositoryImpl::GetBySID(const shared::Context& ctx, std::string_view sid) {
  // soci::use refers to the variable it is given, so the text needs an owning std::string that
  // outlives the statement; a string_view is not enough.
  const std::string key(sid);
  std::vector<PlanModel> rows = db::SelectRows(
      "failed to get subscription plan by SID",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // Ordering by id makes the choice predictable: should several rows match, the lowest id is
        // returned.
        return db::SelectRows(*conn, Plans(), Plans().Select(db::NotDeleted("sid = :sid")) + " ORDER BY id LIMIT 1",
                              soci::use(key, "sid"));
      },
      shared::logger::OnFailure(log_, "failed to get subscription plan by SID", "sid", key));
  return rows.empty() ? nullptr : mappers::PlanToEntity(rows.front());
}

sub::PlanPtr PlanRepositoryImpl::GetBySlug(const shared::Context& ctx, std::string_view slug) {
  const std::string key(slug);
  std::vector<PlanModel> rows = db::SelectRows(
      "failed to get subscription plan by slug",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(*conn, Plans(), Plans().Select(db::NotDeleted("slug = :slug")) + " ORDER BY id LIMIT 1",
                              soci::use(key, "slug"));
      },
      shared::logger::OnFailure(log_, "failed to get subscription plan by slug", "slug", key));
  return rows.empty() ? nullptr : mappers::PlanToEntity(rows.front());
}

// Loads many plans in one query. The result need not follow the order of ids: no ORDER BY is
// given, unknown or deleted ids are simply absent, and an id listed twice yields one plan. Callers
// should match plans by id, not by position.
std::vector<sub::PlanPtr> PlanRepositoryImpl::GetByIDs(const shared::Context& ctx,
                                                       const std::vector<std::uint64_t>& ids) {
  // An empty list would produce "id IN ()", which MySQL rejects as a syntax error.
  if (ids.empty()) return {};
  const std::vector<unsigned long long> keys(ids.begin(), ids.end());
  std::vector<PlanModel> rows = db::SelectRows(
      "failed to get subscription plans by IDs",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // IdList writes numbers only.
        return db::SelectRows(*conn, Plans(), Plans().Select(db::NotDeleted("id IN (" + db::IdList(keys) + ")")));
      },
      shared::logger::OnFailure(log_, "failed to get subscription plans by IDs", "ids", IdsAttribute(keys)));
  return ToPlans(rows);
}

// Counts undeleted plans only, so a slug held solely by a deleted plan gives false.
bool PlanRepositoryImpl::ExistsBySlug(const shared::Context& ctx, std::string_view slug) {
  const std::string key(slug);
  long long count = 0;
  // The callback returns no rows; the answer travels through count, which SOCI fills by way of
  // soci::into. That is why count is declared outside the callback.
  db::SelectRows(
      "failed to check plan slug existence",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        *conn << "SELECT COUNT(*) FROM plans WHERE " + db::NotDeleted("slug = :slug"), soci::use(key, "slug"),
            soci::into(count);
      },
      shared::logger::OnFailure(log_, "failed to check plan slug existence", "slug", key));
  return count > 0;
}

// Saves the plan over the row with its id. The condition includes NotDeleted, so a soft-deleted
// plan is not brought back or altered by a late save.
void PlanRepositoryImpl::Update(const shared::Context& ctx, const sub::Plan& plan) {
  PlanModel m = errors::WrapErrors(
      "failed to convert plan to model", [&] { return mappers::PlanToModel(plan); },
      shared::logger::OnFailure(log_, "failed to convert plan to model"));
  const unsigned long long id = m.ID;
  db::Execute(
      "failed to update subscription plan",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        db::UpdateRows(*conn, Plans(), m, db::NotDeleted("id = :where_id"), soci::use(id, "where_id"));
      },
      shared::logger::OnFailure(log_, "failed to update subscription plan", "plan_id", plan.ID()));
  // Announced with the same Tx::Join mode as the update itself, and only after the update has
  // returned without throwing. Keep the two modes alike when changing either.
  changes_.Changed(ctx, db::Tx::Join, {plan.ID()}, "updated");
  log_->Info("subscription plan updated successfully", "plan_id", plan.ID());
}

// Soft delete: the row stays in the table with deleted_at set. A second Delete of the same id
// matches nothing, because the row is already stamped, and ends in the not-found error.
void PlanRepositoryImpl::Delete(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  const std::string now = db::NowDBTime();
  long long affected = db::Execute(
      "failed to delete subscription plan",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::Exec(*conn, "UPDATE plans SET deleted_at = :now WHERE " + db::NotDeleted("id = :id"),
                        soci::use(now, "now"), soci::use(key, "id"));
      },
      shared::logger::OnFailure(log_, "failed to delete subscription plan", "plan_id", id));
  // Thrown outside the callback, so a missing plan is not logged as a database failure, and before
  // Changed, so nothing is announced for it.
  if (affected == 0) throw errors::NewNotFoundError(std::string(sub::kErrPlanNotFound));
  changes_.Changed(ctx, db::Tx::Join, {id}, "deleted");
  log_->Info("subscription plan deleted successfully", "plan_id", id);
}

// A plan must be both active and public to appear; GetAllActive drops the public condition but
// uses the same order.
std::vector<sub::PlanPtr> PlanRepositoryImpl::GetActivePublicPlans(const shared::Context& ctx) {
  std::vector<PlanModel> rows = db::SelectRows(
      "failed to get active public plans",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(*conn, Plans(),
                              Plans().Select(db::NotDeleted("status = 'active' AND is_public = TRUE")) + kPlanOrder);
      },
      shared::logger::OnFailure(log_, "failed to get active public plans"));
  return ToPlans(rows);
}

std::vector<sub::PlanPtr> PlanRepositoryImpl::GetAllActive(const shared::Context& ctx) {
  std::vector<PlanModel> rows = db::SelectRows(
      "failed to get all active plans",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(*conn, Plans(), Plans().Select(db::NotDeleted("status = 'active'")) + kPlanOrder);
      },
      shared::logger::OnFailure(log_, "failed to get all active plans"));
  return ToPlans(rows);
}

// Builds one condition from the filters that are set, counts all matching plans, then reads a
// single page of them. Total therefore ignores paging: with 45 matches and a page size of 20, it
// is 45 while Plans holds at most 20.
sub::PlanListResult PlanRepositoryImpl::List(const shared::Context& ctx, const sub::PlanFilter& filter) {
  // A condition that is always true lets each filter be appended with a leading AND. With only a
  // status set, the text becomes "1 = 1 AND status = :status".
  std::string where = "1 = 1";
  const std::string status = filter.Status.value_or("");
  const int is_public = filter.IsPublic.value_or(false) ? 1 : 0;
  const std::string plan_type = filter.PlanType.value_or("");
  const bool by_status = !status.empty();
  // Presence decides here, not the value: an IsPublic of false still filters and binds 0, which
  // selects the non-public plans. For status and plan type an empty string counts as no filter.
  const bool by_public = filter.IsPublic.has_value();
  const bool by_type = !plan_type.empty();
  if (by_status) where += " AND status = :status";
  if (by_public) where += " AND is_public = :is_public";
  if (by_type) where += " AND plan_type = :plan_type";
  where = db::NotDeleted(where);

  // Lowercased before the lookup, so "Created_At" is accepted as created_at. A field outside the
  // list, like an empty one, leaves kPlanOrder in force.
  const std::string sort_by = shared::utils::ToLowerASCII(filter.SortBy);
  const bool allowed = std::find(std::begin(kAllowedPlanOrderByFields), std::end(kAllowedPlanOrderByFields), sort_by) !=
                       std::end(kAllowedPlanOrderByFields);
  std::string order = kPlanOrder;
  if (!sort_by.empty() && allowed) {
    // The column comes from the allow-list, never from the request.
    const bool descending = sort_by == "created_at" || sort_by == "updated_at";
    // The id breaks ties in the same direction as the main column, giving a total order for
    // paging. For example, "name" gives "ORDER BY name ASC, id ASC" and "created_at" gives "ORDER
    // BY created_at DESC, id DESC".
    order = " ORDER BY " + sort_by + (descending ? " DESC" : " ASC") + ", id" + (descending ? " DESC" : " ASC");
  }
  // Sizes of 0 or below become 20, 50 stays 50 and 500 becomes 100. The result lies between 1 and
  // 100, so the cast to unsigned below cannot wrap.
  const std::int64_t page_size = filter.PageSize <= 0 ? 20 : std::min<std::int64_t>(filter.PageSize, 100);
  const unsigned long long limit = static_cast<unsigned long long>(page_size);
  const unsigned long long offset = PageOffset(filter.Page, page_size);

  // Binds the filter values the condition names (SOCI wants every bound
  // name used, and only those).
  const auto bind = [&](soci::statement& st) {
    // The flags are the same ones that built the condition. A new filter needs both its text above
    // and its bind here, or the names in the statement and the bound values no longer agree.
    if (by_status) st.exchange(soci::use(status, "status"));
    if (by_public) st.exchange(soci::use(is_public, "is_public"));
    if (by_type) st.exchange(soci::use(plan_type, "plan_type"));
  };

  sub::PlanListResult result;
  std::vector<PlanModel> rows;
  // Declared outside both callbacks because the count obtains the session and the page query
  // reuses it. The count therefore has to run first; otherwise conn would still be empty when it
  // is dereferenced.
  db::Conn conn;
  result.Total = db::SelectRows(
      "failed to count subscription plans",
      [&] {
        conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::CountRows(*conn, "plans", where, bind);
      },
      shared::logger::OnFailure(log_, "failed to count subscription plans"));
  rows = db::SelectRows(
      "failed to list subscription plans",
      [&] {
        // Takes the same where and bind as the count, so the page and Total describe the same set
        // of plans. Limit and offset are numbers computed above and can go straight into the text.
        return db::SelectRowsBound(
            *conn, Plans(),
            Plans().Select(where) + order + " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset),
            bind);
      },
      shared::logger::OnFailure(log_, "failed to list subscription plans"));
  result.Plans = ToPlans(rows);
  return result;
}

// ---------------------------------------------------------------- prices

PlanPricingRepositoryImpl::PlanPricingRepositoryImpl(std::shared_ptr<db::Database> database,
                                                     shared::logger::LoggerPtr log)
    : db_(std::move(database)), log_(shared::logger::Required(std::move(log), "PlanPricingRepositoryImpl")) {}

// Inserts one price. The pricing is taken as const, so the generated id is not handed back; a
// caller that needs it has to read the price again.
void PlanPricingRepositoryImpl::Create(const shared::Context& ctx, const vo::PlanPricing& pricing) {
  PlanPricingModel m = mappers::PricingToModel(pricing);
  const shared::Instant zero{};
  // A default Instant means the time was not set. Each timestamp is filled in separately, so a
  // creation time the caller did supply is kept.
  if (m.CreatedAt == zero) m.CreatedAt = shared::biztime::NowUTC();
  if (m.UpdatedAt == zero) m.UpdatedAt = shared::biztime::NowUTC();
  db::Execute(
      "failed to create pricing",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        db::InsertRow(*conn, Prices(), m);
      },
      shared::logger::OnFailure(log_, "failed to create pricing in database", "plan_id", m.PlanID, "billing_cycle",
                                m.BillingCycle));
  log_->Info("pricing created successfully", "plan_id", m.PlanID, "billing_cycle", m.BillingCycle, "price", m.Price);
}

// Finds a price by id whether or not it is active; only soft-deleted rows are left out.
std::optional<vo::PlanPricing> PlanPricingRepositoryImpl::GetByID(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  std::vector<PlanPricingModel> rows = db::SelectRows(
      "failed to get pricing",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(*conn, Prices(), Prices().Select(db::NotDeleted("id = :id")) + " LIMIT 1",
                              soci::use(key, "id"));
      },
      shared::logger::OnFailure(log_, "failed to get pricing by ID", "id", id));
  if (rows.empty()) return std::nullopt;
  return errors::WrapErrors("failed to map model", [&] { return mappers::PricingToEntity(rows.front()); });
}

// Finds the price currently on offer for a plan and cycle. Inactive prices do not count, so a plan
// whose only monthly price is switched off gives std::nullopt. Among several active ones the
// lowest id wins.
std::optional<vo::PlanPricing> PlanPricingRepositoryImpl::GetByPlanAndCycle(const shared::Context& ctx,
                                                                            std::uint64_t plan_id,
                                                                            const vo::BillingCycle& cycle) {
  const unsigned long long key = plan_id;
  const std::string cycle_text = cycle.String();
  std::vector<PlanPricingModel> rows = db::SelectRows(
      "failed to get pricing",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(
            *conn, Prices(),
            Prices().Select(db::NotDeleted("plan_id = :plan_id AND billing_cycle = :cycle AND is_active = TRUE")) +
                " ORDER BY id LIMIT 1",
            soci::use(key, "plan_id"), soci::use(cycle_text, "cycle"));
      },
      shared::logger::OnFailure(log_, "failed to get pricing by plan and cycle", "plan_id", plan_id, "billing_cycle",
                                cycle_text));
  // A plan need not offer every cycle, so a miss is a normal answer and is logged at debug level
  // only.
  if (rows.empty()) {
    log_->Debug("pricing not found", "plan_id", plan_id, "billing_cycle", cycle_text);
    return std::nullopt;
  }
  return errors::WrapErrors("failed to map model", [&] { return mappers::PricingToEntity(rows.front()); });
}

// Returns active and inactive prices alike, in cycle order; GetActivePricings is the variant
// restricted to active ones.
std::vector<vo::PlanPricing> PlanPricingRepositoryImpl::GetByPlanID(const shared::Context& ctx, std::uint64_t plan_id) {
  const unsigned long long key = plan_id;
  std::vector<PlanPricingModel> rows = db::SelectRows(
      "failed to get pricings",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(*conn, Prices(),
                              Prices().Select(db::NotDeleted("plan_id = :plan_id")) + " ORDER BY " + kCycleOrder,
                              soci::use(key, "plan_id"));
      },
      shared::logger::OnFailure(log_, "failed to get pricings by plan ID", "plan_id", plan_id));
  // ToPrices already adds context for the failing row, and this wrapper adds the outer step around
  // it.
  return errors::WrapErrors("failed to map models", [&] { return ToPrices(rows); });
}

std::vector<vo::PlanPricing> PlanPricingRepositoryImpl::GetActivePricings(const shared::Context& ctx,
                                                                          std::uint64_t plan_id) {
  const unsigned long long key = plan_id;
  std::vector<PlanPricingModel> rows = db::SelectRows(
      "failed to get active pricings",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(
            *conn, Prices(),
            Prices().Select(db::NotDeleted("plan_id = :plan_id AND is_active = TRUE")) + " ORDER BY " + kCycleOrder,
            soci::use(key, "plan_id"));
      },
      shared::logger::OnFailure(log_, "failed to get active pricings", "plan_id", plan_id));
  return errors::WrapErrors("failed to map models", [&] { return ToPrices(rows); });
}

// Fetches the active prices of many plans in one query and groups them by plan id, which saves a
// query per plan. A plan without active prices gets no entry at all: for ids 3 and 5 where only 3
// has prices, the map holds just the key 3. Look plans up with find rather than at.
std::map<std::uint64_t, std::vector<vo::PlanPricing>> PlanPricingRepositoryImpl::GetActivePricingsByPlanIDs(
    const shared::Context& ctx, const std::vector<std::uint64_t>& plan_ids) {
  std::map<std::uint64_t, std::vector<vo::PlanPricing>> out;
  // Avoids an "IN ()" list, which is not valid SQL in MySQL.
  if (plan_ids.empty()) return out;
  const std::vector<unsigned long long> keys(plan_ids.begin(), plan_ids.end());
  std::vector<PlanPricingModel> rows = db::SelectRows(
      "failed to get active pricings",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(
            *conn, Prices(),
            Prices().Select(db::NotDeleted("plan_id IN (" + db::IdList(keys) + ") AND is_active = TRUE")) +
                " ORDER BY plan_id, " + kCycleOrder);
      },
      shared::logger::OnFailure(log_, "failed to get active pricings by plan IDs", "plan_count", plan_ids.size()));
  // The query sorts by plan and then by cycle, so appending in row order leaves each plan's vector
  // in cycle order. A row that cannot be mapped is logged with its ids and fails the whole batch.
  for (const auto& row : rows) {
    errors::WrapErrors(
        "failed to map models", [&] { out[row.PlanID].push_back(mappers::PricingToEntity(row)); },
        shared::logger::OnFailure(log_, "failed to map models to domain", "plan_id", row.PlanID, "pricing_id", row.ID));
  }
  log_->Debug("active pricings retrieved in batch", "plan_count", plan_ids.size(), "total_pricings", rows.size(),
              "plans_with_pricings", out.size());
  return out;
}

// Saves a price over its undeleted row. A soft-deleted price is excluded by the condition, so it
// is reported as not found just like an id that never existed.
void PlanPricingRepositoryImpl::Update(const shared::Context& ctx, const vo::PlanPricing& pricing) {
  const PlanPricingModel m = mappers::PricingToModel(pricing);
  const unsigned long long id = m.ID;
  long long matched = db::Execute(
      "failed to update pricing",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::UpdateRows(*conn, Prices(), m, db::NotDeleted("id = :where_id"), soci::use(id, "where_id"));
      },
      shared::logger::OnFailure(log_, "failed to update pricing", "id", pricing.ID()));
  // A row whose values were already those is still found: only a missing
  // row is reported.
  if (matched == 0) {
    log_->Warn("no rows affected when updating pricing", "id", pricing.ID());
    // A general error, unlike the not-found application error that PlanRepositoryImpl::Delete
    // throws; callers cannot tell the two cases apart by that type here.
    throw errors::Error("pricing not found: id=" + std::to_string(pricing.ID()));
  }
  log_->Info("pricing updated successfully", "id", pricing.ID(), "plan_id", m.PlanID);
}

// Stamps deleted_at on one price. Since stamped rows no longer match, deleting the same price
// twice throws on the second call.
void PlanPricingRepositoryImpl::Delete(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  const std::string now = db::NowDBTime();
  long long affected = db::Execute(
      "failed to delete pricing",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::Exec(*conn, "UPDATE plan_pricings SET deleted_at = :now WHERE " + db::NotDeleted("id = :id"),
                        soci::use(now, "now"), soci::use(key, "id"));
      },
      shared::logger::OnFailure(log_, "failed to delete pricing", "id", id));
  if (affected == 0) {
    log_->Warn("no rows affected when deleting pricing", "id", id);
    throw errors::Error("pricing not found: id=" + std::to_string(id));
  }
  log_->Info("pricing deleted successfully", "id", id);
}

// Soft-deletes all remaining prices of a plan, active or not, in one statement, so they share a
// single deletion time. Unlike Delete, it accepts zero affected rows: a plan without prices is no
// error, and the count only goes to the log.
void PlanPricingRepositoryImpl::DeleteByPlanID(const shared::Context& ctx, std::uint64_t plan_id) {
  const unsigned long long key = plan_id;
  const std::string now = db::NowDBTime();
  long long affected = db::Execute(
      "failed to delete pricings",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::Exec(*conn,
                        "UPDATE plan_pricings SET deleted_at = :now WHERE " + db::NotDeleted("plan_id = :plan_id"),
                        soci::use(now, "now"), soci::use(key, "plan_id"));
      },
      shared::logger::OnFailure(log_, "failed to delete pricings by plan ID", "plan_id", plan_id));
  log_->Info("pricings deleted successfully", "plan_id", plan_id, "count", affected);
}

}  // namespace tavok::infrastructure::repository
