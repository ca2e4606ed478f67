#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::adminhub {
class AdminHub;
}

namespace tavok::interfaces::http::handlers {

struct SSEOptions {
  // A comment line every this long keeps proxies from closing a quiet
  // stream.
  std::chrono::milliseconds keepalive{30000};
};

// What tells one kind of event stream apart (nodes, forward agents).
struct SSEStreamKind {
  std::string filter_param;     // "node_ids"
  std::string kind;             // "node": the replay cache's kind
  bool nodes = true;            // subscribe to node events (else agents)
  std::string log_prefix;       // "node SSE"
  std::string established_log;  // "node SSE connection established"
  std::string filters_log_key;  // "node_filters"
};

// The steps every administrator event stream shares: refusals, filters,
// registration in the hub, the first comment, replay after Last-Event-ID
// (or the first status snapshot), then frames as the hub queues them and a
// keepalive comment on a fixed period.
//
// Threads: the request's chain runs on an HTTP worker until the stream is
// set up and returns; from then one thread of this object feeds every open
// stream: it moves frames from each stream's hub queue to its connection
// (which writes them without waiting) and writes the keepalives. A stream
// ends when the browser goes (unregistered at once), a write fails or the
// connection falls too far behind (unregistered), or the hub closes its
// queue (left to the hub's clean-up).
class SSEHandlerBase {
 public:
  SSEHandlerBase(std::shared_ptr<application::adminhub::AdminHub> hub, shared::logger::LoggerPtr logger,
                 SSEOptions options = {});
  ~SSEHandlerBase();
  SSEHandlerBase(const SSEHandlerBase&) = delete;
  SSEHandlerBase& operator=(const SSEHandlerBase&) = delete;

  // The comma-separated SIDs of the query parameter: trimmed, empty pieces
  // and pieces over 32 bytes dropped, order and repeats kept, at most 100.
  std::vector<std::string> ParseFilterIDs(const Context& c, std::string_view param) const;
  // A random version-4 UUID.
  static std::string GenerateConnID();
  static std::optional<std::uint64_t> GetUserID(const Context& c);
  static void SetupSSEResponse(Context& c);

  // The whole stream procedure; returns once the stream is running (or was
  // refused).
  void Serve(Context& c, const SSEStreamKind& kind);

  // Starts the feeding thread; once, before the routes are served (a
  // stream asked for before is refused: NotStarted).
  void Start();

  // Ends the feeding thread and every stream it feeds, and lets go of their
  // connections; a stream set up later ends at once. At shutdown, after the
  // event hub and before the HTTP server goes: nothing of this object may
  // write to a connection once the server's I/O loop is gone. Once.
  void Stop();

 private:
  struct Pump;
  std::shared_ptr<application::adminhub::AdminHub> hub_;
  shared::logger::LoggerPtr log_;
  SSEOptions options_;
  std::unique_ptr<Pump> pump_;
};

// GET /nodes/events.
class NodeSSEHandler {
 public:
  explicit NodeSSEHandler(std::shared_ptr<SSEHandlerBase> base) : base_(std::move(base)) {}
  void Events(Context& c);

 private:
  std::shared_ptr<SSEHandlerBase> base_;
};

// GET /forward-agents/events: the same stream over forward-agent events
// ("agent_ids" filters).
class ForwardAgentSSEHandler {
 public:
  explicit ForwardAgentSSEHandler(std::shared_ptr<SSEHandlerBase> base) : base_(std::move(base)) {}
  void Events(Context& c);

 private:
  std::shared_ptr<SSEHandlerBase> base_;
};

}  // namespace tavok::interfaces::http::handlers
