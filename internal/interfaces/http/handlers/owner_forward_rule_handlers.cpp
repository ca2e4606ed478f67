/*
 * Serves the forward rule routes of rule owners in two families, one keyed by the signed-in user
 * and one by a subscription. Handler methods take the owner's id from the request context, bind
 * and check the input, build a command for a use case and write its result as JSON. Work on a
 * single rule is shared by both families through free functions that take the name of the path
 * parameter and, where needed, the style of refusal. For callers who are not administrators, a
 * gate is asked before a rule is changed or enabled, while deleting and disabling skip it. Batch
 * routes collect failures per item.
 */
#include "internal/interfaces/http/handlers/owner_forward_rule_handlers.hpp"

#include <any>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/forward/usecases/batch_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/owner_rule_use_cases.hpp"
#include "internal/application/forward/usecases/rule_query_use_cases.hpp"
#include "internal/application/forward/usecases/rule_state_use_cases.hpp"
#include "internal/application/forward/usecases/update_forward_rule_use_case.hpp"
#include "internal/interfaces/http/handlers/forward_rule_requests.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/middleware/forward_access.hpp"
#include "internal/interfaces/http/middleware/subscription_owner.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace forward_app = application::forward;
namespace errors = shared::errors;
namespace fr = forward_rules;
using errors::ErrorType;
using nlohmann::ordered_json;
using shared::logger::LoggerPtr;
using shared::logger::MakeFields;

// The caller's id. The user routes answer in plain words, the subscription
// routes with the kind of the refusal.
std::uint64_t OwnerCallerID(const Context& c, const LoggerPtr& log, bool typed) {
  const std::any* value = c.Get(middleware::kUserIDKey);
  // A missing id is answered as unauthorized, while an id of the wrong type below is answered as
  // an internal error, since the caller cannot cause or repair that.
  if (value == nullptr) {
    log->Warn("user_id not found in context", "ip", c.ClientIP());
    throw typed ? errors::NewUnauthorizedError("user not authenticated")
                : errors::NewUntypedError(ErrorType::Unauthorized, "user not authenticated");
  }
  // The pointer form of any_cast gives null on a mismatch instead of throwing. The stored type
  // must be exactly std::uint64_t: a plain int holding 7 is not converted.
  if (const auto* id = std::any_cast<std::uint64_t>(value)) return *id;
  log->Warn("invalid user_id type in context", "ip", c.ClientIP());
  throw typed ? errors::NewInternalError("invalid user ID type")
              : errors::NewUntypedError(ErrorType::Internal, "invalid user ID type");
}

// Follows the same two steps as OwnerCallerID, but always throws the typed errors because only the
// subscription routes call it.
std::uint64_t SubscriptionIDOf(const Context& c, const LoggerPtr& log) {
  const std::any* value = c.Get(middleware::kSubscriptionIDKey);
  if (value == nullptr) {
    log->Warn("subscription_id not found in context", "ip", c.ClientIP());
    throw errors::NewUnauthorizedError("subscription context not available");
  }
  if (const auto* id = std::any_cast<std::uint64_t>(value)) return *id;
  log->Warn("invalid subscription_id type in context", "ip", c.ClientIP());
  throw errors::NewInternalError("invalid subscription ID type");
}

// The owner is a user id on the user routes and a subscription id on the subscription routes; the
// use case behind each List decides which it means. Absent filters become empty strings, and a bad
// page is refused by ParseListPage before the query runs.
forward_app::ListOwnerForwardRulesQuery ListQuery(const Context& c, std::uint64_t owner) {
  const fr::ListPage page = fr::ParseListPage(c);
  forward_app::ListOwnerForwardRulesQuery q;
  q.OwnerID = owner;
  q.Page = page.Page;
  q.PageSize = page.PageSize;
  q.Name = c.DefaultQuery("name", "");
  q.Protocol = c.DefaultQuery("protocol", "");
  q.Status = c.DefaultQuery("status", "");
  q.OrderBy = c.DefaultQuery("order_by", "");
  q.Order = c.DefaultQuery("order", "");
  return q;
}

