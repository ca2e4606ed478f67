#pragma once

// The accept loop and what the connections share with the server: the
// options, the engine, the worker pool, the registry of open connections and
// the sweeper that closes those whose deadline has passed. Private to
// http/server/, like the Beast types it names.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "internal/interfaces/http/server/http_server.hpp"
#include "internal/interfaces/http/server/worker_pool.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::http::server {

// A named namespace, not an anonymous one: HttpServer::Impl derives from
// the server core, and a type with linkage may not be built on one that has
// none.
namespace detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class Session;

// What the sessions share with the server.
struct ServerCore {
  ServerCore(Options o, std::shared_ptr<const Engine> e)
      : opts(std::move(o)),
        engine(std::move(e)),
        ioc(IoThreads(opts)),
        acceptor(net::make_strand(ioc)),
        accept_timer(acceptor.get_executor()),
        sweep_timer(acceptor.get_executor()) {
    auto [ctx, cancel] = shared::Context::Background().WithCancel();
    base_ctx = ctx;
    cancel_all = cancel;
    log = shared::logger::Required(opts.logger, "HttpServer");
    workers = std::make_unique<WorkerPool>(static_cast<std::size_t>(WorkerThreads(opts)), log);
  }

  static int IoThreads(const Options& o) {
    if (o.io_threads > 0) return o.io_threads;
    int hw = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(hw / 2, 1, 8);
  }
  static int WorkerThreads(const Options& o) {
    if (o.worker_threads > 0) return o.worker_threads;
    int hw = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(hw * 4, 16, 128);
  }

  void Register(const std::shared_ptr<Session>& s);
  void Unregister(const Session* s);
  std::vector<std::shared_ptr<Session>> Snapshot();
  void DoAccept();
  // Serves an accepted connection.
  void Admit(tcp::socket socket);
  void Sweep();

  Options opts;
  std::shared_ptr<const Engine> engine;
  shared::logger::LoggerPtr log;

  // The registry outlives the io_context: sessions that are still queued in
  // it unregister themselves while it is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions;

  shared::Context base_ctx;
  shared::Context::Canceller cancel_all;
  std::atomic<bool> shutting_down{false};

  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  net::steady_timer accept_timer;
  net::steady_timer sweep_timer;
  std::atomic<std::uint16_t> port{0};
  bool listening = false;
  // Destroyed before the io_context: joining it lets running handlers post
  // their last completions while the io_context still exists.
  std::unique_ptr<WorkerPool> workers;
};

}  // namespace detail

}  // namespace tavok::interfaces::http::server
