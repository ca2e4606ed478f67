/*
 * Answers HTTP requests about a user's subscriptions and about the API tokens of one subscription.
 * A handler does its work inside Respond, so the helpers it calls can refuse a request by
 * throwing. Creating and listing start from the signed-in user's id; the other handlers start from
 * the subscription that the ownership check left on the request, so that check has to run before
 * them. Bodies are bound through a schema, then checked further by hand, copied into a command and
 * passed to a use case, whose result becomes the JSON answer.
 */
#include "internal/interfaces/http/handlers/subscription_handler.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/dto/subscription_dto.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/middleware/subscription_owner.hpp"
#include "internal/interfaces/http/query_params.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace subscription_app = application::subscription;
namespace subscription_dto = application::subscription::dto;
namespace errors = shared::errors;
using errors::ErrorType;
using nlohmann::ordered_json;
using shared::utils::FormatRFC3339;
using shared::utils::Schema;

// A refusal of the handler itself, {"type": "error", message}.
errors::AppError Refusal(ErrorType type, std::string message) {
  return errors::NewUntypedError(type, std::move(message));
}

// Turns a missing user id into an Unauthorized refusal, so callers can use the result without a
// check. Used where there is no owned subscription to start from.
std::uint64_t SignedInUser(const Context& c) {
  const auto id = middleware::GetUserID(c);
  if (!id) throw Refusal(ErrorType::Unauthorized, "user not authenticated");
  return *id;
}

// The subscription the ownership check put on the request.
const domain::subscription::Subscription& Owned(const Context& c) {
  const auto s = middleware::GetSubscription(c);
  // A plain error and not a Refusal: the client did nothing wrong, the route was set up without
  // the ownership check.
  if (!s) throw errors::Error("subscription ownership check did not run");
  return *s;
}

// ValidatePrefix reports a bad id by throwing; Capture hands back what was thrown, so null means
// the id passed.
bool HasPrefix(std::string_view id, std::string_view prefix) {
  return errors::Capture([&] { shared::id::ValidatePrefix(id, prefix); }) == nullptr;
}

// ---- request bodies

struct CreateSubscriptionRequest {
  std::string PlanID;
  std::string BillingCycle;
  // Kept as text while binding; ParseBodyInstant reads it afterwards, so a bad time gets a message
  // that names the key.
  std::optional<std::string> StartDate;
  // Optional so that an absent key, which counts as true, can be told from an explicit false.
  std::optional<bool> AutoRenew;
  std::optional<nlohmann::json> PaymentInfo;  // accepted, not kept
  static const Schema<CreateSubscriptionRequest>& GetSchema() {
    // Built on the first call and shared by later ones; C++ makes the initialisation of a local
    // static thread-safe.
    static const Schema<CreateSubscriptionRequest> schema =
        Schema<CreateSubscriptionRequest>("CreateSubscriptionRequest")
            .Field("plan_id", "PlanID", &CreateSubscriptionRequest::PlanID, "required")
            .Field("billing_cycle", "BillingCycle", &CreateSubscriptionRequest::BillingCycle, kBillingCycleRule)
            .Field("start_date", "StartDate", &CreateSubscriptionRequest::StartDate, "")
            .Field("auto_renew", "AutoRenew", &CreateSubscriptionRequest::AutoRenew, "")
            .Field("payment_info", "PaymentInfo", &CreateSubscriptionRequest::PaymentInfo, "");
    return schema;
  }
};

// The rule lets one status through, "cancelled", so the handler goes straight to the cancel use
// case without looking at Status again.
struct UpdateStatusRequest {
  std::string Status;
  // The schema lets this be absent, but UpdateStatus refuses a body without it or with an empty
  // one.
  std::optional<std::string> Reason;
  std::optional<bool> Immediate;
  static const Schema<UpdateStatusRequest>& GetSchema() {
    static const Schema<UpdateStatusRequest> schema =
        Schema<UpdateStatusRequest>("UpdateStatusRequest")
            .Field("status", "Status", &UpdateStatusRequest::Status, "required,oneof=cancelled")
            .Field("reason", "Reason", &UpdateStatusRequest::Reason, "max=500")
            .Field("immediate", "Immediate", &UpdateStatusRequest::Immediate, "");
    return schema;
  }
};

