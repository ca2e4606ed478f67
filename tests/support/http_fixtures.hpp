/*
 * Builds request contexts in memory, runs handler chains over them and reads back the response
 * headers. A test makes a context with NewContext, passes it to RunChain, then looks at that same
 * context, which holds both the request and the response.
 */
#pragma once

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/strings.hpp"
#include "tests/support/logs.hpp"

namespace tavok::testing {

// A request as the engine would hand it over, for driving handlers and
// middleware without a socket.
inline std::unique_ptr<interfaces::http::Context> NewContext(std::string method, std::string target,
                                                             std::vector<interfaces::http::HeaderField> headers = {},
                                                             std::string body = {},
                                                             std::string peer_ip = "192.0.2.10") {
  interfaces::http::Request r;
  r.method = std::move(method);
  // Copied, not moved, because the target is still split below.
  r.target = target;
  const std::size_t q = target.find('?');
  // Cuts at the first question mark: "/a?b=c?d" gives the path "/a" and the query "b=c?d". Without
  // one, npos makes this the whole target.
  r.path = target.substr(0, q);
  r.raw_query = q == std::string::npos ? std::string() : target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.peer_ip = std::move(peer_ip);
  return std::make_unique<interfaces::http::Context>(std::move(r), shared::Context::Background());
}

// Reset must come first, as it installs the chain that Next starts.
inline void RunChain(interfaces::http::Context& c, interfaces::http::HandlersChain chain) {
  c.Reset(std::move(chain), "", {});
  c.Next();
}

// Every value of a response header, in order.
inline std::vector<std::string> ResponseHeaderValues(const interfaces::http::Context& c, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : c.ResponseHeaders()) {
    if (shared::utils::EqualFoldASCII(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// Gives the first value; nullopt means the header is absent, while a header sent empty gives an
// empty string.
inline std::optional<std::string> ResponseHeader(const interfaces::http::Context& c, std::string_view name) {
  auto values = ResponseHeaderValues(c, name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

}  // namespace tavok::testing
