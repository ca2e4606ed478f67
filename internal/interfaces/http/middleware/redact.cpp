#include "internal/interfaces/http/middleware/redact.hpp"

#include <vector>

#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http::middleware {

namespace {

using ::tavok::shared::utils::HexValue;

// Query keys whose values sign someone in: tokens, and the OAuth callback's
// one-time code and state.
constexpr std::string_view kCredentialKeys[] = {"token", "code", "state"};

// Whether a query key reads one of kCredentialKeys once unescaped
// ("tok%65n" does too).
bool IsCredentialKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < key.size() && HexValue(key[i + 1]) >= 0 && HexValue(key[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(key[i + 1]) * 16 + HexValue(key[i + 2]));
      i += 2;
    }
    out.push_back(c);
    if (out.size() > 5) return false;
  }
  for (std::string_view credential : kCredentialKeys) {
    if (out == credential) return true;
  }
  return false;
}

// The length of the segment separator at `at`: "/" or an escaped "%2F"
// (the router reads the path unescaped); 0 when there is none.
std::size_t LinkPathSeparatorAt(std::string_view path, std::size_t at) {
  if (path[at] == '/') return 1;
  if (path[at] == '%' && at + 2 < path.size() && path[at + 1] == '2' && (path[at + 2] == 'F' || path[at + 2] == 'f')) {
    return 3;
  }
  return 0;
}

// A path segment as a reader that forgives spelling takes it: escapes
// undone, parameters (";...") cut, ASCII letters in lower case.
std::string LinkPathSegmentKey(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
      i += 2;
    }
    if (c == ';') break;
    out.push_back(::tavok::shared::utils::ToLowerASCII(c));
  }
  return out;
}

}  // namespace

std::string RedactQuery(std::string_view raw_query) {
  std::string out;
  out.reserve(raw_query.size());
  std::size_t start = 0;
  while (true) {
    std::size_t amp = raw_query.find('&', start);
    std::string_view pair =
        raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (IsCredentialKey(key)) {
      out.append(key).append("=*");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  return out;
}

std::string RedactPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // Two readings of the path, and a segment either puts after an "s" is
  // masked: one passes over empty and dot segments, the other (a proxy
  // that tidies paths) also lets ".." take back the segment before it.
  bool after_link = false;
  std::vector<bool> tidied;  // per segment the tidy reading keeps: whether it is an "s"
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    std::size_t separator = 0;
    for (; end < path.size(); ++end) {
      separator = LinkPathSeparatorAt(path, end);
      if (separator > 0) break;
    }
    const std::string_view raw = path.substr(start, end - start);
    const std::string key = LinkPathSegmentKey(raw);
    if (key.empty() || key == "." || key == "..") {
      out.append(raw);
      if (key == ".." && !tidied.empty()) tidied.pop_back();
    } else {
      const bool masked = after_link || (!tidied.empty() && tidied.back());
      if (masked) {
        out.push_back('*');
      } else {
        out.append(raw);
      }
      after_link = key == "s";
      tidied.push_back(key == "s");
    }
    if (end >= path.size()) break;
    out.append(path.substr(end, separator));
    start = end + separator;
  }
  return out;
}

std::string RedactTarget(std::string_view path, std::string_view raw_query) {
  std::string out = RedactPath(path);
  if (!raw_query.empty()) out.append("?").append(RedactQuery(raw_query));
  return out;
}

}  // namespace tavok::interfaces::http::middleware
