#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// The closed vocabularies of a forwarding rule. Each text value is stored,
// sent and compared as exactly its lowercase text. A value outside its set
// can be held (it may come straight from a request); it is simply not
// IsValid, and the aggregates refuse it where it matters.
namespace tavok::domain::forward::valueobjects {

// Shape of a rule's path: "direct", "entry", "chain", "direct_chain".
class ForwardRuleType {
 public:
  ForwardRuleType() = default;
  explicit ForwardRuleType(std::string value) : value_(std::move(value)) {}

  static ForwardRuleType Direct() { return ForwardRuleType("direct"); }
  static ForwardRuleType Entry() { return ForwardRuleType("entry"); }
  static ForwardRuleType Chain() { return ForwardRuleType("chain"); }
  static ForwardRuleType DirectChain() { return ForwardRuleType("direct_chain"); }

  const std::string& String() const { return value_; }
  bool IsValid() const;
  bool IsDirect() const { return value_ == "direct"; }
  bool IsEntry() const { return value_ == "entry"; }
  bool IsChain() const { return value_ == "chain"; }
  bool IsDirectChain() const { return value_ == "direct_chain"; }
  bool RequiresExitAgent() const { return IsEntry(); }
  // Every valid type listens on a port.
  bool RequiresListenPort() const { return IsValid(); }
  bool RequiresChainAgents() const { return IsChain() || IsDirectChain(); }
  bool RequiresChainPortConfig() const { return IsDirectChain(); }
  friend bool operator==(const ForwardRuleType&, const ForwardRuleType&) = default;

 private:
  std::string value_;
};

// Transport(s) a rule forwards: "tcp", "udp" or "both".
class ForwardProtocol {
 public:
  ForwardProtocol() = default;
  explicit ForwardProtocol(std::string value) : value_(std::move(value)) {}

  static ForwardProtocol TCP() { return ForwardProtocol("tcp"); }
  static ForwardProtocol UDP() { return ForwardProtocol("udp"); }
  static ForwardProtocol Both() { return ForwardProtocol("both"); }

  const std::string& String() const { return value_; }
  bool IsValid() const { return value_ == "tcp" || value_ == "udp" || value_ == "both"; }
  bool IsTCP() const { return value_ == "tcp" || value_ == "both"; }
  bool IsUDP() const { return value_ == "udp" || value_ == "both"; }
  bool IsBoth() const { return value_ == "both"; }
  friend bool operator==(const ForwardProtocol&, const ForwardProtocol&) = default;

 private:
  std::string value_;
};

// Whether a rule is to run on its agents: "enabled" or "disabled".
class ForwardStatus {
 public:
  ForwardStatus() = default;
  explicit ForwardStatus(std::string value) : value_(std::move(value)) {}

  static ForwardStatus Enabled() { return ForwardStatus("enabled"); }
  static ForwardStatus Disabled() { return ForwardStatus("disabled"); }

  const std::string& String() const { return value_; }
  bool IsValid() const { return IsEnabled() || IsDisabled(); }
  bool IsEnabled() const { return value_ == "enabled"; }
  bool IsDisabled() const { return value_ == "disabled"; }
  bool CanEnable() const { return IsDisabled(); }
  bool CanDisable() const { return IsEnabled(); }
  friend bool operator==(const ForwardStatus&, const ForwardStatus&) = default;

 private:
  std::string value_;
};

// Transport of the tunnels between agents: "ws" or "tls". The empty text is
// valid and means "ws".
class TunnelType {
 public:
  TunnelType() = default;
  explicit TunnelType(std::string value) : value_(std::move(value)) {}

  static TunnelType TLS() { return TunnelType("tls"); }

  // "ws" for the empty text.
  std::string String() const { return value_.empty() ? "ws" : value_; }
  // The text as given, empty included.
  const std::string& Raw() const { return value_; }
  bool IsValid() const { return value_.empty() || value_ == "ws" || value_ == "tls"; }
  bool IsWS() const { return value_.empty() || value_ == "ws"; }
  bool IsTLS() const { return value_ == "tls"; }
  friend bool operator==(const TunnelType&, const TunnelType&) = default;

 private:
  std::string value_;
};

// Address-family preference when a target is resolved: "auto", "ipv4",
// "ipv6". The empty text is not valid; the rule turns it into "auto".
class IPVersion {
 public:
  IPVersion() = default;
  explicit IPVersion(std::string value) : value_(std::move(value)) {}

  static IPVersion Auto() { return IPVersion("auto"); }
  static IPVersion IPv4() { return IPVersion("ipv4"); }
  static IPVersion IPv6() { return IPVersion("ipv6"); }

  const std::string& String() const { return value_; }
  bool IsValid() const { return IsAuto() || IsIPv4() || IsIPv6(); }
  bool IsAuto() const { return value_ == "auto"; }
  bool IsIPv4() const { return value_ == "ipv4"; }
  bool IsIPv6() const { return value_ == "ipv6"; }
  friend bool operator==(const IPVersion&, const IPVersion&) = default;

 private:
  std::string value_;
};

// Kind of owner of a rule: "system" or "user".
class RuleScopeType {
 public:
  RuleScopeType() = default;
  explicit RuleScopeType(std::string value) : value_(std::move(value)) {}

  static RuleScopeType System() { return RuleScopeType("system"); }
  static RuleScopeType User() { return RuleScopeType("user"); }

  const std::string& String() const { return value_; }
  bool IsValid() const { return value_ == "system" || value_ == "user"; }
  friend bool operator==(const RuleScopeType&, const RuleScopeType&) = default;

 private:
  std::string value_;
};

// Who owns a rule: the system, or a user (with the user's id).
class RuleScope {
 public:
  RuleScope() = default;
  RuleScope(RuleScopeType scope_type, std::optional<std::uint64_t> user_id)
      : scope_type_(std::move(scope_type)), user_id_(user_id) {}

  static RuleScope NewSystem() { return RuleScope(RuleScopeType::System(), std::nullopt); }
  static RuleScope NewUser(std::uint64_t user_id) { return RuleScope(RuleScopeType::User(), user_id); }

  bool IsSystem() const { return scope_type_.String() == "system"; }
  bool IsUser() const { return scope_type_.String() == "user"; }
  const std::optional<std::uint64_t>& UserID() const { return user_id_; }
  const RuleScopeType& Type() const { return scope_type_; }
  // Whether the scope names this user; the scope type is not consulted.
  bool BelongsTo(std::uint64_t user_id) const { return user_id_ && *user_id_ == user_id; }
  // "system" for a system scope, "user" for anything else.
  std::string String() const { return IsSystem() ? "system" : "user"; }
  friend bool operator==(const RuleScope&, const RuleScope&) = default;

 private:
  RuleScopeType scope_type_;
  std::optional<std::uint64_t> user_id_;
};

}  // namespace tavok::domain::forward::valueobjects
