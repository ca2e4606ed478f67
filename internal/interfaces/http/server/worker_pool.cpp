/*
 * Runs posted work on an Asio context of its own: Start spawns threads that loop in Run, the work
 * guard keeps them waiting while the queue is empty, and Join drops the guard so that they finish
 * the queue and end.
 */
#include "internal/interfaces/http/server/worker_pool.hpp"

#include <exception>
#include <utility>

#include "internal/shared/utils/thread_name.hpp"

namespace tavok::interfaces::http::server::detail {

WorkerPool::WorkerPool(std::size_t threads, shared::logger::LoggerPtr log)
    : log_(shared::logger::Required(std::move(log), "WorkerPool")),
      thread_count_(threads),
      work_(boost::asio::make_work_guard(ioc_)) {}

void WorkerPool::Start() {
  if (!threads_.empty() || !work_) return;
  threads_.reserve(thread_count_);
  for (std::size_t i = 0; i < thread_count_; ++i)
    threads_.push_back(shared::utils::NamedThread(shared::utils::PoolThreadName("http-work", i), [this] { Run(); }));
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Join() {
  work_.reset();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Run() {
  for (;;) {
    try {
      // After a throw, run() may be called again without restart(), so the loop resumes.
      ioc_.run();
      return;
    } catch (...) {
      log_->Error("background task failed", "pool", "http-work", "error", std::current_exception());
    }
  }
}

}  // namespace tavok::interfaces::http::server::detail
