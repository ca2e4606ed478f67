/*
 * Turns admin requests on resource groups and their members into use case calls and writes the
 * results back as JSON. A handler runs its steps in a lambda given to Respond, so a refusal is
 * thrown from wherever it is found and the steps after it don't run. Where the path names a group,
 * its id is checked first, then the body is bound or the paging read, then Call runs the use case,
 * and the answer is written last. Handlers share just the use case pointers and the logger set by
 * the constructor; what they read from a request stays in locals.
 */
#include "internal/interfaces/http/handlers/resource_group_handler.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/query_params.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace resource_app = application::resource;
namespace errors = shared::errors;
using nlohmann::ordered_json;
using shared::logger::LoggerPtr;
using shared::utils::Schema;

// ---- request bodies

struct CreateResourceGroupRequest {
  std::string Name;
  std::string PlanID;
  std::string Description;
  // The static local is built on the first call, which C++ makes thread-safe, and later calls
  // return the same object, so the reference stays valid.
  static const Schema<CreateResourceGroupRequest>& GetSchema() {
    static const Schema<CreateResourceGroupRequest> schema =
        Schema<CreateResourceGroupRequest>("CreateResourceGroupRequest")
            .Field("name", "Name", &CreateResourceGroupRequest::Name, "required,min=1,max=100,nocontrol")
            .Field("plan_id", "PlanID", &CreateResourceGroupRequest::PlanID, "required")
            .Field("description", "Description", &CreateResourceGroupRequest::Description, "max=500,freetext");
    return schema;
  }
};

struct UpdateResourceGroupRequest {
  // Optional, so that a text the body leaves out stays apart from one it sets to the empty string;
  // Update hands both on in that form.
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  static const Schema<UpdateResourceGroupRequest>& GetSchema() {
    // Checks lengths alone. Create's nocontrol and freetext rules are absent here because the
    // update use case judges the texts and reports a bad one as TextRuleError, which Update
    // catches.
    static const Schema<UpdateResourceGroupRequest> schema =
        Schema<UpdateResourceGroupRequest>("UpdateResourceGroupRequest")
            .Field("name", "Name", &UpdateResourceGroupRequest::Name, "min=1,max=100")
            .Field("description", "Description", &UpdateResourceGroupRequest::Description, "max=500");
    return schema;
  }
};

// The body of both node batches. Each batch takes at most 100 ids, as the
// forward rules' batches do: every id costs its own reads and writes and an
// entry in the answer.
struct NodesRequest {
  std::vector<std::string> NodeSIDs;
  static const Schema<NodesRequest>& GetSchema() {
    // The rules before "dive" apply to the list, the one after it to each id: [] fails min=1, 101
    // ids fail max=100, and ["a", ""] fails on its second entry.
    static const Schema<NodesRequest> schema =
        Schema<NodesRequest>("AddNodesToGroupRequest")
            .Field("node_ids", "NodeSIDs", &NodesRequest::NodeSIDs, "required,min=1,max=100,dive,required");
    return schema;
  }
};

// The bodies of the agent and rule batches.
struct AgentsRequest {
  std::vector<std::string> AgentSIDs;
  static const Schema<AgentsRequest>& GetSchema() {
    static const Schema<AgentsRequest> schema =
        Schema<AgentsRequest>("AddForwardAgentsToGroupRequest")
            .Field("agent_ids", "AgentSIDs", &AgentsRequest::AgentSIDs, "required,min=1,max=100,dive,required");
    return schema;
  }
};

struct RulesRequest {
  std::vector<std::string> RuleSIDs;
  static const Schema<RulesRequest>& GetSchema() {
    static const Schema<RulesRequest> schema =
        Schema<RulesRequest>("AddForwardRulesToGroupRequest")
            .Field("rule_ids", "RuleSIDs", &RulesRequest::RuleSIDs, "required,min=1,max=100,dive,required");
    return schema;
  }
};

// ---- path, body, query

// The path's group id, which must carry the prefix "rg".
std::string GroupSID(const Context& c) {
  // Capture turns a throw from ValidatePrefix into a value to test, so the validator's own error
  // is dropped and the client gets one fixed message.
  std::string sid = c.Param("id");
  if (errors::Capture([&] { shared::id::ValidatePrefix(sid, shared::id::kResourceGroupPrefix); })) {
    throw errors::NewUntypedError(errors::ErrorType::Validation, "invalid resource group ID format, expected rg_xxxxx");
  }
  return sid;
}

// Binds the body or refuses it, logging why under `warning`.
template <typename T>
void BindGroupRequest(const Context& c, T& req, const LoggerPtr& log, const char* warning) {
  // BindJSON hands its failure back instead of throwing it. The detail goes to the log, and the
  // client sees only the general refusal.
  if (auto err = BindJSON(c, req)) {
    log->Warn(warning, "error", *err);
    throw InvalidRequestBody();
  }
}

