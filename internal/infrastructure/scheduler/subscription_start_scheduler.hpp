#pragma once

#include <chrono>
#include <memory>

#include "internal/infrastructure/scheduler/slot_job.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::subscription {
class AnnounceStartedSubscriptionsUseCase;
}

namespace tavok::infrastructure::scheduler {

// Every 30 s ("subscription-starts", once per slot across the server
// processes) announces the subscriptions whose start came since the slot
// before: each slot covers its own half minute, every slot is run (one
// that came while a run was late follows it), and the last slot before the
// start runs at once unless it ran. Stop gives a run 3 s, then cancels it.
class SubscriptionStartScheduler {
 public:
  static constexpr std::chrono::seconds kInterval{30};

  SubscriptionStartScheduler(std::shared_ptr<application::subscription::AnnounceStartedSubscriptionsUseCase> announce,
                             const SlotSource& slots, shared::logger::LoggerPtr log);
  ~SubscriptionStartScheduler();
  SubscriptionStartScheduler(const SubscriptionStartScheduler&) = delete;
  SubscriptionStartScheduler& operator=(const SubscriptionStartScheduler&) = delete;

  void Start();
  void Stop();

 private:
  std::shared_ptr<application::subscription::AnnounceStartedSubscriptionsUseCase> announce_;
  std::shared_ptr<const SlotSchedule> schedule_;
  shared::logger::LoggerPtr log_;
  std::unique_ptr<SlotJob> job_;
};

}  // namespace tavok::infrastructure::scheduler
