/*
 * Creates, restores and changes forward agents. NewForwardAgent builds one with a fresh public id
 * and token, ReconstructForwardAgent rebuilds one from a stored record, and the setters then check
 * their input, assign it and move updated_at_ through Touch. The plain token is held only after
 * creation or SetAPIToken; a restored agent has just its hash and nonce. Nothing here writes to a
 * store.
 */
#include "internal/domain/forward/forward_agent.hpp"

#include <chrono>

#include "internal/domain/forward/stamp.hpp"
#include "internal/domain/shared/services/token_generator.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/host.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::domain::forward {

namespace errors = ::tavok::shared::errors;
namespace biztime = ::tavok::shared::biztime;
namespace utils = ::tavok::shared::utils;

namespace {

// The limit itself is outside the window: an agent seen 299 seconds ago is online, one seen
// exactly 300 seconds ago is not.
constexpr auto kOnlineWindow = std::chrono::seconds(300);

// Empty is valid and means that no address is set.
bool IsValidPublicAddress(std::string_view a) { return a.empty() || utils::IsIPAddress(a) || utils::IsHostName(a); }

// Unlike the public address, "localhost" is accepted here by name, whatever IsHostName says of it.
bool IsValidTunnelAddress(std::string_view a) {
  return a.empty() || utils::IsIPAddress(a) || a == "localhost" || utils::IsHostName(a);
}

void CheckPublicAddress(std::string_view a) {
  if (!IsValidPublicAddress(a)) {
    throw errors::Error("invalid public address format: must be a valid IP address or domain name");
  }
}

void CheckTunnelAddress(std::string_view a) {
  if (!IsValidTunnelAddress(a)) {
    throw errors::Error("invalid tunnel address format: must be a valid IP address or domain name");
  }
}

}  // namespace

// The inputs are checked before either generator runs, so a refused agent uses up no public id or
// token. The id has to exist before the token, which is made from it. The agent's own ID is not
// set here; SetID assigns it later.
ForwardAgent NewForwardAgent(std::string_view name, std::string_view public_address, std::string_view tunnel_address,
                             std::string_view remark, const SIDGenerator& sid_generator,
                             const TokenGenerator& token_generator) {
  if (name.empty()) throw errors::Error("agent name is required");
  CheckPublicAddress(public_address);
  CheckTunnelAddress(tunnel_address);
  std::string sid;
  try {
    sid = sid_generator();
  } catch (const std::exception&) {
    // Wrap is given only the text, so it works on the exception being handled and belongs inside
    // this catch block.
    errors::Wrap("failed to generate SID");
  }
  AgentToken token = token_generator(sid);

  ForwardAgent a;
  a.sid_ = std::move(sid);
  a.name_ = name;
  a.public_address_ = public_address;
  a.tunnel_address_ = tunnel_address;
  a.remark_ = remark;
  a.api_token_ = std::move(token.PlainToken);
  a.token_hash_ = std::move(token.TokenHash);
  a.token_nonce_ = std::move(token.Nonce);
  a.status_ = AgentStatus::Enabled();
  a.created_at_ = a.updated_at_ = StampNow();
  return a;
}

// Checks only what an agent cannot do without. Addresses are trimmed but not validated, so a
// stored address that the present rules refuse does not keep the agent from loading.
ForwardAgent ReconstructForwardAgent(ForwardAgentRecord r) {
  if (r.ID == 0) throw errors::Error("agent ID cannot be zero");
  if (r.SID.empty()) throw errors::Error("agent SID is required");
  if (r.Name.empty()) throw errors::Error("agent name is required");
  if (r.TokenHash.empty()) throw errors::Error("token hash is required");
  if (!r.Status.IsValid()) throw errors::Error("invalid agent status: " + r.Status.String());

  ForwardAgent a;
  a.id_ = r.ID;
  a.sid_ = std::move(r.SID);
  a.name_ = std::move(r.Name);
  a.token_hash_ = std::move(r.TokenHash);
  a.token_nonce_ = std::move(r.TokenNonce);
  a.status_ = std::move(r.Status);
  a.public_address_ = utils::unicode::TrimSpace(r.PublicAddress);
  a.tunnel_address_ = utils::unicode::TrimSpace(r.TunnelAddress);
  a.remark_ = std::move(r.Remark);
  a.group_id_ = r.GroupID;
  a.agent_version_ = std::move(r.AgentVersion);
  a.platform_ = std::move(r.Platform);
  a.arch_ = std::move(r.Arch);
  a.allowed_port_range_ = std::move(r.AllowedPortRange);
  a.blocked_protocols_ = std::move(r.BlockedProtocols);
  a.sort_order_ = r.SortOrder;
  a.mute_notification_ = r.MuteNotification;
  a.last_seen_at_ = r.LastSeenAt;
  a.created_at_ = r.CreatedAt;
  a.updated_at_ = r.UpdatedAt;
  return a;
}

