/*
 * Serves the administrator's forward rule routes by turning requests into use case commands and
 * results into JSON. A route typically binds its body, checks id prefixes, builds a command and
 * executes the matching use case, all inside the lambda given to Respond, so that a throw from any
 * step skips the rest. Binding, prefix checks and command building are helpers of the
 * forward_rules namespace. Batch creation reports bad items one by one, while reorder and batch
 * update refuse the whole request at the first malformed id. The handler holds no state between
 * requests beyond its use cases and log.
 */
#include "internal/interfaces/http/handlers/forward_rule_handler.hpp"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/forward/ports.hpp"
#include "internal/application/forward/usecases/batch_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/create_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/rule_query_use_cases.hpp"
#include "internal/application/forward/usecases/rule_state_use_cases.hpp"
#include "internal/application/forward/usecases/update_forward_rule_use_case.hpp"
#include "internal/domain/forward/errors.hpp"
#include "internal/interfaces/http/handlers/forward_rule_requests.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace forward_app = application::forward;
namespace errors = shared::errors;
namespace fr = forward_rules;
using nlohmann::ordered_json;
using shared::logger::MakeFields;

}  // namespace

// Apart from Probe, the use case pointers are dereferenced without a check, so they have to be set
// when the handler is built.
ForwardRuleHandler::ForwardRuleHandler(UseCases use_cases, shared::logger::LoggerPtr log)
    : uc_(std::move(use_cases)), log_(shared::logger::Required(std::move(log), "ForwardRuleHandler")) {}

void ForwardRuleHandler::CreateRule(Context& c) const {
  Respond(c, [&] {
    fr::CreateForwardRuleRequest req;
    fr::BindRequest(c, req, log_, "invalid request body for create forward rule");
    // Runs before the command is built, so a malformed id is refused without reaching the use
    // case. The empty suffix leaves the log messages plain; batch creation passes one to mark its
    // own.
    fr::CheckCreatePrefixes(req, log_, "", MakeFields("ip", c.ClientIP()));
    CreatedResponse(c, ToJSON(uc_.Create->Execute(c.Ctx(), fr::ToCreateCommand(req))),
                    "Forward rule created successfully");
  });
}

void ForwardRuleHandler::ListRules(Context& c) const {
  Respond(c, [&] {
    // Page and size come back already defaulted and bounded. The same values go into the query and
    // into the answer, so the client sees the paging that was really applied and not what it sent.
    const fr::ListPage page = fr::ParseListPage(c);
    forward_app::ListForwardRulesQuery query;
    query.Page = page.Page;
    query.PageSize = page.PageSize;
    query.Name = c.DefaultQuery("name", "");
    query.Protocol = c.DefaultQuery("protocol", "");
    query.Status = c.DefaultQuery("status", "");
    query.OrderBy = c.DefaultQuery("order_by", "");
    query.Order = c.DefaultQuery("order", "");
    // Just the exact text "true" switches this on; "1", "TRUE" or a missing key leave it off.
    query.IncludeUserRules = c.Query("include_user_rules") == std::optional<std::string>("true");
    const forward_app::ListForwardRulesResult result = uc_.List->Execute(c.Ctx(), query);
    // Writes the array straight into the response text instead of building a JSON tree first. The
    // lambda holds result by reference, so it has to run before this scope ends. The comma test
    // compares addresses with the first element: for three rules it adds a comma before the second
    // and third. An empty list never calls front() and gives "[]".
    const auto write_items = [&](std::string& out) {
      out.push_back('[');
      for (const auto& rule : result.Rules) {
        if (&rule != &result.Rules.front()) out.push_back(',');
        forward_app::dto::AppendJSON(out, rule);
      }
      out.push_back(']');
    };
    ListSuccessResponseText(c, write_items, result.Total, page.Page, page.PageSize);
  });
}

void ForwardRuleHandler::ReorderRules(Context& c) const {
  Respond(c, [&] {
    fr::ReorderForwardRulesRequest req;
    fr::BindRequest(c, req, log_, "invalid request body for reorder rules");
    forward_app::ReorderForwardRulesCommand cmd;
    // The first malformed id throws out of the loop, before Execute, so no part of the order is
    // applied in that case.
    for (const auto& order : req.RuleOrders) {
      fr::CheckPrefix(order.RuleID, "fr", log_, "invalid rule_id format", "invalid rule_id format, expected fr_xxxxx",
                      MakeFields("ip", c.ClientIP()));
      cmd.RuleOrders.push_back({order.RuleID, order.SortOrder});
    }
    uc_.Reorder->Execute(c.Ctx(), cmd);
    NoContentResponse(c);
  });
}