// All three fields are required, and the two oneof rules limit the words that can reach the use
// case. The form of the plan id is checked later, in ChangePlan.
struct ChangePlanRequest {
  std::string NewPlanID;
  std::string ChangeType;
  std::string EffectiveDate;
  static const Schema<ChangePlanRequest>& GetSchema() {
    static const Schema<ChangePlanRequest> schema =
        Schema<ChangePlanRequest>("ChangePlanRequest")
            .Field("new_plan_id", "NewPlanID", &ChangePlanRequest::NewPlanID, "required")
            .Field("change_type", "ChangeType", &ChangePlanRequest::ChangeType, "required,oneof=upgrade downgrade")
            .Field("effective_date", "EffectiveDate", &ChangePlanRequest::EffectiveDate,
                   "required,oneof=immediate period_end");
    return schema;
  }
};

struct GenerateTokenRequest {
  std::string Name;
  // Only its presence is checked by this schema; the text goes to the use case as it came.
  std::string Scope;
  std::optional<std::string> ExpiresAt;
  static const Schema<GenerateTokenRequest>& GetSchema() {
    static const Schema<GenerateTokenRequest> schema =
        Schema<GenerateTokenRequest>("GenerateTokenRequest")
            .Field("name", "Name", &GenerateTokenRequest::Name, "required,max=100,nocontrol")
            .Field("scope", "Scope", &GenerateTokenRequest::Scope, "required")
            .Field("expires_at", "ExpiresAt", &GenerateTokenRequest::ExpiresAt, "");
    return schema;
  }
};

// The page and page size of a list query; texts that are not whole numbers
// in range read as the defaults.
std::int64_t QueryNumberOr(const Context& c, std::string_view key, std::int64_t fallback, std::int64_t max) {
  const auto text = c.Query(key);
  if (!text) return fallback;
  const auto value = PositiveNumber(*text);
  // A number above max gives the fallback and is not cut down to max: with a fallback of 20 and a
  // max of 100, "100" gives 100 but "101" gives 20.
  return value && *value <= max ? *value : fallback;
}

}  // namespace

// ---- path, query and body values

subscription_app::ListUserSubscriptionsQuery ParseSubscriptionListQuery(const Context& c) {
  // UserID is not set here; the caller has to fill it in before running the query.
  subscription_app::ListUserSubscriptionsQuery q;
  // The answer counts pages in int.
  q.Page = QueryNumberOr(c, "page", 1, std::numeric_limits<int>::max());
  q.PageSize = QueryNumberOr(c, "page_size", kDefaultPageSize, kMaxPageSize);
  // An empty status, as in "?status=", counts as no filter.
  if (auto status = c.Query("status"); status && !status->empty()) q.Status = *status;
  return q;
}

// The prefix decides which form is read. A text that starts with it is never tried as a number,
// and exactly one of the two members of the result is set.
TokenRef ParseTokenID(const Context& c) {
  const std::string text = c.Param("token_id");
  if (text.empty()) throw errors::NewValidationError("Token ID is required");
  const std::string prefix = std::string(shared::id::kSubscriptionTokenPrefix) + "_";
  if (text.starts_with(prefix)) {
    const std::string_view short_id = std::string_view(text).substr(prefix.size());
    // Both tests are needed: the length alone would let foreign characters through, and the
    // alphabet alone would accept a short id of any length, even an empty one.
    const bool well_formed = short_id.size() == static_cast<std::size_t>(shared::id::kDefaultLength) &&
                             short_id.find_first_not_of(shared::id::kAlphabet) == std::string_view::npos;
    if (!well_formed) throw errors::NewValidationError("Invalid token ID format");
    // The SID keeps its prefix; short_id was cut out only for the check.
    return {0, text};
  }
  const auto id = UnsignedNumber(text);
  // Compared while still in the wider type, before the cast below. 4294967295 passes; 4294967296
  // is refused, where the cast would have turned it into 0.
  if (!id || *id > std::numeric_limits<std::uint32_t>::max()) {
    throw errors::NewValidationError("Invalid token ID format");
  }
  // Zero has to be refused, because an ID of 0 in TokenRef means that the token is named by its
  // SID.
  if (*id == 0) throw errors::NewValidationError("Token ID cannot be zero");
  return {static_cast<std::uint32_t>(*id), {}};
}

