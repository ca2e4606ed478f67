/*
 * Describes the bodies of the forward rule routes, checks the ids in them and turns them into use
 * case commands. Each request type offers a static schema that names its JSON keys and the rules
 * binding applies to them. Prefix checks come after binding and throw at the first bad id, and the
 * To...Command functions then copy fields without looking at them again, so a handler has to bind,
 * check and convert in that order. Bodies from rule owners go through the same path by way of
 * ToAdminForm and ToOwnerUpdateCommand, with RefuseOwnerMultiplier as a separate step.
 */
#include "internal/interfaces/http/handlers/forward_rule_requests.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "internal/application/forward/usecases/forward_common.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::interfaces::http::handlers::forward_rules {

namespace {

namespace forward_app = application::forward;
namespace errors = shared::errors;
using shared::utils::Schema;

// A decimal integer of the query, "+" or "-" allowed; nothing when it does
// not read as one.
std::optional<long long> QueryInt(const Context& c, std::string_view key) {
  auto text = c.Query(key);
  // A key sent without a value is treated as if it had not been sent. The view below points into
  // text, which therefore has to stay alive until the parse is done.
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  // std::from_chars takes a minus sign but not a plus, so the plus is removed first: "+5" is
  // parsed as "5".
  if (s.front() == '+') s.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops quietly at the first character it cannot use. For "12abc" it reports success
  // with 12 and end at "a", and the comparison with the end of the text is what refuses it. A
  // number too large for long long sets ec and is refused too.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

// The keys both create bodies share, in two runs: the agents, then the
// rest; the administrator's tunnel keys go between them.
template <typename R>
Schema<R>& AgentFields(Schema<R>& s) {
  // The template needs nothing but members of these names, so a field added here has to exist in
  // both create bodies. The ids are checked for presence at most; their form is left to
  // CheckCreatePrefixes, which can log the bad value.
  return s.Field("agent_id", "AgentID", &R::AgentID, "required")
      .Field("rule_type", "RuleType", &R::RuleType, "required,oneof=direct entry chain direct_chain")
      .Field("exit_agent_id", "ExitAgentID", &R::ExitAgentID, "")
      .Field("chain_agent_ids", "ChainAgentIDs", &R::ChainAgentIDs, "")
      .Field("chain_port_config", "ChainPortConfig", &R::ChainPortConfig, "");
}

template <typename R>
Schema<R>& RuleFields(Schema<R>& s) {
  // Keys with an empty rule text, such as the ports and target_node_id, are bound without a check
  // of their value at this stage. An omitempty key may be left out, yet has to keep to its other
  // rules once it is given.
  return s.Field("name", "Name", &R::Name, "required,max=100,nocontrol")
      .Field("listen_port", "ListenPort", &R::ListenPort, "")
      .Field("target_address", "TargetAddress", &R::TargetAddress, "max=255")
      .Field("target_port", "TargetPort", &R::TargetPort, "")
      .Field("target_node_id", "TargetNodeID", &R::TargetNodeID, "")
      .Field("bind_ip", "BindIP", &R::BindIP, "max=45")
      .Field("ip_version", "IPVersion", &R::IPVersion, "omitempty,oneof=auto ipv4 ipv6")
      .Field("protocol", "Protocol", &R::Protocol, "required,oneof=tcp udp both")
      .Field("traffic_multiplier", "TrafficMultiplier", &R::TrafficMultiplier, "omitempty,min=0,max=1000000")
      .Field("sort_order", "SortOrder", &R::SortOrder, "omitempty,min=0")
      .Field("remark", "Remark", &R::Remark, "max=500,freetext");
}

const Schema<CreateForwardRuleRequest>& CreateForwardRuleRequest::GetSchema() {
  using R = CreateForwardRuleRequest;
  // Built by a lambda because the shared helpers need a named schema to work on. The static runs
  // it once, on the first call, and later callers share the result; the other schemas in this
  // namespace are kept the same way.
  static const Schema<R> schema = [] {
    Schema<R> s("CreateForwardRuleRequest");
    // The result of this chain is not needed, since the fields are added to s itself. The order of
    // the calls is the order of the keys: agents, tunnel, the rest, then group_sids.
    AgentFields(s)
        .Field("tunnel_hops", "TunnelHops", &R::TunnelHops, "omitempty,min=0,max=10")
        .Field("tunnel_type", "TunnelType", &R::TunnelType, "omitempty,oneof=ws tls");
    RuleFields(s).Field("group_sids", "GroupSIDs", &R::GroupSIDs, "");
    return s;
  }();
  return schema;
}

const Schema<OwnerCreateForwardRuleRequest>& OwnerCreateForwardRuleRequest::GetSchema() {
  static const Schema<OwnerCreateForwardRuleRequest> schema = [] {
    Schema<OwnerCreateForwardRuleRequest> s("CreateUserForwardRuleRequest");
    // Leaves out tunnel_hops, tunnel_type and group_sids, the three keys the administrator's body
    // adds to the shared ones. The inner call runs first, so the agent keys come before the rest
    // here as well.
    RuleFields(AgentFields(s));
    return s;
  }();
  return schema;
}

// Lets an owner's body go through the same prefix checks and ToCreateCommand as the
// administrator's. Tunnel hops, tunnel type and groups are not set and keep the defaults of a
// fresh request. The copy is by hand, so a field added to both bodies has to be added here too or
// it is silently lost. The traffic multiplier is copied like the rest; refusing it is the work of
// RefuseOwnerMultiplier.
CreateForwardRuleRequest OwnerCreateForwardRuleRequest::ToAdminForm() const {
  CreateForwardRuleRequest out;
  out.AgentID = AgentID;
  out.RuleType = RuleType;
  out.ExitAgentID = ExitAgentID;
  out.ChainAgentIDs = ChainAgentIDs;
  out.ChainPortConfig = ChainPortConfig;
  out.Name = Name;
  out.ListenPort = ListenPort;
  out.TargetAddress = TargetAddress;
  out.TargetPort = TargetPort;
  out.TargetNodeID = TargetNodeID;
  out.BindIP = BindIP;
  out.IPVersion = IPVersion;
  out.Protocol = Protocol;
  out.TrafficMultiplier = TrafficMultiplier;
  out.SortOrder = SortOrder;
  out.Remark = Remark;
  return out;
}

// Nothing is required, as a key that is absent means "leave unchanged" and travels on as an empty
// optional. There is no rule_type key, so this body cannot carry a new type for an existing rule.
const Schema<UpdateForwardRuleRequest>& UpdateForwardRuleRequest::GetSchema() {
  using R = UpdateForwardRuleRequest;
  static const Schema<R> schema =
      Schema<R>("UpdateForwardRuleRequest")
          .Field("name", "Name", &R::Name, "max=100")
          .Field("agent_id", "AgentID", &R::AgentID, "")
          .Field("exit_agent_id", "ExitAgentID", &R::ExitAgentID, "")
          .Field("chain_agent_ids", "ChainAgentIDs", &R::ChainAgentIDs, "")
          .Field("chain_port_config", "ChainPortConfig", &R::ChainPortConfig, "")
          .Field("tunnel_hops", "TunnelHops", &R::TunnelHops, "omitempty,min=0,max=10")
          .Field("tunnel_type", "TunnelType", &R::TunnelType, "omitempty,oneof=ws tls")
          .Field("listen_port", "ListenPort", &R::ListenPort, "")
          .Field("target_address", "TargetAddress", &R::TargetAddress, "max=255")
          .Field("target_port", "TargetPort", &R::TargetPort, "")
          .Field("target_node_id", "TargetNodeID", &R::TargetNodeID, "")
          .Field("bind_ip", "BindIP", &R::BindIP, "max=45")
          .Field("ip_version", "IPVersion", &R::IPVersion, "omitempty,oneof=auto ipv4 ipv6")
          .Field("protocol", "Protocol", &R::Protocol, "omitempty,oneof=tcp udp both")
          .Field("traffic_multiplier", "TrafficMultiplier", &R::TrafficMultiplier, "omitempty,min=0,max=1000000")
          .Field("sort_order", "SortOrder", &R::SortOrder, "")
          .Field("remark", "Remark", &R::Remark, "max=500")
          .Field("group_sids", "GroupSIDs", &R::GroupSIDs, "");
  return schema;
}

// The handlers compare the status with "enabled" and take anything else as disabled, so the oneof
// rule is what keeps a mistyped word from switching a rule off.
const Schema<UpdateStatusRequest>& UpdateStatusRequest::GetSchema() {
  static const Schema<UpdateStatusRequest> schema =
      Schema<UpdateStatusRequest>("UpdateStatusRequest")
          .Field("status", "Status", &UpdateStatusRequest::Status, "required,oneof=enabled disabled");
  return schema;
}

// Has no rule on the value, so that ProbeRule can hand an unknown one to the prober and answer
// with the prober's own error.
const Schema<ProbeRuleRequest>& ProbeRuleRequest::GetSchema() {
  static const Schema<ProbeRuleRequest> schema =
      Schema<ProbeRuleRequest>("ProbeRuleRequest").Field("ip_version", "IPVersion", &ProbeRuleRequest::IPVersion, "");
  return schema;
}

const Schema<ForwardRuleOrder>& ForwardRuleOrder::GetSchema() {
  static const Schema<ForwardRuleOrder> schema =
      Schema<ForwardRuleOrder>("ForwardRuleOrder")
          .Field("rule_id", "RuleID", &ForwardRuleOrder::RuleID, "required")
          .Field("sort_order", "SortOrder", &ForwardRuleOrder::SortOrder, "min=0");
  return schema;
}

const Schema<ReorderForwardRulesRequest>& ReorderForwardRulesRequest::GetSchema() {
  static const Schema<ReorderForwardRulesRequest> schema =
      Schema<ReorderForwardRulesRequest>("ReorderForwardRulesRequest")
          .Field("rule_orders", "RuleOrders", &ReorderForwardRulesRequest::RuleOrders, "required,min=1");
  return schema;
}

// Limits the number of rules but, having no "dive", does not apply the item rules while binding.
// One bad item therefore does not refuse the whole body; BatchCreateRules looks at the items
// singly with CheckItemTexts and CheckCreatePrefixes.
const Schema<BatchCreateForwardRulesRequest>& BatchCreateForwardRulesRequest::GetSchema() {
  static const Schema<BatchCreateForwardRulesRequest> schema =
      Schema<BatchCreateForwardRulesRequest>("BatchCreateForwardRulesRequest")
          .Field("rules", "Rules", &BatchCreateForwardRulesRequest::Rules, "required,min=1,max=100");
  return schema;
}

// Rules before "dive" apply to the list, those after it to each id: between 1 and 100 entries,
// none of them empty. A single empty id refuses the request.
const Schema<BatchDeleteForwardRulesRequest>& BatchDeleteForwardRulesRequest::GetSchema() {
  static const Schema<BatchDeleteForwardRulesRequest> schema =
      Schema<BatchDeleteForwardRulesRequest>("BatchDeleteForwardRulesRequest")
          .Field("rule_ids", "RuleIDs", &BatchDeleteForwardRulesRequest::RuleIDs,
                 "required,min=1,max=100,dive,required");
  return schema;
}

const Schema<BatchToggleStatusRequest>& BatchToggleStatusRequest::GetSchema() {
  static const Schema<BatchToggleStatusRequest> schema =
      Schema<BatchToggleStatusRequest>("BatchToggleStatusRequest")
          .Field("rule_ids", "RuleIDs", &BatchToggleStatusRequest::RuleIDs, "required,min=1,max=100,dive,required")
          .Field("status", "Status", &BatchToggleStatusRequest::Status, "required,oneof=enabled disabled");
  return schema;
}

// Covers the few fields a batch may change. Apart from rule_id they are optional, and
// BatchUpdateRules passes them on in that form, so an absent key stays distinguishable from an
// empty value.
const Schema<BatchUpdateItemRequest>& BatchUpdateItemRequest::GetSchema() {
  using R = BatchUpdateItemRequest;
  static const Schema<R> schema = Schema<R>("BatchUpdateItem")
                                      .Field("rule_id", "RuleID", &R::RuleID, "required")
                                      .Field("name", "Name", &R::Name, "max=100")
                                      .Field("remark", "Remark", &R::Remark, "max=500")
                                      .Field("sort_order", "SortOrder", &R::SortOrder, "")
                                      .Field("agent_id", "AgentID", &R::AgentID, "")
                                      .Field("exit_agent_id", "ExitAgentID", &R::ExitAgentID, "");
  return schema;
}

// With "dive" the item rules do run while binding, unlike for the batch create body. One item
// without a rule_id, or with a name of 101 characters, refuses the whole batch.
const Schema<BatchUpdateForwardRulesRequest>& BatchUpdateForwardRulesRequest::GetSchema() {
  static const Schema<BatchUpdateForwardRulesRequest> schema =
      Schema<BatchUpdateForwardRulesRequest>("BatchUpdateForwardRulesRequest")
          .Field("updates", "Updates", &BatchUpdateForwardRulesRequest::Updates, "required,min=1,max=100,dive");
  return schema;
}

// Runs the full binding rules on one batch item, then keeps just the failures about the length or
// characters of a text. An item with a name of 101 characters and no agent_id is refused for the
// name alone; the missing id is left to the prefix check. Throws one validation error that covers
// the remaining failures together.
void CheckItemTexts(const CreateForwardRuleRequest& item) {
  auto failures = shared::utils::CheckBindingRules(item);
  std::erase_if(failures, [](const shared::utils::FieldFailure& f) {
    // The tag alone is not enough, because "max" also limits numbers such as traffic_multiplier;
    // the text flag leaves those out.
    return !f.text || (f.tag != "max" && f.tag != "nocontrol" && f.tag != "freetext");
  });
  if (failures.empty()) return;
  throw shared::errors::NewUntypedError(shared::errors::ErrorType::Validation, BindingErrorText(failures));
}

// Returns the id whole, with its prefix, as the use cases expect it. An empty parameter gets its
// own message, so it is not reported as a wrong format.
std::string ParseRuleShortID(const Context& c, std::string_view param) {
  std::string id = c.Param(param);
  if (id.empty()) throw errors::NewValidationError("forward rule ID is required");
  if (!forward_app::HasIDPrefix(id, "fr"))
    throw errors::NewValidationError("invalid forward rule ID format, expected fr_xxxxx");
  return id;
}

// The one place where a wrong prefix is logged and refused. The log gets the offending value,
// passed through Echo, while the client receives just the fixed message. An empty value is not
// special here: callers that allow one have to skip the call.
void CheckPrefix(const std::string& value, std::string_view prefix, const shared::logger::LoggerPtr& log,
                 const char* log_message, const std::string& message, const shared::logger::Fields& where) {
  if (forward_app::HasIDPrefix(value, prefix)) return;
  // Copied because callers reuse one set of fields for several checks; adding to it in place would
  // leak the value of one check into the next.
  shared::logger::Fields fields = where;
  fields.push_back({"value", shared::utils::Echo(value)});
  fields.push_back({"error", "invalid prefix: expected " + std::string(prefix)});
  log->WithFields(std::move(fields))->Warn(log_message);
  throw errors::NewValidationError(message);
}

// Checks agent, exit agent, chain, chain ports and target node in that order and throws at the
// first bad one, so a request with two bad ids is told of one. The agent id is checked even when
// empty; the exit agent and target node are optional and skipped then. The suffix goes into the
// log message alone, not into the answer.
void CheckCreatePrefixes(const CreateForwardRuleRequest& req, const shared::logger::LoggerPtr& log,
                         const std::string& suffix, const shared::logger::Fields& where) {
  // The joined text is a temporary, but it lives until the end of the full expression, so the
  // c_str() pointer stays valid for the whole call. Do not store it first and use it on a later
  // line.
  CheckPrefix(req.AgentID, "fa", log, ("invalid agent_id format" + suffix).c_str(),
              "invalid agent_id format, expected fa_xxxxx", where);
  if (!req.ExitAgentID.empty()) {
    CheckPrefix(req.ExitAgentID, "fa", log, ("invalid exit_agent_id format" + suffix).c_str(),
                "invalid exit_agent_id format, expected fa_xxxxx", where);
  }
  for (const std::string& id : req.ChainAgentIDs) {
    CheckPrefix(id, "fa", log, ("invalid chain_agent_id format" + suffix).c_str(),
                "invalid chain_agent_id format, expected fa_xxxxx", where);
  }
  // The keys of this map are the agent ids; the ports are not looked at here.
  for (const auto& [id, port] : req.ChainPortConfig) {
    CheckPrefix(id, "fa", log, ("invalid agent_id in chain_port_config" + suffix).c_str(),
                "invalid agent_id in chain_port_config, expected fa_xxxxx", where);
  }
  if (!req.TargetNodeID.empty()) {
    CheckPrefix(req.TargetNodeID, "node", log, ("invalid target_node_id format" + suffix).c_str(),
                "invalid target_node_id format, expected node_xxxxx", where);
  }
}

// The counterpart for updates, where presence is what counts: an absent field is skipped, and an
// absent or empty list or map checks nothing. An agent or exit agent id that is sent goes to the
// check even when empty.
void CheckUpdatePrefixes(const UpdateForwardRuleRequest& req, const shared::logger::LoggerPtr& log,
                         const shared::logger::Fields& where) {
  if (req.AgentID) {
    CheckPrefix(*req.AgentID, "fa", log, "invalid agent_id format", "invalid agent_id format, expected fa_xxxxx",
                where);
  }
  if (req.ExitAgentID) {
    CheckPrefix(*req.ExitAgentID, "fa", log, "invalid exit_agent_id format",
                "invalid exit_agent_id format, expected fa_xxxxx", where);
  }
  if (req.ChainAgentIDs) {
    for (const std::string& id : *req.ChainAgentIDs) {
      CheckPrefix(id, "fa", log, "invalid chain_agent_id format", "invalid chain_agent_id format, expected fa_xxxxx",
                  where);
    }
  }
  if (req.ChainPortConfig) {
    for (const auto& [id, port] : *req.ChainPortConfig) {
      CheckPrefix(id, "fa", log, "invalid agent_id in chain_port_config",
                  "invalid agent_id in chain_port_config, expected fa_xxxxx", where);
    }
  }
  // An empty target_node_id is let through unchecked and reaches the command as sent, still
  // distinct from one that is absent.
  if (req.TargetNodeID && !req.TargetNodeID->empty()) {
    CheckPrefix(*req.TargetNodeID, "node", log, "invalid target_node_id format",
                "invalid target_node_id format, expected node_xxxxx", where);
  }
}

namespace {

// The fields create and update bodies share, under the same names on both
// sides (plain values on create, optional ones on update).
template <typename Request, typename Command>
void CopyRuleFields(const Request& req, Command& cmd) {
  // Some names change on the way: agent ids become short ids and the target node id a SID, but the
  // text itself is the same. A field listed here has to exist in both requests and both commands,
  // or one of the two uses stops compiling.
  cmd.AgentShortID = req.AgentID;
  cmd.ExitAgentShortID = req.ExitAgentID;
  cmd.ChainAgentShortIDs = req.ChainAgentIDs;
  cmd.ChainPortConfig = req.ChainPortConfig;
  cmd.TunnelHops = req.TunnelHops;
  cmd.TunnelType = req.TunnelType;
  cmd.Name = req.Name;
  cmd.ListenPort = req.ListenPort;
  cmd.TargetAddress = req.TargetAddress;
  cmd.TargetPort = req.TargetPort;
  cmd.TargetNodeSID = req.TargetNodeID;
  cmd.BindIP = req.BindIP;
  cmd.IPVersion = req.IPVersion;
  cmd.Protocol = req.Protocol;
  cmd.TrafficMultiplier = req.TrafficMultiplier;
  cmd.SortOrder = req.SortOrder;
  cmd.Remark = req.Remark;
  cmd.GroupSIDs = req.GroupSIDs;
}

}  // namespace

forward_app::CreateForwardRuleCommand ToCreateCommand(const CreateForwardRuleRequest& req) {
  forward_app::CreateForwardRuleCommand cmd;
  // Set outside the shared copy because update bodies have no rule type.
  cmd.RuleType = req.RuleType;
  CopyRuleFields(req, cmd);
  return cmd;
}

forward_app::UpdateForwardRuleCommand ToUpdateCommand(const std::string& short_id,
                                                      const UpdateForwardRuleRequest& req) {
  forward_app::UpdateForwardRuleCommand cmd;
  // The id comes from the path, not the body, so a body cannot redirect the update to another
  // rule.
  cmd.ShortID = short_id;
  CopyRuleFields(req, cmd);
  return cmd;
}

// Goes by presence, not value: even a multiplier of 1 or 0 is refused when it was sent. The
// attempt is logged with the value and the caller's fields before the throw.
void RefuseOwnerMultiplier(const std::optional<double>& multiplier, const shared::logger::LoggerPtr& log,
                           const shared::logger::Fields& where) {
  if (!multiplier) return;
  log->WithFields(where)->Warn("traffic_multiplier refused for non-administrator route", "traffic_multiplier",
                               *multiplier);
  throw errors::NewUntypedError(errors::ErrorType::Validation, "traffic_multiplier can only be set by administrators");
}

// Starts from the administrator's conversion and then takes back what an owner may not change. The
// tunnel and group fields are dropped silently, as if they had not been sent. The traffic
// multiplier is not dropped, so an owner route has to call RefuseOwnerMultiplier on the request
// first.
forward_app::UpdateForwardRuleCommand ToOwnerUpdateCommand(const std::string& short_id,
                                                           const UpdateForwardRuleRequest& req,
                                                           std::optional<std::uint64_t> user_id) {
  forward_app::UpdateForwardRuleCommand cmd = ToUpdateCommand(short_id, req);
  // Carries the owner's id to the use case; the administrator's path through ToUpdateCommand
  // leaves this field unset by this code.
  cmd.UserID = user_id;
  cmd.TunnelHops.reset();
  cmd.TunnelType.reset();
  cmd.GroupSIDs.reset();
  return cmd;
}

// Bad paging is not an error: a value that cannot be read or is out of range gives way to a
// default, and the request goes on.
ListPage ParseListPage(const Context& c) {
  ListPage out;
  // The upper bound is tested while the value is still a long long, so the cast cannot overflow:
  // with a 32-bit int, page=2147483648 is ignored and Page keeps its initial value, as it does for
  // page=0 or page=abc.
  if (auto page = QueryInt(c, "page"); page && *page >= 1 && *page <= std::numeric_limits<int>::max()) {
    out.Page = static_cast<int>(*page);
  }
  // A size above the maximum is not cut down to it but replaced by the default: kMaxPageSize
  // itself is accepted, kMaxPageSize + 1 gives kDefaultPageSize.
  if (auto size = QueryInt(c, "page_size"); size && *size >= 1 && *size <= kMaxPageSize) {
    out.PageSize = static_cast<int>(*size);
  } else {
    out.PageSize = kDefaultPageSize;
  }
  return out;
}

}  // namespace tavok::interfaces::http::handlers::forward_rules
