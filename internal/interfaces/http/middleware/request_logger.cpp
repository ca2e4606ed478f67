#include "internal/interfaces/http/middleware/request_logger.hpp"

#include <chrono>
#include <source_location>
#include <string>
#include <utility>

#include "internal/interfaces/http/middleware/redact.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::interfaces::http::middleware {

namespace logger = shared::logger;

namespace {

// The logged target with each path segment and each query pair cut as any
// echoed input is: a megabyte of URL is not a megabyte of log.
std::string EchoedTarget(std::string_view target) {
  std::string out;
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t end = target.find_first_of("/?&", start);
    out += shared::utils::Echo(target.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out += target[end];
    start = end + 1;
  }
  return out;
}

// An ordinary browser's User-Agent is over 100 characters: the record keeps
// that whole and cuts only what no browser sends.
constexpr std::size_t kUserAgentCharacters = 256;

logger::Level LevelFor(int status) {
  if (status >= 500) return logger::Level::Error;
  if (status < 400) return logger::Level::Info;
  return logger::Level::Warn;
}

}  // namespace

HandlerFunc Logger(logger::LoggerPtr log) {
  return [log = logger::Required(std::move(log), "request logger")](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const auto latency = std::chrono::steady_clock::now() - start;

    const logger::LoggerPtr& sink = log;
    const int status = c.StatusCode();
    const logger::Level level = LevelFor(status);
    if (!sink || !sink->Enabled(level)) return;

    logger::Fields fields = logger::MakeFields(
        "method", c.Method(), "path", EchoedTarget(RedactTarget(c.Path(), c.RawQuery())), "status", status, "latency",
        std::chrono::duration_cast<std::chrono::nanoseconds>(latency), "client_ip", c.ClientIP(), "user_agent",
        shared::utils::Echo(c.GetHeader("User-Agent"), kUserAgentCharacters));
    if (!c.Errors().empty()) {
      std::string joined;
      for (const std::string& e : c.Errors()) {
        if (!joined.empty()) joined += "; ";
        joined += e;
      }
      fields.push_back(logger::Field{"error", logger::ErrorText{std::move(joined)}});
    }
    sink->Log(level, "HTTP request completed", std::move(fields), std::source_location::current());
  };
}

}  // namespace tavok::interfaces::http::middleware
