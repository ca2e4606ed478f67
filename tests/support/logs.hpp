#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::testing {

// A logger that drops everything, for collaborators whose records a test
// does not read.
inline shared::logger::LoggerPtr QuietLogger() {
  return shared::logger::NewLoggerTo([](std::string_view) {}, shared::logger::Format::JSON,
                                     shared::logger::Level::Error);
}

// A record limit that writes every record as it comes, through `log`: for
// a test that means to see each one (Limit: RecordLimit or a kind of it).
template <typename Limit = shared::logger::RecordLimit>
std::shared_ptr<Limit> UnlimitedRecords(shared::logger::LoggerPtr log) {
  shared::logger::RecordLimit::Options options;
  options.max_windows = 0;
  return std::make_shared<Limit>(std::move(log), std::move(options));
}

// The same for the agents' face of the limit, which the traffic stores and
// the agents' use cases take.
inline std::shared_ptr<application::common::AgentRecordLimit> UnlimitedAgentRecords(shared::logger::LoggerPtr log) {
  return UnlimitedRecords<application::common::AgentRecordLimit>(std::move(log));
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

  // How many records were written so far.
  std::size_t Count() const {
    std::lock_guard lock(state_->mu);
    return state_->lines.size();
  }

  // The records written from the `first`-th on (a long test's view of one
  // step without reading all before it again).
  std::vector<nlohmann::json> RecordsFrom(std::size_t first) const {
    std::lock_guard lock(state_->mu);
    std::vector<nlohmann::json> out;
    for (std::size_t i = first; i < state_->lines.size(); ++i) out.push_back(nlohmann::json::parse(state_->lines[i]));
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

// A failure whose record a caller reads: `breaks` puts the fault in place and
// returns what mends it, `call` meets the fault.
struct NamedFailure {
  const char* msg;
  const char* level;
  std::function<std::function<void()>()> breaks;
  std::function<void()> call;
  std::vector<std::string> keys;  // besides "error"
};

// Each failure goes up to its caller and leaves exactly one record of its
// name, at its level, with its error and keys.
inline void ExpectEachFailureRecordedOnce(const LogCapture& logs, const std::vector<NamedFailure>& cases) {
  for (const NamedFailure& c : cases) {
    const std::size_t before = logs.WithMessage(c.msg).size();
    const auto mend = c.breaks();
    std::exception_ptr thrown;
    try {
      c.call();
    } catch (...) {
      thrown = std::current_exception();
    }
    mend();
    EXPECT_TRUE(thrown) << c.msg << ": the failure goes up";
    const auto records = logs.WithMessage(c.msg);
    ASSERT_EQ(records.size(), before + 1) << c.msg;
    const auto& r = records.back();
    EXPECT_EQ(r.value("level", ""), c.level) << c.msg;
    EXPECT_TRUE(r.contains("error")) << c.msg << ": " << r.dump();
    for (const auto& key : c.keys) EXPECT_TRUE(r.contains(key)) << c.msg << ": no " << key << " in " << r.dump();
  }
}

}  // namespace tavok::testing
