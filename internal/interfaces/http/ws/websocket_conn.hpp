#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/agenthub/send_queue.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::http::ws {

// The limits of one agent websocket.
struct Limits {
  // Largest message read; a larger one ends the connection.
  std::size_t read_limit = 64 * 1024;
  // The reader fails this long after the last pong (or the start).
  std::chrono::milliseconds pong_wait{60000};
  // The server pings this often.
  std::chrono::milliseconds ping_period{30000};
  // Each write (data, ping, close) must finish within this.
  std::chrono::milliseconds write_wait{10000};
};

// Why a connection's reader stopped.
struct ReadEnd {
  // The peer sent a close frame; close_code is its code (1005 when the
  // frame carried none).
  bool peer_closed = false;
  int close_code = 0;
  std::string error;

  // The peer ended the connection as agreed ("normal closure", 1000): an
  // agent that stops or restarts, worth a debug line only.
  bool Normal() const { return peer_closed && close_code == 1000; }
  // Whether the end is worth a warning: a close from the peer other than
  // "normal closure" (1000), "going away" (1001) and "abnormal closure"
  // (1006). Deadlines, dropped connections, oversized messages and our own
  // closes are not.
  bool Unexpected() const { return peer_closed && !Normal() && close_code != 1001 && close_code != 1006; }
};

struct AcceptHandlers;

// Threads that run what agents send: message handling may wait on MySQL
// and Redis, so it never runs on the I/O threads. Also the agents' own I/O
// threads: each accepted websocket leaves the HTTP server's I/O context for
// one of a few single-threaded ones (two to four), where its reads and
// writes wake no other thread.
class Workers {
 public:
  // A handler that throws on an agent I/O thread is logged through log.
  // `kind` ("node", "fwd") names the threads: "<kind>-ws-<n>" for the
  // workers, "<kind>-io-<n>" for the I/O loops.
  Workers(const std::string& kind, std::size_t threads, shared::logger::LoggerPtr log);
  // The number of threads for a configured count: the count itself, or for
  // 0 twice the cores, held to 4..32.
  static std::size_t ThreadsFor(std::size_t requested);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Starts the workers and the I/O loops; once. A connection accepted
  // before is refused (AcceptHandlers::on_fail), a task posted before
  // throws shared::utils::NotStarted.
  void Start();
  // Whether the task was taken (not once stopped).
  bool Post(std::function<void()> task);
  // Runs what is queued and joins the threads; what is posted afterwards is
  // dropped. Then closes the connections still open and joins the I/O
  // threads. Once the connections are closed at shutdown: no message or
  // hook runs (nor reaches a connection's I/O thread) after this returns.
  void Stop();

 private:
  friend UpgradeFunc AcceptWebsocket(Limits limits, std::shared_ptr<Workers> workers, AcceptHandlers handlers);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One accepted websocket, driven by two loops on its connection's I/O
// thread:
// the writer sends what its queue hands it (text frames, written as given),
// a ping every ping_period and, when the queue closes, a close frame, then
// closes the network connection; the reader reads one message (text or
// binary) at a time and hands it to a worker, reading the next only after
// the handler returns, so one agent's messages are handled strictly in
// order. Only the writer writes; CloseNetwork (any thread) only closes the
// socket. Beast stays inside the .cpp.
class WebsocketConn : public application::agenthub::AgentConnection {
 public:
  struct Hooks {
    // On the connection's I/O thread, before a message goes to
    // a worker: handles a message that needs no waiting at all and says so
    // (true), so that frequent small messages cost no hand-over; any other
    // message goes on to on_message. Never blocks.
    std::function<bool(std::string_view payload)> on_message_inline;
    // On a worker, one at a time, in arrival order.
    std::function<void(std::string payload)> on_message;
    // On a worker, once, after the last on_message.
    std::function<void(const ReadEnd& end)> on_read_end;
    // On the connection's I/O thread; for the log only.
    std::function<void(const std::string& error)> on_write_error;
  };

  ~WebsocketConn() override = default;

  // Starts the writer on `queue` and the reader; once.
  virtual void Start(std::shared_ptr<application::agenthub::SendQueue<std::string>> queue, Hooks hooks) = 0;
};

// What becomes of an upgrade request.
struct AcceptHandlers {
  // On a worker, after the handshake answered 101.
  std::function<void(std::shared_ptr<WebsocketConn> conn)> on_open;
  // On the connection's I/O thread, when the handshake failed (the client got an HTTP error
  // answer or the connection dropped).
  std::function<void(const std::string& error)> on_fail;
};

// An UpgradeFunc that performs the websocket handshake on the connection
// the HTTP layer hands over: every origin, no subprotocol, no compression.
UpgradeFunc AcceptWebsocket(Limits limits, std::shared_ptr<Workers> workers, AcceptHandlers handlers);

}  // namespace tavok::interfaces::http::ws