void ForwardRuleHandler::BatchCreateRules(Context& c) const {
  Respond(c, [&] {
    fr::BatchCreateForwardRulesRequest req;
    fr::BindRequest(c, req, log_, "invalid request body for batch create rules");
    // Items that fail their id checks are reported and skipped; the rest
    // keep their request positions so the answer names them as sent.
    std::vector<forward_app::BatchOperationErr> early;
    forward_app::BatchCreateCommand cmd;
    for (std::size_t i = 0; i < req.Rules.size(); ++i) {
      const auto& item = req.Rules[i];
      // Capture keeps a refused item from ending the request. Texts are checked before the id
      // prefixes, and the first of the two to throw decides the reason reported for this item.
      const std::exception_ptr failure = errors::Capture([&] {
        fr::CheckItemTexts(item);
        fr::CheckCreatePrefixes(item, log_, " in batch create", MakeFields("index", static_cast<std::int64_t>(i)));
      });
      if (failure) {
        const auto refusal = errors::GetAppError(failure);
        // An application error gives its own message; for another exception the general text is
        // used. The failure is listed under the item's name as sent.
        early.push_back({item.Name, refusal ? refusal->Message() : errors::Message(failure)});
        continue;
      }
      cmd.Rules.push_back(fr::ToCreateCommand(item));
      // Rules and CmdIndices run in parallel, so push to both or neither. If item 1 of 0, 1, 2 is
      // refused, Rules holds two commands and CmdIndices is {0, 2}, which lets the use case speak
      // of the third item by its place in the request. The schema allows at most 100 rules, so the
      // cast to int cannot overflow.
      cmd.CmdIndices.push_back(static_cast<int>(i));
    }
    forward_app::BatchCreateResponse response;
    // When every item was refused the use case is not called, and the default response carries
    // nothing but the early failures.
    if (!cmd.Rules.empty()) response = uc_.Batch->BatchCreate(c.Ctx(), cmd);
    // Puts the failures found here ahead of those from the use case; the answer is therefore
    // grouped by stage, not sorted by request position.
    early.insert(early.end(), response.Failed.begin(), response.Failed.end());
    response.Failed = std::move(early);
    SuccessResponse(c, ToJSON(response), "Batch create completed");
  });
}

void ForwardRuleHandler::BatchDeleteRules(Context& c) const {
  Respond(c, [&] {
    fr::BatchDeleteForwardRulesRequest req;
    fr::BindRequest(c, req, log_, "invalid request body for batch delete rules");
    forward_app::BatchDeleteCommand cmd;
    // The ids pass on as bound, without a prefix check at this level; the schema has seen to their
    // number and that none is empty.
    cmd.RuleSIDs = req.RuleIDs;
    SuccessResponse(c, ToJSON(uc_.Batch->BatchDelete(c.Ctx(), cmd)), "Batch delete completed");
  });
}

void ForwardRuleHandler::BatchUpdateRules(Context& c) const {
  Respond(c, [&] {
    fr::BatchUpdateForwardRulesRequest req;
    fr::BindRequest(c, req, log_, "invalid request body for batch update rules");
    forward_app::BatchUpdateCommand cmd;
    for (const auto& item : req.Updates) {
      // Built once per item and shared by its checks, so a log line about an agent id still names
      // the rule it was sent for.
      const auto where = MakeFields("rule_id", item.RuleID, "ip", c.ClientIP());
      fr::CheckPrefix(item.RuleID, "fr", log_, "invalid rule_id format in batch update",
                      "invalid rule_id format, expected fr_xxxxx", where);
      // A missing or empty agent id skips the check and travels on unchanged, so the command keeps
      // the difference between "not sent" and "sent empty". The exit agent is treated the same
      // way.
      if (item.AgentID && !item.AgentID->empty()) {
        fr::CheckPrefix(*item.AgentID, "fa", log_, "invalid agent_id format in batch update",
                        "invalid agent_id format, expected fa_xxxxx", where);
      }
      if (item.ExitAgentID && !item.ExitAgentID->empty()) {
        fr::CheckPrefix(*item.ExitAgentID, "fa", log_, "invalid exit_agent_id format in batch update",
                        "invalid exit_agent_id format, expected fa_xxxxx", where);
      }
      cmd.Updates.push_back({item.RuleID, item.Name, item.Remark, item.SortOrder, item.AgentID, item.ExitAgentID});
    }
    SuccessResponse(c, ToJSON(uc_.Batch->BatchUpdate(c.Ctx(), cmd)), "Batch update completed");
  });
}

