#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::persistence::models {

// One row of the forward_rules table, column for column (the generated
// live_marker column is the database's own and is never read or written).
struct ForwardRuleModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::uint64_t AgentID = 0;
  std::optional<std::uint64_t> UserID;
  std::optional<std::uint64_t> SubscriptionID;
  std::string RuleType;
  std::optional<std::uint64_t> ExitAgentID;
  std::optional<std::string> ChainAgentIDs;    // JSON array of agent ids
  std::optional<std::string> ChainPortConfig;  // JSON object: agent id -> port
  std::optional<std::int64_t> TunnelHops;
  std::string TunnelType;
  std::string Name;
  int ListenPort = 0;
  std::string TargetAddress;
  int TargetPort = 0;
  std::optional<std::uint64_t> TargetNodeID;
  std::string BindIP;
  std::string IPVersion;
  std::string Protocol;
  std::string Status;
  bool SwitchedOffWithSubscription = false;
  std::string Remark;
  std::int64_t UploadBytes = 0;
  std::int64_t DownloadBytes = 0;
  std::optional<std::string> TrafficMultiplier;  // decimal text, four places
  std::int64_t SortOrder = 0;
  std::optional<std::string> GroupIDs;  // JSON array of resource-group ids
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};
  std::optional<shared::Instant> DeletedAt;

  static std::string_view TableName() { return "forward_rules"; }

  // Defaults of an insert: an empty status is "disabled", protocol "tcp",
  // rule type "direct", IP version "auto".
  void BeforeCreate();
};

// The columns of forward_rules. The insert writes every column but id; the
// update writes the rule's settings and updated_at, never sid, user_id, the
// byte counters, created_at or deleted_at.
const shared::db::Columns<ForwardRuleModel>& ForwardRuleColumns();

}  // namespace tavok::infrastructure::persistence::models
