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

namespace {

// Where the inline probe leaves a held answer for the handler.
constexpr std::string_view kHeldLinkAnswerKey = "link_answer_held";
// The handler moves the body out of it: it is the request's own.
using HeldLinkAnswer = std::shared_ptr<application::node::usecases::GenerateSubscriptionResult>;

GenerateSubscriptionCommand LinkCommand(const Context& c, const std::string& format, bool plain_link) {
  GenerateSubscriptionCommand cmd;
  cmd.SubscriptionToken = c.Param("token");
  cmd.Format = format;
  cmd.NodeMode = c.Query("mode").value_or("all");
  cmd.WithUserInfo = plain_link;
  return cmd;
}

}  // namespace

bool NodeSubscriptionHandler::HoldsAnswer(Context& c, const std::string& format) const {
  const bool plain_link = format.empty();
  auto cmd = LinkCommand(c, plain_link ? DetectFormatFromUserAgent(c.GetHeader("User-Agent")) : format, plain_link);
  if (cmd.SubscriptionToken.empty()) return false;
  auto held = uc_->ServeHeld(cmd);
  if (!held) return false;
  c.Set(std::string(kHeldLinkAnswerKey),
        HeldLinkAnswer(std::make_shared<application::node::usecases::GenerateSubscriptionResult>(std::move(*held))));
  return true;
}

void NodeSubscriptionHandler::Serve(Context& c, const std::string& format, bool plain_link) {
  Respond(c, [&] {
    const auto cmd = LinkCommand(c, format, plain_link);
    if (cmd.SubscriptionToken.empty()) throw errors::NewValidationError("Subscription token is required");
    application::node::usecases::GenerateSubscriptionResult result;
    if (const auto held = c.GetAs<HeldLinkAnswer>(kHeldLinkAnswerKey)) {
      result = std::move(**held);
    } else {
      result = uc_->Execute(c.Ctx(), cmd);
    }
    if (plain_link) c.SetHeader("Subscription-Userinfo", std::move(result.UserInfo));
    if (result.Format == "clash") c.SetHeader("Content-Disposition", "attachment; filename=clash.yaml");
    c.Data(200, result.ContentType, std::move(result.Content));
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
