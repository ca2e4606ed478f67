/*
 * Carries agent messages over one sealed Redis channel in both directions. Publish sends once,
 * Announce may queue for resending, and PublishTakeover goes through a Redis script; incoming
 * payloads reach the listener on the receiver thread that Start creates and Stop joins. Both
 * directions share one SealedChannel, and up_ tells other threads whether the subscription stands.
 */
#include "internal/infrastructure/pubsub/redis_agent_channel.hpp"

#include <utility>

#include "internal/infrastructure/cache/redis_agent_presence.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_script.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::infrastructure::pubsub {

namespace agenthub = application::agenthub;
namespace agents = application::agents;

namespace {

// KEYS[1]: the agent's presence mark. ARGV: the holder, the mark's lifetime
// in milliseconds, the channel, the sealed notice. The mark and the notice
// in one step: Redis orders both alike.
const cache::RedisScript& TakeoverScript() {
  static const cache::RedisScript script(R"(
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return redis.call('PUBLISH', ARGV[3], ARGV[4])
)");
  return script;
}

}  // namespace

// The declaration order in the class matters: channel_ and publisher_ are built from log_ and
// client_, as the parameters have been moved from by then.
RedisAgentChannel::RedisAgentChannel(std::shared_ptr<cache::RedisClient> client, shared::logger::LoggerPtr logger,
                                     EventBusOptions options)
    : client_(std::move(client)),
      log_(std::move(logger)),
      options_(options),
      channel_(std::make_shared<SealedChannel>(std::string(agents::kAgentChannel), options.identity, log_,
                                               "unreadable agent message", options.refusal_clock)),
      publisher_("agents-pub", client_, channel_, log_, options.resend) {}

RedisAgentChannel::~RedisAgentChannel() { Stop(); }

long long RedisAgentChannel::Publish(const shared::Context& ctx, const std::string& message) {
  return publisher_.PublishNow(ctx, message);
}

bool RedisAgentChannel::Announce(const shared::Context& ctx, const std::string& message) {
  const auto outcome = publisher_.PublishOrRetry(ctx, message);
  // With no failure and sent false, the notice only queued behind earlier ones; that returns false
  // without a record.
  if (outcome.failure) {
    log_->Warn("failed to publish an agent notice; it is sent again", "error", outcome.failure);
  }
  return outcome.sent;
}

void RedisAgentChannel::PublishTakeover(const shared::Context& ctx, const std::string& message,
                                        agenthub::AgentSide side, std::uint64_t id, const std::string& holder) {
  // Bypasses publisher_: the seal is made here because the script does the PUBLISH, and a takeover
  // that fails is not kept for resending.
  TakeoverScript().Run(*client_, ctx, {cache::RedisAgentPresence::Key(side, id)},
                       {holder, std::to_string(cache::RedisAgentPresence::kMarkTTL.count()), channel_->Channel(),
                        channel_->Seal(message, NewMessageID())});
}

void RedisAgentChannel::Start(std::weak_ptr<agents::AgentChannelListener> listener) {
  std::lock_guard run(run_mu_);
  if (receiver_.joinable()) return;
  publisher_.Start();
  auto [ctx, stop] = shared::Context::Background().WithCancel();
  stop_ = stop;
  receiver_ = shared::utils::NamedThread("agents-recv", [this, ctx = ctx, listener = std::move(listener)] {
    static const ChannelLogText kText{
        "subscribed to agent notices",
        "resubscribed to agent notices; notices published in the gap were missed",
        "failed to subscribe to agent notices, retrying",
        "agent channel lost, resubscribing",
        "agent channel receiver stopped",
    };
    ChannelCallbacks on;
    // Whether a gap came before is ignored here: the channel counts as up at once, and making up
    // for the gap is left to OnRepair.
    on.OnUp = [this, &listener](bool) {
      up_.store(true);
      // The weak pointer is locked for one call at a time, so the receiver does not keep the
      // listener alive.
      if (auto l = listener.lock()) l->ChannelUp();
    };
    on.OnDown = [this] { up_.store(false); };
    on.OnRepair = [&listener] {
      if (auto l = listener.lock()) l->ChannelRepair();
    };
    on.OnMessage = [this, &listener](std::string_view payload) {
      auto l = listener.lock();
      if (!l) return;
      if (auto error = l->Receive(payload)) channel_->Refuse(Refusal::Unreadable, payload, *error);
    };
    ReceiveChannel(ctx, *client_, *channel_, options_, log_, kText, on);
    // ReceiveChannel returns without calling OnDown when its context ends, so the flag is cleared
    // here.
    up_.store(false);
  });
}

void RedisAgentChannel::Stop() {
  {
    std::lock_guard run(run_mu_);
    if (receiver_.joinable()) {
      // Cancelled before the join, which would otherwise wait forever. Stop must not be called
      // from a listener's callback: that is the receiver thread, which would join itself.
      stop_();
      receiver_.join();
    }
  }
  publisher_.Stop();
}

}  // namespace tavok::infrastructure::pubsub