void AnswerList(Context& c, const forward_app::ListForwardRulesResult& result) {
  // Parsed a second time from the same query string, so the page numbers in the answer match those
  // ListQuery gave to the use case.
  const fr::ListPage page = fr::ParseListPage(c);
  ordered_json items = ordered_json::array();
  for (const auto& rule : result.Rules) items.push_back(ToJSON(rule));
  ListSuccessResponse(c, std::move(items), result.Total, page.Page, page.PageSize);
}

// Binds a create body of an owner's route and turns it into the rule part
// of the command.
forward_app::CreateForwardRuleCommand OwnerCreateCommand(const Context& c, const LoggerPtr& log, const char* bad_body,
                                                         const shared::logger::Fields& where) {
  fr::OwnerCreateForwardRuleRequest req;
  fr::BindRequest(c, req, log, bad_body, where);
  // Runs before the conversion below, while the multiplier the owner sent is still at hand in the
  // request.
  fr::RefuseOwnerMultiplier(req.TrafficMultiplier, log, where);
  // The owner's body is converted to the administrator's request form so that one prefix check and
  // one command builder serve both. The owner id is not part of the result; the calling handler
  // sets it beside the rule.
  const fr::CreateForwardRuleRequest admin_form = req.ToAdminForm();
  fr::CheckCreatePrefixes(admin_form, log, "", where);
  return fr::ToCreateCommand(admin_form);
}

// ---- the operations on one rule, shared by both route families

void GetOne(Context& c, const OwnerRuleUseCases& uc, std::string_view param) {
  // The param argument is "id" on the user routes and "rule_id" on the subscription routes,
  // matching the path parameter of each family.
  SuccessResponse(c, ToJSON(uc.Get->Execute(c.Ctx(), fr::ParseRuleShortID(c, param))));
}

// Checks run from cheap to costly: path id, caller, body, multiplier, prefixes, and only then the
// gate and the update. A malformed request is thus refused before any use case is called. The
// typed flag only selects the kind of error OwnerCallerID throws.
void UpdateOne(Context& c, const OwnerRuleUseCases& uc, const LoggerPtr& log, std::string_view param, bool typed) {
  const std::string id = fr::ParseRuleShortID(c, param);
  const std::uint64_t user_id = OwnerCallerID(c, log, typed);
  fr::UpdateForwardRuleRequest req;
  fr::BindRequest(c, req, log, "invalid request body for update forward rule", MakeFields("rule_id", id));
  const auto where = MakeFields("rule_id", id, "user_id", user_id);
  fr::RefuseOwnerMultiplier(req.TrafficMultiplier, log, where);
  fr::CheckUpdatePrefixes(req, log, where);
  const bool admin = middleware::IsAdmin(c);
  // The gate reports a refusal by throwing, so the update below is reached only when it passes.
  // Administrators are not subject to it.
  if (!admin) uc.Gate->Check(c.Ctx(), id);
  // For an administrator the command carries no user id; for everybody else it carries the
  // caller's id.
  uc.Update->Execute(c.Ctx(), fr::ToOwnerUpdateCommand(id, req, admin ? std::nullopt : std::optional(user_id)));
  SuccessResponse(c, nullptr, "Forward rule updated successfully");
}

// Does not ask the gate, so a rule can still be removed when its owner may no longer change or
// enable it.
void DeleteOne(Context& c, const OwnerRuleUseCases& uc, std::string_view param) {
  uc.Delete->Execute(c.Ctx(), fr::ParseRuleShortID(c, param));
  NoContentResponse(c);
}

// Switching on needs the gate because it puts a rule into use; DisableOne has no such check, and
// BatchToggleStatus follows the same split.
void EnableOne(Context& c, const OwnerRuleUseCases& uc, std::string_view param) {
  const std::string id = fr::ParseRuleShortID(c, param);
  if (!middleware::IsAdmin(c)) uc.Gate->Check(c.Ctx(), id);
  uc.Enable->Execute(c.Ctx(), id);
  SuccessResponse(c, nullptr, "Forward rule enabled successfully");
}

void DisableOne(Context& c, const OwnerRuleUseCases& uc, std::string_view param) {
  uc.Disable->Execute(c.Ctx(), fr::ParseRuleShortID(c, param));
  SuccessResponse(c, nullptr, "Forward rule disabled successfully");
}