// Only an absent value gives nullopt. An empty string is present, so it goes to the parser like
// any other text. A parse failure comes out under the refusal built here, which carries the key's
// name.
std::optional<shared::Instant> ParseBodyInstant(const std::optional<std::string>& text, std::string_view key) {
  if (!text) return std::nullopt;
  return errors::WrapErrors(
      Refusal(ErrorType::Validation, "invalid " + std::string(key) + ": expected an RFC 3339 time"),
      [&] { return shared::utils::ParseRFC3339(*text); });
}

// ---- subscriptions

SubscriptionHandler::SubscriptionHandler(UseCases use_cases, shared::logger::LoggerPtr log)
    : uc_(std::move(use_cases)), log_(shared::logger::Required(std::move(log), "SubscriptionHandler")) {}

void SubscriptionHandler::CreateSubscription(Context& c) const {
  Respond(c, [&] {
    subscription_app::CreateSubscriptionCommand cmd;
    cmd.UserID = SignedInUser(c);
    CreateSubscriptionRequest req;
    MustBindJSON(c, req);
    // The schema only asks that plan_id is present; its form is checked here, before the use case
    // sees it.
    if (!HasPrefix(req.PlanID, "plan")) {
      log_->Warn("invalid plan ID format", "plan_id", shared::utils::Echo(req.PlanID));
      throw Refusal(ErrorType::Validation, "invalid plan ID format, expected plan_xxxxx");
    }
    cmd.PlanSID = req.PlanID;
    cmd.BillingCycle = req.BillingCycle;
    cmd.StartDate = ParseBodyInstant(req.StartDate, "start_date");
    cmd.AutoRenew = req.AutoRenew.value_or(true);
    // Set by the handler and not read from the body, so the client has no say in it.
    cmd.PublicPlansOnly = true;
    // Never activated here: a payment or an administrator does that.
    const auto created = uc_.Create->Execute(c.Ctx(), cmd);
    ordered_json data;
    // The record is built from the subscription alone; the two null arguments and the empty text
    // stand for details this answer does not supply.
    data["subscription"] = ToJSON(subscription_dto::ToSubscriptionDTO(*created.Subscription, nullptr, nullptr, ""));
    data["token"] = created.PlainToken;
    CreatedResponse(c, data, "Subscription created successfully");
  });
}

void SubscriptionHandler::ListUserSubscriptions(Context& c) const {
  Respond(c, [&] {
    auto query = ParseSubscriptionListQuery(c);
    // The user comes from the sign-in and never from the query string, so a request cannot ask for
    // another user's list.
    query.UserID = SignedInUser(c);
    const auto result = uc_.List->Execute(c.Ctx(), query);
    ordered_json items = ordered_json::array();
    for (const auto& s : result.Subscriptions) items.push_back(ToJSON(s));
    // ParseSubscriptionListQuery capped the page at the largest int, so this cast loses nothing as
    // long as the use case returns the page it was asked for.
    ListSuccessResponse(c, std::move(items), result.Total, static_cast<int>(result.Page),
                        static_cast<int>(result.PageSize));
  });
}

void SubscriptionHandler::GetSubscription(Context& c) const {
  Respond(c, [&] { SuccessResponse(c, ToJSON(uc_.Get->Execute(c.Ctx(), Owned(c).ID()))); });
}

void SubscriptionHandler::UpdateStatus(Context& c) const {
  Respond(c, [&] {
    const auto id = Owned(c).ID();
    UpdateStatusRequest req;
    MustBindJSON(c, req);
    // An absent reason and an empty one are refused alike. This check also makes the dereference
    // of req.Reason below valid.
    if (req.Reason.value_or("").empty()) {
      throw Refusal(ErrorType::Validation, "reason is required for cancellation");
    }
    // Without "immediate" in the body the cancellation is passed on as not immediate.
    uc_.Cancel->Execute(c.Ctx(), {id, *req.Reason, req.Immediate.value_or(false)});
    SuccessResponse(c, nullptr, "Subscription cancelled successfully");
  });
}

void SubscriptionHandler::ChangePlan(Context& c) const {
  Respond(c, [&] {
    subscription_app::ChangePlanCommand cmd;
    cmd.SubscriptionID = Owned(c).ID();
    ChangePlanRequest req;
    MustBindJSON(c, req);
    if (!HasPrefix(req.NewPlanID, "plan")) {
      log_->Warn("invalid new plan ID format", "new_plan_id", shared::utils::Echo(req.NewPlanID));
      throw Refusal(ErrorType::Validation, "invalid new_plan_id format, expected plan_xxxxx");
    }
    cmd.NewPlanSID = req.NewPlanID;
    cmd.ChangeType = req.ChangeType;
    cmd.EffectiveDate = req.EffectiveDate;
    // As in CreateSubscription, fixed here and out of the client's reach.
    cmd.PublicPlansOnly = true;
    uc_.ChangePlan->Execute(c.Ctx(), cmd);
    SuccessResponse(c, nullptr, "Plan changed successfully");
  });
}

