/*
 * Creates, changes, activates, deactivates, deletes and reads subscription plans and their prices.
 * The writing use cases load or build a plan, change it in memory and then store it; create,
 * update and delete touch plan and prices in one transaction, so a failure undoes both. Create and
 * update also read their answer back inside it. The helpers at the top settle how failures look to
 * the caller: refused input becomes a validation error, an unknown plan a not-found error, and a
 * repository failure is wrapped in the words of its step. Reads of plans go on without prices that
 * cannot be loaded, whereas the query for prices alone fails.
 */
#include "internal/application/subscription/usecases/plan_use_cases.hpp"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/usecases/ports.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::subscription {
namespace {

namespace errors = ::tavok::shared::errors;
namespace vo = domain::valueobjects;
using ::tavok::shared::logger::LoggerPtr;

// Runs a step whose refusal is the client's doing: its text becomes a
// validation error (400) under the step's words.
template <typename F>
void AsBadInput(const std::string& context, F&& step) {
  // Catches errors::Error alone; other exceptions pass through unchanged. Keep repository calls
  // out of `step`, or a storage failure would be reported as the client's mistake.
  try {
    step();
  } catch (const errors::Error& e) {
    // With the context "invalid plan type" and the refusal "x" the client reads "invalid plan
    // type: x"; an empty context leaves the refusal's own text.
    throw errors::NewValidationError(context.empty() ? std::string(e.what()) : context + ": " + e.what());
  }
}

// Does not return null, so callers use the plan without a check. A null from the repository means
// no such plan, while an exception means the lookup itself failed and is reported under
// `lookup_failure`.
domain::PlanPtr LoadPlan(const Context& ctx, domain::PlanRepository& plans, std::string_view sid,
                         const char* lookup_failure) {
  domain::PlanPtr plan;
  try {
    plan = plans.GetBySID(ctx, sid);
  } catch (...) {
    // Wrap is given only the text, so it has to be called inside the handler, while the exception
    // is still the current one.
    errors::Wrap(lookup_failure);
  }
  if (!plan) throw errors::NewNotFoundError("plan not found: " + ::tavok::shared::utils::Echo(sid));
  return plan;
}

// Stores each price of the list for the plan, in the given order.
void StorePricings(const Context& ctx, domain::PlanPricingRepository& pricings, std::uint64_t plan_id,
                   const std::vector<dto::PricingOptionInput>& inputs) {
  // Stops at the first price that is refused or cannot be stored. Those before it have been
  // written by then, so this has to run inside a transaction that undoes them.
  for (const auto& input : inputs) {
    std::optional<vo::BillingCycle> cycle;
    // The cycle's own refusal names it ("invalid billing cycle: <cycle>").
    AsBadInput("", [&] { cycle = vo::NewBillingCycle(input.BillingCycle); });
    // `cycle` holds a value here, since a refused cycle has already left the function by
    // exception.
    std::optional<vo::PlanPricing> pricing;
    AsBadInput("failed to create pricing for cycle '" + cycle->String() + "'",
               [&] { pricing = vo::NewPlanPricing(plan_id, *cycle, input.Price, input.Currency); });
    // A new price is taken to be active, so only an inactive one needs a further step, and it has
    // to come before the price is stored.
    if (!input.IsActive) pricing->Deactivate();
    try {
      pricings.Create(ctx, *pricing);
    } catch (...) {
      // Storing is not the client's doing, so this failure is wrapped and not turned into a
      // validation error.
      errors::Wrap("failed to persist pricing");
    }
  }
}

// Limits as given: unknown keys refused, legacy keys renamed.
vo::PlanFeatures FeaturesFrom(const vo::JSONMap& limits) {
  // The optional lets the value be set from inside the lambda. AsBadInput returns only if the step
  // succeeded, so it is filled when it is moved out.
  std::optional<vo::PlanFeatures> features;
  AsBadInput("invalid plan limits", [&] { features = vo::NewPlanFeaturesWithValidation(limits); });
  return std::move(*features);
}

// The plan and all its prices as stored, read on the given context (inside
// the writing transaction, so the answer is what the commit makes visible).
dto::PlanDTO ReadBack(const Context& ctx, const PlanStores& stores, std::uint64_t plan_id, const char* failure) {
  domain::PlanPtr stored;
  std::vector<vo::PlanPricing> prices;
  try {
    stored = stores.plans->GetByID(ctx, plan_id);
    // Thrown inside the try on purpose: it gets the same `failure` text around it as a failed
    // read.
    if (!stored) throw errors::Error("plan disappeared");
    prices = stores.pricings->GetByPlanID(ctx, plan_id);
  } catch (...) {
    errors::Wrap(failure);
  }
  return dto::ToPlanDTOWithPricings(*stored, prices);
}

// Plans with their active prices from one batch read; a failed read leaves
// every plan without prices.
std::vector<dto::PlanDTO> WithActivePricings(const Context& ctx, const PlanStores& stores,
                                             const std::vector<domain::PlanPtr>& plans, const LoggerPtr& log,
                                             bool warn_only) {
  // Collects the ids first so that prices come from one query for the whole list and not from one
  // per plan.
  std::vector<std::uint64_t> ids;
  ids.reserve(plans.size());
  for (const auto& p : plans) ids.push_back(p->ID());
  // Stays empty when the read fails, and the loop below then finds no prices for any plan; no
  // separate failure path is needed.
  std::map<std::uint64_t, std::vector<vo::PlanPricing>> by_plan;
  try {
    by_plan = stores.pricings->GetActivePricingsByPlanIDs(ctx, ids);
  } catch (const std::exception& e) {
    // Changes only the level of the log record; the result is the same either way.
    if (warn_only) {
      log->Warnw("failed to get pricings for plans", "error", e);
    } else {
      log->Errorw("failed to get active pricings for plans", "error", e);
    }
  }
  std::vector<dto::PlanDTO> out;
  out.reserve(plans.size());
  for (const auto& p : plans) {
    // Walks the plans and not the map, which keeps the order the repository gave. A plan absent
    // from the map and one with an empty price list are treated alike.
    const auto it = by_plan.find(p->ID());
    out.push_back(it == by_plan.end() || it->second.empty() ? dto::ToPlanDTO(*p)
                                                            : dto::ToPlanDTOWithPricings(*p, it->second));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- create

CreatePlanUseCase::CreatePlanUseCase(PlanStores stores, std::shared_ptr<::tavok::shared::db::TransactionManager> tx,
                                     LoggerPtr logger)
    : stores_(std::move(stores)),
      tx_(std::move(tx)),
      log_(::tavok::shared::logger::Required(std::move(logger), "CreatePlanUseCase")) {}

// Checks the price list, the slug and the type and builds the plan in memory before the
// transaction, so those refusals write nothing. The prices themselves are checked inside it, so a
// bad one rolls back the plan just inserted.
dto::PlanDTO CreatePlanUseCase::Execute(const Context& ctx, const CreatePlanCommand& cmd) const {
  if (cmd.Pricings.empty()) {
    log_->Warnw("pricings array is empty", "slug", cmd.Slug);
    throw errors::NewValidationError("at least one pricing option is required");
  }
  bool taken = false;
  try {
    taken = stores_.plans->ExistsBySlug(ctx, cmd.Slug);
  } catch (...) {
    errors::Wrap("failed to check slug existence");
  }
  if (taken)
    throw errors::NewConflictError("plan with slug " + ::tavok::shared::utils::Echo(cmd.Slug) + " already exists");

  // The parsed type is thrown away: this runs so that a bad type is refused under its own words
  // and not as "failed to create plan".
  AsBadInput("invalid plan type", [&] { (void)vo::NewPlanType(cmd.PlanType); });
  domain::PlanPtr plan;
  AsBadInput("failed to create plan",
             [&] { plan = domain::NewPlan(cmd.Name, cmd.Slug, cmd.Description, cmd.PlanType); });
  // Without limits in the command the plan keeps the features NewPlan gave it.
  if (cmd.Limits) plan->UpdateFeatures(FeaturesFrom(*cmd.Limits));
  // Zero in the command means "not given" for the numbers here and leaves the new plan's value.
  // The public flag has no such value, so it is set unconditionally.
  if (cmd.APIRateLimit != 0) plan->SetAPIRateLimit(cmd.APIRateLimit);
  if (cmd.MaxUsers != 0) plan->SetMaxUsers(cmd.MaxUsers);
  if (cmd.MaxProjects != 0) plan->SetMaxProjects(cmd.MaxProjects);
  plan->SetPublic(cmd.IsPublic);
  if (cmd.SortOrder != 0) plan->SetSortOrder(cmd.SortOrder);

  dto::PlanDTO answer;
  tx_->RunInTransaction(ctx, [&](const Context& tx) {
    try {
      // Has to come before the prices, which are stored under plan->ID().
      stores_.plans->Create(tx, *plan);
    } catch (...) {
      errors::Wrap("failed to persist plan");
    }
    log_->Infow("creating pricing options", "plan_id", plan->ID(), "count", cmd.Pricings.size());
    StorePricings(tx, *stores_.pricings, plan->ID(), cmd.Pricings);
    answer = ReadBack(tx, stores_, plan->ID(), "failed to read created plan");
  });
  // Logged after RunInTransaction has returned, so a run that was rolled back leaves no success
  // record.
  log_->Infow("pricing options created successfully", "plan_id", plan->ID());
  log_->Infow("plan created successfully", "plan_id", plan->ID(), "slug", plan->Slug());
  return answer;
}

// ---------------------------------------------------------------- update

UpdatePlanUseCase::UpdatePlanUseCase(PlanStores stores, std::shared_ptr<::tavok::shared::db::TransactionManager> tx,
                                     LoggerPtr logger)
    : stores_(std::move(stores)),
      tx_(std::move(tx)),
      log_(::tavok::shared::logger::Required(std::move(logger), "UpdatePlanUseCase")) {}

// A field absent from the command stays as it is. Unlike in create, zero is a given value here: a
// MaxUsers of 0 is passed to the plan. The setters change the loaded object, and nothing is stored
// before the transaction.
dto::PlanDTO UpdatePlanUseCase::Execute(const Context& ctx, const UpdatePlanCommand& cmd) const {
  const domain::PlanPtr plan = LoadPlan(ctx, *stores_.plans, cmd.PlanSID, "failed to get plan");
  // Compares with the plan's present description, so it has to run before UpdateDescription
  // replaces it.
  shared::utils::CheckChangedText(shared::utils::TextRule::FreeText, "description", cmd.Description,
                                  plan->Description());
  if (cmd.Description) plan->UpdateDescription(*cmd.Description);
  if (cmd.Limits) plan->UpdateFeatures(FeaturesFrom(*cmd.Limits));
  // Zero reaches this setter, which create skips for zero; what the setter refuses is answered as
  // a validation error.
  if (cmd.APIRateLimit) AsBadInput("failed to set API rate limit", [&] { plan->SetAPIRateLimit(*cmd.APIRateLimit); });
  if (cmd.MaxUsers) plan->SetMaxUsers(*cmd.MaxUsers);
  if (cmd.MaxProjects) plan->SetMaxProjects(*cmd.MaxProjects);
  if (cmd.SortOrder) plan->SetSortOrder(*cmd.SortOrder);
  if (cmd.IsPublic) plan->SetPublic(*cmd.IsPublic);

  dto::PlanDTO answer;
  tx_->RunInTransaction(ctx, [&](const Context& tx) {
    try {
      stores_.plans->Update(tx, *plan);
    } catch (...) {
      errors::Wrap("failed to update plan");
    }
    // No list leaves the prices untouched, while a given one replaces them all: a plan with a
    // monthly and a yearly price that is sent only the yearly keeps just that one, and an empty
    // list removes both.
    if (cmd.Pricings) {
      log_->Infow("syncing pricing options", "plan_id", plan->ID(), "count", cmd.Pricings->size());
      try {
        // Must precede StorePricings: it deletes by plan, so run afterwards it would take the new
        // prices too.
        stores_.pricings->DeleteByPlanID(tx, plan->ID());
      } catch (...) {
        errors::Wrap("failed to delete existing pricings");
      }
      StorePricings(tx, *stores_.pricings, plan->ID(), *cmd.Pricings);
      log_->Infow("pricing options synced successfully", "plan_id", plan->ID());
    }
    answer = ReadBack(tx, stores_, plan->ID(), "failed to reload updated plan");
  });
  log_->Infow("plan updated successfully", "plan_id", plan->ID());
  return answer;
}

// ---------------------------------------------------------------- status

ActivatePlanUseCase::ActivatePlanUseCase(std::shared_ptr<domain::PlanRepository> plans, LoggerPtr logger)
    : plans_(std::move(plans)), log_(::tavok::shared::logger::Required(std::move(logger), "ActivatePlanUseCase")) {}

// Activate changes the loaded object, and nothing lasts until Update succeeds. One write is
// enough, so there is no transaction. A refusal by Activate itself reaches the caller unwrapped.
void ActivatePlanUseCase::Execute(const Context& ctx, std::string_view plan_sid) const {
  const domain::PlanPtr plan = LoadPlan(ctx, *plans_, plan_sid, "failed to get plan");
  plan->Activate();
  try {
    plans_->Update(ctx, *plan);
  } catch (...) {
    errors::Wrap("failed to persist activation");
  }
  log_->Infow("plan activated successfully", "plan_id", plan->ID());
}

DeactivatePlanUseCase::DeactivatePlanUseCase(std::shared_ptr<domain::PlanRepository> plans, LoggerPtr logger)
    : plans_(std::move(plans)), log_(::tavok::shared::logger::Required(std::move(logger), "DeactivatePlanUseCase")) {}

// Follows the same steps as activation. It does not count the subscriptions on the plan, as
// deletion does, so a plan in use can be deactivated.
void DeactivatePlanUseCase::Execute(const Context& ctx, std::string_view plan_sid) const {
  const domain::PlanPtr plan = LoadPlan(ctx, *plans_, plan_sid, "failed to get plan");
  plan->Deactivate();
  try {
    plans_->Update(ctx, *plan);
  } catch (...) {
    errors::Wrap("failed to persist deactivation");
  }
  log_->Infow("plan deactivated successfully", "plan_id", plan->ID());
}

// ---------------------------------------------------------------- delete

DeletePlanUseCase::DeletePlanUseCase(PlanStores stores, std::shared_ptr<domain::PlanUsageCounter> subscriptions,
                                     std::shared_ptr<::tavok::shared::db::TransactionManager> tx, LoggerPtr logger)
    : stores_(std::move(stores)),
      subscriptions_(std::move(subscriptions)),
      tx_(std::move(tx)),
      log_(::tavok::shared::logger::Required(std::move(logger), "DeletePlanUseCase")) {}

// Refuses a plan that subscriptions use, then removes prices and plan together. It looks the plan
// up itself and not through LoadPlan, so its not-found text does not repeat the given id.
void DeletePlanUseCase::Execute(const Context& ctx, std::string_view plan_sid) const {
  domain::PlanPtr plan;
  try {
    plan = stores_.plans->GetBySID(ctx, plan_sid);
  } catch (...) {
    errors::Wrap("failed to get plan");
  }
  if (!plan) throw errors::NewNotFoundError("plan not found");
  std::int64_t in_use = 0;
  try {
    in_use = subscriptions_->CountByPlanID(ctx, plan->ID());
  } catch (...) {
    errors::Wrap("failed to check plan usage");
  }
  // With three subscriptions the client reads "cannot delete plan: 3 subscriptions are using this
  // plan", and nothing has been deleted.
  if (in_use > 0) {
    throw errors::NewConflictError("cannot delete plan: " + std::to_string(in_use) +
                                   " subscriptions are using this plan");
  }
  tx_->RunInTransaction(ctx, [&](const Context& tx) {
    try {
      // The prices go first because they refer to the plan by its id; if deleting the plan then
      // fails, the transaction brings them back.
      stores_.pricings->DeleteByPlanID(tx, plan->ID());
    } catch (...) {
      errors::Wrap("failed to delete plan pricings");
    }
    try {
      stores_.plans->Delete(tx, plan->ID());
    } catch (...) {
      errors::Wrap("failed to delete plan");
    }
  });
  log_->Infow("plan deleted successfully", "plan_id", plan->ID());
}

// ---------------------------------------------------------------- queries

GetPlanUseCase::GetPlanUseCase(PlanStores stores, LoggerPtr logger)
    : stores_(std::move(stores)), log_(::tavok::shared::logger::Required(std::move(logger), "GetPlanUseCase")) {}

// Loading the plan stands outside the try, so an unknown plan or a failed lookup reaches the
// caller. A failure to read the prices costs only the prices: it is logged and the plan is
// returned without them.
dto::PlanDTO GetPlanUseCase::ExecuteBySID(const Context& ctx, std::string_view plan_sid) const {
  const domain::PlanPtr plan = LoadPlan(ctx, *stores_.plans, plan_sid, "failed to get plan");
  try {
    return dto::ToPlanDTOWithPricings(*plan, stores_.pricings->GetActivePricings(ctx, plan->ID()));
  } catch (const std::exception& e) {
    log_->Warnw("failed to get pricings for plan", "plan_id", plan->ID(), "error", e);
    return dto::ToPlanDTO(*plan);
  }
}

ListPlansUseCase::ListPlansUseCase(PlanStores stores, LoggerPtr logger)
    : stores_(std::move(stores)), log_(::tavok::shared::logger::Required(std::move(logger), "ListPlansUseCase")) {}

ListPlansResult ListPlansUseCase::Execute(const Context& ctx, const ListPlansQuery& query) const {
  domain::PlanFilter filter;
  filter.Status = query.Status;
  filter.IsPublic = query.IsPublic;
  filter.PlanType = query.PlanType;
  filter.Page = query.Page;
  filter.PageSize = query.PageSize;
  domain::PlanListResult page;
  try {
    page = stores_.plans->List(ctx, filter);
  } catch (...) {
    errors::Wrap("failed to list plans");
  }
  // Total is the repository's own figure and is passed on as it came; it is not the number of
  // plans on this page.
  return ListPlansResult{WithActivePricings(ctx, stores_, page.Plans, log_, /*warn_only=*/true), page.Total};
}

GetPublicPlansUseCase::GetPublicPlansUseCase(PlanStores stores, LoggerPtr logger)
    : stores_(std::move(stores)), log_(::tavok::shared::logger::Required(std::move(logger), "GetPublicPlansUseCase")) {}

std::vector<dto::PlanDTO> GetPublicPlansUseCase::Execute(const Context& ctx) const {
  std::vector<domain::PlanPtr> plans;
  try {
    plans = stores_.plans->GetActivePublicPlans(ctx);
  } catch (...) {
    errors::Wrap("failed to get active public plans");
  }
  // A failed price read is logged as an error here, where the plan list only warns; the plans are
  // returned in both cases.
  auto out = WithActivePricings(ctx, stores_, plans, log_, /*warn_only=*/false);
  std::size_t with_prices = 0;
  // Counts for the debug record below and does not filter: plans without prices stay in the
  // answer.
  for (const auto& p : out) with_prices += p.Pricings ? 1 : 0;
  log_->Debugw("public plans retrieved successfully", "count", out.size(), "with_pricings", with_prices);
  return out;
}

GetPlanPricingsUseCase::GetPlanPricingsUseCase(PlanStores stores, LoggerPtr logger)
    : stores_(std::move(stores)),
      log_(::tavok::shared::logger::Required(std::move(logger), "GetPlanPricingsUseCase")) {}

std::vector<dto::PricingOptionDTO> GetPlanPricingsUseCase::Execute(const Context& ctx,
                                                                   const GetPlanPricingsQuery& query) const {
  const domain::PlanPtr plan = LoadPlan(ctx, *stores_.plans, query.PlanSID, "failed to get subscription plan");
  // Comes after the lookup, so an unknown plan is answered as not found and a known but inactive
  // one as a validation error.
  if (!plan->IsActive()) throw errors::NewValidationError("subscription plan is not active");
  std::vector<vo::PlanPricing> prices;
  try {
    prices = stores_.pricings->GetActivePricings(ctx, plan->ID());
  } catch (...) {
    // The prices are the whole answer here, so a failed read is thrown, whereas GetPlanUseCase
    // goes on without them.
    errors::Wrap("failed to get plan pricings");
  }
  log_->Infow("plan pricings retrieved successfully", "plan_id", plan->ID(), "count", prices.size());
  return dto::ToPricingOptionDTOList(prices);
}

}  // namespace tavok::application::subscription
