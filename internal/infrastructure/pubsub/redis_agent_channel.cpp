#include "internal/infrastructure/pubsub/redis_agent_channel.hpp"

#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"

namespace tavok::infrastructure::pubsub {

namespace agenthub = application::agenthub;

RedisAgentChannel::RedisAgentChannel(std::shared_ptr<cache::RedisClient> client, shared::logger::LoggerPtr logger,
                                     EventBusOptions options)
    : client_(std::move(client)), log_(std::move(logger)), options_(options) {}

RedisAgentChannel::~RedisAgentChannel() { Stop(); }

long long RedisAgentChannel::Publish(const shared::Context& ctx, const std::string& payload) {
  return client_->Do(ctx, {"PUBLISH", std::string(agenthub::kAgentChannel), payload}).AsInteger();
}

void RedisAgentChannel::Start(Callbacks callbacks) {
  std::lock_guard run(run_mu_);
  if (receiver_.joinable()) return;
  auto [ctx, stop] = shared::Context::Background().WithCancel();
  stop_ = stop;
  receiver_ = std::thread([this, ctx = ctx, callbacks = std::move(callbacks)] {
    static const ChannelLogText kText{
        "subscribed to agent notices",
        "resubscribed to agent notices; notices published in the gap were missed",
        "failed to subscribe to agent notices, retrying",
        "agent channel lost, resubscribing",
        "agent channel receiver stopped",
    };
    ChannelCallbacks on;
    on.OnUp = [this, &callbacks](bool after_gap) {
      up_.store(true);
      if (callbacks.OnUp) callbacks.OnUp(after_gap);
    };
    on.OnDown = [this] { up_.store(false); };
    on.OnMessage = callbacks.OnMessage;
    ReceiveChannel(ctx, *client_, std::string(agenthub::kAgentChannel), options_, log_, kText, on);
    up_.store(false);
  });
}

void RedisAgentChannel::Stop() {
  std::lock_guard run(run_mu_);
  if (!receiver_.joinable()) return;
  stop_();
  receiver_.join();
}

}  // namespace tavok::infrastructure::pubsub
