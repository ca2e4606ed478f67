#include "internal/application/node/usecases/generate_subscription_use_case.hpp"

#include "internal/application/node/usecases/clash_surge_formatter.hpp"
#include "internal/application/node/usecases/subscription_templates.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"

namespace tavok::application::node::usecases {

namespace errors = ::tavok::shared::errors;

std::string LinkTokenPrefix(std::string_view link_token) { return std::string(link_token.substr(0, 8)) + "..."; }

void RequireUnexpired(const SubscriptionValidationResult& subscription, shared::Instant now,
                      const shared::logger::LoggerPtr& log) {
  if (subscription.EndDate >= now) return;
  log->Warn("subscription expired", "subscription_id", subscription.SubscriptionID, "end_date", subscription.EndDate);
  throw errors::NewValidationError("subscription is expired");
}

GenerateSubscriptionUseCase::GenerateSubscriptionUseCase(
    std::shared_ptr<NodeRepository> node_repo, std::shared_ptr<SubscriptionTokenValidator> token_validator,
    std::shared_ptr<const SubscriptionTemplateLoader> templates, domain::node::NodeServerCredentials keys,
    std::string credential_secret, std::shared_ptr<SubscriptionTrafficReader> traffic, shared::logger::LoggerPtr log,
    std::shared_ptr<LinkAnswers> answers)
    : node_repo_(std::move(node_repo)),
      token_validator_(std::move(token_validator)),
      credential_secret_(std::move(credential_secret)),
      traffic_(std::move(traffic)),
      log_(std::move(log)),
      answers_(std::move(answers)) {
  auto renderer = std::make_shared<const TemplateRenderer>(std::move(templates), keys);
  formatters_.emplace("clash", std::make_unique<TemplateClashFormatter>(renderer, ClashFormatter(keys)));
  formatters_.emplace("surge", std::make_unique<TemplateSurgeFormatter>(renderer, SurgeFormatter(keys)));
  formatters_.emplace("base64", std::make_unique<Base64Formatter>(keys));
  formatters_.emplace("v2ray", std::make_unique<V2RayFormatter>(keys));
  formatters_.emplace("sip008", std::make_unique<SIP008Formatter>(keys));
}

std::string GenerateSubscriptionUseCase::UserInfo(const shared::Context& ctx, const SubscriptionValidationResult& sub,
                                                  std::optional<std::uint64_t> ticket) const {
  SubscriptionTrafficUsage usage;
  std::optional<SubscriptionTrafficUsage> recent;
  if (ticket) recent = answers_->RecentUsage(sub.SubscriptionID);
  if (recent) {
    usage = *recent;
  } else if (traffic_) {
    // The figures are a courtesy to the client: a failed read shows zeros
    // rather than withholding the subscription.
    if (auto failure = errors::Capture([&] { usage = traffic_->GetUsage(ctx, sub.SubscriptionID); })) {
      log_->Warn("failed to read subscription traffic", "subscription_id", sub.SubscriptionID, "error", failure);
    } else if (ticket) {
      answers_->StoreUsage(*ticket, sub.SubscriptionID, usage);
    }
  }
  const long long expire =
      sub.Lifetime ? 0 : std::chrono::duration_cast<std::chrono::seconds>(sub.EndDate.time_since_epoch()).count();
  return "upload=" + std::to_string(usage.Upload) + "; download=" + std::to_string(usage.Download) +
         "; total=" + std::to_string(sub.TrafficLimit) + "; expire=" + std::to_string(expire < 0 ? 0 : expire);
}

GenerateSubscriptionResult GenerateSubscriptionUseCase::Execute(const shared::Context& ctx,
                                                                const GenerateSubscriptionCommand& cmd) {
  // Taken before anything is read: an answer whose reads raced a change is
  // not kept.
  const std::optional<std::uint64_t> ticket = answers_ ? answers_->Ticket() : std::nullopt;
  std::shared_ptr<const CachedLinkAnswer> held;
  if (ticket) held = answers_->Find(cmd.SubscriptionToken, cmd.NodeMode, cmd.Format);

  SubscriptionValidationResult sub;
  try {
    if (held) {
      // Expiry is a date, not an event: no invalidation announces it.
      RequireUnexpired(held->Subscription, shared::biztime::NowUTC(), log_);
      sub = held->Subscription;
    } else {
      sub = token_validator_->ValidateAndGetSubscription(ctx, cmd.SubscriptionToken);
    }
  } catch (...) {
    log_->Warn("invalid subscription token", "error", std::current_exception());
    errors::Wrap("invalid subscription token");
  }
  if (held) {
    log_->Debug("subscription served from the read model", "format", cmd.Format, "subscription_id", sub.SubscriptionID);
    return GenerateSubscriptionResult{held->Content, held->ContentType, cmd.Format, UserInfo(ctx, sub, ticket)};
  }

  const std::string mode = cmd.NodeMode.empty() ? "all" : cmd.NodeMode;
  std::vector<dto::Node> nodes;
  try {
    nodes = node_repo_->GetBySubscriptionToken(ctx, cmd.SubscriptionToken, mode);
  } catch (...) {
    log_->Error("failed to get nodes", "error", std::current_exception());
    errors::Wrap("failed to get nodes");
  }
  if (nodes.empty()) {
    log_->Warn("no available nodes found", "token", LinkTokenPrefix(cmd.SubscriptionToken));
    // An ordinary state of a subscription (its plan reaches no node yet),
    // not a fault of the server.
    throw errors::NewNotFoundError("no available nodes");
  }

  const auto formatter = formatters_.find(cmd.Format);
  if (formatter == formatters_.end()) {
    log_->Warn("unsupported format", "format", cmd.Format);
    throw errors::Error("unsupported format: " + cmd.Format);
  }

  std::string credential;
  if (sub.SubscriptionUUID.empty() || credential_secret_.empty()) {
    log_->Warn("generated empty password", "subscription_uuid", sub.SubscriptionUUID, "uuid_empty",
               sub.SubscriptionUUID.empty(), "secret_empty", credential_secret_.empty());
  } else {
    credential = shared::utils::HMACSHA256Hex(credential_secret_, sub.SubscriptionUUID);
  }

  GenerateSubscriptionResult result;
  try {
    result.Content = formatter->second->FormatWithPassword(nodes, credential);
  } catch (const errors::AppError& refusal) {
    // The format cannot carry what the subscription has (v2ray and SIP008
    // without a Shadowsocks node): the client's choice, answered with why.
    log_->Warn("failed to format subscription", "error", refusal.what(), "format", cmd.Format);
    throw;
  } catch (...) {
    log_->Error("failed to format subscription", "error", std::current_exception(), "format", cmd.Format);
    errors::Wrap("failed to format subscription");
  }
  log_->Info("subscription generated successfully", "format", cmd.Format, "node_count", nodes.size(),
             "subscription_uuid", sub.SubscriptionUUID);
  result.ContentType = formatter->second->ContentType();
  result.Format = cmd.Format;
  result.UserInfo = UserInfo(ctx, sub, ticket);
  if (ticket) {
    answers_->Store(
        *ticket, cmd.SubscriptionToken, cmd.NodeMode, cmd.Format,
        std::make_shared<const CachedLinkAnswer>(CachedLinkAnswer{sub, result.Content, result.ContentType}));
  }
  return result;
}

}  // namespace tavok::application::node::usecases
