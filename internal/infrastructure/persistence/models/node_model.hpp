#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::persistence::models {

// The node tables (nodes and the protocol configurations) keep instants to
// the millisecond: one is cut to that before it is written, so that it
// reads back equal.
inline ::tavok::shared::Instant ToStoredNodeTime(::tavok::shared::Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

// One row of the nodes table, column for column. JSON columns hold their
// JSON text.
struct NodeModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
  std::string ServerAddress;
  std::int64_t AgentPort = 0;
  std::optional<std::int64_t> SubscriptionPort;
  std::string Protocol;
  std::string Status;
  std::optional<std::string> GroupIDs;  // JSON array of numbers
  std::optional<std::uint64_t> UserID;  // absent: an administrator's node
  std::optional<std::string> Region;
  std::optional<std::string> Tags;  // JSON array of strings
  std::int64_t SortOrder = 0;
  bool MuteNotification = false;
  std::optional<std::string> MaintenanceReason;
  std::optional<std::string> RouteConfig;  // JSON object
  std::string TokenHash;
  std::string APIToken;
  std::optional<shared::Instant> LastSeenAt;
  std::optional<std::string> PublicIPv4;
  std::optional<std::string> PublicIPv6;
  std::optional<std::string> AgentVersion;
  std::optional<std::string> Platform;
  std::optional<std::string> Arch;
  std::int64_t Version = 0;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};

  static std::string_view TableName() { return "nodes"; }

  // Fills what an insert needs and the caller left at its zero value.
  void BeforeCreate() {
    if (Status.empty()) Status = "inactive";
    if (Protocol.empty()) Protocol = "shadowsocks";
    if (Version == 0) Version = 1;
  }
};

// The nodes table's columns. The owner, the agent's reports and the creation
// time are written by the insert only; last contact and public addresses
// only by the agent-report statements of the repository.
const shared::db::Columns<NodeModel>& NodeColumns();

}  // namespace tavok::infrastructure::persistence::models
