#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/subscription/plan.hpp"
#include "internal/domain/subscription/subscription.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::telegram {

using ::tavok::shared::Context;
using ::tavok::shared::Instant;

// One-time bind codes in Redis. Generate throws TooManyVerifyCodesError
// when the user asked for too many in the window; Verify consumes the code
// (VerifyCodeInvalidError when unknown, used or expired) and returns the
// user it was issued for.
class VerifyCodeStore {
 public:
  virtual ~VerifyCodeStore() = default;
  virtual std::string Generate(const Context& ctx, std::uint64_t user_id) = 0;
  virtual std::uint64_t Verify(const Context& ctx, const std::string& code) = 0;
  virtual void Delete(const Context& ctx, const std::string& code) = 0;
};

// What the reminders read of subscriptions and plans.
class SubscriptionReader {
 public:
  virtual ~SubscriptionReader() = default;
  // The user's subscriptions whose status is "active" or "trialing".
  virtual std::vector<domain::subscription::SubscriptionPtr> GetActiveByUserID(const Context& ctx,
                                                                               std::uint64_t user_id) = 0;
};

class PlanReader {
 public:
  virtual ~PlanReader() = default;
  // Null when there is no such plan.
  virtual domain::subscription::PlanPtr GetByID(const Context& ctx, std::uint64_t plan_id) = 0;
};

// A subscription's use in its current period as its quota counts it: from
// its own period start, of the resource types its plan covers
// (`plan_type`), with the node traffic staged and not yet moved where the
// quota adds it; bytes up plus down. A store that cannot be read counts 0
// for its part (the reader records that).
class PeriodUseReader {
 public:
  virtual ~PeriodUseReader() = default;
  virtual std::uint64_t PeriodUse(const Context& ctx, const domain::subscription::Subscription& subscription,
                                  std::string_view plan_type) = 0;
};

// Whether a user's stored role is "admin"; false for a missing user.
class UserRoleChecker {
 public:
  virtual ~UserRoleChecker() = default;
  virtual bool IsAdmin(const Context& ctx, std::uint64_t user_id) = 0;
};

// A node or forward agent as the alerts and summaries see it.
struct MonitoredResource {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
  bool Enabled = true;  // forward agents: status "enabled"; nodes: always
  std::optional<Instant> LastSeenAt;
  bool MuteNotification = false;
};

// Reads every node and forward agent, and sets their mute flags. Mute
// operations throw "node not found: <sid>" / "agent not found: <sid>" for
// an unknown id and return the resource's name.
class FleetStore {
 public:
  virtual ~FleetStore() = default;
  virtual std::vector<MonitoredResource> ListNodes(const Context& ctx) = 0;
  virtual std::vector<MonitoredResource> ListAgents(const Context& ctx) = 0;
  virtual std::string SetNodeMute(const Context& ctx, const std::string& sid, bool mute) = 0;
  virtual std::string SetAgentMute(const Context& ctx, const std::string& sid, bool mute) = 0;
};

// Per-resource alert locks shared by every server process.
class AlertLocks {
 public:
  virtual ~AlertLocks() = default;
  virtual bool TryAcquireAlertLock(const Context& ctx, std::string_view alert_type, std::uint64_t resource_id,
                                   std::chrono::seconds ttl) = 0;
  virtual void ClearAlert(const Context& ctx, std::string_view alert_type, std::uint64_t resource_id) = 0;
};

// The platform's traffic from the daily usage statistics (the days before
// the last 24 hours), for the summaries.
class DailyUsageReader {
 public:
  virtual ~DailyUsageReader() = default;
  // Bytes of every daily row with a period in [from, to].
  virtual std::uint64_t PlatformTotal(const Context& ctx, Instant from, Instant to) = 0;
};

// What the summaries count of users and subscriptions.
struct AccountFacts {
  Instant CreatedAt{};
  bool Active = false;
};

class AccountCensus {
 public:
  virtual ~AccountCensus() = default;
  // Every user: creation time and whether its status is "active".
  virtual std::vector<AccountFacts> Users(const Context& ctx) = 0;
  // Every subscription's creation time.
  virtual std::vector<Instant> SubscriptionCreations(const Context& ctx) = 0;
};

}  // namespace tavok::application::telegram
