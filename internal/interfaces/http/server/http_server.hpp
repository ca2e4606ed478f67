#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::http {
class Engine;
}

namespace tavok::interfaces::http::server {

struct Options {
  // "host:port"; an empty host or "0.0.0.0" listens on every IPv4 address,
  // port 0 picks a free port (see Port()).
  std::string address = ":8080";
  // Reading one request, from its first byte to the end of its body (for a
  // new connection: from the accept).
  std::chrono::milliseconds read_timeout{15000};
  // Writing one response. Event streams have none until the server ends
  // them (then what is left gets this long); upgraded connections none.
  std::chrono::milliseconds write_timeout{15000};
  // An event stream whose writes make no progress this long (the peer has
  // stopped reading: nothing it was sent leaves the socket) is closed, and
  // what it held with it. A peer that reads, however slowly, is never cut
  // by this.
  std::chrono::milliseconds stream_stall_timeout{1000};
  // Waiting for the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{60000};
  // Request line and headers together.
  std::size_t header_limit = 64 * 1024;
  // Request body; a larger one is answered 413 and the connection closed.
  std::size_t body_limit = 1024 * 1024;
  // Threads running socket I/O (never blocked); 0 picks from the core count.
  int io_threads = 0;
  // Threads running the handler chains, which wait on MySQL and Redis;
  // 0 picks from the core count.
  int worker_threads = 0;
  // Chunks an event stream may queue before Write reports it full.
  std::size_t stream_queue_limit = 1024;
  // Bytes an event stream may hold, queued or being written, before Write
  // reports it full (a chunk larger than that is taken when nothing else
  // is held), so a peer that stops reading costs a bounded amount. Room
  // for two of a large fleet's status frames (12 MiB each at 9,000 nodes):
  // a reader that keeps up on the whole may be a frame behind for a moment.
  // Bytes shared with other streams count in full, though they cost once.
  std::size_t stream_byte_limit = std::size_t{32} << 20;
  // Where the server reports handler exceptions nothing else caught and
  // failed upgrades; required.
  shared::logger::LoggerPtr logger;
};

// HTTP/1.1 server for an Engine.
//
// Threads: the io threads only parse, write and run timers; every request's
// chain runs on the worker pool, and its answer is posted back to the
// connection's strand. Keep-alive, pipelined requests (answered in order),
// event streams (Context::Stream) and connection hand-over (Context::Upgrade)
// are supported; Beast stays inside http/server/.
class HttpServer {
 public:
  HttpServer(Options options, std::shared_ptr<const Engine> engine);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. Throws errors::Error in the form
  // "listen tcp 0.0.0.0:8080: bind: address already in use".
  void Listen();

  // Serves until Shutdown has finished; Listen must have succeeded. Serve
  // must have returned before the server is destroyed.
  void Serve();

  // Stops accepting, closes idle connections and waits for the requests and
  // streams in progress until the deadline. Past it, every connection is
  // closed, every request context cancelled, and errors::Error("context
  // deadline exceeded") is thrown. Serve returns in both cases. Handlers
  // still running keep their worker threads until they return; the
  // destructor waits for them.
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port (useful after binding port 0); 0 before Listen.
  std::uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavok::interfaces::http::server
