/*
 * Calls a flush function from a periodic task and turns what it throws into an error in the log.
 * Start and Stop only drive the task, which calls back into Run.
 */
#include "internal/infrastructure/scheduler/staging_flush.hpp"

#include <stdexcept>
#include <utility>

#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::scheduler {

// task_ is the last member, so what Run uses is built before it and destroyed after it.
StagingFlush::StagingFlush(std::string thread, Flush flush, std::string failure, shared::logger::LoggerPtr log,
                           std::chrono::milliseconds interval)
    : flush_(std::move(flush)),
      failure_(std::move(failure)),
      log_(std::move(log)),
      task_(
          std::move(thread), interval, [this] { Run(); }, log_) {
  if (!flush_) throw std::invalid_argument("StagingFlush: no flush");
}

void StagingFlush::Start() { task_.Start(); }

void StagingFlush::Stop() { task_.Stop(); }

void StagingFlush::Run() {
  if (auto failure = shared::errors::Capture([&] { flush_(shared::Context::Background()); })) {
    log_->Error(failure_, "error", failure);
  }
}

}  // namespace tavok::infrastructure::scheduler
