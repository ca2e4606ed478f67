// Subscription links and the request log: a request target goes through
// the route table's matching (the link routes as the server registers
// them), the links' check of a token's shape, the link handler's reading
// of the format from the User-Agent, and the request log's masking of
// credentials in the path and query. The input is the request target, then
// after a newline the User-Agent.

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/node/usecases/link_token.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/node_subscription_handler.hpp"
#include "internal/interfaces/http/middleware/redact.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/utils/strings.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace tavok::fuzz {

namespace {

namespace http = ::tavok::interfaces::http;

constexpr std::string_view kLinkTarget = "link_path";

struct LinkRouted {
  std::string token;
  std::string format;
};

// The link routes as the server registers them, each recording what it was
// given.
const http::Engine& LinkEngine(std::optional<LinkRouted>& routed) {
  static std::optional<LinkRouted>* current = nullptr;
  current = &routed;
  static const http::Engine* engine = [] {
    auto* e = new http::Engine();
    const auto record = [](const char* format) {
      return [format](http::Context& c) {
        *current = LinkRouted{c.Param("token"), format};
        c.String(200, "ok");
      };
    };
    auto links = e->Group("/s");
    links.GET("/:token", record(""));
    links.GET("/:token/clash", record("clash"));
    links.GET("/:token/v2ray", record("v2ray"));
    links.GET("/:token/sip008", record("sip008"));
    links.GET("/:token/surge", record("surge"));
    return e;
  }();
  return *engine;
}

// A path's segments as the router reads them, read apart from the request
// log's own code: split at "/" as sent, each with its text once its escapes
// are undone (empty after a broken escape, which no route takes).
struct PathPiece {
  std::string_view raw;
  std::string text;
  bool broken = false;  // a broken escape
};

bool HexDigit(char c) { return std::string_view("0123456789abcdefABCDEF").find(c) != std::string_view::npos; }

bool EscapeAt(std::string_view s, std::size_t i) {
  return s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) && HexDigit(s[i + 2]);
}

std::vector<PathPiece> RouterPieces(std::string_view path) {
  std::vector<PathPiece> pieces;
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = path.find('/', begin);
    PathPiece piece{path.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin), {}};
    for (std::size_t j = 0; j < piece.raw.size(); ++j) {
      if (piece.raw[j] != '%') {
        piece.text.push_back(piece.raw[j]);
        continue;
      }
      if (!EscapeAt(piece.raw, j)) {
        piece.text.clear();
        piece.broken = true;
        break;
      }
      piece.text.push_back(static_cast<char>(std::stoi(std::string(piece.raw.substr(j + 1, 2)), nullptr, 16)));
      j += 2;
    }
    pieces.push_back(std::move(piece));
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  return pieces;
}

// The bytes of `text` in runs: each run of 32 or more characters of a
// token's alphabet (an escape counting as the character it stands for)
// as "*", every other byte as it is.
std::string WithoutLongRuns(std::string_view text) {
  const auto token_character = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  };
  struct Unit {
    std::string_view raw;
    bool token;
  };
  std::vector<Unit> units;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t width = EscapeAt(text, i) ? 3 : 1;
    const char c = width == 3 ? static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)) : text[i];
    units.push_back({text.substr(i, width), token_character(c)});
    i += width;
  }
  std::string out;
  for (std::size_t i = 0; i < units.size();) {
    std::size_t j = i;
    while (j < units.size() && units[j].token) ++j;
    if (j - i >= 32) {
      out.push_back('*');
    } else {
      for (std::size_t k = i; k < j; ++k) out.append(units[k].raw);
    }
    if (j < units.size()) out.append(units[j].raw);
    i = j + 1;
  }
  return out;
}

// What the request log must write for a path: all after the first segment
// that reads "s" as "*" (when anything follows it), and each long run of
// token characters before it as "*"; every other byte as sent.
std::string ExpectedLoggedPath(std::string_view path) {
  const std::vector<PathPiece> pieces = RouterPieces(path);
  std::size_t offset = 0;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    offset += pieces[i].raw.size() + 1;
    if (pieces[i].text == "s") {
      if (offset == path.size()) break;
      return WithoutLongRuns(path.substr(0, offset)) + "*";
    }
  }
  return WithoutLongRuns(path);
}

// The link a path reaches when the router reads it as it should: only an
// origin-form path with no broken escape, whose segments, each decoded on
// its own, are "s", a token and at most a known format.
std::optional<LinkRouted> ExpectedLink(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::vector<PathPiece> pieces = RouterPieces(path);
  for (const PathPiece& piece : pieces) {
    if (piece.broken) return std::nullopt;
  }
  if (pieces.size() < 3 || pieces.size() > 4 || pieces[1].text != "s" || pieces[2].text.empty()) return std::nullopt;
  if (pieces.size() == 3) return LinkRouted{pieces[2].text, ""};
  for (const char* format : {"clash", "v2ray", "sip008", "surge"}) {
    if (pieces[3].text == format) return LinkRouted{pieces[2].text, format};
  }
  return std::nullopt;
}

