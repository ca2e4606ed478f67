/*
 * Turns administrator requests about subscriptions into use case commands, and the results into
 * JSON answers. A handler does its work in a lambda given to Respond: it resolves the path id,
 * binds the body, runs one use case and writes the answer last. Refusals leave that lambda as
 * exceptions, so a step that throws keeps the later ones from running. Request bodies are
 * described by the structs at the top, whose schemas check them before a handler reads a field.
 * The handlers are const and keep their request state in locals, sharing only the repository, the
 * use cases and the logger.
 */
#include "internal/interfaces/http/handlers/admin_subscription_handler.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/dto/subscription_dto.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/handlers/subscription_handler.hpp"
#include "internal/interfaces/http/query_params.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace subscription_app = application::subscription;
namespace subscription_dto = application::subscription::dto;
namespace errors = shared::errors;
using errors::ErrorType;
using nlohmann::ordered_json;
using shared::utils::Schema;

// A change a store could not answer for (the usage at a reset's or a
// renewal's new start unread while Redis hangs, a database away): nothing
// was stored, and the administrator may try again.
constexpr std::string_view kSubscriptionStoreUnavailable = "service unavailable";

// Optional members keep "not sent" apart from a sent false: Create turns an absent auto_renew or
// activate into true, while an explicit false is kept.
struct AdminCreateSubscriptionRequest {
  std::string UserID;
  std::string PlanID;
  std::string BillingCycle;
  std::optional<std::string> StartDate;
  std::optional<bool> AutoRenew;
  std::optional<nlohmann::json> PaymentInfo;  // accepted, not kept
  std::optional<bool> Activate;
  // The schema is built at the first call and then shared; initialization of a function-local
  // static is thread-safe, so requests on several threads may meet here.
  static const Schema<AdminCreateSubscriptionRequest>& GetSchema() {
    using R = AdminCreateSubscriptionRequest;
    static const Schema<R> schema = Schema<R>("CreateSubscriptionRequest")
                                        .Field("user_id", "UserID", &R::UserID, "required")
                                        .Field("plan_id", "PlanID", &R::PlanID, "required")
                                        .Field("billing_cycle", "BillingCycle", &R::BillingCycle, kBillingCycleRule)
                                        .Field("start_date", "StartDate", &R::StartDate, "")
                                        .Field("auto_renew", "AutoRenew", &R::AutoRenew, "")
                                        .Field("payment_info", "PaymentInfo", &R::PaymentInfo, "")
                                        .Field("activate", "Activate", &R::Activate, "");
    return schema;
  }
};

// "renewed" takes the billing cycle to renew for.
struct AdminUpdateStatusRequest {
  // UpdateStatus picks its use case by this value and handles the last one in a plain else, so the
  // oneof list below and those branches must change together.
  std::string Status;
  // Optional in the schema because only two of the statuses need it; UpdateStatus itself demands
  // it for cancelled and suspended.
  std::optional<std::string> Reason;
  std::optional<bool> Immediate;
  // Has no rule here, unlike the cycle of a create request: the text goes to the renewal as sent,
  // or as an empty string when absent.
  std::optional<std::string> BillingCycle;
  static const Schema<AdminUpdateStatusRequest>& GetSchema() {
    using R = AdminUpdateStatusRequest;
    static const Schema<R> schema =
        Schema<R>("UpdateStatusRequest")
            .Field("status", "Status", &R::Status, "required,oneof=active cancelled renewed suspended")
            .Field("reason", "Reason", &R::Reason, "max=500")
            .Field("immediate", "Immediate", &R::Immediate, "")
            .Field("billing_cycle", "BillingCycle", &R::BillingCycle, "");
    return schema;
  }
};

struct AdminChangePlanRequest {
  // A plan is named by its internal number here, while a create request names it by a text id.
  std::uint64_t NewPlanID = 0;
  std::string ChangeType;
  std::string EffectiveDate;
  static const Schema<AdminChangePlanRequest>& GetSchema() {
    using R = AdminChangePlanRequest;
    static const Schema<R> schema =
        Schema<R>("ChangePlanRequest")
            .Field("new_plan_id", "NewPlanID", &R::NewPlanID, "required")
            .Field("change_type", "ChangeType", &R::ChangeType, "required,oneof=upgrade downgrade")
            .Field("effective_date", "EffectiveDate", &R::EffectiveDate, "required,oneof=immediate period_end");
    return schema;
  }
};

