#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::application::node {
class ValidateNodeTokenExecutor;
}

namespace tavok::interfaces::http::middleware {

// Request values a node token check sets for the agent handlers.
inline constexpr std::string_view kNodeIDKey = "node_id";      // std::uint64_t: the node's internal id
inline constexpr std::string_view kNodeSIDKey = "node_sid";    // std::string: its public id
inline constexpr std::string_view kNodeNameKey = "node_name";  // std::string

// Guards the node-agent routes with the node's plain token. Holds no
// mutable state; one instance serves every request thread.
class NodeTokenMiddleware {
 public:
  // Through the process's record limit, a refusal's warning is written once
  // a minute with a count.
  NodeTokenMiddleware(std::shared_ptr<application::node::ValidateNodeTokenExecutor> validator,
                      shared::logger::LoggerPtr logger, std::shared_ptr<shared::logger::RecordLimit> records);

  // The REST routes under /agents: the "X-Node-Token" header. A refused
  // token answers 401 {"ret": 0, "msg": "unauthorized"}; a store that
  // cannot tell answers 503 {"ret": 0, "msg": "service unavailable"}.
  HandlerFunc RequireNodeTokenHeader() const;
  // The node websocket: the "token" query parameter. A refusal answers 401
  // in the standard envelope, message "unauthorized"; a store that cannot
  // tell, 503 "service unavailable".
  HandlerFunc RequireNodeTokenWS() const;

 private:
  std::shared_ptr<application::node::ValidateNodeTokenExecutor> validator_;
  shared::logger::LoggerPtr logger_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
};

}  // namespace tavok::interfaces::http::middleware