// The caller passes a command that already holds either the user id or the subscription id; this
// function adds only the new order.
void Reorder(Context& c, const OwnerRuleUseCases& uc, const LoggerPtr& log, forward_app::ReorderForwardRulesCommand cmd,
             const shared::logger::Fields& where) {
  fr::ReorderForwardRulesRequest req;
  fr::BindRequest(c, req, log, "invalid request body for reorder rules", where);
  // All ids are checked while the list is built and the use case runs once afterwards, so one
  // malformed id refuses the whole request and no rule is moved.
  for (const auto& order : req.RuleOrders) {
    fr::CheckPrefix(order.RuleID, "fr", log, "invalid rule_id format", "invalid rule_id format, expected fr_xxxxx",
                    where);
    cmd.RuleOrders.push_back({order.RuleID, order.SortOrder});
  }
  uc.Reorder->Execute(c.Ctx(), cmd);
  NoContentResponse(c);
}

// The ids whose rules may not be changed or switched on now, with why; the
// rest in request order.
std::vector<std::string> PassGate(const Context& c, const forward_app::OwnerRuleGate& gate,
                                  const std::vector<std::string>& sids,
                                  std::vector<forward_app::BatchOperationErr>& refused) {
  std::vector<std::string> passed;
  for (const auto& sid : sids) {
    // Capture turns the gate's exception into a value, so a refusal for one id does not end the
    // loop for the others.
    const std::exception_ptr failure = errors::Capture([&] { gate.Check(c.Ctx(), sid); });
    if (!failure) {
      passed.push_back(sid);
      continue;
    }
    const auto refusal = errors::GetAppError(failure);
    // Only a Forbidden refusal holds an id back. With ids A, B and C, where B is forbidden and C
    // is unknown, passed becomes A and C, and refused gets B with the gate's message.
    if (!refusal || refusal->Type() != ErrorType::Forbidden) {
      passed.push_back(sid);  // the batch reports unknown ids itself
      continue;
    }
    refused.push_back({sid, refusal->Message()});
  }
  return passed;
}

}  // namespace

// ---- /user/forward-rules

UserForwardRuleHandler::UserForwardRuleHandler(UseCases use_cases, LoggerPtr log)
    : uc_(std::move(use_cases)), log_(shared::logger::Required(std::move(log), "UserForwardRuleHandler")) {}

// The caller's id is read before the body is bound because it is also the log field for a body
// that fails. The administrator flag travels in the command, leaving its effect to the use case.
void UserForwardRuleHandler::CreateRule(Context& c) const {
  Respond(c, [&] {
    forward_app::CreateUserForwardRuleCommand cmd;
    cmd.UserID = OwnerCallerID(c, log_, false);
    cmd.CallerIsAdmin = middleware::IsAdmin(c);
    cmd.Rule = OwnerCreateCommand(c, log_, "invalid request body for create user forward rule",
                                  MakeFields("user_id", cmd.UserID));
    CreatedResponse(c, ToJSON(uc_.Create->Execute(c.Ctx(), cmd)), "Forward rule created successfully");
  });
}

void UserForwardRuleHandler::ListRules(Context& c) const {
  Respond(c, [&] { AnswerList(c, uc_.List->Execute(c.Ctx(), ListQuery(c, OwnerCallerID(c, log_, false)))); });
}

void UserForwardRuleHandler::GetUsage(Context& c) const {
  Respond(c, [&] { SuccessResponse(c, ToJSON(uc_.Usage->Execute(c.Ctx(), OwnerCallerID(c, log_, false)))); });
}

void UserForwardRuleHandler::ReorderRules(Context& c) const {
  Respond(c, [&] {
    forward_app::ReorderForwardRulesCommand cmd;
    cmd.UserID = OwnerCallerID(c, log_, false);
    const auto where = MakeFields("user_id", *cmd.UserID);
    Reorder(c, uc_.Rule, log_, std::move(cmd), where);
  });
}

