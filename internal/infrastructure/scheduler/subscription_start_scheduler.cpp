/*
 * Turns each slot into a window of time, from the slot before up to its own due instant, and has
 * the subscriptions started in it announced. The job's thread calls the lambda built in the
 * constructor; Start and Stop pass straight to the job.
 */
#include "internal/infrastructure/scheduler/subscription_start_scheduler.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "internal/application/subscription/usecases/subscription_start_use_case.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::scheduler {

SubscriptionStartScheduler::SubscriptionStartScheduler(
    std::shared_ptr<application::subscription::AnnounceStartedSubscriptionsUseCase> announce, const SlotSource& slots,
    shared::logger::LoggerPtr log)
    : announce_(std::move(announce)), schedule_(slots.Schedule(Every(kInterval))), log_(std::move(log)) {
  if (!announce_) throw std::invalid_argument("the subscription start scheduler needs the announcement");
  SlotJobOptions options;
  options.Name = "subscription-starts";
  options.ThreadName = "sub-starts";
  options.Schedule = schedule_;
  options.RunLatestAtStart = true;
  options.EverySlot = true;
  options.StopGrace = std::chrono::seconds(3);
  job_ = std::make_unique<SlotJob>(
      options,
      [this](const shared::Context& ctx, const Slot& slot, bool) -> std::optional<shared::Instant> {
        // One nanosecond less makes LastAt give the previous slot: for 12:00:30 it is 12:00:00,
        // while asking at 12:00:30 would return the slot itself and leave an empty window.
        // schedule_ is also the job's schedule, so windows follow a test interval too.
        const shared::Instant after = schedule_->LastAt(slot.Due - std::chrono::nanoseconds(1)).Due;
        if (auto failure = shared::errors::Capture([&] { announce_->Execute(ctx, after, slot.Due); })) {
          log_->Error("failed to announce started subscriptions", "slot", slot.Name, "error", failure);
        }
        // A failed announcement also ends its slot; it is logged and not tried again.
        return std::nullopt;
      },
      slots, log_);
}

SubscriptionStartScheduler::~SubscriptionStartScheduler() { Stop(); }

void SubscriptionStartScheduler::Start() { job_->Start(); }

void SubscriptionStartScheduler::Stop() { job_->Stop(); }

}  // namespace tavok::infrastructure::scheduler
