#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/domain/subscription/usage_repository.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::traffic {

// How a reader of a period's use reads the business hour and day that hold
// the period's start. Neither can be split at the start, so what was
// reported in them before it is read too.
enum class StartRead {
  Nothing,  // neither: it reads from a later hour on
  Hour,     // the start's hour from its bucket
  Day,      // the start's whole day from its daily row
};

// The traffic reported before `start` that a use which reads the start as
// `read` says counts all the same: that part of the base kept with the
// start (by a usage reset or a renewal) for the resource type ("" is every
// type). Nothing for a start without a base, or whose base cannot be read
// (the store logs that): the use is then counted whole.
TrafficSummary CountedBeforeStart(const ::tavok::shared::Context& ctx,
                                  ::tavok::domain::subscription::PeriodUsageBaseRepository& bases,
                                  std::uint64_t subscription_id, std::string_view resource_type,
                                  ::tavok::shared::Instant start, StartRead read);

// `use` less `counted`, each figure never below 0.
TrafficSummary LessCounted(TrafficSummary use, const TrafficSummary& counted);

// The use of several subscriptions together, from the earliest of their
// period starts: a subscription whose period starts later counts from there
// all the same, earlier periods included, so the bases of later starts are
// none of its business. Only a subscription whose own start opens the
// window has traffic before its period in the window's first hour or day,
// and only its own: each such one with a base is a party of its own, whose
// base comes off its own use (never below 0, never off another's); the
// rest are one party with nothing to take off. Without a base that is the
// one party of every subscription.
struct WindowMember {
  std::uint64_t SubscriptionID = 0;
  ::tavok::shared::Instant PeriodStart{};
};
struct WindowParty {
  std::vector<std::uint64_t> SubscriptionIDs;
  std::uint64_t Before = 0;  // bytes up and down reported before the start, which the window counts

  // The party's use as the window reads it, less Before (never below 0).
  std::uint64_t Less(std::uint64_t use) const { return use > Before ? use - Before : 0; }
};
// `from` is where the window opens; `read` how it reads that start.
std::vector<WindowParty> WindowParties(const ::tavok::shared::Context& ctx,
                                       ::tavok::domain::subscription::PeriodUsageBaseRepository& bases,
                                       const std::vector<WindowMember>& members, ::tavok::shared::Instant from,
                                       std::string_view resource_type, StartRead read);

}  // namespace tavok::application::traffic
