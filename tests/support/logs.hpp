#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/logger/logger.hpp"

namespace tavok::testing {

// A logger that drops everything, for collaborators whose records a test
// does not read.
inline shared::logger::LoggerPtr QuietLogger() {
  return shared::logger::NewLoggerTo([](std::string_view) {}, shared::logger::Format::JSON,
                                     shared::logger::Level::Error);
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
