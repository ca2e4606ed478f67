/*
 * Creates, restores and checks the API tokens of a subscription, working from a hash rather than
 * the plain text. Creation and restoring both end in the constructor, which pairs the fields with
 * a parsed scope. Accepting a token takes separate questions: Verify compares the secret, IsValid
 * looks at state and expiry, and HasScope at the permission. Revoke and RecordUsage change only
 * this copy, so the caller must store it.
 */
#include "internal/domain/subscription/subscription_token.hpp"

#include "internal/domain/subscription/stamp.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/crypto.hpp"

namespace tavok::domain::subscription {
namespace {

using ::tavok::shared::errors::Error;

}  // namespace

// The scope's own text replaces the string in the fields, so Scope() and Fields() agree.
SubscriptionToken::SubscriptionToken(SubscriptionTokenFields fields, valueobjects::TokenScope scope)
    : f_(std::move(fields)), scope_(std::move(scope)) {
  f_.Scope = scope_.String();
}

SubscriptionToken NewSubscriptionToken(std::uint64_t subscription_id, std::string_view name,
                                       std::string_view token_hash, std::string_view token_prefix,
                                       const valueobjects::TokenScope& scope, std::optional<Instant> expires_at) {
  if (subscription_id == 0) throw Error("subscription ID cannot be zero");
  if (name.empty()) throw Error("token name cannot be empty");
  if (token_hash.empty()) throw Error(std::string(kErrInvalidTokenHash));
  if (token_prefix.empty()) throw Error(std::string(kErrInvalidPrefix));
  if (!scope.IsValid()) throw Error("invalid token scope");
  // The expiry is compared with the full clock reading; the truncated StampNow could lie slightly
  // earlier and let an expiry that has just passed through.
  const Instant now = ::tavok::shared::biztime::NowUTC();
  if (expires_at && *expires_at < now) throw Error("expiration time cannot be in the past");
  SubscriptionTokenFields f;
  try {
    f.SID = ::tavok::shared::id::NewSubscriptionTokenID();
  } catch (...) {
    ::tavok::shared::errors::Wrap("failed to generate SID");
  }
  f.SubscriptionID = subscription_id;
  f.Name = std::string(name);
  f.TokenHash = std::string(token_hash);
  f.Prefix = std::string(token_prefix);
  f.ExpiresAt = expires_at;
  f.IsActive = true;
  f.CreatedAt = StampNow();
  return SubscriptionToken(std::move(f), scope);
}

// Revoked and expired tokens load too; IsValid tells them apart.
SubscriptionToken ReconstructSubscriptionToken(SubscriptionTokenFields fields) {
  if (fields.ID == 0) throw Error("token ID cannot be zero");
  if (fields.SID.empty()) throw Error("token SID is required");
  if (fields.SubscriptionID == 0) throw Error("subscription ID cannot be zero");
  if (fields.TokenHash.empty()) throw Error(std::string(kErrInvalidTokenHash));
  if (fields.Prefix.empty()) throw Error(std::string(kErrInvalidPrefix));
  // Parsed in its own statement: as an argument beside std::move(fields) it might be evaluated
  // after the move, when the scope text is already gone.
  auto scope = valueobjects::TokenScope::FromStored(fields.Scope);
  return SubscriptionToken(std::move(fields), std::move(scope));
}

void SubscriptionToken::SetID(std::uint64_t id) {
  if (id == 0) throw Error("token ID cannot be zero");
  f_.ID = id;
}

// Says nothing about revocation or expiry, so a match alone does not make the token usable.
bool SubscriptionToken::Verify(std::string_view plain_token) const {
  return ::tavok::shared::utils::ConstantTimeEquals(::tavok::shared::utils::SHA256Hex(plain_token), f_.TokenHash);
}

// A token without an expiry never expires, and one is still valid at the exact instant of its
// expiry.
bool SubscriptionToken::IsExpired() const { return f_.ExpiresAt && ::tavok::shared::biztime::NowUTC() > *f_.ExpiresAt; }

bool SubscriptionToken::IsValid() const { return f_.IsActive && !IsExpired(); }

void SubscriptionToken::Revoke() {
  // Refusing a second call keeps the first revocation time.
  if (f_.RevokedAt) throw Error("token is already revoked");
  f_.RevokedAt = StampNow();
  // IsValid reads this flag and not the revocation time, so both must change together.
  f_.IsActive = false;
}

void SubscriptionToken::RecordUsage(std::string_view client_ip) {
  f_.LastUsedAt = StampNow();
  f_.LastUsedIP = std::string(client_ip);
  ++f_.UsageCount;
}

}  // namespace tavok::domain::subscription