void ForwardRuleHandler::BatchToggleStatus(Context& c) const {
  Respond(c, [&] {
    fr::BatchToggleStatusRequest req;
    fr::BindRequest(c, req, log_, "invalid request body for batch toggle status");
    forward_app::BatchToggleStatusCommand cmd;
    cmd.RuleSIDs = req.RuleIDs;
    // The schema admits "enabled" and "disabled" alone, so false here means "disabled" and not
    // some unknown word.
    cmd.Enable = req.Status == "enabled";
    SuccessResponse(c, ToJSON(uc_.Batch->BatchToggleStatus(c.Ctx(), cmd)), "Batch status update completed");
  });
}

void ForwardRuleHandler::GetRule(Context& c) const {
  Respond(c, [&] { SuccessResponse(c, ToJSON(uc_.Get->Execute(c.Ctx(), fr::ParseRuleShortID(c)))); });
}

void ForwardRuleHandler::UpdateRule(Context& c) const {
  Respond(c, [&] {
    // Having the id first also lets a failed bind be logged with the rule it was meant for.
    const std::string id = fr::ParseRuleShortID(c);  // before the body
    fr::UpdateForwardRuleRequest req;
    fr::BindRequest(c, req, log_, "invalid request body for update forward rule", MakeFields("rule_id", id));
    fr::CheckUpdatePrefixes(req, log_, MakeFields("rule_id", id, "ip", c.ClientIP()));
    uc_.Update->Execute(c.Ctx(), fr::ToUpdateCommand(id, req));
    SuccessResponse(c, nullptr, "Forward rule updated successfully");
  });
}

void ForwardRuleHandler::DeleteRule(Context& c) const {
  Respond(c, [&] {
    uc_.Delete->Execute(c.Ctx(), fr::ParseRuleShortID(c));
    NoContentResponse(c);
  });
}

void ForwardRuleHandler::UpdateStatus(Context& c) const {
  Respond(c, [&] {
    fr::UpdateStatusRequest req;
    fr::BindRequest(c, req, log_, "invalid request body for update status");
    // The body is bound before the id is read, as Enable and Disable parse the id themselves. With
    // both wrong, the client hears about the body.
    if (req.Status == "enabled") {
      Enable(c);
    } else {
      Disable(c);
    }
  });
}

void ForwardRuleHandler::EnableRule(Context& c) const {
  Respond(c, [&] { Enable(c); });
}

void ForwardRuleHandler::DisableRule(Context& c) const {
  Respond(c, [&] { Disable(c); });
}

// Answers the request itself but does not wrap itself in Respond, because it throws on a bad id or
// a failed use case. Call it from inside a Respond lambda, as UpdateStatus and EnableRule do; the
// same holds for Disable.
void ForwardRuleHandler::Enable(Context& c) const {
  uc_.Enable->Execute(c.Ctx(), fr::ParseRuleShortID(c));
  SuccessResponse(c, nullptr, "Forward rule enabled successfully");
}

void ForwardRuleHandler::Disable(Context& c) const {
  uc_.Disable->Execute(c.Ctx(), fr::ParseRuleShortID(c));
  SuccessResponse(c, nullptr, "Forward rule disabled successfully");
}

void ForwardRuleHandler::ResetTraffic(Context& c) const {
  Respond(c, [&] {
    uc_.ResetTraffic->Execute(c.Ctx(), fr::ParseRuleShortID(c));
    SuccessResponse(c, nullptr, "Traffic counters reset successfully");
  });
}

void ForwardRuleHandler::ProbeRule(Context& c) const {
  Respond(c, [&] {
    // Parsed ahead of the service check, so a malformed id is refused as such even where no prober
    // is set.
    const std::string id = fr::ParseRuleShortID(c);
    if (!uc_.Probe) {
      ErrorResponse(c, 503, "Probe service not available");
      return;
    }
    // The body is optional: without one the rule's own IP version is used.
    fr::ProbeRuleRequest req;
    // A body that cannot be bound counts as no body, and clear() drops whatever the failed bind
    // may have filled in. The schema sets no rule for ip_version, so an unknown word gets past the
    // bind and is left to the prober to refuse.
    if (!c.Body().empty() && BindJSON(c, req)) req.IPVersion.clear();
    std::string result;
    // The prober speaks in domain errors; these two become application errors so that the client
    // is told of a missing rule or a bad value. Other exceptions pass through untouched.
    try {
      result = uc_.Probe->ProbeRuleByShortID(c.Ctx(), id, req.IPVersion);
    } catch (const domain::forward::ErrRuleNotFound& e) {
      throw errors::NewNotFoundError(e.what());
    } catch (const domain::forward::ErrInvalidIPVersion& e) {
      throw errors::NewValidationError(e.what());
    }
    // The prober returns JSON as text. Parsing it puts an object into the answer rather than a
    // quoted string, and ordered_json keeps the prober's key order. Text that is not JSON throws
    // here.
    SuccessResponse(c, ordered_json::parse(result), "Probe completed");
  });
}

}  // namespace tavok::interfaces::http::handlers
