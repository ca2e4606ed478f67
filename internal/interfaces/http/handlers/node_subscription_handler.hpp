#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::node::usecases {
class GenerateSubscriptionExecutor;
}

namespace tavok::interfaces::http::handlers {

// The public subscription links (/s/:token and its format suffixes). The
// link token in the path is the only credential; the answer is the rendered
// text as it is, or the error envelope. Writes no log records of its own.
class NodeSubscriptionHandler {
 public:
  NodeSubscriptionHandler(std::shared_ptr<application::node::usecases::GenerateSubscriptionExecutor> uc,
                          shared::logger::LoggerPtr log)
      : uc_(std::move(uc)), log_(std::move(log)) {}

  // The format from the User-Agent; adds Subscription-Userinfo.
  void GetSubscription(Context& c);
  void GetClashSubscription(Context& c);
  void GetV2RaySubscription(Context& c);
  void GetSIP008Subscription(Context& c);
  void GetSurgeSubscription(Context& c);

  // The routes' inline probes: whether the read model holds the whole
  // answer of this request; if so the route's chain (rate limit included)
  // runs on the io thread and serves it. Either way the request as read
  // here is left in the context for the handler, which reads it no more.
  // An empty format means the plain link.
  bool HoldsAnswer(Context& c, const std::string& format) const;

 private:
  // An empty format means the plain link.
  void Serve(Context& c, const std::string& format);

  std::shared_ptr<application::node::usecases::GenerateSubscriptionExecutor> uc_;
  shared::logger::LoggerPtr log_;
};

// The format a client asks for by its User-Agent: "clash", "surge", "v2ray"
// (but not Quantumult's or Shadowrocket's) or "base64".
std::string DetectFormatFromUserAgent(std::string_view user_agent);

}  // namespace tavok::interfaces::http::handlers
