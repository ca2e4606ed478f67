#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::application::forward {
class ValidateForwardAgentTokenUseCase;
}

namespace tavok::interfaces::http::middleware {

inline constexpr std::string_view kForwardAgentIDKey = "forward_agent_id";      // std::uint64_t
inline constexpr std::string_view kForwardAgentNameKey = "forward_agent_name";  // std::string

inline std::optional<std::uint64_t> GetForwardAgentID(const Context& c) {
  return c.GetAs<std::uint64_t>(kForwardAgentIDKey);
}

// Guards the forward-agent websocket and REST routes. The token comes from
// "Authorization: Bearer <token>", else from the query parameter "token".
// A refusal answers 401 "missing authorization token" or "invalid or
// expired token" (the validator's reason only reaches the log); a store
// that cannot tell answers 503 "service unavailable". A refusal's warning
// goes through the process's record limit, once a minute with a count (a
// scanner of tokens, or an agent left with an old one, asks on and on); a
// store that could not tell is the token check's own record.
class ForwardAgentTokenMiddleware {
 public:
  ForwardAgentTokenMiddleware(std::shared_ptr<application::forward::ValidateForwardAgentTokenUseCase> validator,
                              shared::logger::LoggerPtr logger, std::shared_ptr<shared::logger::RecordLimit> records);
  HandlerFunc RequireForwardAgentToken() const;

 private:
  std::shared_ptr<application::forward::ValidateForwardAgentTokenUseCase> validator_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
};

}  // namespace tavok::interfaces::http::middleware
