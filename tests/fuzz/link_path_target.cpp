// Subscription links and the request log: a request target goes through
// the route table's matching (the link routes as the server registers
// them), the link handler's reading of the format from the User-Agent,
// and the request log's masking of credentials in the path and query.
// The input is the request target, then after a newline the User-Agent.

#include <optional>
#include <string>

#include "internal/interfaces/http/context.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/node_subscription_handler.hpp"
#include "internal/interfaces/http/middleware/redact.hpp"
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

void CheckMasking(std::string_view path, std::string_view raw_query) {
  const std::string logged = http::middleware::RedactTarget(path, raw_query);
  // The link token after "/s/" never reaches the log; a path without that
  // prefix is logged as it came.
  if (path.starts_with("/s/") && path.size() > 3) {
    Expect(logged.starts_with("/s/*"), kLinkTarget, "a link token was logged");
  } else {
    Expect(logged.substr(0, path.size()) == path, kLinkTarget, "a path without a link token was changed");
  }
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
  if (!routed) return 0;
  Expect(!routed->token.empty(), kLinkTarget, "a link route was reached without a token");
  const std::string format =
      routed->format.empty() ? http::handlers::DetectFormatFromUserAgent(c.GetHeader("User-Agent")) : routed->format;
  Expect(format == "base64" || format == "clash" || format == "surge" || format == "v2ray" || format == "sip008",
         kLinkTarget, "an unknown format");
  return 0;
}

}  // namespace tavok::fuzz