void UserForwardRuleHandler::BatchCreateRules(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t user_id = OwnerCallerID(c, log_, false);
    fr::BatchCreateForwardRulesRequest req;
    fr::BindRequest(c, req, log_, "invalid request body for batch create rules", MakeFields("user_id", user_id));
    const bool admin = middleware::IsAdmin(c);

    // The plans are read once for the whole request: without any, nothing
    // is created. The limit is counted again for every item as it is
    // stored, so the items of this batch count against it.
    forward_app::ForwardAllowance allowance;
    // For an administrator the allowance stays at its default value and must not be consulted; the
    // rule type check in the loop therefore tests the admin flag first.
    if (!admin) {
      try {
        allowance = uc_.Plans->Allowance(uc_.Plans->Usable(c.Ctx(), user_id));
      } catch (...) {
        // The log entry keeps the original exception, while the client sees only a general
        // message.
        log_->Error("failed to get active subscriptions for quota check", "user_id", user_id, "error",
                    std::current_exception());
        throw errors::NewUntypedError(ErrorType::Internal, "failed to check quota");
      }
      // Stands outside the try block on purpose of order: thrown inside it, this Forbidden refusal
      // would be caught and turned into the internal error above.
      if (!allowance.AnyPlan) {
        throw errors::NewUntypedError(ErrorType::Forbidden, "no active subscription with forward feature");
      }
    }

    std::vector<forward_app::BatchOperationErr> failed;
    forward_app::BatchCreateResponse response;
    std::int64_t accepted = 0;
    for (std::size_t i = 0; i < req.Rules.size(); ++i) {
      const auto& item = req.Rules[i];
      const int index = static_cast<int>(i);
      const auto where = MakeFields("user_id", user_id, "index", static_cast<std::int64_t>(i));
      // These checks throw like those of the single create route. Capturing the exception limits
      // the damage to one item, so a bad second item leaves the first and third to be created.
      const std::exception_ptr early = errors::Capture([&] {
        fr::RefuseOwnerMultiplier(item.TrafficMultiplier, log_, where);
        fr::CheckItemTexts(item);
        fr::CheckCreatePrefixes(item, log_, " in batch create", where);
      });
      if (early) {
        const auto refusal = errors::GetAppError(early);
        failed.push_back({item.Name, refusal ? refusal->Message() : errors::Message(early)});
        continue;
      }
      // The type is compared with the allowance read before the loop, so a forbidden type is
      // reported without calling the create use case.
      if (!admin && !allowance.AllowsType(item.RuleType)) {
        failed.push_back({item.Name, "rule type not allowed by your subscription plan"});
        continue;
      }
      forward_app::CreateUserForwardRuleCommand cmd;
      cmd.UserID = user_id;
      cmd.CallerIsAdmin = admin;
      cmd.Rule = fr::ToCreateCommand(item);
      // Whatever the item contained, tunnel hops, tunnel type and groups are dropped here, so they
      // have no effect in an owner's batch. The clearing must follow ToCreateCommand, which
      // assigns the whole rule.
      cmd.Rule.TunnelHops.reset();
      cmd.Rule.TunnelType.clear();
      cmd.Rule.GroupSIDs.clear();
      try {
        // The index is the position in the request, counted from 0, so a client can match new ids
        // to its items even when some in between failed.
        response.Succeeded.push_back({index, uc_.Create->Execute(c.Ctx(), cmd).ID});
        ++accepted;
      } catch (...) {
        const auto refusal = errors::GetAppError(std::current_exception());
        // An item without a name is identified by position: the third one is reported as
        // "index_2".
        const std::string id = item.Name.empty() ? "index_" + std::to_string(index) : item.Name;
        failed.push_back({id, refusal ? refusal->Message() : errors::Message(std::current_exception())});
      }
    }
    response.Failed = std::move(failed);
    log_->Info("batch create completed (user)", "user_id", user_id, "succeeded", accepted, "failed",
               response.Failed.size());
    SuccessResponse(c, ToJSON(response), "Batch create completed");
  });
}

void UserForwardRuleHandler::BatchDeleteRules(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t user_id = OwnerCallerID(c, log_, false);
    fr::BatchDeleteForwardRulesRequest req;
    fr::BindRequest(c, req, log_, "invalid request body for batch delete rules", MakeFields("user_id", user_id));
    // The caller's id goes into the command for administrators too, and the gate is not asked, as
    // in DeleteOne.
    forward_app::BatchDeleteCommand cmd;
    cmd.RuleSIDs = req.RuleIDs;
    cmd.UserID = user_id;
    SuccessResponse(c, ToJSON(uc_.Batch->BatchDelete(c.Ctx(), cmd)), "Batch delete completed");
  });
}

