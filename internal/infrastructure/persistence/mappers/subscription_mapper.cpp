#include "internal/infrastructure/persistence/mappers/subscription_mapper.hpp"

#include <nlohmann/json.hpp>

#include "internal/infrastructure/persistence/mappers/plan_mapper.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::persistence::mappers {

namespace sub = domain::subscription;
namespace vo = domain::subscription::valueobjects;
namespace errors = shared::errors;

sub::SubscriptionPtr SubscriptionToEntity(const models::SubscriptionModel& m) {
  (void)vo::NewSubscriptionStatus(m.Status);
  sub::SubscriptionFields f;
  f.ID = m.ID;
  f.SID = m.SID;
  f.UUID = m.UUID;
  f.LinkToken = m.LinkToken;
  f.UserID = m.UserID;
  f.SubjectType = m.SubjectType;
  f.SubjectID = m.SubjectID;
  f.PlanID = m.PlanID;
  f.Status = m.Status;
  f.StartDate = m.StartDate;
  f.EndDate = m.EndDate;
  f.AutoRenew = m.AutoRenew;
  f.CurrentPeriodStart = m.CurrentPeriodStart;
  f.CurrentPeriodEnd = m.CurrentPeriodEnd;
  f.CancelledAt = m.CancelledAt;
  f.CancelReason = m.CancelReason;
  f.Metadata = errors::WrapErrors("failed to unmarshal metadata", [&] { return JSONMapFromColumn(m.Metadata); });
  f.Version = m.Version;
  f.CreatedAt = m.CreatedAt;
  f.UpdatedAt = m.UpdatedAt;
  return errors::WrapErrors("failed to reconstruct subscription entity",
                            [&] { return sub::ReconstructSubscriptionWithSubject(std::move(f)); });
}

models::SubscriptionModel SubscriptionToModel(const sub::Subscription& s) {
  const sub::SubscriptionFields& f = s.Fields();
  models::SubscriptionModel m;
  m.ID = f.ID;
  m.SID = f.SID;
  m.UUID = f.UUID;
  m.LinkToken = f.LinkToken;
  m.UserID = f.UserID;
  m.SubjectType = f.SubjectType;
  m.SubjectID = f.SubjectID;
  m.PlanID = f.PlanID;
  m.Status = f.Status;
  m.StartDate = f.StartDate;
  m.EndDate = f.EndDate;
  m.AutoRenew = f.AutoRenew;
  m.CurrentPeriodStart = f.CurrentPeriodStart;
  m.CurrentPeriodEnd = f.CurrentPeriodEnd;
  m.CancelledAt = f.CancelledAt;
  m.CancelReason = f.CancelReason;
  if (!f.Metadata.empty()) {
    m.Metadata = errors::WrapErrors("failed to marshal metadata", [&] { return JSONMapToColumn(f.Metadata); });
  }
  m.Version = f.Version;
  m.CreatedAt = f.CreatedAt;
  m.UpdatedAt = f.UpdatedAt;
  return m;
}

sub::SubscriptionToken TokenToEntity(const models::SubscriptionTokenModel& m) {
  errors::WrapErrors("invalid token scope", [&] { (void)vo::NewTokenScope(m.Scope); });
  sub::SubscriptionTokenFields f;
  f.ID = m.ID;
  f.SID = m.SID;
  f.SubscriptionID = m.SubscriptionID;
  f.Name = m.Name;
  f.TokenHash = m.TokenHash;
  f.Prefix = m.Prefix;
  f.Scope = m.Scope;
  f.ExpiresAt = m.ExpiresAt;
  f.LastUsedAt = m.LastUsedAt;
  f.LastUsedIP = m.LastUsedIP;
  f.UsageCount = m.UsageCount;
  f.IsActive = m.IsActive;
  f.CreatedAt = m.CreatedAt;
  f.RevokedAt = m.RevokedAt;
  return sub::ReconstructSubscriptionToken(std::move(f));
}

models::SubscriptionTokenModel TokenToModel(const sub::SubscriptionToken& t) {
  const sub::SubscriptionTokenFields& f = t.Fields();
  models::SubscriptionTokenModel m;
  m.ID = f.ID;
  m.SID = f.SID;
  m.SubscriptionID = f.SubscriptionID;
  m.Name = f.Name;
  m.TokenHash = f.TokenHash;
  m.Prefix = f.Prefix;
  m.Scope = f.Scope;
  m.ExpiresAt = f.ExpiresAt;
  m.LastUsedAt = f.LastUsedAt;
  m.LastUsedIP = f.LastUsedIP;
  m.UsageCount = f.UsageCount;
  m.IsActive = f.IsActive;
  m.CreatedAt = f.CreatedAt;
  m.RevokedAt = f.RevokedAt;
  return m;
}

}  // namespace tavok::infrastructure::persistence::mappers