// Returns a reference to a member, which must not be used after the agent is gone. The result is
// empty when neither address is set.
const std::string& ForwardAgent::GetEffectiveTunnelAddress() const {
  return tunnel_address_.empty() ? public_address_ : tunnel_address_;
}

// An agent that was never seen is offline.
bool ForwardAgent::IsOnline() const { return last_seen_at_ && biztime::NowUTC() - *last_seen_at_ < kOnlineWindow; }

// With no range set, every port is allowed.
bool ForwardAgent::IsPortAllowed(std::uint16_t port) const {
  return !allowed_port_range_ || allowed_port_range_->Contains(port);
}

// Hashes the given text and compares it with the stored hash in constant time, so the duration
// does not tell how much of it matched. The stored hash must therefore come from the same hash
// function.
bool ForwardAgent::VerifyAPIToken(std::string_view plain_token) const {
  static const ::tavok::domain::shared::services::DefaultTokenGenerator kHasher;
  return ::tavok::shared::utils::ConstantTimeEquals(kHasher.HashToken(plain_token), token_hash_);
}

void ForwardAgent::Validate() const {
  if (name_.empty()) throw errors::Error("agent name is required");
  if (token_hash_.empty()) throw errors::Error("token hash is required");
  if (!status_.IsValid()) throw errors::Error("invalid agent status: " + status_.String());
  CheckPublicAddress(public_address_);
}

// The ID can be assigned once, and zero stands for "not assigned yet". updated_at_ stays as it is.
void ForwardAgent::SetID(std::uint64_t id) {
  if (id_ != 0) throw errors::Error("agent ID is already set");
  if (id == 0) throw errors::Error("agent ID cannot be zero");
  id_ = id;
}

void ForwardAgent::Touch() { updated_at_ = StampNow(); }

// The three parts belong to one token and are replaced together; from here on VerifyAPIToken
// judges by the new hash.
void ForwardAgent::SetAPIToken(const AgentToken& token) {
  api_token_ = token.PlainToken;
  token_hash_ = token.TokenHash;
  token_nonce_ = token.Nonce;
  Touch();
}

// An agent that is already enabled keeps its updated_at_.
void ForwardAgent::Enable() {
  if (IsEnabled()) return;
  status_ = AgentStatus::Enabled();
  Touch();
}

void ForwardAgent::Disable() {
  if (status_ == AgentStatus::Disabled()) return;
  status_ = AgentStatus::Disabled();
  Touch();
}

void ForwardAgent::UpdateName(std::string_view name) {
  if (name.empty()) throw errors::Error("agent name cannot be empty");
  if (name == name_) return;
  name_ = name;
  Touch();
}

void ForwardAgent::UpdateRemark(std::string_view remark) {
  if (remark == remark_) return;
  remark_ = remark;
  Touch();
}

// The check runs before the comparison, so an invalid address is refused even when it equals the
// one held. An empty text clears the address.
void ForwardAgent::UpdatePublicAddress(std::string_view address) {
  CheckPublicAddress(address);
  if (address == public_address_) return;
  public_address_ = address;
  Touch();
}

// Clearing this address makes GetEffectiveTunnelAddress fall back to the public one.
void ForwardAgent::UpdateTunnelAddress(std::string_view address) {
  CheckTunnelAddress(address);
  if (address == tunnel_address_) return;
  tunnel_address_ = address;
  Touch();
}

void ForwardAgent::SetGroupID(std::optional<std::uint64_t> group_id) {
  group_id_ = group_id;
  Touch();
}

// The range is validated before it is assigned, so a refused one leaves the old limit in force. An
// absent range lifts the limit.
void ForwardAgent::SetAllowedPortRange(std::optional<vo::PortRange> range) {
  if (range) range->Validate();
  allowed_port_range_ = std::move(range);
  Touch();
}

void ForwardAgent::SetBlockedProtocols(vo::BlockedProtocols protocols) {
  blocked_protocols_ = std::move(protocols);
  Touch();
}

void ForwardAgent::UpdateSortOrder(std::int64_t order) {
  sort_order_ = order;
  Touch();
}

void ForwardAgent::SetMuteNotification(bool mute) {
  mute_notification_ = mute;
  Touch();
}

// The given time is taken as it is, even if earlier than the one held. updated_at_ moves too, so
// it also reflects sightings and not just edits.
void ForwardAgent::UpdateLastSeen(Instant at) {
  last_seen_at_ = at;
  Touch();
}

}  // namespace tavok::domain::forward