void UserForwardRuleHandler::BatchUpdateRules(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t user_id = OwnerCallerID(c, log_, false);
    fr::BatchUpdateForwardRulesRequest req;
    fr::BindRequest(c, req, log_, "invalid request body for batch update rules", MakeFields("user_id", user_id));
    forward_app::BatchUpdateCommand cmd;
    cmd.UserID = user_id;
    std::vector<std::string> sids;
    // First pass: only the form of the ids is checked, and a bad one throws, refusing the whole
    // batch before anything is updated. The gate's refusals further down count against single
    // items instead.
    for (const auto& item : req.Updates) {
      const auto where = MakeFields("rule_id", item.RuleID, "user_id", user_id);
      fr::CheckPrefix(item.RuleID, "fr", log_, "invalid rule_id format in batch update",
                      "invalid rule_id format, expected fr_xxxxx", where);
      // An absent agent id and an empty one both skip the prefix check, and the difference between
      // them is kept in the command. The exit agent id is treated the same way.
      if (item.AgentID && !item.AgentID->empty()) {
        fr::CheckPrefix(*item.AgentID, "fa", log_, "invalid agent_id format in batch update",
                        "invalid agent_id format, expected fa_xxxxx", where);
      }
      if (item.ExitAgentID && !item.ExitAgentID->empty()) {
        fr::CheckPrefix(*item.ExitAgentID, "fa", log_, "invalid exit_agent_id format in batch update",
                        "invalid exit_agent_id format, expected fa_xxxxx", where);
      }
      sids.push_back(item.RuleID);
    }
    std::vector<forward_app::BatchOperationErr> refused;
    const std::vector<std::string> passed = middleware::IsAdmin(c) ? sids : PassGate(c, *uc_.Rule.Gate, sids, refused);
    // The set serves only for lookup. The second pass walks the original updates, so request order
    // is kept, and two updates for the same allowed rule are both passed on.
    const std::set<std::string> allowed(passed.begin(), passed.end());
    for (const auto& item : req.Updates) {
      if (allowed.contains(item.RuleID)) {
        cmd.Updates.push_back({item.RuleID, item.Name, item.Remark, item.SortOrder, item.AgentID, item.ExitAgentID});
      }
    }
    forward_app::BatchOperationResult result;
    // When the gate held back every item the use case is not called, and the answer consists of
    // the refusals alone.
    if (!cmd.Updates.empty()) result = uc_.Batch->BatchUpdate(c.Ctx(), cmd);
    // The gate's refusals come after the failures reported by the use case, so the failed list
    // does not follow request order.
    result.Failed.insert(result.Failed.end(), refused.begin(), refused.end());
    SuccessResponse(c, ToJSON(result), "Batch update completed");
  });
}

void UserForwardRuleHandler::BatchToggleStatus(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t user_id = OwnerCallerID(c, log_, false);
    fr::BatchToggleStatusRequest req;
    fr::BindRequest(c, req, log_, "invalid request body for batch toggle status", MakeFields("user_id", user_id));
    forward_app::BatchToggleStatusCommand cmd;
    // Only the exact text "enabled" switches on; any other status that passes binding switches
    // off.
    cmd.Enable = req.Status == "enabled";
    cmd.UserID = user_id;
    std::vector<forward_app::BatchOperationErr> refused;
    // The gate applies only when rules are being enabled by someone who is not an administrator.
    // In the other cases all requested ids go straight to the batch and refused stays empty.
    cmd.RuleSIDs =
        cmd.Enable && !middleware::IsAdmin(c) ? PassGate(c, *uc_.Rule.Gate, req.RuleIDs, refused) : req.RuleIDs;
    forward_app::BatchOperationResult result;
    // An empty list is not sent to the use case; the default result then carries just the refusals
    // added below.
    if (!cmd.RuleSIDs.empty()) result = uc_.Batch->BatchToggleStatus(c.Ctx(), cmd);
    result.Failed.insert(result.Failed.end(), refused.begin(), refused.end());
    SuccessResponse(c, ToJSON(result), "Batch status update completed");
  });
}

void UserForwardRuleHandler::GetRule(Context& c) const {
  Respond(c, [&] { GetOne(c, uc_.Rule, "id"); });
}

