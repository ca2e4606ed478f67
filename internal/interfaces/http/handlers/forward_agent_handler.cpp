/*
 * Turns the administrator's HTTP requests about forward agents into calls on application use
 * cases, and the results into JSON answers. A route method runs its work inside Respond: it reads
 * the path id, query or body, builds a command or query, calls Execute on one use case and writes
 * the response. The parsers report bad input by throwing, so the steps after them can rely on the
 * values they read. The handler keeps no state between requests beyond the use cases, the default
 * server URL and the logger it was built with, and the route methods are const.
 */
#include "internal/interfaces/http/handlers/forward_agent_handler.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/forward/dto/forward_agent_dto.hpp"
#include "internal/application/forward/usecases/forward_agent_query_use_cases.hpp"
#include "internal/application/forward/usecases/forward_agent_use_cases.hpp"
#include "internal/application/forward/usecases/forward_common.hpp"
#include "internal/application/forward/usecases/rule_query_use_cases.hpp"
#include "internal/interfaces/http/handlers/forward_rule_requests.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace forward_app = application::forward;
namespace forward_dto = application::forward::dto;
namespace errors = shared::errors;
namespace fr = forward_rules;
using nlohmann::ordered_json;
using shared::utils::Schema;

// Body of the create route. The text fields are plain strings, so a field left out and one sent as
// "" look the same after binding; only the name is marked required. SortOrder is optional because
// 0 is a value a client may send, and it has to stay distinct from no value at all.
struct CreateForwardAgentRequest {
  std::string Name;
  std::string PublicAddress;
  std::string TunnelAddress;
  std::string Remark;
  std::string AllowedPortRange;
  std::vector<std::string> BlockedProtocols;
  std::optional<std::int64_t> SortOrder;
  // The schema is a function-local static: it is built once, on the first call, which the language
  // makes safe between threads, and the returned reference stays valid for later requests. A new
  // member is not read from the body until it also has a Field entry here.
  static const Schema<CreateForwardAgentRequest>& GetSchema() {
    using R = CreateForwardAgentRequest;
    static const Schema<R> schema =
        Schema<R>("CreateForwardAgentRequest")
            .Field("name", "Name", &R::Name, "required,max=100,nocontrol")
            .Field("public_address", "PublicAddress", &R::PublicAddress, "max=255")
            .Field("tunnel_address", "TunnelAddress", &R::TunnelAddress, "max=255")
            .Field("remark", "Remark", &R::Remark, "max=500,freetext")
            .Field("allowed_port_range", "AllowedPortRange", &R::AllowedPortRange, "max=65535")
            .Field("blocked_protocols", "BlockedProtocols", &R::BlockedProtocols, "")
            .Field("sort_order", "SortOrder", &R::SortOrder, "");
    return schema;
  }
};

// Body of the update route. Its members are optional so that a field the client left out can be
// told from one it sent empty: with {"remark": ""} Remark holds an empty string, while with {} it
// holds nothing. Turning a member into a plain type would lose that difference on the way to the
// command.
struct UpdateForwardAgentRequest {
  std::optional<std::string> Name;
  std::optional<std::string> PublicAddress;
  std::optional<std::string> TunnelAddress;
  std::optional<std::string> Remark;
  std::optional<std::string> GroupSID;
  std::optional<std::string> AllowedPortRange;
  std::optional<std::vector<std::string>> BlockedProtocols;
  std::optional<std::int64_t> SortOrder;
  std::optional<bool> MuteNotification;
  static const Schema<UpdateForwardAgentRequest>& GetSchema() {
    using R = UpdateForwardAgentRequest;
    // Length limits stand here as in the create schema, so a limit changed in one place usually
    // has to be changed in the other. The group and the mute flag are accepted on update only.
    static const Schema<R> schema =
        Schema<R>("UpdateForwardAgentRequest")
            .Field("name", "Name", &R::Name, "max=100")
            .Field("public_address", "PublicAddress", &R::PublicAddress, "max=255")
            .Field("tunnel_address", "TunnelAddress", &R::TunnelAddress, "max=255")
            .Field("remark", "Remark", &R::Remark, "max=500")
            .Field("group_sid", "GroupSID", &R::GroupSID, "")
            .Field("allowed_port_range", "AllowedPortRange", &R::AllowedPortRange, "max=65535")
            .Field("blocked_protocols", "BlockedProtocols", &R::BlockedProtocols, "")
            .Field("sort_order", "SortOrder", &R::SortOrder, "")
            .Field("mute_notification", "MuteNotification", &R::MuteNotification, "");
    return schema;
  }
};

