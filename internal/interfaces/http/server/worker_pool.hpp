#pragma once

// The threads that run request handlers. Private to http/server/.

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::http::server::detail {

// A context of its own run by threads named "http-work-<n>", so that an
// operator's `top -H` tells a busy handler from the I/O threads (Asio's
// thread_pool names none of its threads). The recovery middleware answers
// what a handler throws; what escapes a completion anyway is logged once
// and its thread runs on.
class WorkerPool {
 public:
  WorkerPool(std::size_t threads, shared::logger::LoggerPtr log);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  boost::asio::io_context& Context() { return ioc_; }

  // Starts the threads; once, when the server starts serving (not after
  // Join).
  void Start();

  // Runs what was posted (and what that posts), then joins the threads;
  // once.
  void Join();

 private:
  void Run();

  shared::logger::LoggerPtr log_;
  const std::size_t thread_count_;
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tavok::interfaces::http::server::detail
