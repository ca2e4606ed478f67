#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared {
class Context;
}
namespace tavok::infrastructure::cache {
class RedisClient;
}

namespace tavok::infrastructure::pubsub {

class SealedChannel;

// What a publication that may be sent again came to.
struct PublishOutcome {
  // Published now; otherwise kept and sent again later.
  bool sent = false;
  // Why it was not sent now (empty when it only waits behind earlier ones).
  std::exception_ptr failure;
};

// Publishes on one channel, sealed. A message that must reach the other
// processes (a notice, an invalidation, a subscription change) and cannot
// be published now is kept and sent again off the caller's thread, in the
// order it was made, with a fresh time and the same id (a receiver that
// took the first copy refuses the second), for at most retry_for; while
// such messages wait, later ones queue behind them, so none overtakes an
// earlier one. At most max_queued wait; what does not fit, and what waits
// past retry_for, is dropped with an error record. The receivers' gap
// repairs cover what is lost with Redis itself.
class ChannelPublisher {
 public:
  struct Options {
    std::chrono::milliseconds retry_for{30000};
    std::size_t max_queued = 10000;
    std::chrono::milliseconds min_backoff{100};
    std::chrono::milliseconds max_backoff{2000};
    // How long one resend may take.
    std::chrono::milliseconds timeout{2000};
  };

  // `thread` names the thread that sends again (at most 15 characters).
  ChannelPublisher(std::string thread, std::shared_ptr<cache::RedisClient> client,
                   std::shared_ptr<SealedChannel> channel, shared::logger::LoggerPtr logger, Options options);
  ChannelPublisher(std::string thread, std::shared_ptr<cache::RedisClient> client,
                   std::shared_ptr<SealedChannel> channel, shared::logger::LoggerPtr logger);
  // Stop().
  ~ChannelPublisher();
  ChannelPublisher(const ChannelPublisher&) = delete;
  ChannelPublisher& operator=(const ChannelPublisher&) = delete;

  // Publishes once, now (requests and their replies, which have reply
  // times of their own); returns how many receivers took it. Throws when
  // Redis fails or the message is over kMaxChannelMessage.
  long long PublishNow(const shared::Context& ctx, std::string_view json_object);

  // Publishes now, or keeps it to be sent again (see above). Throws only
  // for a message over kMaxChannelMessage.
  PublishOutcome PublishOrRetry(const shared::Context& ctx, std::string_view json_object);

  // Messages waiting to be sent again (tests).
  std::size_t Waiting();

  // Starts the resending thread; once. What is kept before then waits for
  // it.
  void Start();
  // Ends the resending thread; what still waits is dropped (logged). Once.
  void Stop();

 private:
  struct Pending {
    std::string json;
    std::string id;
    std::chrono::steady_clock::time_point first_attempt;
  };
  long long Send(const shared::Context& ctx, std::string_view json_object, const std::string& id);
  void Run();

  std::shared_ptr<cache::RedisClient> client_;
  std::shared_ptr<SealedChannel> channel_;
  shared::logger::LoggerPtr log_;
  const Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  const std::string thread_name_;
  std::thread thread_;
};

}  // namespace tavok::infrastructure::pubsub
