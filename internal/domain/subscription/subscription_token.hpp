#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/subscription/valueobjects/token_scope.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::subscription {

using ::tavok::shared::Instant;

inline constexpr std::string_view kErrInvalidTokenHash = "token hash cannot be empty";
inline constexpr std::string_view kErrInvalidPrefix = "token prefix cannot be empty";

// Prefixes of plain API tokens: the default token made with each
// subscription, and the tokens its owner issues.
inline constexpr std::string_view kDefaultTokenPrefix = "sub";
inline constexpr std::string_view kUserTokenPrefix = "sk";
inline constexpr std::string_view kDefaultTokenName = "Default Token";
// Characters of the plain token kept for display.
inline constexpr std::size_t kTokenDisplayPrefixLength = 8;

// Every field of a stored token, in storage order.
struct SubscriptionTokenFields {
  std::uint64_t ID = 0;
  std::string SID;
  std::uint64_t SubscriptionID = 0;
  std::string Name;
  std::string TokenHash;
  std::string Prefix;
  std::string Scope;
  std::optional<Instant> ExpiresAt;
  std::optional<Instant> LastUsedAt;
  std::optional<std::string> LastUsedIP;
  std::uint64_t UsageCount = 0;
  bool IsActive = false;
  Instant CreatedAt{};
  std::optional<Instant> RevokedAt;
};

// An API token of a subscription. Only the SHA-256 of the plain token and
// its first characters are kept; the plain text leaves the system once.
class SubscriptionToken {
 public:
  std::uint64_t ID() const { return f_.ID; }
  const std::string& SID() const { return f_.SID; }
  std::uint64_t SubscriptionID() const { return f_.SubscriptionID; }
  const std::string& Name() const { return f_.Name; }
  const std::string& TokenHash() const { return f_.TokenHash; }
  const std::string& Prefix() const { return f_.Prefix; }
  const valueobjects::TokenScope& Scope() const { return scope_; }
  const std::optional<Instant>& ExpiresAt() const { return f_.ExpiresAt; }
  const std::optional<Instant>& LastUsedAt() const { return f_.LastUsedAt; }
  const std::optional<std::string>& LastUsedIP() const { return f_.LastUsedIP; }
  std::uint64_t UsageCount() const { return f_.UsageCount; }
  bool IsActive() const { return f_.IsActive; }
  Instant CreatedAt() const { return f_.CreatedAt; }
  const std::optional<Instant>& RevokedAt() const { return f_.RevokedAt; }

  // 0 throws "token ID cannot be zero"; otherwise set, also over an id.
  void SetID(std::uint64_t id);
  void SetSID(std::string sid) { f_.SID = std::move(sid); }

  // Whether the SHA-256 of `plain_token` is the stored hash (constant time).
  bool Verify(std::string_view plain_token) const;
  // An expiry is set and now is after it.
  bool IsExpired() const;
  // Active and not expired.
  bool IsValid() const;
  // Throws "token is already revoked" when a revocation time is set.
  void Revoke();
  void RecordUsage(std::string_view client_ip);
  bool HasScope(std::string_view permission) const { return scope_.CanPerform(permission); }

  const SubscriptionTokenFields& Fields() const { return f_; }

  SubscriptionToken(SubscriptionTokenFields fields, valueobjects::TokenScope scope);

 private:
  SubscriptionTokenFields f_;
  valueobjects::TokenScope scope_;
};

// A new active token. Checks, in order: "subscription ID cannot be zero",
// "token name cannot be empty", the hash, the prefix, "invalid token scope",
// "expiration time cannot be in the past" (an expiry equal to now passes).
SubscriptionToken NewSubscriptionToken(std::uint64_t subscription_id, std::string_view name,
                                       std::string_view token_hash, std::string_view token_prefix,
                                       const valueobjects::TokenScope& scope, std::optional<Instant> expires_at);

// A stored token. Checks, in order: "token ID cannot be zero", "token SID is
// required", "subscription ID cannot be zero", the hash, the prefix; the
// rest is taken as stored.
SubscriptionToken ReconstructSubscriptionToken(SubscriptionTokenFields fields);

}  // namespace tavok::domain::subscription