// The body of the dedicated suspend route. Its reason is required by the schema, so Suspend needs
// no check of its own.
struct SuspendRequest {
  std::string Reason;
  static const Schema<SuspendRequest>& GetSchema() {
    static const Schema<SuspendRequest> schema =
        Schema<SuspendRequest>("SuspendRequest").Field("reason", "Reason", &SuspendRequest::Reason, "required,max=500");
    return schema;
  }
};

}  // namespace

// Defined in this source file, which is enough as long as only the handlers below instantiate it.
// The binding text goes both to the log and into the error the client gets.
template <typename T>
void AdminSubscriptionHandler::BindOrRefuse(const Context& c, T& req, const char* warning) const {
  if (auto err = BindJSON(c, req)) {
    log_->Warn(warning, "error", *err);
    throw errors::NewUntypedError(ErrorType::Validation, *err);
  }
}

// The repository and the use cases are stored unchecked and dereferenced by the handlers, so the
// caller must set every one of them.
AdminSubscriptionHandler::AdminSubscriptionHandler(
    std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions, UseCases use_cases,
    shared::logger::LoggerPtr log)
    : subscriptions_(std::move(subscriptions)),
      uc_(std::move(use_cases)),
      log_(shared::logger::Required(std::move(log), "AdminSubscriptionHandler")) {}

std::uint64_t AdminSubscriptionHandler::ParseSubscriptionID(const Context& c) const {
  const std::string text = c.Param("id");
  const auto invalid = [] { return errors::NewUntypedError(ErrorType::Validation, "invalid subscription ID"); };
  std::uint64_t id = 0;
  // The prefix alone decides the reading: "sub_abc", and even a bare "sub_", is looked up in the
  // repository, while "42" is taken as the number without a lookup.
  if (text.size() >= 4 && text.rfind("sub_", 0) == 0) {
    domain::subscription::SubscriptionPtr s;
    // A failed lookup is captured so that its cause goes to the log and the client sees the same
    // refusal as for a malformed id. The callers therefore never see it as a store failure.
    if (auto failure = errors::Capture([&] { s = subscriptions_->GetBySID(c.Ctx(), text); })) {
      log_->Warn("failed to get subscription by SID", "sid", shared::utils::Echo(text), "error", failure);
      throw invalid();
    }
    // With no subscription found, id stays 0 and meets the check below, together with a literal
    // "0" in the path.
    if (s) id = s->ID();
  } else {
    const auto number = UnsignedNumber(text);
    if (!number) throw invalid();
    id = *number;
  }
  if (id == 0) throw errors::NewUntypedError(ErrorType::NotFound, "subscription not found");
  return id;
}

void AdminSubscriptionHandler::Create(Context& c) const {
  Respond(c, [&] {
    AdminCreateSubscriptionRequest req;
    BindOrRefuse(c, req, "invalid request body for admin create subscription");
    subscription_app::CreateSubscriptionCommand cmd;
    cmd.UserSID = req.UserID;
    cmd.PlanSID = req.PlanID;
    cmd.BillingCycle = req.BillingCycle;
    cmd.StartDate = ParseBodyInstant(req.StartDate, "start_date");
    cmd.AutoRenew = req.AutoRenew.value_or(true);
    cmd.ActivateImmediately = req.Activate.value_or(true);
    // Both parts of the result, the subscription and its token, are dereferenced below, so the use
    // case must return both.
    const auto created = uc_.Create->Execute(c.Ctx(), cmd);
    ordered_json data;
    data["subscription"] = ToJSON(subscription_dto::ToSubscriptionDTO(*created.Subscription, nullptr, nullptr, ""));
    data["token"] = ToJSON(subscription_dto::ToSubscriptionTokenDTO(*created.Token, created.Subscription->SID()));
    CreatedResponse(c, data, "Subscription created successfully");
  });
}

void AdminSubscriptionHandler::List(Context& c) const {
  Respond(c, [&] {
    auto query = ParseSubscriptionListQuery(c);
    // A user filter that is not a number lists every user's.
    if (auto text = c.Query("user_id")) query.UserID = UnsignedNumber(*text);
    // The page and page size answered below come from this result and not from the query, so they
    // state what the use case reports.
    const auto result = uc_.List->Execute(c.Ctx(), query);
    ListSuccessResponse(c, ListJSON(result.Subscriptions), result.Total, static_cast<int>(result.Page),
                        static_cast<int>(result.PageSize));
  });
}