// A token as the links take it: 1 to 64 letters, digits, "_" or "-".
bool TokenShapeHolds(std::string_view token) {
  constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  return !token.empty() && token.size() <= 64 && token.find_first_not_of(kTokenAlphabet) == std::string_view::npos;
}

void CheckTokenShape(std::string_view token) {
  Expect(::tavok::application::node::usecases::LinkTokenWellFormed(token) == TokenShapeHolds(token), kLinkTarget,
         TokenShapeHolds(token) ? "a well-formed link token was refused" : "a malformed link token was let through");
}

void CheckMasking(std::string_view path, std::string_view raw_query) {
  const std::string logged = http::middleware::RedactTarget(path, raw_query);
  const std::string logged_path = http::middleware::RedactPath(path);
  Expect(logged == (raw_query.empty() ? logged_path : logged_path + "?" + http::middleware::RedactQuery(raw_query)),
         kLinkTarget, "the logged target is not the logged path and query");
  // What follows an "s" segment is masked, and so is any long run of token
  // characters; every other byte is logged as it came, and masking never
  // makes the path longer.
  Expect(logged_path == ExpectedLoggedPath(path), kLinkTarget, "a link token was logged, or another byte changed");
  Expect(logged_path.size() <= path.size(), kLinkTarget, "masking lengthened the path");
  // Every query value under a credential key is masked.
  const std::string masked = http::middleware::RedactQuery(raw_query);
  std::size_t start = 0;
  while (start <= masked.size()) {
    const std::size_t amp = masked.find('&', start);
    const std::string_view pair =
        std::string_view(masked).substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const std::size_t eq = pair.find('=');
    const auto key = ::tavok::shared::utils::QueryUnescape(pair.substr(0, eq));
    if (key && (*key == "token" || *key == "code" || *key == "state")) {
      Expect(pair.substr(eq == std::string_view::npos ? pair.size() : eq) == "=*", kLinkTarget,
             "a credential in the query was logged");
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
}

}  // namespace

int FuzzLinkPath(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = InputText(data, size);
  const std::size_t newline = input.find('\n');
  const std::string_view target = input.substr(0, newline);
  const std::string_view user_agent = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  const std::size_t question = target.find('?');

  http::Request request;
  request.method = "GET";
  request.target = std::string(target);
  request.path = std::string(target.substr(0, question));
  request.raw_query = question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
  request.headers.push_back({"User-Agent", std::string(user_agent)});
  request.peer_ip = "127.0.0.1";
  CheckMasking(request.path, request.raw_query);

  std::optional<LinkRouted> routed;
  const http::Engine& engine = LinkEngine(routed);
  http::Context c(std::move(request), ::tavok::shared::Context::Background());
  engine.Handle(c);
  CheckTokenShape(target);
  // Segments are split at "/" before anything is decoded: an escaped slash
  // is part of the token it stands in, never a separator.
  const std::optional<LinkRouted> expected = ExpectedLink(target.substr(0, question));
  Expect(routed.has_value() == expected.has_value() &&
             (!routed || (routed->token == expected->token && routed->format == expected->format)),
         kLinkTarget, "the path was routed otherwise than its segments read");
  if (!routed) return 0;
  Expect(!routed->token.empty(), kLinkTarget, "a link route was reached without a token");
  CheckTokenShape(routed->token);
  if (::tavok::application::node::usecases::LinkTokenWellFormed(routed->token)) {
    // A token the links would look up never reaches the log: what the log
    // writes, requested again, reaches no link or the link "*" (never a
    // token; the format after a token is masked with it).
    std::string logged = http::middleware::RedactPath(std::string_view(target).substr(0, question));
    http::Request again;
    again.method = "GET";
    again.target = logged;
    again.path = std::move(logged);
    again.peer_ip = "127.0.0.1";
    const std::string token = routed->token;
    routed.reset();
    http::Context replay(std::move(again), ::tavok::shared::Context::Background());
    engine.Handle(replay);
    Expect(!routed || routed->token == "*", kLinkTarget, "the logged path of a link names a token: " + token);
    if (!routed) return 0;
  }
  const std::string format =
      routed->format.empty() ? http::handlers::DetectFormatFromUserAgent(c.GetHeader("User-Agent")) : routed->format;
  Expect(format == "base64" || format == "clash" || format == "surge" || format == "v2ray" || format == "sip008",
         kLinkTarget, "an unknown format");
  return 0;
}

}  // namespace tavok::fuzz
