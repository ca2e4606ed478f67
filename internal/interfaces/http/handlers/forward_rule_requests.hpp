#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/forward/usecases/batch_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/create_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/update_forward_rule_use_case.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/validator.hpp"

// The request records of the forward rule routes and the checks every rule
// handler shares: the rule id of the path, the public-id prefixes of the
// bodies, the list query.
namespace tavok::interfaces::http::handlers::forward_rules {

struct CreateForwardRuleRequest {
  std::string AgentID;
  std::string RuleType;
  std::string ExitAgentID;
  std::vector<std::string> ChainAgentIDs;
  std::map<std::string, std::uint16_t> ChainPortConfig;
  std::optional<std::int64_t> TunnelHops;
  std::string TunnelType;
  std::string Name;
  std::uint16_t ListenPort = 0;
  std::string TargetAddress;
  std::uint16_t TargetPort = 0;
  std::string TargetNodeID;
  std::string BindIP;
  std::string IPVersion;
  std::string Protocol;
  std::optional<double> TrafficMultiplier;
  std::optional<std::int64_t> SortOrder;
  std::string Remark;
  std::vector<std::string> GroupSIDs;
  static const shared::utils::Schema<CreateForwardRuleRequest>& GetSchema();
};

// The create body of the user and subscription routes: the
// administrator's without tunnel_hops, tunnel_type and group_sids.
struct OwnerCreateForwardRuleRequest {
  std::string AgentID;
  std::string RuleType;
  std::string ExitAgentID;
  std::vector<std::string> ChainAgentIDs;
  std::map<std::string, std::uint16_t> ChainPortConfig;
  std::string Name;
  std::uint16_t ListenPort = 0;
  std::string TargetAddress;
  std::uint16_t TargetPort = 0;
  std::string TargetNodeID;
  std::string BindIP;
  std::string IPVersion;
  std::string Protocol;
  std::optional<double> TrafficMultiplier;
  std::optional<std::int64_t> SortOrder;
  std::string Remark;
  static const shared::utils::Schema<OwnerCreateForwardRuleRequest>& GetSchema();
  CreateForwardRuleRequest ToAdminForm() const;
};

// Every field may be absent; absent leaves the rule's value alone.
struct UpdateForwardRuleRequest {
  std::optional<std::string> Name;
  std::optional<std::string> AgentID;
  std::optional<std::string> ExitAgentID;
  std::optional<std::vector<std::string>> ChainAgentIDs;
  std::optional<std::map<std::string, std::uint16_t>> ChainPortConfig;
  std::optional<std::int64_t> TunnelHops;
  std::optional<std::string> TunnelType;
  std::optional<std::uint16_t> ListenPort;
  std::optional<std::string> TargetAddress;
  std::optional<std::uint16_t> TargetPort;
  std::optional<std::string> TargetNodeID;
  std::optional<std::string> BindIP;
  std::optional<std::string> IPVersion;
  std::optional<std::string> Protocol;
  std::optional<double> TrafficMultiplier;
  std::optional<std::int64_t> SortOrder;
  std::optional<std::string> Remark;
  std::optional<std::vector<std::string>> GroupSIDs;
  static const shared::utils::Schema<UpdateForwardRuleRequest>& GetSchema();
};

struct UpdateStatusRequest {
  std::string Status;
  static const shared::utils::Schema<UpdateStatusRequest>& GetSchema();
};

struct ProbeRuleRequest {
  std::string IPVersion;
  static const shared::utils::Schema<ProbeRuleRequest>& GetSchema();
};

struct ForwardRuleOrder {
  std::string RuleID;
  std::int64_t SortOrder = 0;
  static const shared::utils::Schema<ForwardRuleOrder>& GetSchema();
};

struct ReorderForwardRulesRequest {
  std::vector<ForwardRuleOrder> RuleOrders;
  static const shared::utils::Schema<ReorderForwardRulesRequest>& GetSchema();
};

struct BatchCreateForwardRulesRequest {
  std::vector<CreateForwardRuleRequest> Rules;
  static const shared::utils::Schema<BatchCreateForwardRulesRequest>& GetSchema();
};

struct BatchDeleteForwardRulesRequest {
  std::vector<std::string> RuleIDs;
  static const shared::utils::Schema<BatchDeleteForwardRulesRequest>& GetSchema();
};

struct BatchToggleStatusRequest {
  std::vector<std::string> RuleIDs;
  std::string Status;
  static const shared::utils::Schema<BatchToggleStatusRequest>& GetSchema();
};

struct BatchUpdateItemRequest {
  std::string RuleID;
  std::optional<std::string> Name;
  std::optional<std::string> Remark;
  std::optional<std::int64_t> SortOrder;
  std::optional<std::string> AgentID;
  std::optional<std::string> ExitAgentID;
  static const shared::utils::Schema<BatchUpdateItemRequest>& GetSchema();
};

struct BatchUpdateForwardRulesRequest {
  std::vector<BatchUpdateItemRequest> Updates;
  static const shared::utils::Schema<BatchUpdateForwardRulesRequest>& GetSchema();
};

// The rule id of the path parameter: 400 "forward rule ID is required" or
// "invalid forward rule ID format, expected fr_xxxxx"; the whole id,
// prefix included, otherwise.
std::string ParseRuleShortID(const Context& c, std::string_view param = "id");

// Binds the body; a failure is logged at warning level under `what` with
// the client address and answered 400 with the binding text.
template <typename T>
void BindRequest(const Context& c, T& out, const shared::logger::LoggerPtr& log, const char* what,
                 shared::logger::Fields fields = {}) {
  if (auto err = BindJSON(c, out)) {
    fields.push_back({"error", *err});
    fields.push_back({"ip", c.ClientIP()});
    log->WithFields(std::move(fields))->Warn(what);
    throw shared::errors::NewUntypedError(shared::errors::ErrorType::Validation, *err);
  }
}

// A failed prefix check: logged at warning level under log_message (with
// the offending value, the error and `where`), answered 400 with message.
// Nothing when the id has the prefix.
void CheckPrefix(const std::string& value, std::string_view prefix, const shared::logger::LoggerPtr& log,
                 const char* log_message, const std::string& message, const shared::logger::Fields& where);

// A batch item's texts past their columns or against their rules (the
// failed "max", "nocontrol" and "freetext" rules on its text fields), refused with
// 400 and the binding text. The batch creations bind the list, not its
// items, so each item is tested here on its own and fails alone.
void CheckItemTexts(const CreateForwardRuleRequest& item);

// The prefix checks of a create body, in order: agent, exit agent (when
// given), chain agents, port map keys, target node (when given). suffix
// names the batch in the log messages ("" or " in batch create").
void CheckCreatePrefixes(const CreateForwardRuleRequest& req, const shared::logger::LoggerPtr& log,
                         const std::string& suffix, const shared::logger::Fields& where);
// The same for the fields an update body holds.
void CheckUpdatePrefixes(const UpdateForwardRuleRequest& req, const shared::logger::LoggerPtr& log,
                         const shared::logger::Fields& where);

application::forward::CreateForwardRuleCommand ToCreateCommand(const CreateForwardRuleRequest& req);

// Traffic multipliers decide what a rule's traffic costs its owner: only
// administrators set them. A present value is logged and refused with 400.
void RefuseOwnerMultiplier(const std::optional<double>& multiplier, const shared::logger::LoggerPtr& log,
                           const shared::logger::Fields& where);

// The update command of the user and subscription routes: the caller's
// agents checked for the caller (none for administrators), tunnel settings
// and groups left alone.
application::forward::UpdateForwardRuleCommand ToOwnerUpdateCommand(const std::string& short_id,
                                                                    const UpdateForwardRuleRequest& req,
                                                                    std::optional<std::uint64_t> user_id);
application::forward::UpdateForwardRuleCommand ToUpdateCommand(const std::string& short_id,
                                                               const UpdateForwardRuleRequest& req);

// page and page_size of a rule list: a decimal integer ("+" allowed);
// unreadable or below 1 reads 1 for the page; unreadable or outside 1..100
// reads 20 for the size.
struct ListPage {
  int Page = 1;
  int PageSize = 20;
};
ListPage ParseListPage(const Context& c);

}  // namespace tavok::interfaces::http::handlers::forward_rules
