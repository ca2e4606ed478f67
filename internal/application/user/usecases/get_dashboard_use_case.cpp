/*
 * Builds a user's dashboard and its JSON form. Execute reads the subscriptions, fetches their
 * plans in one call, then reads the usage of each subscription's current period and adds it to a
 * total. Missing plans are tolerated, whereas a failed subscription or usage read ends the call.
 * to_json turns the result into the answer, and since ordered_json keeps insertion order, the
 * order of the assignments is the order of the keys.
 */
#include "internal/application/user/usecases/get_dashboard_use_case.hpp"

#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/traffic/traffic_sums.hpp"
#include "internal/domain/subscription/valueobjects/json_values.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::user {

namespace {

namespace sub = ::tavok::domain::subscription;
using nlohmann::ordered_json;

ordered_json UsageJSON(const DashboardUsageSummary& u) {
  ordered_json j = ordered_json::object();
  j["upload"] = traffic::AnsweredBytes(u.Upload);
  j["download"] = traffic::AnsweredBytes(u.Download);
  j["total"] = traffic::AnsweredBytes(u.Total);
  return j;
}

ordered_json PlanJSON(const sub::Plan& plan) {
  ordered_json j = ordered_json::object();
  j["id"] = plan.SID();
  j["name"] = plan.Name();
  j["plan_type"] = plan.PlanType().String();
  const auto* features = plan.Features();
  // Features and limits can each be null, and then "limits" is left out; limits that exist but are
  // empty appear as {}.
  if (features != nullptr && features->Limits() != nullptr) {
    ordered_json limits = ordered_json::object();
    for (const auto& [key, value] : *features->Limits()) {
      limits[key] = ordered_json(sub::valueobjects::WithIntegralNumbers(value));
    }
    j["limits"] = std::move(limits);
  }
  return j;
}

}  // namespace

void to_json(ordered_json& j, const DashboardResponse& r) {
  // Starts as an array, so a user without subscriptions gets [] and not null.
  ordered_json subs = ordered_json::array();
  for (const auto& s : r.Subscriptions) {
    ordered_json e = ordered_json::object();
    e["id"] = s.SID;
    // A plan that could not be found leaves the key out instead of writing null.
    if (s.Plan) e["plan"] = PlanJSON(*s.Plan);
    e["status"] = s.Status;
    e["current_period_start"] = s.CurrentPeriodStart;
    e["current_period_end"] = s.CurrentPeriodEnd;
    e["is_active"] = s.IsActive;
    e["usage"] = UsageJSON(s.Usage);
    subs.push_back(std::move(e));
  }
  j = ordered_json::object();
  j["subscriptions"] = std::move(subs);
  j["total_usage"] = UsageJSON(r.TotalUsage);
}

GetDashboardUseCase::GetDashboardUseCase(std::shared_ptr<sub::SubscriptionRepository> subscriptions,
                                         std::shared_ptr<sub::PlanRepository> plans,
                                         std::shared_ptr<subscription::PeriodUsageReader> usage,
                                         shared::logger::LoggerPtr log)
    : subscriptions_(std::move(subscriptions)),
      plans_(std::move(plans)),
      usage_(std::move(usage)),
      log_(std::move(log)) {}

DashboardResponse GetDashboardUseCase::Execute(const shared::Context& ctx, std::uint64_t user_id) const {
  if (user_id == 0) throw shared::errors::NewValidationError("user_id is required");
  const std::vector<sub::SubscriptionPtr> subscriptions =
      shared::errors::WrapErrors(shared::errors::NewInternalError("failed to fetch subscriptions"), [&] {
        // The failure is logged inside the wrap, where it is still the repository's own error and
        // not yet the internal error the caller receives.
        return shared::errors::Observed(
            [&] { return subscriptions_->GetByUserID(ctx, user_id); },
            shared::logger::OnFailure(log_, "failed to fetch subscriptions", "user_id", user_id));
      });

  // The set drops repeats: subscriptions on plans 4, 4 and 9 ask for 4 and 9 once each. Without
  // subscriptions the plan store is not called.
  std::set<std::uint64_t> plan_ids;
  for (const auto& s : subscriptions) plan_ids.insert(s->PlanID());
  std::map<std::uint64_t, sub::PlanPtr> plans;
  if (!plan_ids.empty()) {
    if (auto failure = shared::errors::Capture([&] {
          for (auto& p : plans_->GetByIDs(ctx, {plan_ids.begin(), plan_ids.end()})) plans[p->ID()] = std::move(p);
        })) {
      log_->Warn("failed to fetch plans", "user_id", user_id, "error", failure);
      // A failure partway through the loop could leave some plans filled in; clearing shows the
      // subscriptions uniformly without plans.
      plans.clear();
    }
  }

  DashboardResponse out;
  for (const auto& s : subscriptions) {
    DashboardSubscriptionDTO d;
    d.SID = s->SID();
    if (auto it = plans.find(s->PlanID()); it != plans.end()) d.Plan = it->second;
    d.Status = s->Status().String();
    d.CurrentPeriodStart = shared::utils::FormatRFC3339(s->CurrentPeriodStart());
    d.CurrentPeriodEnd = shared::utils::FormatRFC3339(s->CurrentPeriodEnd());
    d.IsActive = s->IsActive();
    // The window runs from the period's start to the end of the UTC day it ends on, so a period
    // ending at 14:00 UTC also covers the rest of that day. This is one read per subscription, and
    // a failure is not caught here.
    const auto used = usage_->Read(ctx, s->ID(), std::nullopt, s->CurrentPeriodStart(),
                                   shared::biztime::EndOfDayUTC(s->CurrentPeriodEnd()));
    d.Usage = DashboardUsageSummary{used.Upload, used.Download, used.Total};
    // Inactive subscriptions are not filtered out, so their usage counts too: one with 3 bytes and
    // one with 5 make 8, whatever their status.
    traffic::AddTraffic(out.TotalUsage, used);
    out.Subscriptions.push_back(std::move(d));
  }
  return out;
}

}  // namespace tavok::application::user
