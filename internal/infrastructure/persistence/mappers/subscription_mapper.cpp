/*
 * Maps subscriptions and their access tokens between rows and domain objects. Two templates copy
 * the same-named columns in either direction, and metadata is converted separately with the
 * helpers of the plan mapper. When reading, the status or scope text is checked first, so an
 * unknown value is refused before any field is copied.
 */
#include "internal/infrastructure/persistence/mappers/subscription_mapper.hpp"

#include <nlohmann/json.hpp>

#include "internal/infrastructure/persistence/mappers/plan_mapper.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::persistence::mappers {

namespace sub = domain::subscription;
namespace subscription_vo = domain::subscription::valueobjects;
namespace errors = shared::errors;

namespace {

// The subscription columns stored as they are, in either direction.
template <typename From, typename To>
void CopySubscriptionColumns(const From& from, To& to) {
  // Metadata is left out on purpose, being text in the row and a map in the fields. A new plain
  // column needs one line here and the same name on both sides.
  to.ID = from.ID;
  to.SID = from.SID;
  to.UUID = from.UUID;
  to.LinkToken = from.LinkToken;
  to.UserID = from.UserID;
  to.SubjectType = from.SubjectType;
  to.SubjectID = from.SubjectID;
  to.PlanID = from.PlanID;
  to.Status = from.Status;
  to.StartDate = from.StartDate;
  to.EndDate = from.EndDate;
  to.AutoRenew = from.AutoRenew;
  to.CurrentPeriodStart = from.CurrentPeriodStart;
  to.CurrentPeriodEnd = from.CurrentPeriodEnd;
  to.CancelledAt = from.CancelledAt;
  to.CancelReason = from.CancelReason;
  to.Version = from.Version;
  to.CreatedAt = from.CreatedAt;
  to.UpdatedAt = from.UpdatedAt;
}

// Every token column, in either direction.
template <typename From, typename To>
void CopyTokenColumns(const From& from, To& to) {
  // Tokens have no column that needs converting, so this copy is the whole mapping in both
  // directions.
  to.ID = from.ID;
  to.SID = from.SID;
  to.SubscriptionID = from.SubscriptionID;
  to.Name = from.Name;
  to.TokenHash = from.TokenHash;
  to.Prefix = from.Prefix;
  to.Scope = from.Scope;
  to.ExpiresAt = from.ExpiresAt;
  to.LastUsedAt = from.LastUsedAt;
  to.LastUsedIP = from.LastUsedIP;
  to.UsageCount = from.UsageCount;
  to.IsActive = from.IsActive;
  to.CreatedAt = from.CreatedAt;
  to.RevokedAt = from.RevokedAt;
}

}  // namespace

// The status is parsed only for its check and the result discarded; the text itself is what gets
// copied. That check runs outside WrapErrors, so its message arrives without a prefix, unlike the
// two later steps.
sub::SubscriptionPtr SubscriptionToEntity(const models::SubscriptionModel& m) {
  (void)subscription_vo::NewSubscriptionStatus(m.Status);
  sub::SubscriptionFields f;
  CopySubscriptionColumns(m, f);
  f.Metadata = errors::WrapErrors("failed to unmarshal metadata", [&] { return JSONMapFromColumn(m.Metadata); });
  // The fields are moved into the entity, so f must not be used after this call.
  return errors::WrapErrors("failed to reconstruct subscription entity",
                            [&] { return sub::ReconstructSubscriptionWithSubject(std::move(f)); });
}

models::SubscriptionModel SubscriptionToModel(const sub::Subscription& s) {
  const sub::SubscriptionFields& f = s.Fields();
  models::SubscriptionModel m;
  CopySubscriptionColumns(f, m);
  // An empty map skips the conversion and leaves the column NULL; reading turns NULL back into an
  // empty map, so the round trip holds.
  if (!f.Metadata.empty()) {
    m.Metadata = errors::WrapErrors("failed to marshal metadata", [&] { return JSONMapToColumn(f.Metadata); });
  }
  return m;
}

sub::SubscriptionToken TokenToEntity(const models::SubscriptionTokenModel& m) {
  // Validates the scope without keeping the parsed value, since the token's fields take it in its
  // stored form.
  errors::WrapErrors("invalid token scope", [&] { (void)subscription_vo::NewTokenScope(m.Scope); });
  sub::SubscriptionTokenFields f;
  CopyTokenColumns(m, f);
  return sub::ReconstructSubscriptionToken(std::move(f));
}

models::SubscriptionTokenModel TokenToModel(const sub::SubscriptionToken& t) {
  models::SubscriptionTokenModel m;
  CopyTokenColumns(t.Fields(), m);
  return m;
}

}  // namespace tavok::infrastructure::persistence::mappers
