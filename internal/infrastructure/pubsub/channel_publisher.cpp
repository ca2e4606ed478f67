/*
 * Publishes sealed messages on one Redis channel, either as a single attempt or with retries from
 * a background thread. PublishOrRetry sends directly while nothing is waiting; a message that
 * fails, or that finds others waiting, joins a queue that Run works off from the front. The mutex
 * guards the queue and the stopping flag and is not held during sends. Start must be called for
 * queued messages to go out, and Stop ends the thread and discards what is left.
 */
#include "internal/infrastructure/pubsub/channel_publisher.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/pubsub/sealed_channel.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::infrastructure::pubsub {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ChannelPublisher::ChannelPublisher(std::string thread, std::shared_ptr<cache::RedisClient> client,
                                   std::shared_ptr<SealedChannel> channel, shared::logger::LoggerPtr logger,
                                   Options options)
    : client_(std::move(client)),
      channel_(std::move(channel)),
      log_(shared::logger::Required(std::move(logger), "ChannelPublisher")),
      options_(options),
      thread_name_(std::move(thread)) {
  // Checks the members, because the parameters have already been moved from.
  if (!client_ || !channel_) throw std::invalid_argument("ChannelPublisher: no Redis client or channel");
}

// A second call, or one after Stop, does nothing.
void ChannelPublisher::Start() {
  std::lock_guard lock(mu_);
  if (stopping_ || thread_.joinable()) return;
  thread_ = shared::utils::NamedThread(thread_name_, [this] { Run(); });
}

ChannelPublisher::ChannelPublisher(std::string thread, std::shared_ptr<cache::RedisClient> client,
                                   std::shared_ptr<SealedChannel> channel, shared::logger::LoggerPtr logger)
    : ChannelPublisher(std::move(thread), std::move(client), std::move(channel), std::move(logger), Options{}) {}

ChannelPublisher::~ChannelPublisher() { Stop(); }

// The limit applies to the sealed size, not to the JSON. The result is the PUBLISH reply, the
// number of subscribers reached, so 0 still counts as sent.
long long ChannelPublisher::Send(const shared::Context& ctx, std::string_view json_object, const std::string& id) {
  std::string sealed = channel_->Seal(json_object, id);
  if (sealed.size() > kMaxChannelMessage) {
    throw std::length_error("channel message of " + std::to_string(sealed.size()) + " bytes is over the limit");
  }
  return client_->Do(ctx, {"PUBLISH", channel_->Channel(), std::move(sealed)}).AsInteger();
}

// Bypasses the queue, so it can overtake waiting messages, and a failure goes to the caller.
long long ChannelPublisher::PublishNow(const shared::Context& ctx, std::string_view json_object) {
  return Send(ctx, json_object, NewMessageID());
}

PublishOutcome ChannelPublisher::PublishOrRetry(const shared::Context& ctx, std::string_view json_object) {
  // The id is chosen once, so repeated attempts carry the same one.
  Pending pending{std::string(json_object), NewMessageID(), Clock::now()};
  // Sealed here as a trial, so that an oversized message is refused at once and not queued for
  // retries that cannot succeed.
  if (channel_->Seal(json_object, pending.id).size() > kMaxChannelMessage) {
    throw std::length_error("channel message of " + std::to_string(json_object.size()) + " bytes is over the limit");
  }
  PublishOutcome outcome;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return outcome;
    first = queue_.empty();
  }
  if (first) {
    outcome.failure = shared::errors::Capture([&] { Send(ctx, pending.json, pending.id); });
    if (!outcome.failure) {
      outcome.sent = true;
      return outcome;
    }
  }
  {
    std::lock_guard lock(mu_);
    // Checked again because Stop may have run while the lock was released for the send.
    if (stopping_) return outcome;
    if (queue_.size() >= options_.max_queued) {
      log_->Error("too many messages wait to be sent again; this one is dropped", "channel", channel_->Channel(),
                  "waiting", queue_.size());
      return outcome;
    }
    queue_.push_back(std::move(pending));
  }
  cv_.notify_all();
  return outcome;
}

std::size_t ChannelPublisher::Waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void ChannelPublisher::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  // The lock is already released here: Run needs it to see the flag and return, so joining while
  // holding it would deadlock.
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  if (!queue_.empty()) {
    log_->Warn("messages left unsent at shutdown", "channel", channel_->Channel(), "messages", queue_.size());
    queue_.clear();
  }
}

void ChannelPublisher::Run() {
  auto backoff = options_.min_backoff;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    // Age counts from the first attempt and is checked before each new one: with retry_for at 60
    // s, a message 61 s old is dropped.
    if (Clock::now() - queue_.front().first_attempt > options_.retry_for) {
      log_->Error("gave up sending a message again", "channel", channel_->Channel(), "waited", options_.retry_for);
      queue_.pop_front();
      continue;
    }
    // The head stays in the queue while it is sent, so that what is
    // published meanwhile queues behind it.
    const std::string json = queue_.front().json, id = queue_.front().id;
    // Unlocked so that publishers and Stop need not wait for Redis.
    lock.unlock();
    // Uses its own context, as the publishing caller's may have ended by now.
    const auto failure =
        shared::errors::Capture([&] { Send(shared::Context::Background().WithTimeout(options_.timeout), json, id); });
    lock.lock();
    if (!failure) {
      log_->Info("message sent again", "channel", channel_->Channel());
      if (!queue_.empty()) queue_.pop_front();
      backoff = options_.min_backoff;
      continue;
    }
    log_->Debug("failed to send a message again", "channel", channel_->Channel(), "error", failure, "retry_in",
                backoff);
    // Only stopping cuts this wait short; new messages do not. With a minimum of 1 s and a maximum
    // of 5 s, the waits are 1, 2, 4, 5, 5 s until a send succeeds.
    cv_.wait_for(lock, backoff, [this] { return stopping_; });
    backoff = std::min(backoff * 2, options_.max_backoff);
  }
}

}  // namespace tavok::infrastructure::pubsub
