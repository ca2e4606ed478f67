#include "internal/interfaces/http/handlers/node_subscription_handler.hpp"

#include <optional>
#include <utility>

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

using application::node::usecases::GenerateSubscriptionResult;

// A link request as read once, by the route's inline probe or else by the
// handler: the command (the format by the path's suffix, or for the plain
// link by the User-Agent), and the answer the read model held for it.
struct LinkRequest {
  GenerateSubscriptionCommand Command;
  std::optional<GenerateSubscriptionResult> Held;
};

const ContextSlot<LinkRequest> kLinkRequest{};

// An empty format means the plain link.
LinkRequest ReadLinkRequest(const Context& c, const std::string& format) {
  LinkRequest link;
  GenerateSubscriptionCommand& cmd = link.Command;
  cmd.SubscriptionToken = c.Param("token");
  cmd.WithUserInfo = format.empty();
  cmd.Format = cmd.WithUserInfo ? DetectFormatFromUserAgent(c.GetHeader("User-Agent")) : format;
  cmd.NodeMode = c.Query("mode").value_or("all");
  return link;
}

}  // namespace

bool NodeSubscriptionHandler::HoldsAnswer(Context& c, const std::string& format) const {
  LinkRequest& link = c.Put(kLinkRequest, ReadLinkRequest(c, format));
  if (link.Command.SubscriptionToken.empty()) return false;
  link.Held = uc_->ServeHeld(link.Command);
  return link.Held.has_value();
}

void NodeSubscriptionHandler::Serve(Context& c, const std::string& format) {
  Respond(c, [&] {
    LinkRequest* link = c.Find(kLinkRequest);
    if (link == nullptr) link = &c.Put(kLinkRequest, ReadLinkRequest(c, format));
    const GenerateSubscriptionCommand& cmd = link->Command;
    if (cmd.SubscriptionToken.empty()) throw errors::NewValidationError("Subscription token is required");
    // The held answer is the request's own: its body is moved out.
    GenerateSubscriptionResult result = link->Held ? std::move(*link->Held) : uc_->Execute(c.Ctx(), cmd);
    // Only the plain link asks for the figures, and it goes without them
    // when they could not be read whole.
    if (result.UserInfo) c.SetHeader("Subscription-Userinfo", std::move(*result.UserInfo));
    if (result.Format == "clash") c.SetHeader("Content-Disposition", "attachment; filename=clash.yaml");
    c.Data(200, result.ContentType, std::move(result.Content));
  });
}

void NodeSubscriptionHandler::GetSubscription(Context& c) { Serve(c, ""); }
void NodeSubscriptionHandler::GetClashSubscription(Context& c) { Serve(c, "clash"); }
void NodeSubscriptionHandler::GetV2RaySubscription(Context& c) { Serve(c, "v2ray"); }
void NodeSubscriptionHandler::GetSIP008Subscription(Context& c) { Serve(c, "sip008"); }
void NodeSubscriptionHandler::GetSurgeSubscription(Context& c) { Serve(c, "surge"); }

}  // namespace tavok::interfaces::http::handlers
