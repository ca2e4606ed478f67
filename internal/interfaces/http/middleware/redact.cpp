#include "internal/interfaces/http/middleware/redact.hpp"

namespace tavok::interfaces::http::middleware {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  constexpr std::string_view kLinkPrefix = "/s/";
  if (path.substr(0, kLinkPrefix.size()) != kLinkPrefix || path.size() == kLinkPrefix.size()) {
    return std::string(path);
  }
  std::size_t end = path.find('/', kLinkPrefix.size());
  std::string out(kLinkPrefix);
  out.push_back('*');
  if (end != std::string_view::npos) out.append(path.substr(end));
  return out;
}

std::string RedactTarget(std::string_view path, std::string_view raw_query) {
  std::string out = RedactPath(path);
  if (!raw_query.empty()) out.append("?").append(RedactQuery(raw_query));
  return out;
}

}  // namespace tavok::interfaces::http::middleware
