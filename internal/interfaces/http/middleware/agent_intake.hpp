#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/interfaces/http/request_context.hpp"

namespace tavok::interfaces::http::middleware {

// The gate in front of everything agents report through, their websockets
// included. At shutdown it closes before the traffic buffer's last flush,
// so that no report is accepted after the last write: a request that
// arrives once it is closed is answered 503 and the agent keeps its counts
// for its next report, and the requests already inside finish first. The
// websockets already open are closed by the shutdown after it.
class AgentIntake {
 public:
  inline static constexpr int kClosedStatus = 503;
  inline static constexpr const char* kClosedMessage = "server is shutting down";

  // The middleware; it refers to this gate, which must outlive the routes.
  HandlerFunc Guard();

  // Refuses new requests and waits for the requests in flight until the
  // deadline; false when some were still running then.
  bool Close(std::chrono::steady_clock::time_point deadline);

  bool Closed() const;
  int InFlight() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int in_flight_ = 0;
};

}  // namespace tavok::interfaces::http::middleware
