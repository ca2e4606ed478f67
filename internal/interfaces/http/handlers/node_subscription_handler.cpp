#include "internal/interfaces/http/handlers/node_subscription_handler.hpp"

#include "internal/application/node/usecases/generate_subscription_use_case.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http::handlers {

namespace errors = ::tavok::shared::errors;
using application::node::usecases::GenerateSubscriptionCommand;

std::string DetectFormatFromUserAgent(std::string_view user_agent) {
  if (user_agent.empty()) return "base64";
  const std::string ua = shared::utils::ToLowerASCII(user_agent);
  if (ua.find("clash") != std::string::npos) return "clash";
  if (ua.find("surge") != std::string::npos) return "surge";
  if (ua.find("v2ray") != std::string::npos && ua.find("quantumult") == std::string::npos &&
      ua.find("shadowrocket") == std::string::npos) {
    return "v2ray";
  }
  return "base64";
}

void NodeSubscriptionHandler::Serve(Context& c, const std::string& format, bool plain_link) {
  Respond(c, [&] {
    GenerateSubscriptionCommand cmd;
    cmd.SubscriptionToken = c.Param("token");
    if (cmd.SubscriptionToken.empty()) throw errors::NewValidationError("Subscription token is required");
    cmd.Format = format;
    cmd.NodeMode = c.Query("mode").value_or("all");
    const auto result = uc_->Execute(c.Ctx(), cmd);
    if (plain_link) c.SetHeader("Subscription-Userinfo", result.UserInfo);
    if (result.Format == "clash") c.SetHeader("Content-Disposition", "attachment; filename=clash.yaml");
    c.Data(200, result.ContentType, result.Content);
  });
}

void NodeSubscriptionHandler::GetSubscription(Context& c) {
  Serve(c, DetectFormatFromUserAgent(c.GetHeader("User-Agent")), true);
}
void NodeSubscriptionHandler::GetClashSubscription(Context& c) { Serve(c, "clash", false); }
void NodeSubscriptionHandler::GetV2RaySubscription(Context& c) { Serve(c, "v2ray", false); }
void NodeSubscriptionHandler::GetSIP008Subscription(Context& c) { Serve(c, "sip008", false); }
void NodeSubscriptionHandler::GetSurgeSubscription(Context& c) { Serve(c, "surge", false); }

}  // namespace tavok::interfaces::http::handlers