struct Paging {
  // Both start at their defaults and PagingOf overwrites them only with a value it accepts, so a
  // Paging can be used without further checks.
  std::int64_t page = 1;
  std::int64_t page_size = kDefaultPageSize;
};

// Anything unusable reads as the default: page 1, 20 per page.
Paging PagingOf(const Context& c) {
  Paging p;
  if (auto text = c.Query("page")) {
    // Pages are counted in int by the list answer.
    if (auto v = PositiveNumber(*text); v && *v <= std::numeric_limits<int>::max()) p.page = *v;
  }
  if (auto text = c.Query("page_size")) {
    // A size over the limit is dropped, not cut down to it: with a limit of 100, 100 is kept but
    // 101 leaves the default of 20.
    if (auto v = PositiveNumber(*text); v && *v <= kMaxPageSize) p.page_size = *v;
  }
  return p;
}

// Calls the use case; a failure other than the use cases' own refusals is
// logged under `message` with the given attributes before it is answered.
template <typename Fn, typename... Attrs>
void Call(const LoggerPtr& log, const char* message, Fn&& fn, Attrs&&... attrs) {
  // Capture discards what fn returns, so callers bring the result out through a variable captured
  // by reference. That variable must be declared before Call, and it holds a real result only if
  // Call returns normally.
  if (auto failure = errors::Capture(std::forward<Fn>(fn))) {
    const auto app = errors::GetAppError(failure);
    // An untyped application error is a use case's own refusal and goes unlogged. A typed one, or
    // an exception that is no application error at all, is logged with the attributes.
    if (!app || !app->Untyped()) log->Error(message, "error", failure, std::forward<Attrs>(attrs)...);
    // Rethrows the original exception, logged or not, so that Respond still sees its type and no
    // caller goes on to write a success answer.
    std::rethrow_exception(failure);
  }
}

// One add or remove batch: path id, body, the use case, the answer.
template <typename Request, typename Fn>
void MemberBatch(Context& c, const LoggerPtr& log, const char* bad_body, const char* failed, const char* done,
                 Fn&& call) {
  // The id is checked before the body is bound, so a request with both wrong is refused for its
  // id, and no warning about the body is logged.
  const std::string sid = GroupSID(c);
  Request req;
  BindGroupRequest(c, req, log, bad_body);
  resource_app::dto::BatchOperationResult result;
  // The lambda stores call's return value in result, since Call itself passes nothing back.
  Call(
      log, failed, [&] { result = call(sid, req); }, "group_sid", sid);
  SuccessResponse(c, ToJSON(result), done);
}

}  // namespace

// The use case pointers are moved in as they come, and handlers dereference them directly, so
// whoever builds this must set one for each route it serves.
ResourceGroupHandler::ResourceGroupHandler(UseCases use_cases, LoggerPtr log)
    : uc_(std::move(use_cases)), log_(shared::logger::Required(std::move(log), "ResourceGroupHandler")) {}

// There is no group id yet, so a failure is logged with the requested name instead.
void ResourceGroupHandler::Create(Context& c) const {
  Respond(c, [&] {
    CreateResourceGroupRequest req;
    BindGroupRequest(c, req, log_, "invalid request body for create resource group");
    resource_app::dto::ResourceGroupResponse group;
    Call(
        log_, "failed to create resource group",
        [&] {
          // Filled by position, and the three values are all strings: swapping two would still
          // compile and would store the wrong texts.
          group = uc_.Create->Execute(c.Ctx(), {req.Name, req.PlanID, req.Description});
        },
        "name", req.Name);
    CreatedResponse(c, ToJSON(group), "Resource group created successfully");
  });
}

void ResourceGroupHandler::List(Context& c) const {
  Respond(c, [&] {
    const Paging p = PagingOf(c);
    resource_app::ListResourceGroupsRequest req;
    req.Page = p.page;
    req.PageSize = p.page_size;
    // An empty filter counts as none: "?status=" lists the same groups as leaving status out. The
    // plan filter works the same way.
    if (auto v = c.Query("status"); v && !v->empty()) req.Status = *v;
    if (auto v = c.Query("plan_id"); v && !v->empty()) req.PlanSID = *v;
    resource_app::dto::ListResourceGroupsResponse list;
    Call(log_, "failed to list resource groups", [&] { list = uc_.List->Execute(c.Ctx(), req); });
    // Page and size are taken from the use case's answer, not from the query.
    ListSuccessResponse(c, ListJSON(list.Items), list.Total, static_cast<int>(list.Page),
                        static_cast<int>(list.PageSize));
  });
}

