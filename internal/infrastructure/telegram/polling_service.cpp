#include "internal/infrastructure/telegram/polling_service.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/infrastructure/telegram/bot_service.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::telegram {

namespace {
constexpr std::chrono::seconds kRetryPause{5};
}

PollingService::PollingService(std::shared_ptr<BotService> bot,
                               std::shared_ptr<application::telegram::UpdateHandler> handler,
                               shared::logger::LoggerPtr log, int poll_timeout_seconds)
    : bot_(std::move(bot)), handler_(std::move(handler)), log_(std::move(log)), poll_timeout_(poll_timeout_seconds) {}

PollingService::~PollingService() { Stop(); }

void PollingService::Start(const shared::Context& parent) {
  shared::Context ctx;
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    stop_ = false;
    auto [child, cancel] = parent.WithCancel();
    ctx = child;
    cancel_ = cancel;
  }
  if (auto failure = shared::errors::Capture([&] { bot_->DeleteWebhook(); })) {
    log_->Warn("failed to delete webhook before polling", "error", failure);
  }
  log_->Info("starting telegram polling service", "timeout", poll_timeout_);
  std::lock_guard lock(mu_);
  if (!running_) return;  // stopped while the webhook was being removed
  thread_ = std::thread([this, ctx] { Loop(ctx); });
}

void PollingService::Stop() {
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    stop_ = true;
    cancel_();
    loop = std::move(thread_);
  }
  wake_.notify_all();
  if (loop.joinable()) loop.join();
  log_->Info("telegram polling service stopped");
}

bool PollingService::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

void PollingService::Loop(shared::Context ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) {
        log_->Info("polling stopped by stop signal");
        return;
      }
    }
    if (ctx.Cancelled()) {
      log_->Info("polling stopped due to context cancellation");
      return;
    }
    PollOnce(ctx);
  }
}

void PollingService::PollOnce(const shared::Context& ctx) {
  const std::int64_t offset = last_update_id_ > 0 ? last_update_id_ + 1 : 0;
  std::vector<application::telegram::Update> updates;
  if (auto failure =
          shared::errors::Capture([&] { updates = bot_->GetUpdatesWithContext(ctx, offset, poll_timeout_); })) {
    if (ctx.Cancelled()) return;
    log_->Error("failed to get updates", "error", failure);
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, kRetryPause, [&] { return stop_ || ctx.Cancelled(); });
    return;
  }
  for (const auto& update : updates) {
    last_update_id_ = std::max(last_update_id_, update.UpdateID);
    if (auto failure = shared::errors::Capture([&] { handler_->HandleUpdate(ctx, update); })) {
      log_->Error("failed to handle update", "update_id", update.UpdateID, "error", failure);
    }
  }
}

}  // namespace tavok::infrastructure::telegram