void SubscriptionHandler::ResetLink(Context& c) const {
  Respond(c, [&] {
    SuccessResponse(c, ToJSON(uc_.ResetLink->Execute(c.Ctx(), Owned(c).ID())), "Subscription link reset successfully");
  });
}

void SubscriptionHandler::DeleteSubscription(Context& c) const {
  Respond(c, [&] {
    uc_.Delete->Execute(c.Ctx(), Owned(c).ID());
    SuccessResponse(c, nullptr, "Subscription deleted successfully");
  });
}

// ---- API tokens

SubscriptionTokenHandler::SubscriptionTokenHandler(UseCases use_cases, shared::logger::LoggerPtr log)
    : uc_(std::move(use_cases)), log_(shared::logger::Required(std::move(log), "SubscriptionTokenHandler")) {}

void SubscriptionTokenHandler::GenerateToken(Context& c) const {
  Respond(c, [&] {
    subscription_app::GenerateSubscriptionTokenCommand cmd;
    cmd.SubscriptionID = Owned(c).ID();
    GenerateTokenRequest req;
    MustBindJSON(c, req);
    cmd.Name = req.Name;
    cmd.Scope = req.Scope;
    // An absent expires_at stays empty in the command, which leaves the token's expiry to the use
    // case.
    cmd.ExpiresAt = ParseBodyInstant(req.ExpiresAt, "expires_at");
    const auto r = uc_.Generate->Execute(c.Ctx(), cmd);
    ordered_json data;
    data["token"] = r.Token;
    data["token_id"] = r.TokenID;
    data["prefix"] = r.Prefix;
    // The key is left out, not set to null, when the token has no expiry.
    if (r.ExpiresAt) data["expires_at"] = FormatRFC3339(*r.ExpiresAt);
    data["created_at"] = FormatRFC3339(r.CreatedAt);
    CreatedResponse(c, data, "Subscription token generated successfully");
  });
}

void SubscriptionTokenHandler::ListTokens(Context& c) const {
  Respond(c, [&] {
    const auto& s = Owned(c);
    // The last value is ActiveOnly: without the parameter the query does not ask for active tokens
    // only.
    subscription_app::ListSubscriptionTokensQuery query{s.ID(), s.SID(), false};
    if (auto text = c.Query("active_only")) {
      const auto flag = ParseBoolWord(*text);
      // Unlike page and page_size, a word that cannot be read is refused here and does not fall
      // back to a default.
      if (!flag) throw errors::NewValidationError("Invalid active_only parameter");
      query.ActiveOnly = *flag;
    }
    ordered_json items = ordered_json::array();
    for (const auto& t : uc_.List->Execute(c.Ctx(), query)) items.push_back(ToJSON(t));
    SuccessResponse(c, items);
  });
}

void SubscriptionTokenHandler::RevokeToken(Context& c) const {
  Respond(c, [&] {
    const auto id = Owned(c).ID();
    auto token = ParseTokenID(c);
    // The subscription's id goes along with the token reference, so the use case knows which
    // subscription the token is claimed to belong to.
    uc_.Revoke->Execute(c.Ctx(), {token.ID, id, std::move(token.SID)});
    SuccessResponse(c, nullptr, "Subscription token revoked successfully");
  });
}

void SubscriptionTokenHandler::RefreshToken(Context& c) const {
  Respond(c, [&] {
    const auto id = Owned(c).ID();
    auto token = ParseTokenID(c);
    // Takes the token in either form, as RevokeToken does. The answer carries the token_id from
    // the result, which need not be the text used in the path.
    const auto r = uc_.Refresh->Execute(c.Ctx(), {token.ID, id, std::move(token.SID)});
    ordered_json data;
    data["new_token"] = r.NewToken;
    data["token_id"] = r.TokenID;
    if (r.ExpiresAt) data["expires_at"] = FormatRFC3339(*r.ExpiresAt);
    SuccessResponse(c, data, "Subscription token refreshed successfully");
  });
}

}  // namespace tavok::interfaces::http::handlers
