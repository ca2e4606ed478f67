/*
 * Runs the rest of the handler chain in a try block and sorts what it throws by type and text. The
 * exception is kept as an exception_ptr, so it can be inspected by rethrowing, logged and answered
 * after the catch has ended. A broken connection gets no answer; any other error is logged with a
 * redacted request head and a stack, then answered with 500 if nothing was written yet.
 */
#include "internal/interfaces/http/middleware/recovery.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/system/system_error.hpp>

#include "internal/interfaces/http/middleware/redact.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http::middleware {

namespace logger = shared::logger;

namespace {

// The lower-cased text of a network (system) error; nothing for any other
// kind of error.
std::optional<std::string> NetworkErrorText(const std::exception_ptr& error) {
  // rethrow_exception on a null pointer is undefined, so null is sorted out first.
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return shared::utils::ToLowerASCII(e.what());
  } catch (const boost::system::system_error& e) {
    // Boost's system_error does not derive from std::system_error, hence its own handler.
    return shared::utils::ToLowerASCII(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

// Case matters here: callers pass lower-case parts because NetworkErrorText has lowered the text.
bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

constexpr std::array<std::string_view, 4> kSecretHeaders = {"Authorization", "Cookie", "X-Node-Token",
                                                            "X-Telegram-Bot-Api-Secret-Token"};

bool IsSecretHeader(std::string_view name) {
  return std::any_of(kSecretHeaders.begin(), kSecretHeaders.end(),
                     [&](std::string_view s) { return shared::utils::EqualFoldASCII(s, name); });
}

std::string StackTrace() {
  std::array<void*, 64> frames{};
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  if (n <= 0) return {};
  char** symbols = backtrace_symbols(frames.data(), n);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols[i];
    out += '\n';
  }
  // backtrace_symbols returns one allocated block that holds the strings too, so a single free
  // releases it all.
  std::free(symbols);
  return out;
}

}  // namespace

bool CheckBrokenConnection(const std::exception_ptr& error) {
  auto text = NetworkErrorText(error);
  if (!text) return false;
  return Contains(*text, "connection reset by peer") || Contains(*text, "broken pipe") ||
         Contains(*text, "connection refused");
}

std::vector<std::string> RedactedRequestHead(const Request& request) {
  std::vector<std::string> lines;
  lines.reserve(request.headers.size() + 1);
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  // For "/a?x=1" the path is "/a" (2 characters) and the query starts at 3, "x=1"; without a "?"
  // the path is the whole target and the query stays empty.
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  std::string request_line = request.method + " " + RedactTarget(path, query);
  request_line += request.version == 10 ? " HTTP/1.0" : " HTTP/1.1";
  lines.push_back(std::move(request_line));
  for (const HeaderField& h : request.headers) {
    if (IsSecretHeader(h.name)) {
      lines.push_back(h.name + ": *");
    } else {
      lines.push_back(h.name + ": " + h.value);
    }
  }
  return lines;
}

HandlerFunc Recovery(logger::LoggerPtr log) {
  return [log = logger::Required(std::move(log), "recovery")](Context& c) {
    std::exception_ptr error;
    try {
      c.Next();
      return;
    } catch (abi::__forced_unwind&) {
      // Must come before the catch-all: glibc ends the process when a forced unwind is swallowed.
      throw;  // thread cancellation must unwind
    } catch (...) {
      error = std::current_exception();
    }

    const logger::LoggerPtr& sink = log;
    // Tested before CheckBrokenConnection, which matches these two texts as well; that leaves only
    // "connection refused" for the branch below.
    if (auto text = NetworkErrorText(error);
        text && (Contains(*text, "broken pipe") || Contains(*text, "connection reset by peer"))) {
      c.AddError(logger::ExceptionText(error));
      c.Abort();
      return;
    }
    if (CheckBrokenConnection(error)) {
      if (sink) {
        sink->Error("connection broken during request", "path", RedactPath(c.Path()), "method", c.Method(), "error",
                    error);
      }
      c.Abort();
      return;
    }

    if (sink) {
      sink->Error("panic recovered", "path", RedactPath(c.Path()), "method", c.Method(), "headers",
                  RedactedRequestHead(c.Req()), "error", error, "stack", StackTrace());
    }
    // An answer already written is left as it stands; the chain is aborted either way.
    if (!c.Written()) ErrorResponse(c, 500, kInternalErrorMessage);
    c.Abort();
  };
}

}  // namespace tavok::interfaces::http::middleware