void ResourceGroupHandler::Get(Context& c) const {
  Respond(c, [&] {
    const std::string sid = GroupSID(c);
    resource_app::dto::ResourceGroupResponse group;
    Call(
        log_, "failed to get resource group", [&] { group = uc_.Get->ExecuteBySID(c.Ctx(), sid); }, "group_sid", sid);
    SuccessResponse(c, ToJSON(group));
  });
}

void ResourceGroupHandler::Update(Context& c) const {
  Respond(c, [&] {
    const std::string sid = GroupSID(c);
    UpdateResourceGroupRequest req;
    // Shared by both ways a body can be refused here, the binding below and the use case's text
    // rules, so the two log under the same message.
    constexpr const char* kBadBody = "invalid request body for update resource group";
    BindGroupRequest(c, req, log_, kBadBody);
    resource_app::dto::ResourceGroupResponse group;
    // The use case alone holds the stored texts, so it judges the ones the
    // body changes; what it refuses is a bad body like any other.
    std::optional<shared::utils::TextRuleError> refused;
    // TextRuleError is caught inside the lambda, so Call sees a normal return and doesn't log a
    // client's bad text as an error.
    Call(
        log_, "failed to update resource group",
        [&] {
          try {
            group = uc_.Update->ExecuteBySID(c.Ctx(), sid, {req.Name, req.Description});
          } catch (const shared::utils::TextRuleError& e) {
            // Copied, because the caught exception is gone once the handler block ends, while the
            // refusal is raised only after Call returns.
            refused = e;
          }
        },
        "group_sid", sid);
    // Must come before the answer: after a refusal, group is still the empty default, and
    // answering with it would report a successful update.
    if (refused) {
      log_->Warn(kBadBody, "error", refused->Message());
      throw InvalidRequestBody();
    }
    SuccessResponse(c, ToJSON(group), "Resource group updated successfully");
  });
}

// The use case gives back nothing to show, so reaching the last step without a throw is the whole
// proof of success.
void ResourceGroupHandler::Delete(Context& c) const {
  Respond(c, [&] {
    const std::string sid = GroupSID(c);
    Call(
        log_, "failed to delete resource group", [&] { uc_.Delete->ExecuteBySID(c.Ctx(), sid); }, "group_sid", sid);
    NoContentResponse(c);
  });
}

// Activate and Deactivate go through the same UpdateStatus use case and differ in the method
// called and the texts.
void ResourceGroupHandler::Activate(Context& c) const {
  Respond(c, [&] {
    const std::string sid = GroupSID(c);
    resource_app::dto::ResourceGroupResponse group;
    Call(
        log_, "failed to activate resource group", [&] { group = uc_.UpdateStatus->ActivateBySID(c.Ctx(), sid); },
        "group_sid", sid);
    SuccessResponse(c, ToJSON(group), "Resource group activated successfully");
  });
}

void ResourceGroupHandler::Deactivate(Context& c) const {
  Respond(c, [&] {
    const std::string sid = GroupSID(c);
    resource_app::dto::ResourceGroupResponse group;
    Call(
        log_, "failed to deactivate resource group", [&] { group = uc_.UpdateStatus->DeactivateBySID(c.Ctx(), sid); },
        "group_sid", sid);
    SuccessResponse(c, ToJSON(group), "Resource group deactivated successfully");
  });
}

// Spells out the steps that MemberBatch wraps for agents and rules, so a change to the batch flow
// has to be made here and in RemoveNodes as well.
void ResourceGroupHandler::AddNodes(Context& c) const {
  Respond(c, [&] {
    const std::string sid = GroupSID(c);
    NodesRequest req;
    BindGroupRequest(c, req, log_, "invalid request body for add nodes");
    resource_app::dto::BatchOperationResult result;
    Call(
        log_, "failed to add nodes to resource group",
        [&] { result = uc_.ManageNodes->AddNodesBySID(c.Ctx(), sid, req.NodeSIDs); }, "group_sid", sid);
    SuccessResponse(c, ToJSON(result), "Nodes added to resource group");
  });
}

// Takes the same body as AddNodes, so the limit of 100 ids holds for removals too.
void ResourceGroupHandler::RemoveNodes(Context& c) const {
  Respond(c, [&] {
    const std::string sid = GroupSID(c);
    NodesRequest req;
    BindGroupRequest(c, req, log_, "invalid request body for remove nodes");
    resource_app::dto::BatchOperationResult result;
    Call(
        log_, "failed to remove nodes from resource group",
        [&] { result = uc_.ManageNodes->RemoveNodesBySID(c.Ctx(), sid, req.NodeSIDs); }, "group_sid", sid);
    SuccessResponse(c, ToJSON(result), "Nodes removed from resource group");
  });
}