void UserForwardRuleHandler::UpdateRule(Context& c) const {
  // Passing false selects the untyped refusals of the user routes; the subscription counterpart
  // passes true.
  Respond(c, [&] { UpdateOne(c, uc_.Rule, log_, "id", false); });
}

void UserForwardRuleHandler::DeleteRule(Context& c) const {
  Respond(c, [&] { DeleteOne(c, uc_.Rule, "id"); });
}

void UserForwardRuleHandler::EnableRule(Context& c) const {
  Respond(c, [&] { EnableOne(c, uc_.Rule, "id"); });
}

void UserForwardRuleHandler::DisableRule(Context& c) const {
  Respond(c, [&] { DisableOne(c, uc_.Rule, "id"); });
}

// ---- /subscriptions/:sid/forward-rules

SubscriptionForwardRuleHandler::SubscriptionForwardRuleHandler(UseCases use_cases, LoggerPtr log)
    : uc_(std::move(use_cases)), log_(shared::logger::Required(std::move(log), "SubscriptionForwardRuleHandler")) {}

// Both ids are required: the user id names the caller, the subscription id the owner of the new
// rule. Each throws when absent, before the body is read.
void SubscriptionForwardRuleHandler::CreateRule(Context& c) const {
  Respond(c, [&] {
    forward_app::CreateSubscriptionForwardRuleCommand cmd;
    cmd.UserID = OwnerCallerID(c, log_, true);
    cmd.SubscriptionID = SubscriptionIDOf(c, log_);
    cmd.CallerIsAdmin = middleware::IsAdmin(c);
    cmd.Rule = OwnerCreateCommand(c, log_, "invalid request body for create subscription forward rule",
                                  MakeFields("subscription_id", cmd.SubscriptionID));
    // The limit is optional in the context. If it is absent, or stored as another type than
    // std::int64_t, RuleLimit keeps the command's default and no error is raised.
    if (const std::any* limit = c.Get(middleware::kSubscriptionRuleLimitKey)) {
      if (const auto* value = std::any_cast<std::int64_t>(limit)) cmd.RuleLimit = *value;
    }
    CreatedResponse(c, ToJSON(uc_.Create->Execute(c.Ctx(), cmd)), "Forward rule created successfully");
  });
}

void SubscriptionForwardRuleHandler::ListRules(Context& c) const {
  // The subscription id is evaluated as an argument, so a missing subscription is refused before
  // ListQuery parses the page.
  Respond(c, [&] { AnswerList(c, uc_.List->Execute(c.Ctx(), ListQuery(c, SubscriptionIDOf(c, log_)))); });
}

void SubscriptionForwardRuleHandler::GetUsage(Context& c) const {
  Respond(c, [&] { SuccessResponse(c, ToJSON(uc_.Usage->Execute(c.Ctx(), SubscriptionIDOf(c, log_)))); });
}

void SubscriptionForwardRuleHandler::ReorderRules(Context& c) const {
  Respond(c, [&] {
    forward_app::ReorderForwardRulesCommand cmd;
    // Setting SubscriptionID and leaving UserID untouched is what tells this command apart from
    // the one the user route builds.
    cmd.SubscriptionID = SubscriptionIDOf(c, log_);
    const auto where = MakeFields("subscription_id", *cmd.SubscriptionID);
    Reorder(c, uc_.Rule, log_, std::move(cmd), where);
  });
}

void SubscriptionForwardRuleHandler::GetRule(Context& c) const {
  Respond(c, [&] { GetOne(c, uc_.Rule, "rule_id"); });
}

void SubscriptionForwardRuleHandler::UpdateRule(Context& c) const {
  Respond(c, [&] { UpdateOne(c, uc_.Rule, log_, "rule_id", true); });
}

void SubscriptionForwardRuleHandler::DeleteRule(Context& c) const {
  Respond(c, [&] { DeleteOne(c, uc_.Rule, "rule_id"); });
}

void SubscriptionForwardRuleHandler::EnableRule(Context& c) const {
  Respond(c, [&] { EnableOne(c, uc_.Rule, "rule_id"); });
}

void SubscriptionForwardRuleHandler::DisableRule(Context& c) const {
  Respond(c, [&] { DisableOne(c, uc_.Rule, "rule_id"); });
}

}  // namespace tavok::interfaces::http::handlers
