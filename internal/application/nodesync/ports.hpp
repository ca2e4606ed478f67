#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/agenthub/handlers.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::shared {
class Context;
}

namespace tavok::application::nodesync {

// The agent hub as the pushes see it.
using NodeSyncHub = agenthub::NodeSyncHub;

// What the subscriber sync reads of a subscription.
struct SyncSubscription {
  std::uint64_t ID = 0;
  std::string SID;
  std::string UUID;
  std::uint64_t UserID = 0;
  std::uint64_t PlanID = 0;
  std::string Status;
  shared::Instant EndDate{};
  shared::Instant StartDate{};
  // The row is deleted: whatever its status says, nobody may use it.
  bool Deleted = false;
};

// A subscription's row by internal id, as every push and every switch of
// its forward rules reads it: deleted rows too (marked), so that what a
// change asked for before the row went is still told as "removed".
class SyncSubscriptionReader {
 public:
  virtual ~SyncSubscriptionReader() = default;
  // Nothing for an id without a row; throws when the store fails.
  virtual std::optional<SyncSubscription> GetByID(const shared::Context& ctx, std::uint64_t id) = 0;
  // The same, the row locked (SELECT ... FOR UPDATE) until the transaction
  // the context carries ends: no change of the subscription and no other
  // switch of its rules runs meanwhile.
  virtual std::optional<SyncSubscription> LockByID(const shared::Context& tx, std::uint64_t id) = 0;
};

// The resource groups of a plan, as far as the sync needs them.
struct PlanGroup {
  std::uint64_t ID = 0;
  std::string Status;
};

class PlanGroupReader {
 public:
  virtual ~PlanGroupReader() = default;
  // In store order; throws when the store fails.
  virtual std::vector<PlanGroup> GetByPlanID(const shared::Context& ctx, std::uint64_t plan_id) = 0;
};

// Tells a forward agent that one of its rules came or went ("added",
// "removed"): the forward agents' own rule-change port.
using ForwardRuleConfigSyncNotifier = forward::ConfigSyncNotifier;

// What server processes of an earlier version recorded of the forward
// rules a subscription's deactivation switched off (the rules' own
// "switched off with the subscription" mark holds it now): the activation
// switches those on too, and forgets them once it is stored, so that old
// and new processes may run side by side.
class SuspendedRuleLedger {
 public:
  virtual ~SuspendedRuleLedger() = default;
  // What was recorded, in no order; throws when the store fails.
  virtual std::vector<std::uint64_t> Recorded(const shared::Context& ctx, std::uint64_t subscription_id) = 0;
  // Forgets these of the subscription's record (what was added since
  // stays); throws when the store fails.
  virtual void Forget(const shared::Context& ctx, std::uint64_t subscription_id,
                      const std::vector<std::uint64_t>& rule_ids) = 0;
};

}  // namespace tavok::application::nodesync