void AdminSubscriptionHandler::Get(Context& c) const {
  Respond(c, [&] { SuccessResponse(c, ToJSON(uc_.Get->Execute(c.Ctx(), ParseSubscriptionID(c)))); });
}

void AdminSubscriptionHandler::UpdateStatus(Context& c) const {
  Respond(
      c,
      [&] {
        const auto id = ParseSubscriptionID(c);
        AdminUpdateStatusRequest req;
        BindOrRefuse(c, req, "invalid request body for update subscription status");
        // An absent reason and an empty one become the same here, and the checks below refuse
        // both.
        const std::string reason = req.Reason.value_or("");
        if (req.Status == "active") {
          uc_.Activate->Execute(c.Ctx(), id);
          SuccessResponse(c, nullptr, "Subscription activated successfully");
        } else if (req.Status == "cancelled") {
          if (reason.empty()) {
            throw errors::NewUntypedError(ErrorType::Validation, "reason is required for cancellation");
          }
          // The command is filled by position: id, reason, immediate. Without "immediate" in the
          // body the cancellation is not immediate.
          uc_.Cancel->Execute(c.Ctx(), {id, reason, req.Immediate.value_or(false)});
          SuccessResponse(c, nullptr, "Subscription cancelled successfully");
        } else if (req.Status == "renewed") {
          uc_.Renew->Execute(c.Ctx(), {id, req.BillingCycle.value_or("")});
          SuccessResponse(c, nullptr, "Subscription renewed successfully");
        } else {
          // Reached only for "suspended", since the schema has refused other values. A status
          // added there without a branch of its own would suspend the subscription.
          if (reason.empty()) throw errors::NewUntypedError(ErrorType::Validation, "reason is required for suspension");
          uc_.Suspend->Execute(c.Ctx(), {id, reason});
          SuccessResponse(c, nullptr, "Subscription suspended successfully");
        }
      },
      AnswerUnavailableWith(std::string(kSubscriptionStoreUnavailable)));
}

void AdminSubscriptionHandler::ChangePlan(Context& c) const {
  Respond(c, [&] {
    subscription_app::ChangePlanCommand cmd;
    // The id is resolved before the body is bound, so a request wrong in both is refused for its
    // id.
    cmd.SubscriptionID = ParseSubscriptionID(c);
    AdminChangePlanRequest req;
    BindOrRefuse(c, req, "invalid request body for change plan");
    cmd.NewPlanID = req.NewPlanID;
    cmd.ChangeType = req.ChangeType;
    cmd.EffectiveDate = req.EffectiveDate;
    uc_.ChangePlan->Execute(c.Ctx(), cmd);
    SuccessResponse(c, nullptr, "Plan changed successfully");
  });
}

void AdminSubscriptionHandler::Suspend(Context& c) const {
  Respond(c, [&] {
    const auto id = ParseSubscriptionID(c);
    SuspendRequest req;
    BindOrRefuse(c, req, "invalid request body for suspend subscription");
    uc_.Suspend->Execute(c.Ctx(), {id, req.Reason});
    SuccessResponse(c, nullptr, "Subscription suspended successfully");
  });
}

void AdminSubscriptionHandler::Unsuspend(Context& c) const {
  Respond(c, [&] {
    uc_.Unsuspend->Execute(c.Ctx(), ParseSubscriptionID(c));
    SuccessResponse(c, nullptr, "Subscription unsuspended successfully");
  });
}

void AdminSubscriptionHandler::ResetUsage(Context& c) const {
  Respond(
      c,
      [&] {
        const auto r = uc_.ResetUsage->Execute(c.Ctx(), ParseSubscriptionID(c));
        ordered_json data;
        // The public id, even when the path named the subscription by its number.
        data["subscription_id"] = r.SubscriptionSID;
        data["was_suspended"] = r.WasSuspended;
        data["new_period_start"] = r.NewPeriodStart;
        data["new_period_end"] = r.NewPeriodEnd;
        SuccessResponse(c, data, "Subscription usage reset successfully");
      },
      AnswerUnavailableWith(std::string(kSubscriptionStoreUnavailable)));
}

void AdminSubscriptionHandler::Delete(Context& c) const {
  Respond(c, [&] {
    uc_.Delete->Execute(c.Ctx(), ParseSubscriptionID(c));
    SuccessResponse(c, nullptr, "Subscription deleted successfully");
  });
}

}  // namespace tavok::interfaces::http::handlers
