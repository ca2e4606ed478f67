#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/utils/instant.hpp"

namespace tavok::application::resource::dto {

// A group as clients see it: its plan by public id, never internal ids.
struct ResourceGroupResponse {
  std::string SID;
  std::string Name;
  std::string PlanSID;  // empty when the plan could not be looked up
  std::string Description;
  std::string Status;
  ::tavok::shared::Instant CreatedAt{};
  ::tavok::shared::Instant UpdatedAt{};
};

struct ListResourceGroupsResponse {
  std::vector<ResourceGroupResponse> Items;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

// Why one id of a batch was not done; the id as sent, cut as an echo.
struct BatchOperationErr {
  std::string ID;
  std::string Reason;
};

// One entry per id of the request, in request order within each list.
struct BatchOperationResult {
  std::vector<std::string> Succeeded;
  std::vector<BatchOperationErr> Failed;
};

struct NodeSummaryResponse {
  std::string ID;
  std::string Name;
  std::string Status;
  std::vector<std::string> GroupIDs;  // public ids of the node's live groups
  ::tavok::shared::Instant CreatedAt{};
};

struct ListGroupNodesResponse {
  std::vector<NodeSummaryResponse> Items;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

struct ForwardAgentSummaryResponse {
  std::string ID;
  std::string Name;
  std::string Status;
  std::string GroupID;  // the listed group's public id
  ::tavok::shared::Instant CreatedAt{};
};

struct ListGroupForwardAgentsResponse {
  std::vector<ForwardAgentSummaryResponse> Items;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

struct ForwardRuleSummaryResponse {
  std::string ID;
  std::string Name;
  std::string Status;
  std::string Protocol;
  std::uint16_t ListenPort = 0;
  std::int64_t SortOrder = 0;
  std::vector<std::string> GroupIDs;  // public ids of the rule's live groups
  ::tavok::shared::Instant CreatedAt{};
};

struct ListGroupForwardRulesResponse {
  std::vector<ForwardRuleSummaryResponse> Items;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

// JSON: description and group_ids are left out when empty, failed when
// there is no failure; succeeded is always a list.
void to_json(nlohmann::ordered_json& j, const ResourceGroupResponse& r);
void to_json(nlohmann::ordered_json& j, const BatchOperationErr& e);
void to_json(nlohmann::ordered_json& j, const BatchOperationResult& r);
void to_json(nlohmann::ordered_json& j, const NodeSummaryResponse& r);
void to_json(nlohmann::ordered_json& j, const ForwardAgentSummaryResponse& r);
void to_json(nlohmann::ordered_json& j, const ForwardRuleSummaryResponse& r);

}  // namespace tavok::application::resource::dto
