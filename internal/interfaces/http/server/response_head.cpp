/*
 * Builds the text that precedes a response body. SerializeHead joins the status line, the
 * handler's headers and the framing headers chosen here, and tells the caller whether to send the
 * body after it. PlainAnswer makes a complete message without a context. Both go through
 * AppendHeader for values that could carry line breaks.
 */
#include "internal/interfaces/http/server/response_head.hpp"

#include <array>
#include <charconv>
#include <ctime>

#include "internal/interfaces/http/status_text.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http::server::detail {

// The view points into a buffer of this thread and is overwritten by a later call, so copy it
// before then. A zero len forces the first formatting.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::array<char, 64> buf{};
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last || len == 0) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf.data(), len};
}

// Informational answers, 204 and 304 end at their headers; body bytes after them would be read as
// the next response.
bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  std::array<char, 16> num{};
  auto [end, ec] = std::to_chars(num.data(), num.data() + num.size(), status);
  (void)ec;
  out.append(num.data(), end);
  out.push_back(' ');
  std::string_view text = StatusText(status);
  // A code without a known text still gets a reason: if 799 has none, the line is "HTTP/1.1 799
  // status code 799".
  if (text.empty()) {
    out.append("status code ");
    out.append(num.data(), end);
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  // Each forbidden character becomes a space, so the value "a\r\nX: b" goes out as "a  X: b" on
  // one line.
  for (char ch : name) out.push_back(ch == '\r' || ch == '\n' || ch == ':' ? ' ' : ch);
  out.append(": ");
  for (char ch : value) out.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
  out.append("\r\n");
}

// Headers the server writes itself from the framing it chose.
bool FramingHeader(std::string_view name) {
  return shared::utils::EqualFoldASCII(name, "Content-Length") ||
         shared::utils::EqualFoldASCII(name, "Transfer-Encoding") || shared::utils::EqualFoldASCII(name, "Connection");
}

void AppendUserHeaders(std::string& out, const Context& c, bool& has_date) {
  has_date = false;
  for (const auto& h : c.ResponseHeaders()) {
    if (FramingHeader(h.name)) continue;
    if (shared::utils::EqualFoldASCII(h.name, "Date")) has_date = true;
    AppendHeader(out, h.name, h.value);
  }
}

bool WantsClose(const Context& c) {
  for (const auto& h : c.ResponseHeaders()) {
    // The whole value must equal "close", in any case; a list such as "close, upgrade" does not
    // count.
    if (shared::utils::EqualFoldASCII(h.name, "Connection") && shared::utils::EqualFoldASCII(h.value, "close"))
      return true;
  }
  return false;
}

std::string SerializeHead(const Context& c, bool head, bool close, int request_version, bool& with_body) {
  int status = c.StatusCode();
  // Keeps the status at three digits: 0 or 1000 goes out as 500.
  if (status < 100 || status > 999) status = 500;
  const std::string& body = c.ResponseBody();
  with_body = BodyAllowed(status);

  std::string out;
  out.reserve(192 + c.ResponseHeaders().size() * 48);
  AppendStatusLine(out, status);
  bool has_date = false;
  AppendUserHeaders(out, c, has_date);
  if (!has_date) AppendHeader(out, "Date", HttpDate());
  if (with_body) {
    std::array<char, 24> num{};
    auto [end, ec] = std::to_chars(num.data(), num.data() + num.size(), body.size());
    (void)ec;
    AppendHeader(out, "Content-Length", std::string_view(num.data(), static_cast<std::size_t>(end - num.data())));
  }
  if (close) {
    // HTTP/1.1 keeps connections open by default, so only closing is announced; a 1.0 client must
    // be told of keep-alive.
    out.append("Connection: close\r\n");
  } else if (request_version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  // Cleared after Content-Length was written: an answer to HEAD states the body's length but sends
  // none.
  with_body = with_body && !head;
  return out;
}

// Always announces the close, so the caller must end the connection once this is written.
std::string PlainAnswer(int status, std::string_view text) {
  std::string out;
  AppendStatusLine(out, status);
  AppendHeader(out, "Content-Type", "text/plain; charset=utf-8");
  AppendHeader(out, "Date", HttpDate());
  AppendHeader(out, "Content-Length", std::to_string(text.size()));
  out.append("Connection: close\r\n\r\n");
  out.append(text);
  return out;
}

}  // namespace tavok::interfaces::http::server::detail
