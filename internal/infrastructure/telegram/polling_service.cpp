/*
 * Fetches updates on a background thread while this process holds the bot's poller, a lease shared
 * between server processes. Loop takes the lease, then repeats PollOnce, which passes updates to
 * the handler; a second thread, KeepPoller, renews the lease and cancels the poll in flight when
 * it is lost. mu_ guards the flags, thread handles and cancel functions, and wake_ cuts waits
 * short.
 */
#include "internal/infrastructure/telegram/polling_service.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "internal/infrastructure/telegram/bot_processes.hpp"
#include "internal/infrastructure/telegram/bot_service.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::infrastructure::telegram {

namespace {
constexpr std::chrono::seconds kRetryPause{5};
// The poller is asked for and given back outside the loop's context (a
// stop cancels that first).
shared::Context PollerClaimContext() { return shared::Context::Background().WithTimeout(std::chrono::seconds(10)); }
}  // namespace

PollingService::PollingService(std::shared_ptr<BotService> bot,
                               std::shared_ptr<application::telegram::UpdateHandler> handler,
                               shared::logger::LoggerPtr log, int poll_timeout_seconds, PollerLease lease)
    : bot_(std::move(bot)),
      handler_(std::move(handler)),
      log_(std::move(log)),
      poll_timeout_(poll_timeout_seconds),
      lease_(std::move(lease)) {
  if (!lease_.Processes) throw std::invalid_argument("polling needs the bot's processes");
}

PollingService::~PollingService() { Stop(); }

void PollingService::Start(const shared::Context& parent) {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  stop_ = false;
  auto [ctx, cancel] = parent.WithCancel();
  cancel_ = cancel;
  log_->Info("starting telegram polling service", "timeout", poll_timeout_);
  thread_ = shared::utils::NamedThread("tg-poll", [this, ctx = ctx] { Loop(ctx); });
}

void PollingService::Stop() {
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    stop_ = true;
    // Ends a long poll in flight, which could otherwise hold up the join below until its time-out.
    cancel_();
    loop = std::move(thread_);
  }
  wake_.notify_all();
  // Joined without mu_, which the loop needs in order to finish.
  if (loop.joinable()) loop.join();
  log_->Info("telegram polling service stopped");
}

bool PollingService::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

// Cancelling a context does not notify wake_, so whoever cancels must also notify, or the wait
// runs its full length.
bool PollingService::WaitStop(std::chrono::milliseconds d, const shared::Context& ctx) {
  std::unique_lock lock(mu_);
  return wake_.wait_for(lock, d, [&] { return stop_ || ctx.Cancelled(); });
}

bool PollingService::TakePoller() {
  bool held = false;
  if (auto failure = shared::errors::Capture(
          [&] { held = lease_.Processes->HoldPoller(PollerClaimContext(), lease_.Bot, lease_.Timing.Hold); })) {
    log_->Warn("failed to take the telegram poller", "error", failure);
    return false;
  }
  if (!held) return false;
  log_->Info("telegram poller taken: this process polls the bot");
  // Telegram refuses getUpdates while a webhook is set.
  if (auto failure = shared::errors::Capture([&] { bot_->DeleteWebhook(); })) {
    log_->Warn("failed to delete webhook before polling", "error", failure);
  }
  std::lock_guard lock(mu_);
  // Set before the keeper starts: with holding_ false its first wait would end at once.
  holding_ = true;
  lost_ = false;
  keeper_ = shared::utils::NamedThread("tg-poll-keeper", [this] { KeepPoller(); });
  return true;
}

void PollingService::KeepPoller() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, lease_.Timing.Hold / 3, [this] { return stop_ || !holding_; })) {
    // The renewal may take up to 10 s, and Stop and the loop need mu_ meanwhile.
    lock.unlock();
    bool held = true;
    auto failure = shared::errors::Capture(
        [&] { held = lease_.Processes->HoldPoller(PollerClaimContext(), lease_.Bot, lease_.Timing.Hold); });
    lock.lock();
    // A failed call does not tell who holds the poller, so the next round asks again; a clear
    // refusal counts as loss.
    if (failure) {
      log_->Warn("failed to keep the telegram poller", "error", failure);
    } else if (!held) {
      lost_ = true;
      cancel_poll_();
      wake_.notify_all();
      return;
    }
  }
}

void PollingService::Loop(shared::Context ctx) {
  bool waiting_logged = false;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) {
        log_->Info("polling stopped by stop signal");
        break;
      }
    }
    if (ctx.Cancelled()) {
      log_->Info("polling stopped due to context cancellation");
      break;
    }
    bool holding = false;
    {
      std::lock_guard lock(mu_);
      holding = holding_;
    }
    if (!holding && !TakePoller()) {
      if (!waiting_logged) log_->Info("another server process polls the telegram bot; waiting to take over");
      waiting_logged = true;
      WaitStop(lease_.Timing.Retry, ctx);
      continue;
    }
    waiting_logged = false;
    shared::Context poll = ctx;
    {
      std::lock_guard lock(mu_);
      auto [child, cancel] = ctx.WithCancel();
      poll = child;
      cancel_poll_ = cancel;
      // The lease may have been lost between two polls, when the keeper could cancel just the
      // previous poll's context.
      if (lost_) cancel_poll_();
    }
    PollOnce(ctx, poll);
    std::thread keeper;
    {
      std::lock_guard lock(mu_);
      if (!lost_) continue;
      holding_ = false;
      keeper = std::move(keeper_);
    }
    // Must be joined before TakePoller assigns a new thread, as overwriting a joinable std::thread
    // terminates the program.
    keeper.join();
    log_->Warn("telegram poller taken over by another server process; polling stops here");
    // Another process has moved on through the updates meanwhile, so a later turn starts from what
    // Telegram still has unconfirmed.
    last_update_id_ = 0;
  }
  std::thread keeper;
  bool held = false;
  {
    std::lock_guard lock(mu_);
    held = holding_ && !lost_;
    holding_ = false;
    keeper = std::move(keeper_);
  }
  wake_.notify_all();
  // The keeper ends before the release; a late renewal could otherwise take the poller back.
  if (keeper.joinable()) keeper.join();
  if (held) {
    if (auto failure =
            shared::errors::Capture([&] { lease_.Processes->ReleasePoller(PollerClaimContext(), lease_.Bot); })) {
      log_->Warn("failed to give back the telegram poller", "error", failure);
    }
  }
}

void PollingService::PollOnce(const shared::Context& ctx, const shared::Context& poll) {
  // After update 41 the offset is 42, which confirms everything up to 41 to Telegram; 0 asks from
  // the earliest unconfirmed update.
  const std::int64_t offset = last_update_id_ > 0 ? last_update_id_ + 1 : 0;
  std::vector<application::telegram::Update> updates;
  if (auto failure =
          shared::errors::Capture([&] { updates = bot_->GetUpdatesWithContext(poll, offset, poll_timeout_); })) {
    // A cancelled poll is a stop or a lost lease, not an error.
    if (poll.Cancelled()) return;
    log_->Error("failed to get updates", "error", failure);
    WaitStop(kRetryPause, poll);
    return;
  }
  for (const auto& update : updates) {
    // Advanced before handling, so an update whose handler throws is logged and not fetched again.
    last_update_id_ = std::max(last_update_id_, update.UpdateID);
    if (auto failure = shared::errors::Capture([&] { handler_->HandleUpdate(ctx, update); })) {
      log_->Error("failed to handle update", "update_id", update.UpdateID, "error", failure);
    }
  }
}

}  // namespace tavok::infrastructure::telegram
