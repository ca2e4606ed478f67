#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/application/telegram/bot_ports.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::telegram {

class BotService;

// Long polling: one thread of getUpdates polls that hands every update, in
// the order received, to the handler. The offset (highest update id + 1)
// lives in memory only, so a new service starts without one. A failed poll
// is logged and followed by a 5 s pause that a stop cuts short; a failed
// update is logged and not retried.
class PollingService {
 public:
  PollingService(std::shared_ptr<BotService> bot, std::shared_ptr<application::telegram::UpdateHandler> handler,
                 shared::logger::LoggerPtr log, int poll_timeout_seconds = 30);
  ~PollingService();
  PollingService(const PollingService&) = delete;
  PollingService& operator=(const PollingService&) = delete;

  // Removes the webhook (a failure is only logged) and starts the loop;
  // a second Start while running does nothing. The loop ends with Stop or
  // when `parent` is cancelled.
  void Start(const shared::Context& parent);
  // Cancels a pending poll, ends the loop and waits for it; nothing when not
  // running.
  void Stop();
  bool IsRunning() const;

 private:
  void Loop(shared::Context ctx);
  void PollOnce(const shared::Context& ctx);

  std::shared_ptr<BotService> bot_;
  std::shared_ptr<application::telegram::UpdateHandler> handler_;
  shared::logger::LoggerPtr log_;
  int poll_timeout_;
  std::int64_t last_update_id_ = 0;  // the loop thread's alone

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool running_ = false;
  bool stop_ = false;
  shared::Context::Canceller cancel_;
  std::thread thread_;
};

}  // namespace tavok::infrastructure::telegram
