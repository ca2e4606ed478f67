/*
 * Corrects traffic figures for a period that opens partway through an hour or a day. WindowParties
 * splits subscriptions by whether CountedBeforeStart finds bytes for them, and LessCounted takes
 * such bytes off a summary. Nothing is held between calls: the bases are read from the repository
 * again each time.
 */
#include "internal/application/traffic/period_start_base.hpp"

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/safe_int.hpp"

namespace tavok::application::traffic {

namespace sub = ::tavok::domain::subscription;

TrafficSummary CountedBeforeStart(const shared::Context& ctx, sub::PeriodUsageBaseRepository& bases,
                                  std::uint64_t subscription_id, std::string_view resource_type, shared::Instant start,
                                  StartRead read) {
  TrafficSummary out;
  if (read == StartRead::Nothing) return out;
  std::vector<sub::PeriodUsageBase> kept;
  if (shared::errors::Capture([&] { kept = bases.Find(ctx, subscription_id, start); })) return out;
  for (const auto& base : kept) {
    if (base.ResourceType != resource_type) continue;
    // Nothing has already returned above, so what is not Day here is Hour.
    const sub::UsageBytes& counted = read == StartRead::Day ? base.Day : base.Hour;
    // Assigned rather than added: should several bases match the type, the last one wins.
    out = {counted.Upload, counted.Download, counted.Total};
  }
  return out;
}

// Total is reduced on its own, not rebuilt from the parts: 10/50/60 less 40/0/40 gives 0/50/20.
TrafficSummary LessCounted(TrafficSummary use, const TrafficSummary& counted) {
  const auto less = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  use.Upload = less(use.Upload, counted.Upload);
  use.Download = less(use.Download, counted.Download);
  use.Total = less(use.Total, counted.Total);
  return use;
}

std::vector<WindowParty> WindowParties(const shared::Context& ctx, sub::PeriodUsageBaseRepository& bases,
                                       const std::vector<WindowMember>& members, shared::Instant from,
                                       std::string_view resource_type, StartRead read) {
  // The first entry gathers the subscriptions with nothing to take off. With 7 starting at `from`
  // on a base of 30 up and 20 down, and 8 starting later, the result is {8} less 0, then {7} less
  // 50.
  std::vector<WindowParty> parties(1);
  for (const auto& m : members) {
    std::uint64_t before = 0;
    // Only a start a reset or a renewal set can have a base, and the store
    // is asked only of a subscription's own start.
    if (m.PeriodStart == from) {
      const TrafficSummary counted = CountedBeforeStart(ctx, bases, m.SubscriptionID, resource_type, from, read);
      before = shared::utils::SaturatingAddUnsigned(counted.Upload, counted.Download);
    }
    if (before == 0) {
      parties.front().SubscriptionIDs.push_back(m.SubscriptionID);
    } else {
      parties.push_back({{m.SubscriptionID}, before});
    }
  }
  // With no members this leaves the list empty, so a caller cannot count on a first party.
  if (parties.front().SubscriptionIDs.empty()) parties.erase(parties.begin());
  return parties;
}

}  // namespace tavok::application::traffic
