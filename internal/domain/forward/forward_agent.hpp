#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/forward/forward_rule.hpp"
#include "internal/domain/forward/valueobjects/blocked_protocols.hpp"
#include "internal/domain/forward/valueobjects/port_range.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::forward {

// A forward agent's status: "enabled" or "disabled".
class AgentStatus {
 public:
  AgentStatus() = default;
  explicit AgentStatus(std::string value) : value_(std::move(value)) {}

  static AgentStatus Enabled() { return AgentStatus("enabled"); }
  static AgentStatus Disabled() { return AgentStatus("disabled"); }

  const std::string& String() const { return value_; }
  bool IsValid() const { return value_ == "enabled" || value_ == "disabled"; }
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;

 private:
  std::string value_;
};

// An agent token as issued: the plain token (shown once), its hash (stored
// and looked up), and the per-agent nonce that was signed with it (stored;
// a new nonce revokes every token signed with the old one).
struct AgentToken {
  std::string PlainToken;
  std::string TokenHash;
  std::string Nonce;
};

// Issues the token of a new agent from its public id; cannot fail.
using TokenGenerator = std::function<AgentToken(const std::string& sid)>;

// The light projection of an agent that listings use.
struct AgentMetadata {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
  friend bool operator==(const AgentMetadata&, const AgentMetadata&) = default;
};

// A stored agent, as ReconstructForwardAgent takes it back.
struct ForwardAgentRecord {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
  std::string TokenHash;
  std::string TokenNonce;
  AgentStatus Status;
  std::string PublicAddress;
  std::string TunnelAddress;
  std::string Remark;
  std::optional<std::uint64_t> GroupID;
  std::string AgentVersion;
  std::string Platform;
  std::string Arch;
  std::optional<vo::PortRange> AllowedPortRange;
  vo::BlockedProtocols BlockedProtocols;
  std::int64_t SortOrder = 0;
  bool MuteNotification = false;
  std::optional<Instant> LastSeenAt;
  Instant CreatedAt;
  Instant UpdatedAt;
};

class ForwardAgent;

// A new agent: "enabled", its token issued by token_generator for the new
// public id, id 0 until stored. Throws errors::Error "agent name is
// required", the public- or tunnel-address message, or "failed to generate
// SID: <cause>".
ForwardAgent NewForwardAgent(std::string_view name, std::string_view public_address, std::string_view tunnel_address,
                             std::string_view remark, const SIDGenerator& sid_generator,
                             const TokenGenerator& token_generator);

// A stored agent. Throws errors::Error "agent ID cannot be zero", "agent SID
// is required", "agent name is required", "token hash is required" or
// "invalid agent status: <s>". The addresses are taken as stored, trimmed
// of white space and not judged again: a row an older build or a hand
// wrote may hold one today's rules refuse (an underscore), and its agent is
// still served, listed and edited; only an address that is written (a new
// agent, a changed address) must pass them. The port range and blocked
// protocols are taken as given.
ForwardAgent ReconstructForwardAgent(ForwardAgentRecord record);

// A relay host that runs forwarding rules. A plain value without lock or
// version counter. The plain API token lives only in the object that issued
// it; storage keeps its hash and the nonce it was signed with. The facts the
// agent reports (version, platform, arch, last seen) are written by the
// repository's own statements, never through this object.
class ForwardAgent {
 public:
  std::uint64_t ID() const { return id_; }
  const std::string& SID() const { return sid_; }
  const std::string& Name() const { return name_; }
  const std::string& TokenHash() const { return token_hash_; }
  const std::string& TokenNonce() const { return token_nonce_; }
  const std::string& GetAPIToken() const { return api_token_; }
  const AgentStatus& Status() const { return status_; }
  const std::string& PublicAddress() const { return public_address_; }
  const std::string& TunnelAddress() const { return tunnel_address_; }
  const std::string& Remark() const { return remark_; }
  const std::optional<std::uint64_t>& GroupID() const { return group_id_; }
  const std::string& AgentVersion() const { return agent_version_; }
  const std::string& Platform() const { return platform_; }
  const std::string& Arch() const { return arch_; }
  const std::optional<vo::PortRange>& AllowedPortRange() const { return allowed_port_range_; }
  const vo::BlockedProtocols& BlockedProtocols() const { return blocked_protocols_; }
  std::int64_t SortOrder() const { return sort_order_; }
  bool MuteNotification() const { return mute_notification_; }
  const std::optional<Instant>& LastSeenAt() const { return last_seen_at_; }
  Instant CreatedAt() const { return created_at_; }
  Instant UpdatedAt() const { return updated_at_; }

  // The tunnel address, else the public address (possibly empty).
  const std::string& GetEffectiveTunnelAddress() const;
  bool HasToken() const { return !api_token_.empty(); }
  bool IsEnabled() const { return status_.String() == "enabled"; }
  // Seen less than 300 seconds ago.
  bool IsOnline() const;
  // Every port when there is no range or the range has no entries.
  bool IsPortAllowed(std::uint16_t port) const;
  // Hashes the presented token and compares with the stored hash in
  // constant time.
  bool VerifyAPIToken(std::string_view plain_token) const;
  // Throws errors::Error "agent name is required", "token hash is
  // required", "invalid agent status: <s>" or the public-address message.
  void Validate() const;

  // Once, after the first insert; no stamp. Throws "agent ID is already
  // set" or "agent ID cannot be zero".
  void SetID(std::uint64_t id);
  // A freshly issued token replaces the old one (its nonce too).
  void SetAPIToken(const AgentToken& token);
  void Enable();
  void Disable();
  void UpdateName(std::string_view name);
  void UpdateRemark(std::string_view remark);
  void UpdatePublicAddress(std::string_view address);
  void UpdateTunnelAddress(std::string_view address);
  // The following always stamp.
  void SetGroupID(std::optional<std::uint64_t> group_id);
  // A present range must pass PortRange::Validate (its message unchanged).
  void SetAllowedPortRange(std::optional<vo::PortRange> range);
  void SetBlockedProtocols(vo::BlockedProtocols protocols);
  void UpdateSortOrder(std::int64_t order);
  void SetMuteNotification(bool mute);
  void UpdateLastSeen(Instant at);

  friend bool operator==(const ForwardAgent&, const ForwardAgent&) = default;

 private:
  ForwardAgent() = default;
  friend ForwardAgent NewForwardAgent(std::string_view, std::string_view, std::string_view, std::string_view,
                                      const SIDGenerator&, const TokenGenerator&);
  friend ForwardAgent ReconstructForwardAgent(ForwardAgentRecord record);

  void Touch();

  std::uint64_t id_ = 0;
  std::string sid_;
  std::string name_;
  std::string token_hash_;
  std::string token_nonce_;
  std::string api_token_;
  AgentStatus status_;
  std::string public_address_;
  std::string tunnel_address_;
  std::string remark_;
  std::optional<std::uint64_t> group_id_;
  std::string agent_version_;
  std::string platform_;
  std::string arch_;
  std::optional<vo::PortRange> allowed_port_range_;
  vo::BlockedProtocols blocked_protocols_;
  std::int64_t sort_order_ = 0;
  bool mute_notification_ = false;
  std::optional<Instant> last_seen_at_;
  Instant created_at_;
  Instant updated_at_;
};

}  // namespace tavok::domain::forward
