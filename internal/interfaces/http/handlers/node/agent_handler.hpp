#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/interfaces/http/handlers/agent_pulls.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::node {
class GetNodeConfigExecutor;
class GetNodeSubscriptionsExecutor;
class ReportNodeStatusExecutor;
class ReportOnlineSubscriptionsExecutor;
struct OnlineSubscriptionItem;
}  // namespace tavok::application::node
namespace tavok::application::intake {
class ReportSubscriptionUsageExecutor;
}
namespace tavok::application::common::dto {
struct ReportedTraffic;
}

namespace tavok::interfaces::http::handlers {

// Request bodies of the node-agent routes, read strictly: a value of the
// wrong JSON kind anywhere rejects the whole body (errors::Error).
//   traffic: an array of {"subscription_id": non-empty string, "upload",
//            "download": integers from 0 to 2^63 - 1 (absent: 0)}
//   online:  {"subscriptions": array (present, not null) of
//            {"subscription_id", "ip": non-empty strings}}
std::vector<application::common::dto::ReportedTraffic> ParseTrafficReport(const nlohmann::json& body);
std::vector<application::node::OnlineSubscriptionItem> ParseOnlineReport(const nlohmann::json& body);

// The five REST routes of a node agent, each addressed to the node its
// token authenticated (/agents/:nodesid/...). Every answer is the standard
// envelope; the 401 of a missing or wrong token is the token check's.
//
// Each request waits on the stores within its budget (what the token
// check left of it, see application::common::AgentBudget), so that a
// stalled database never holds an agent past about 2 s: the two pulls
// then answer what this process last gave the node (AgentAnswerMemory) or
// 503 "service unavailable"; a status report is stored and answered, and
// its steps in the node row are left to a later report; an online report
// that cannot be resolved answers 503.
class AgentHandler {
 public:
  AgentHandler(std::shared_ptr<application::node::GetNodeConfigExecutor> config,
               std::shared_ptr<application::node::GetNodeSubscriptionsExecutor> subscriptions,
               std::shared_ptr<application::intake::ReportSubscriptionUsageExecutor> usage,
               std::shared_ptr<application::node::ReportNodeStatusExecutor> status,
               std::shared_ptr<application::node::ReportOnlineSubscriptionsExecutor> online, AgentAnswering answering,
               shared::logger::LoggerPtr logger);

  // GET /agents/:nodesid/config[?node_type=...]
  void GetConfig(Context& c) const;
  // GET /agents/:nodesid/subscriptions
  void GetSubscriptions(Context& c) const;
  // POST /agents/:nodesid/traffic: {"subscriptions_updated"}
  void ReportTraffic(Context& c) const;
  // PUT /agents/:nodesid/status
  void UpdateStatus(Context& c) const;
  // PUT /agents/:nodesid/online-subscriptions
  void UpdateOnlineSubscriptions(Context& c) const;

  // The node the token authenticated, when the path names that very node;
  // otherwise logs and throws the untyped forbidden "access denied".
  std::uint64_t ValidateNodeAccess(const Context& c) const;

 private:
  std::shared_ptr<application::node::GetNodeConfigExecutor> config_;
  std::shared_ptr<application::node::GetNodeSubscriptionsExecutor> subscriptions_;
  std::shared_ptr<application::intake::ReportSubscriptionUsageExecutor> usage_;
  std::shared_ptr<application::node::ReportNodeStatusExecutor> status_;
  std::shared_ptr<application::node::ReportOnlineSubscriptionsExecutor> online_;
  AgentAnswering answering_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::interfaces::http::handlers
