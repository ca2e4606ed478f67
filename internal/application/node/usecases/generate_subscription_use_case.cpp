#include "internal/application/node/usecases/generate_subscription_use_case.hpp"

#include <chrono>
#include <stdexcept>

#include "internal/application/common/services/agent_requests.hpp"
#include "internal/application/node/usecases/clash_surge_formatter.hpp"
#include "internal/application/node/usecases/subscription_templates.hpp"
#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/application/traffic/traffic_sums.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"

namespace tavok::application::node::usecases {

namespace errors = ::tavok::shared::errors;

std::string LinkTokenPrefix(std::string_view link_token) { return std::string(link_token.substr(0, 8)) + "..."; }

void RequireUnexpired(const SubscriptionValidationResult& subscription, shared::Instant now,
                      shared::logger::RecordLimit& records) {
  if (subscription.EndDate >= now) return;
  records.WriteLast(shared::logger::Level::Warn, "subscription expired",
                    shared::logger::MakeFields("subscription_id", subscription.SubscriptionID), "end_date",
                    subscription.EndDate);
  throw errors::NewValidationError("subscription is expired");
}

void RecordUnknownLinkToken(std::string_view link_token, shared::logger::RecordLimit& records) {
  records.WriteLast(shared::logger::Level::Warn, "subscription not found", {}, "link_token_prefix",
                    LinkTokenPrefix(link_token));
}

GenerateSubscriptionUseCase::GenerateSubscriptionUseCase(
    std::shared_ptr<NodeRepository> node_repo, std::shared_ptr<SubscriptionTokenValidator> token_validator,
    std::shared_ptr<const SubscriptionTemplateLoader> templates, domain::node::NodeServerCredentials keys,
    std::string credential_secret, std::shared_ptr<SubscriptionTrafficReader> traffic, shared::logger::LoggerPtr log,
    std::shared_ptr<LinkAnswers> answers, std::shared_ptr<shared::logger::RecordLimit> records)
    : node_repo_(std::move(node_repo)),
      token_validator_(std::move(token_validator)),
      credential_secret_(std::move(credential_secret)),
      traffic_(std::move(traffic)),
      log_(std::move(log)),
      answers_(std::move(answers)),
      records_(std::move(records)) {
  if (!node_repo_) throw std::invalid_argument("GenerateSubscriptionUseCase: no node repository");
  if (!token_validator_) throw std::invalid_argument("GenerateSubscriptionUseCase: no token validator");
  if (!templates) throw std::invalid_argument("GenerateSubscriptionUseCase: no template loader");
  if (!traffic_) throw std::invalid_argument("GenerateSubscriptionUseCase: no traffic reader");
  if (!records_) throw std::invalid_argument("GenerateSubscriptionUseCase: no record limit");
  log_ = shared::logger::Required(std::move(log_), "GenerateSubscriptionUseCase");
  auto renderer = std::make_shared<const TemplateRenderer>(std::move(templates), keys);
  formatters_.emplace("clash", std::make_unique<TemplateClashFormatter>(renderer, ClashFormatter(keys)));
  formatters_.emplace("surge", std::make_unique<TemplateSurgeFormatter>(renderer, SurgeFormatter(keys)));
  formatters_.emplace("base64", std::make_unique<Base64Formatter>(keys));
  formatters_.emplace("v2ray", std::make_unique<V2RayFormatter>(keys));
  formatters_.emplace("sip008", std::make_unique<SIP008Formatter>(keys));
}

std::shared_ptr<const CredentialTemplate> PlanRenderings::Get(
    std::string_view mode_class, std::string_view format,
    const std::function<std::optional<CredentialTemplate>()>& make) {
  std::string key(mode_class);
  key.push_back('/');
  key += format;
  {
    std::lock_guard lock(mu_);
    if (const auto held = held_.find(key); held != held_.end()) return held->second;
  }
  // Made outside the lock: two first fetches at once make the same bytes.
  auto made = make();
  std::shared_ptr<const CredentialTemplate> out;
  if (made) out = std::make_shared<const CredentialTemplate>(std::move(*made));
  std::lock_guard lock(mu_);
  return held_.try_emplace(std::move(key), std::move(out)).first->second;
}

std::string_view LinkModeClass(std::string_view mode) {
  if (mode == "origin" || mode == "forward") return mode;
  if (mode.empty() || mode == "all") return "all";
  return "other";
}

namespace {

// How long after a link's request began its usage figures are waited for.
// They are the one part of a link that Redis holds, and they wait on it as
// an agent's token check does (its report's budget less the acknowledged
// writes' margin): a Redis that hangs costs a link no more than an agent's
// request, where the Redis client's own time-out would cost it 5 s.
constexpr std::chrono::milliseconds kLinkFiguresBudget = common::kAgentReportBudget - traffic::kAcknowledgedWriteMargin;

std::string LinkUserInfoText(const SubscriptionValidationResult& sub, const SubscriptionTrafficUsage& usage) {
  const long long expire =
      sub.Lifetime ? 0 : std::chrono::duration_cast<std::chrono::seconds>(sub.EndDate.time_since_epoch()).count();
  // Clients read these as 64-bit signed numbers, as they read the JSON
  // answers' figures.
  return "upload=" + std::to_string(traffic::AnsweredBytes(usage.Upload)) +
         "; download=" + std::to_string(traffic::AnsweredBytes(usage.Download)) +
         "; total=" + std::to_string(sub.TrafficLimit) + "; expire=" + std::to_string(expire < 0 ? 0 : expire);
}

template <typename List>
void AppendLinkRecords(std::vector<dto::Node>& out, const List& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// A usage read left short by the end of the request that made it (its
// client went away, its budget ran out): the fetches that waited on it
// read again under their own requests.
struct UsageReadEnded : std::runtime_error {
  UsageReadEnded() : std::runtime_error("usage read ended with its request") {}
};

}  // namespace

std::optional<std::string> GenerateSubscriptionUseCase::UserInfo(const shared::Context& ctx,
                                                                 const SubscriptionValidationResult& sub,
                                                                 std::optional<std::uint64_t> ticket) const {
  if (ticket) {
    if (const auto recent = answers_->RecentUsage(sub.SubscriptionID)) return LinkUserInfoText(sub, *recent);
  }
  // The figures are a courtesy to the client: figures that could not be
  // read whole leave the header out (a part of the use shown as the whole
  // would tell the client it has traffic it has not), the subscription is
  // served all the same, and nothing of that read is kept. The reader
  // records what failed.
  std::optional<SubscriptionTrafficUsage> usage;
  if (auto failure = errors::Capture([&] {
        if (!ticket) {
          // Nothing is kept while the read model cannot hear of changes,
          // and nothing is shared either.
          usage = traffic_->GetUsage(ctx, sub);
          return;
        }
        usage = usage_reads_.Do(ctx, UsageRead{sub.SubscriptionID, *ticket}, [&] {
          // A read that ended while this one came to lead kept its figures.
          if (auto kept = answers_->RecentUsage(sub.SubscriptionID)) return kept;
          auto read = traffic_->GetUsage(ctx, sub);
          if (!read && ctx.Done()) throw UsageReadEnded();
          if (read) answers_->StoreUsage(*ticket, sub.SubscriptionID, *read);
          return read;
        });
      })) {
    usage.reset();
    if (!errors::FindError<UsageReadEnded>(failure)) {
      log_->Warn("failed to read subscription traffic", "subscription_id", sub.SubscriptionID, "error", failure);
    }
  }
  if (!usage) return std::nullopt;
  return LinkUserInfoText(sub, *usage);
}

void GenerateSubscriptionUseCase::RequireWellFormed(std::string_view link_token) const {
  if (LinkTokenWellFormed(link_token)) return;
  // Refused as unknown before any lookup: no stored token has such a shape,
  // and a lenient comparison must not get the chance to match one.
  // Told as the store's look-up would tell it.
  RecordUnknownLinkToken(link_token, *records_);
  errors::WrapErrors("invalid subscription token", [] { throw errors::NewNotFoundError("subscription not found"); });
}

const SubscriptionValidationResult& GenerateSubscriptionUseCase::HeldSubscription(const CachedLinkAnswer& held) const {
  // Expiry is a date, not an event: no invalidation announces it.
  errors::WrapErrors("invalid subscription token",
                     [&] { RequireUnexpired(held.Subscription, shared::biztime::NowUTC(), *records_); });
  log_->Debug("subscription served from the read model", "subscription_id", held.Subscription.SubscriptionID);
  return held.Subscription;
}

std::optional<GenerateSubscriptionResult> GenerateSubscriptionUseCase::ServeHeld(
    const GenerateSubscriptionCommand& cmd) {
  // A refusal is left to Execute, which logs it where the request's own
  // checks (the rate limit first) have run.
  if (!LinkTokenWellFormed(cmd.SubscriptionToken)) return std::nullopt;
  const std::optional<std::uint64_t> ticket = answers_ ? answers_->Ticket() : std::nullopt;
  if (!ticket) return std::nullopt;
  const auto held = answers_->Find(cmd.SubscriptionToken, LinkModeClass(cmd.NodeMode), cmd.Format);
  if (!held || held->Subscription.EndDate < shared::biztime::NowUTC()) return std::nullopt;
  std::optional<std::string> user_info;
  if (cmd.WithUserInfo) {
    const auto usage = answers_->RecentUsage(held->Subscription.SubscriptionID);
    if (!usage) return std::nullopt;  // reading the figures waits on the stores
    user_info = LinkUserInfoText(held->Subscription, *usage);
  }
  return GenerateSubscriptionResult{held->Content, held->ContentType, cmd.Format, std::move(user_info)};
}

std::shared_ptr<const PlanNodes> GenerateSubscriptionUseCase::PlanNodesOf(const shared::Context& ctx,
                                                                          const SubscriptionValidationResult& sub,
                                                                          std::optional<std::uint64_t> ticket) {
  if (ticket) {
    if (auto held = answers_->FindPlanNodes(sub.PlanID)) return held;
  }
  auto read = std::make_shared<const PlanNodes>(node_repo_->GetPlanNodes(ctx, sub.PlanID, sub.PlanType == "hybrid"));
  if (ticket && read->Complete) answers_->StorePlanNodes(*ticket, sub.PlanID, read);
  return read;
}

// The records by plan type and mode: the plan's share (group nodes and
// their system copies, the same for every subscriber of the plan) and the
// subscriber's own copies. Where the answer is one of the plan's lists as it
// stands, that list is shared rather than copied.
std::shared_ptr<const std::vector<dto::Node>> GenerateSubscriptionUseCase::Collect(
    const shared::Context& ctx, const SubscriptionValidationResult& sub, const std::string& mode,
    std::optional<std::uint64_t> ticket, std::shared_ptr<const PlanNodes>& share) {
  if (!sub.PlanFound) {
    log_->Error("failed to query plan", "error", "plan not found", "plan_id", sub.PlanID);
    throw errors::Error("plan not found");
  }
  auto out = std::make_shared<std::vector<dto::Node>>();
  if (sub.PlanType == "forward") {
    if (mode == "origin") {
      log_->Info("forward plan has no origin nodes", "user_id", sub.UserID, "mode", mode);
      return out;
    }
    auto user = node_repo_->GetUserCopies(ctx, sub.UserID);
    if (user.RuleCount == 0) {
      log_->Info("no forward rules found for user", "user_id", sub.UserID);
      return out;
    }
    log_->Info("retrieved forward plan nodes for user", "user_id", sub.UserID, "forward_rule_count", user.RuleCount,
               "forwarded_node_count", user.Copies.size(), "mode", mode);
    *out = std::move(user.Copies);
    return out;
  }

  const auto plan = PlanNodesOf(ctx, sub, ticket);
  if (sub.PlanType == "hybrid") {
    const bool with_copies = mode == "forward" || mode == "all";
    if (mode != "forward") AppendLinkRecords(*out, plan->GroupNodes);
    if (with_copies) AppendLinkRecords(*out, plan->SystemCopies);
    const std::size_t group_part = out->size();
    std::size_t user_part = 0;
    if (with_copies) {
      auto user = node_repo_->GetUserCopies(ctx, sub.UserID);
      user_part = user.Copies.size();
      out->insert(out->end(), std::make_move_iterator(user.Copies.begin()), std::make_move_iterator(user.Copies.end()));
    }
    log_->Info("retrieved hybrid plan nodes", "user_id", sub.UserID, "plan_id", sub.PlanID, "resource_group_node_count",
               group_part, "user_forward_node_count", user_part, "total_count", out->size(), "mode", mode);
    if (!with_copies) share = plan;
    return out;
  }

  share = plan;
  if (plan->GroupCount == 0) {
    log_->Info("no resource groups associated with plan", "plan_id", sub.PlanID);
    return out;
  }
  if (plan->GroupNodes.empty()) {
    log_->Info("no nodes in resource groups for plan", "plan_id", sub.PlanID);
    return out;
  }
  log_->Info("retrieved nodes for subscription token", "subscription_id", sub.SubscriptionID, "plan_id", sub.PlanID,
             "group_count", plan->GroupCount, "node_count", plan->GroupNodes.size(), "forwarded_count",
             plan->SystemCopies.size(), "mode", mode);
  const bool with_groups = mode != "forward";
  const bool with_copies = mode != "origin" && !plan->SystemCopies.empty();
  if (with_groups && !with_copies) return {plan, &plan->GroupNodes};
  if (with_copies && !with_groups) return {plan, &plan->SystemCopies};
  if (with_groups) AppendLinkRecords(*out, plan->GroupNodes);
  if (with_copies) AppendLinkRecords(*out, plan->SystemCopies);
  return out;
}

GenerateSubscriptionResult GenerateSubscriptionUseCase::Execute(const shared::Context& ctx,
                                                                const GenerateSubscriptionCommand& cmd) {
  const shared::Context figures_ctx = ctx.WithDeadline(std::chrono::steady_clock::now() + kLinkFiguresBudget);
  RequireWellFormed(cmd.SubscriptionToken);
  const std::string mode = cmd.NodeMode.empty() ? "all" : cmd.NodeMode;
  // Answers are kept by what they depend on: every unknown mode text
  // selects the same records, so they share one entry.
  const std::string_view mode_class = LinkModeClass(mode);
  // Taken before anything is read: an answer whose reads raced a change is
  // not kept.
  const std::optional<std::uint64_t> ticket = answers_ ? answers_->Ticket() : std::nullopt;
  std::shared_ptr<const CachedLinkAnswer> held;
  if (ticket) held = answers_->Find(cmd.SubscriptionToken, mode_class, cmd.Format);
  if (held) {
    const auto& sub = HeldSubscription(*held);
    return GenerateSubscriptionResult{held->Content, held->ContentType, cmd.Format,
                                      cmd.WithUserInfo ? UserInfo(figures_ctx, sub, ticket) : std::nullopt};
  }

  // The validator records its refusal (or its failed read) once, with
  // what it knows of the subscription; the wrap only names the step.
  SubscriptionValidationResult sub = errors::WrapErrors("invalid subscription token", [&] {
    return token_validator_->ValidateAndGetSubscription(ctx, cmd.SubscriptionToken);
  });

  std::shared_ptr<const std::vector<dto::Node>> nodes;
  // Set when the list is the plan's alone: then its rendering, with the
  // subscriber's places marked, is the same for every subscriber.
  std::shared_ptr<const PlanNodes> share;
  errors::WrapErrors(
      "failed to get nodes", [&] { nodes = Collect(ctx, sub, mode, ticket, share); },
      shared::logger::OnFailure(log_, "failed to get nodes"));
  if (nodes->empty()) {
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
    const SubscriptionFormatter& format = *formatter->second;
    std::shared_ptr<const CredentialTemplate> held_rendering;
    // Only while the read model follows changes and holds the records: they
    // are then the plan's as they stand, and so is what is made from them.
    if (ticket && share && share->Complete && !credential.empty() && format.Spliceable()) {
      held_rendering = share->Renderings->Get(mode_class, cmd.Format, [&] {
        return CredentialTemplate::Of([&](std::string_view made_up) { return format.Inner(*nodes, made_up); },
                                      format.CredentialAsYAMLScalar());
      });
    }
    result.Content =
        held_rendering ? format.Outer(held_rendering->Fill(credential)) : format.FormatWithPassword(*nodes, credential);
  } catch (const errors::AppError& refusal) {
    // The format cannot carry what the subscription has (v2ray and SIP008
    // without a Shadowsocks node): the client's choice, answered with why.
    log_->Warn("failed to format subscription", "error", refusal.what(), "format", cmd.Format);
    throw;
  } catch (...) {
    log_->Error("failed to format subscription", "error", std::current_exception(), "format", cmd.Format);
    errors::Wrap("failed to format subscription");
  }
  log_->Info("subscription generated successfully", "format", cmd.Format, "node_count", nodes->size(),
             "subscription_uuid", sub.SubscriptionUUID);
  result.ContentType = formatter->second->ContentType();
  result.Format = cmd.Format;
  if (cmd.WithUserInfo) result.UserInfo = UserInfo(figures_ctx, sub, ticket);
  if (ticket) {
    answers_->Store(
        *ticket, cmd.SubscriptionToken, mode_class, cmd.Format,
        std::make_shared<const CachedLinkAnswer>(CachedLinkAnswer{sub, result.Content, result.ContentType}));
  }
  return result;
}

}  // namespace tavok::application::node::usecases
