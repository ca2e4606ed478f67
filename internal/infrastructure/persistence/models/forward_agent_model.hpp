#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::persistence::models {

// One row of the forward_agents table, column for column. The plain agent
// token has no column.
struct ForwardAgentModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
  std::string TokenHash;
  std::string TokenNonce;
  std::string PublicAddress;
  std::string TunnelAddress;
  std::string Status;
  std::string Remark;
  std::optional<std::uint64_t> GroupID;
  std::string AgentVersion;
  std::string Platform;
  std::string Arch;
  std::optional<std::string> AllowedPortRange;  // JSON of the port range
  std::optional<std::string> BlockedProtocols;  // JSON array of names
  std::int64_t SortOrder = 0;
  bool MuteNotification = false;
  std::optional<shared::Instant> LastSeenAt;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};

  static std::string_view TableName() { return "forward_agents"; }

  // An empty status is "enabled".
  void BeforeCreate() {
    if (Status.empty()) Status = "enabled";
  }
};

// The columns of forward_agents. The update writes what administrators
// change; the facts agents report (version, platform, arch, last seen) and
// sid and created_at only the insert.
const shared::db::Columns<ForwardAgentModel>& ForwardAgentColumns();

}  // namespace tavok::infrastructure::persistence::models
