#pragma once

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/interfaces/http/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::testing {

// A request as the engine would hand it over, for driving handlers and
// middleware without a socket.
inline std::unique_ptr<interfaces::http::Context> NewContext(std::string method, std::string target,
                                                             std::vector<interfaces::http::HeaderField> headers = {},
                                                             std::string body = {},
                                                             std::string peer_ip = "192.0.2.10") {
  interfaces::http::Request r;
  r.method = std::move(method);
  r.target = target;
  const std::size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.raw_query = q == std::string::npos ? std::string() : target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.peer_ip = std::move(peer_ip);
  return std::make_unique<interfaces::http::Context>(std::move(r), shared::Context::Background());
}

inline void RunChain(interfaces::http::Context& c, interfaces::http::HandlersChain chain) {
  c.Reset(std::move(chain), "", {});
  c.Next();
}

// Every value of a response header, in order.
inline std::vector<std::string> ResponseHeaderValues(const interfaces::http::Context& c, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : c.ResponseHeaders()) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(h.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) out.push_back(h.value);
  }
  return out;
}

inline std::optional<std::string> ResponseHeader(const interfaces::http::Context& c, std::string_view name) {
  auto values = ResponseHeaderValues(c, name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Collects the JSON records a logger writes.
class LogCapture {
 public:
  LogCapture()
      : state_(std::make_shared<State>()),
        log_(shared::logger::NewLoggerTo(
            [state = state_](std::string_view line) {
              std::lock_guard lock(state->mu);
              state->lines.emplace_back(line);
            },
            shared::logger::Format::JSON, shared::logger::Level::Debug)) {}

  const shared::logger::LoggerPtr& Logger() const { return log_; }

  std::vector<nlohmann::json> Records() const {
    std::lock_guard lock(state_->mu);
    std::vector<nlohmann::json> out;
    for (const auto& line : state_->lines) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Records with the given message.
  std::vector<nlohmann::json> WithMessage(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::testing