// Body of the status route. The oneof rule leaves just two values, which is what lets UpdateStatus
// treat anything other than "enabled" as a request to disable.
struct UpdateAgentStatusRequest {
  std::string Status;
  static const Schema<UpdateAgentStatusRequest>& GetSchema() {
    static const Schema<UpdateAgentStatusRequest> schema =
        Schema<UpdateAgentStatusRequest>("UpdateAgentStatusRequest")
            .Field("status", "Status", &UpdateAgentStatusRequest::Status, "required,oneof=enabled disabled");
    return schema;
  }
};

}  // namespace

// Checks for an empty id before the prefix, so that a missing id gets its own message. The prefix
// stays on the returned id, because the use cases are called with the public form. It throws on
// bad input, so callers run it inside Respond.
std::string ParseAgentShortID(const Context& c) {
  std::string id = c.Param("id");
  if (id.empty()) throw errors::NewValidationError("forward agent ID is required");
  if (!forward_app::HasIDPrefix(id, "fa")) {
    throw errors::NewValidationError("invalid forward agent ID format, expected fa_xxxxx");
  }
  return id;
}

ForwardAgentHandler::ForwardAgentHandler(UseCases use_cases, std::string server_url, shared::logger::LoggerPtr log)
    : uc_(std::move(use_cases)),
      server_url_(std::move(server_url)),
      log_(shared::logger::Required(std::move(log), "ForwardAgentHandler")) {}

void ForwardAgentHandler::CreateAgent(Context& c) const {
  Respond(c, [&] {
    CreateForwardAgentRequest req;
    fr::BindRequest(c, req, log_, "invalid request body for create forward agent");
    // The command is filled by position, and several neighbours share a type: exchanging two of
    // the strings would still compile and would store, say, the remark as the address. Keep this
    // order in step with the command's members.
    forward_app::CreateForwardAgentCommand cmd{req.Name,     req.PublicAddress,    req.TunnelAddress,
                                               req.Remark,   req.AllowedPortRange, req.BlockedProtocols,
                                               req.SortOrder};
    CreatedResponse(c, ToJSON(uc_.Create->Execute(c.Ctx(), cmd)), "Forward agent created successfully");
  });
}

void ForwardAgentHandler::ListAgents(Context& c) const {
  Respond(c, [&] {
    // The page is parsed once and used twice, for the query and for the list response, so the
    // paging a client reads back is the paging that was queried.
    const fr::ListPage page = fr::ParseListPage(c);
    forward_app::ListForwardAgentsQuery query;
    query.Page = page.Page;
    query.PageSize = page.PageSize;
    query.Name = c.DefaultQuery("name", "");
    query.Status = c.DefaultQuery("status", "");
    // Without sort parameters the administrator's list follows sort_order ascending, whereas
    // ListUserAgents starts from created_at descending.
    query.OrderBy = c.DefaultQuery("sort_by", "sort_order");
    query.Order = c.DefaultQuery("order", "asc");
    const auto result = uc_.List->Execute(c.Ctx(), query);
    ordered_json items = ordered_json::array();
    for (const auto& agent : result.Agents) items.push_back(ToJSON(agent));
    ListSuccessResponse(c, std::move(items), result.Total, page.Page, page.PageSize);
  });
}

void ForwardAgentHandler::GetAgent(Context& c) const {
  Respond(c, [&] { SuccessResponse(c, ToJSON(uc_.Get->Execute(c.Ctx(), ParseAgentShortID(c)))); });
}

void ForwardAgentHandler::UpdateAgent(Context& c) const {
  Respond(c, [&] {
    const std::string id = ParseAgentShortID(c);  // before the body
    UpdateForwardAgentRequest req;
    // The id travels into the bind failure's log fields so that the record names the agent. It is
    // text from the client and passes through Echo first.
    fr::BindRequest(c, req, log_, "invalid request body for update forward agent",
                    shared::logger::MakeFields("short_id", shared::utils::Echo(id)));
    // Filled by position like the create command, here with the id in front. The optionals are
    // handed on as they are, so a field that was not sent reaches the use case still empty.
    forward_app::UpdateForwardAgentCommand cmd{id,
                                               req.Name,
                                               req.PublicAddress,
                                               req.TunnelAddress,
                                               req.Remark,
                                               req.GroupSID,
                                               req.AllowedPortRange,
                                               req.BlockedProtocols,
                                               req.SortOrder,
                                               req.MuteNotification};
    uc_.Update->Execute(c.Ctx(), cmd);
    SuccessResponse(c, nullptr, "Forward agent updated successfully");
  });
}

void ForwardAgentHandler::DeleteAgent(Context& c) const {
  Respond(c, [&] {
    uc_.Delete->Execute(c.Ctx(), ParseAgentShortID(c));
    NoContentResponse(c);
  });
}

