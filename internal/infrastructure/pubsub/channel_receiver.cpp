#include "internal/infrastructure/pubsub/channel_receiver.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/pubsub/sealed_channel.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::infrastructure::pubsub {

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps for d unless the context ends first, writing the counts that fall
// due meanwhile; false when it ended.
template <typename WriteDue>
bool SleepUnlessDone(const shared::Context& ctx, std::chrono::milliseconds d, const WriteDue& write_due) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (ctx.Done()) return false;
    write_due();
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
  }
  return !ctx.Done();
}

// When the repair of the gaps so far is due: once no gap came for `quiet`,
// or `every` after the first of them, and never sooner than `every` after
// the last repair.
class RepairSchedule {
 public:
  RepairSchedule(std::chrono::milliseconds quiet, std::chrono::milliseconds every) : quiet_(quiet), every_(every) {}

  void Gap(Clock::time_point now) {
    if (gaps_ == 0) first_ = now;
    last_ = now;
    ++gaps_;
  }
  // The number of gaps to repair now, 0 when none is due.
  int Due(Clock::time_point now) {
    if (gaps_ == 0) return 0;
    auto due = std::min(last_ + quiet_, first_ + every_);
    if (repaired_) due = std::max(due, repaired_at_ + every_);
    if (now < due) return 0;
    const int gaps = gaps_;
    gaps_ = 0;
    repaired_ = true;
    repaired_at_ = now;
    return gaps;
  }

 private:
  const std::chrono::milliseconds quiet_;
  const std::chrono::milliseconds every_;
  int gaps_ = 0;
  Clock::time_point first_{};
  Clock::time_point last_{};
  bool repaired_ = false;
  Clock::time_point repaired_at_{};
};

}  // namespace

void ReceiveChannel(const shared::Context& ctx, cache::RedisClient& client, SealedChannel& channel,
                    const EventBusOptions& options, const shared::logger::LoggerPtr& log, const ChannelLogText& text,
                    const ChannelCallbacks& callbacks) {
  const std::string& name = channel.Channel();
  auto backoff = options.min_backoff;
  // Whether the last subscription was lost, and when; messages published
  // since are gone. A flag and a value, not an optional: an optimising GCC
  // cannot follow the optional's payload through this loop and warns that
  // it may be read unset.
  bool lost = false;
  Clock::time_point lost_at{};
  bool was_up = false;
  RepairSchedule repairs(options.repair_quiet, options.repair_every);
  // While Redis is away every try to subscribe fails: the first at once,
  // then one record a minute with their count, and what is left of it once
  // the channel is back or the receiver stops.
  shared::logger::RecordLimit failed_tries(log);
  const auto write_due = [&] {
    channel.WriteDue();
    failed_tries.Flush();
  };
  const auto repair_if_due = [&] {
    if (const int gaps = repairs.Due(Clock::now()); gaps > 0) {
      log->Info("making up for what was missed while the channel was lost", "channel", name, "gaps", gaps);
      if (callbacks.OnRepair) callbacks.OnRepair();
    }
  };
  while (!ctx.Done()) {
    std::unique_ptr<cache::Subscription> sub;
    if (!was_up) channel.Subscribing();
    try {
      sub = client.Subscribe(ctx, {name});
    } catch (...) {
      failed_tries.WriteLast(shared::logger::Level::Warn, text.SubscribeFailed,
                             shared::logger::MakeFields("channel", name), "error", std::current_exception(), "retry_in",
                             backoff);
      if (!lost) lost_at = Clock::now();
      lost = true;
      if (!SleepUnlessDone(ctx, backoff, write_due)) break;
      backoff = std::min(backoff * 2, options.max_backoff);
      continue;
    }
    if (lost) {
      failed_tries.FlushAll();
      log->Warn(text.Resubscribed, "channel", name, "gap", Clock::now() - lost_at);
      if (was_up) repairs.Gap(Clock::now());
    } else {
      log->Info(text.Subscribed, "channel", name);
    }
    if (callbacks.OnUp) callbacks.OnUp(was_up && lost);
    lost = false;
    was_up = true;
    backoff = options.min_backoff;
    while (!ctx.Done()) {
      repair_if_due();
      // Here rather than on a timer of its own: the receive below returns
      // at least every poll interval.
      channel.WriteDue();
      std::optional<cache::PubSubMessage> msg;
      try {
        msg = sub->Receive(options.poll_interval);
      } catch (...) {
        log->Warn(text.Lost, "channel", name, "error", std::current_exception());
        lost = true;
        lost_at = Clock::now();
        if (callbacks.OnDown) callbacks.OnDown();
        break;
      }
      if (!msg || !callbacks.OnMessage) continue;
      if (!channel.Admit(msg->Payload)) continue;
      callbacks.OnMessage(msg->Payload);
    }
  }
  channel.WriteAll();
  failed_tries.FlushAll();
  log->Info(text.Stopped, "reason", ctx.Cancelled() ? "context canceled" : "context deadline exceeded");
}

}  // namespace tavok::infrastructure::pubsub
