// Subscription links and the request log: a request target goes through
// the route table's matching (the link routes as the server registers
// them), the links' check of a token's shape, the link handler's reading
// of the format from the User-Agent, and the request log's masking of
// credentials in the path and query. The input is the request target, then
// after a newline the User-Agent.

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

// A path as a lenient reader (a proxy, a log reader) takes it, read apart
// from the request log's own code: pieces split at "/" and at an escaped
// "%2F", each with its name (escapes undone, cut at ";", lower case).
struct PathPiece {
  std::string_view raw;
  std::string_view separator;  // what follows the piece: "/", "%2F" or nothing at the end
  std::string name;
};

std::vector<PathPiece> LenientPieces(std::string_view path) {
  const auto hex = [](char c) { return std::string_view("0123456789abcdefABCDEF").find(c) != std::string_view::npos; };
  const auto escape_at = [&](std::string_view s, std::size_t i) {
    return s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2]);
  };
  std::vector<PathPiece> pieces;
  std::size_t begin = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t separator = 0;
    if (i < path.size() && path[i] == '/') separator = 1;
    if (separator == 0 && i < path.size() && escape_at(path, i) && path[i + 1] == '2' &&
        (path[i + 2] == 'f' || path[i + 2] == 'F')) {
      separator = 3;
    }
    if (i < path.size() && separator == 0) {
      ++i;
      continue;
    }
    PathPiece piece{path.substr(begin, i - begin), path.substr(i, separator), {}};
    for (std::size_t j = 0; j < piece.raw.size(); ++j) {
      char c = piece.raw[j];
      if (escape_at(piece.raw, j)) {
        c = static_cast<char>(std::stoi(std::string(piece.raw.substr(j + 1, 2)), nullptr, 16));
        j += 2;
      }
      piece.name.push_back(c);
    }
    piece.name = piece.name.substr(0, piece.name.find(';'));
    for (char& c : piece.name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    pieces.push_back(std::move(piece));
    if (i >= path.size()) break;
    i += separator;
    begin = i;
  }
  return pieces;
}

// What the request log must write for a path: each piece that a lenient
// reader finds right after an "s" piece (empty and dot pieces do not count
// between them), or that a reader resolving ".." finds right after one, as
// "*"; every other byte as sent.
std::string ExpectedLoggedPath(std::string_view path) {
  std::string out;
  std::string previous;               // the name of the last piece that counted
  std::vector<std::string> resolved;  // the pieces left once ".." took its own back
  for (const PathPiece& piece : LenientPieces(path)) {
    const bool counts = !piece.name.empty() && piece.name != "." && piece.name != "..";
    if (piece.name == ".." && !resolved.empty()) resolved.pop_back();
    const bool masked = counts && (previous == "s" || (!resolved.empty() && resolved.back() == "s"));
    out.append(masked ? std::string_view("*") : piece.raw);
    out.append(piece.separator);
    if (counts) {
      previous = piece.name;
      resolved.push_back(piece.name);
    }
  }
  return out;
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
  // The segment after an "s" segment, in any spelling, is masked; every
  // other byte is logged as it came, so a path with no "s" segment is logged
  // byte for byte, and masking never makes a segment longer.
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
  if (!routed) return 0;
  Expect(!routed->token.empty(), kLinkTarget, "a link route was reached without a token");
  CheckTokenShape(routed->token);
  if (::tavok::application::node::usecases::LinkTokenWellFormed(routed->token)) {
    // A token the links would look up never reaches the log: what the log
    // writes, requested again, reaches no link or the link "*" (never a
    // token; a format after an "s" token is masked too).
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
