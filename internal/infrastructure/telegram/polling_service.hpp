#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/application/telegram/bot_ports.hpp"
#include "internal/infrastructure/cache/redis_claims.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::telegram {

class BotService;
class BotProcesses;

// The right to poll a bot, which one server process holds at a time.
struct PollerLease {
  std::shared_ptr<BotProcesses> Processes;
  std::string Bot;  // BotName of the token
  cache::LeaseTiming Timing;
};

// Long polling: one thread of getUpdates polls that hands every update, in
// the order received, to the handler. Of the server processes that run the
// bot only the one that holds its poller polls (the Bot API takes one
// consumer per bot); the others ask for it every Retry and take it over
// within Hold + Retry of the holder's death. The holder keeps it on a
// thread of its own and stops polling (a pending poll is cancelled) when
// another took it. The webhook is removed when the poller is taken. The
// offset (highest update id + 1) lives in memory only, so a new service,
// or a process that takes the poller over, starts without one. A failed
// poll is logged and followed by a 5 s pause that a stop cuts short; a
// failed update is logged and not retried.
class PollingService {
 public:
  PollingService(std::shared_ptr<BotService> bot, std::shared_ptr<application::telegram::UpdateHandler> handler,
                 shared::logger::LoggerPtr log, int poll_timeout_seconds, PollerLease lease);
  ~PollingService();
  PollingService(const PollingService&) = delete;
  PollingService& operator=(const PollingService&) = delete;

  // Starts the loop; a second Start while running does nothing. The loop
  // ends with Stop or when `parent` is cancelled.
  void Start(const shared::Context& parent);
  // Cancels a pending poll, ends the loop, gives the poller back and waits
  // for it; nothing when not running.
  void Stop();
  bool IsRunning() const;

 private:
  void Loop(shared::Context ctx);
  // Takes the poller (or sees another hold it); true when held.
  bool TakePoller();
  // Keeps the poller until told to stop or it is lost; then cancels the
  // pending poll.
  void KeepPoller();
  void PollOnce(const shared::Context& ctx, const shared::Context& poll);
  // Waits for d or the stop; true when stopped.
  bool WaitStop(std::chrono::milliseconds d, const shared::Context& ctx);

  std::shared_ptr<BotService> bot_;
  std::shared_ptr<application::telegram::UpdateHandler> handler_;
  shared::logger::LoggerPtr log_;
  int poll_timeout_;
  PollerLease lease_;
  std::int64_t last_update_id_ = 0;  // the loop thread's alone

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool running_ = false;
  bool stop_ = false;
  shared::Context::Canceller cancel_;
  std::thread thread_;
  // The poller's keeper and what it shares with the loop.
  bool holding_ = false;
  bool lost_ = false;
  shared::Context::Canceller cancel_poll_;
  std::thread keeper_;
};

}  // namespace tavok::infrastructure::telegram