// Bad paging never refuses the request, as PagingOf falls back to its defaults; a bad group id
// does.
void ResourceGroupHandler::ListNodes(Context& c) const {
  Respond(c, [&] {
    const std::string sid = GroupSID(c);
    const Paging p = PagingOf(c);
    resource_app::dto::ListGroupNodesResponse list;
    Call(
        log_, "failed to list nodes in resource group",
        [&] { list = uc_.ManageNodes->ListNodesBySID(c.Ctx(), sid, p.page, p.page_size); }, "group_sid", sid);
    ListSuccessResponse(c, ListJSON(list.Items), list.Total, static_cast<int>(list.Page),
                        static_cast<int>(list.PageSize));
  });
}

// AgentsRequest is named explicitly because MemberBatch's parameters don't mention Request, so the
// compiler can't deduce it. The lambda runs only after the id and the body have been accepted.
void ResourceGroupHandler::AddForwardAgents(Context& c) const {
  Respond(c, [&] {
    MemberBatch<AgentsRequest>(
        c, log_, "invalid request body for add forward agents", "failed to add forward agents to resource group",
        "Forward agents added to resource group", [&](const std::string& sid, const AgentsRequest& req) {
          return uc_.ManageAgents->AddAgentsBySID(c.Ctx(), sid, req.AgentSIDs);
        });
  });
}

// Shares AgentsRequest with the add route, so both take the ids under "agent_ids".
void ResourceGroupHandler::RemoveForwardAgents(Context& c) const {
  Respond(c, [&] {
    MemberBatch<AgentsRequest>(c, log_, "invalid request body for remove forward agents",
                               "failed to remove forward agents from resource group",
                               "Forward agents removed from resource group",
                               [&](const std::string& sid, const AgentsRequest& req) {
                                 return uc_.ManageAgents->RemoveAgentsBySID(c.Ctx(), sid, req.AgentSIDs);
                               });
  });
}

// The group id is checked before the paging is read, and it is the one attribute logged if the use
// case fails.
void ResourceGroupHandler::ListForwardAgents(Context& c) const {
  Respond(c, [&] {
    const std::string sid = GroupSID(c);
    const Paging p = PagingOf(c);
    resource_app::dto::ListGroupForwardAgentsResponse list;
    Call(
        log_, "failed to list forward agents in resource group",
        [&] { list = uc_.ManageAgents->ListAgentsBySID(c.Ctx(), sid, p.page, p.page_size); }, "group_sid", sid);
    ListSuccessResponse(c, ListJSON(list.Items), list.Total, static_cast<int>(list.Page),
                        static_cast<int>(list.PageSize));
  });
}

// Reads its ids from "rule_ids"; a body written for the agent routes lacks that required field and
// is refused.
void ResourceGroupHandler::AddForwardRules(Context& c) const {
  Respond(c, [&] {
    MemberBatch<RulesRequest>(c, log_, "invalid request body for add forward rules",
                              "failed to add forward rules to resource group", "Forward rules added to resource group",
                              [&](const std::string& sid, const RulesRequest& req) {
                                return uc_.ManageRules->AddRulesBySID(c.Ctx(), sid, req.RuleSIDs);
                              });
  });
}

// The use case's batch result is returned through MemberBatch, which turns it into the answer's
// data.
void ResourceGroupHandler::RemoveForwardRules(Context& c) const {
  Respond(c, [&] {
    MemberBatch<RulesRequest>(
        c, log_, "invalid request body for remove forward rules", "failed to remove forward rules from resource group",
        "Forward rules removed from resource group", [&](const std::string& sid, const RulesRequest& req) {
          return uc_.ManageRules->RemoveRulesBySID(c.Ctx(), sid, req.RuleSIDs);
        });
  });
}

void ResourceGroupHandler::ListForwardRules(Context& c) const {
  Respond(c, [&] {
    const std::string sid = GroupSID(c);
    const Paging p = PagingOf(c);
    // An absent order_by or order reads as the empty string, so the use case can't tell
    // "?order_by=" from no parameter. Neither value is checked here; both are passed on as given.
    const std::string order_by = c.DefaultQuery("order_by", "");
    const std::string order = c.DefaultQuery("order", "");
    resource_app::dto::ListGroupForwardRulesResponse list;
    Call(
        log_, "failed to list forward rules in resource group",
        [&] { list = uc_.ManageRules->ListRulesBySID(c.Ctx(), sid, p.page, p.page_size, order_by, order); },
        "group_sid", sid);
    ListSuccessResponse(c, ListJSON(list.Items), list.Total, static_cast<int>(list.Page),
                        static_cast<int>(list.PageSize));
  });
}

}  // namespace tavok::interfaces::http::handlers