// Shared by the enable, disable and status routes. It has no Respond of its own, so a caller must
// already be inside one for the errors thrown here to be answered. Enable and Disable are two
// objects of the same class, so the compiler would not notice if they were exchanged where
// UseCases is filled.
void ForwardAgentHandler::SetStatus(Context& c, bool enable) const {
  const std::string id = ParseAgentShortID(c);
  (enable ? uc_.Enable : uc_.Disable)->Execute(c.Ctx(), id);
  SuccessResponse(c, nullptr, enable ? "Forward agent enabled successfully" : "Forward agent disabled successfully");
}

void ForwardAgentHandler::EnableAgent(Context& c) const {
  Respond(c, [&] { SetStatus(c, true); });
}

void ForwardAgentHandler::DisableAgent(Context& c) const {
  Respond(c, [&] { SetStatus(c, false); });
}

void ForwardAgentHandler::UpdateStatus(Context& c) const {
  Respond(c, [&] {
    UpdateAgentStatusRequest req;
    // The body is bound before SetStatus reads the path id, the reverse of UpdateAgent: a request
    // with both a bad body and a bad id is answered about the body.
    fr::BindRequest(c, req, log_, "invalid request body for update agent status");
    SetStatus(c, req.Status == "enabled");
  });
}

void ForwardAgentHandler::RegenerateToken(Context& c) const {
  Respond(c, [&] {
    SuccessResponse(c, ToJSON(uc_.RegenerateToken->Execute(c.Ctx(), ParseAgentShortID(c))),
                    "Token regenerated successfully");
  });
}

void ForwardAgentHandler::GetToken(Context& c) const {
  Respond(c, [&] { SuccessResponse(c, ToJSON(uc_.GetToken->Execute(c.Ctx(), ParseAgentShortID(c)))); });
}

void ForwardAgentHandler::GetAgentStatus(Context& c) const {
  Respond(
      c, [&] { SuccessResponse(c, forward_dto::AgentStatusJSON(uc_.Status->Execute(c.Ctx(), ParseAgentShortID(c)))); });
}

void ForwardAgentHandler::GetInstallScript(Context& c) const {
  Respond(c, [&] {
    forward_app::GenerateInstallScriptQuery query;
    query.ShortID = ParseAgentShortID(c);
    // A server_url in the query takes the place of the configured one for this request only;
    // server_url_ itself is not changed.
    query.ServerURL = c.DefaultQuery("server_url", server_url_);
    // An empty token parameter counts as none: with "?token=" the query's Token keeps its initial
    // value, just as when the parameter is absent.
    if (auto token = c.Query("token"); token && !token->empty()) query.Token = *token;
    SuccessResponse(c, ToJSON(uc_.InstallScript->Execute(c.Ctx(), query)), "Install command generated successfully");
  });
}

void ForwardAgentHandler::GetRuleOverallStatus(Context& c) const {
  Respond(c, [&] {
    // On this route the path id names a rule, not an agent, hence the rule parser in place of
    // ParseAgentShortID.
    const std::string id = fr::ParseRuleShortID(c);
    log_->Debug("getting rule overall status", "rule_id", id, "ip", c.ClientIP());
    // Declared outside the observed call because the log line and the response below still need
    // the result.
    forward_app::RuleOverallStatusResponse status;
    // A rule that is not there is the client's mistake, which the request's
    // own record carries.
    errors::Observed([&] { status = uc_.RuleStatus->Execute(c.Ctx(), id); },
                     errors::UnlessRefused(shared::logger::OnFailure(log_, "failed to get rule overall status",
                                                                     "rule_id", id, "ip", c.ClientIP())));
    log_->Info("rule overall status retrieved successfully", "rule_id", id, "total_agents", status.TotalAgents,
               "healthy_agents", status.HealthyAgents, "ip", c.ClientIP());
    SuccessResponse(c, ToJSON(status));
  });
}

void ForwardAgentHandler::ListUserAgents(Context& c) const {
  Respond(c, [&] {
    const fr::ListPage page = fr::ParseListPage(c);
    forward_app::ListUserForwardAgentsQuery query;
    // The user comes from the request's context through the middleware helper, not from a query
    // parameter, so the name and status filters narrow the list for that user and cannot select
    // another one.
    query.UserID = middleware::RequireUserID(c);
    query.Page = page.Page;
    query.PageSize = page.PageSize;
    query.Name = c.DefaultQuery("name", "");
    query.Status = c.DefaultQuery("status", "");
    query.OrderBy = c.DefaultQuery("sort_by", "created_at");
    query.Order = c.DefaultQuery("order", "desc");
    const auto result = uc_.UserAgents->Execute(c.Ctx(), query);
    ordered_json items = ordered_json::array();
    for (const auto& agent : result.Agents) items.push_back(ToJSON(agent));
    ListSuccessResponse(c, std::move(items), result.Total, page.Page, page.PageSize);
  });
}

}  // namespace tavok::interfaces::http::handlers
