#pragma once

// Stand-ins for the subscription sync's outward ports that a test does not
// watch: the change channel and the forward agents' notices.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/application/nodesync/ports.hpp"
#include "internal/application/nodesync/subscription_events.hpp"

namespace tavok::testing {

// Publishes nowhere: a test with a single process has no one to tell.
class UnheardEventPublisher final : public application::nodesync::SubscriptionEventPublisher {
 public:
  void PublishActivation(const shared::Context&, std::uint64_t, const std::string&) override {}
  void PublishDeactivation(const shared::Context&, std::uint64_t, const std::string&) override {}
  void PublishUpdate(const shared::Context&, std::uint64_t, const std::string&) override {}
  void PublishPlanChange(const shared::Context&, std::uint64_t, const std::string&, std::uint64_t) override {}
};

// Tells no forward agent: a test without forward agents.
class UnheardRuleNotices final : public application::nodesync::ForwardRuleConfigSyncNotifier {
 public:
  void NotifyRuleChange(const shared::Context&, std::uint64_t, const std::string&, std::string_view) override {}
};

}  // namespace tavok::testing
