#include "internal/interfaces/http/middleware/redact.hpp"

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

// A run of this many characters a link token is made of is taken for one
// wherever it stands: issued tokens are 43 characters long, and a client
// that mistypes its link ("/s<token>", "/sub/<token>", "/s\<token>") still
// sends its credential.
constexpr std::size_t kLinkTokenRun = 32;

bool IsLinkTokenCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The raw width of the character at `at`: 3 for an escape ("%XY"), else 1;
// `c` is the character it stands for.
std::size_t PathCharacterAt(std::string_view text, std::size_t at, char& c) {
  if (text[at] == '%' && at + 2 < text.size() && HexValue(text[at + 1]) >= 0 && HexValue(text[at + 2]) >= 0) {
    c = static_cast<char>(HexValue(text[at + 1]) * 16 + HexValue(text[at + 2]));
    return 3;
  }
  c = text[at];
  return 1;
}

// The text with every run of kLinkTokenRun or more token characters, escaped
// or not, written as "*"; every other byte as sent.
void AppendWithoutLinkTokenRuns(std::string_view text, std::string& out) {
  std::size_t at = 0;
  while (at < text.size()) {
    char c = 0;
    std::size_t width = PathCharacterAt(text, at, c);
    if (!IsLinkTokenCharacter(c)) {
      out.append(text.substr(at, width));
      at += width;
      continue;
    }
    const std::size_t start = at;
    std::size_t length = 0;
    while (at < text.size()) {
      width = PathCharacterAt(text, at, c);
      if (!IsLinkTokenCharacter(c)) break;
      at += width;
      ++length;
    }
    if (length >= kLinkTokenRun) {
      out.push_back('*');
    } else {
      out.append(text.substr(start, at - start));
    }
  }
}

// Where what follows the first segment that reads "s" begins (just past
// its "/"), or npos. Segments are read as the router reads them: split at
// "/" as sent, each decoded on its own, so "%73" reads "s" and "s%2F..." is
// one segment.
std::size_t AfterLinkSegment(std::string_view path) {
  std::size_t start = 0;
  std::string decoded;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    const std::string_view raw = path.substr(start, slash - start);
    decoded.clear();
    if (raw.size() <= 3 && ::tavok::shared::utils::AppendPathUnescaped(raw, decoded) && decoded == "s") {
      return slash + 1;
    }
    start = slash + 1;
  }
  return std::string_view::npos;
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
  const std::size_t link = AfterLinkSegment(path);
  if (link == std::string_view::npos || link == path.size()) {
    AppendWithoutLinkTokenRuns(path, out);
    return out;
  }
  AppendWithoutLinkTokenRuns(path.substr(0, link), out);
  out.push_back('*');
  return out;
}

std::string RedactTarget(std::string_view path, std::string_view raw_query) {
  std::string out = RedactPath(path);
  if (!raw_query.empty()) out.append("?").append(RedactQuery(raw_query));
  return out;
}

}  // namespace tavok::interfaces::http::middleware
