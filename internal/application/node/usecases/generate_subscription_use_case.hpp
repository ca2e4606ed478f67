#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/node/dto/delivery_node.hpp"
#include "internal/application/node/usecases/link_token.hpp"
#include "internal/application/node/usecases/subscription_formatter.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"
#include "internal/shared/utils/instant.hpp"
#include "internal/shared/utils/single_flight.hpp"

namespace tavok::application::node::usecases {

class SubscriptionTemplateLoader;

// What a valid link token resolves to, in one read: the subscription's
// UUID (the source of the subscriber's credential), the figures its clients
// are shown, and what the collection of its endpoints and its usage need.
struct SubscriptionValidationResult {
  std::string SubscriptionUUID;
  std::uint64_t SubscriptionID = 0;
  shared::Instant EndDate{};
  bool Lifetime = false;           // the end date means "no expiry"
  std::uint64_t TrafficLimit = 0;  // bytes; 0 = unlimited
  std::uint64_t UserID = 0;
  std::uint64_t PlanID = 0;
  bool PlanFound = false;  // the plan row exists and is not deleted
  std::string PlanType;
  shared::Instant PeriodStart{};
  shared::Instant PeriodEnd{};
};

// Checks a link token against its subscription's status, start and end
// date, in that order. Refusals are AppErrors a client may see (404 unknown
// token, 400 with the status in words, "subscription has not started",
// "subscription is expired"); a failed read is "failed to validate
// subscription" (500). The token is compared exactly, byte for byte.
class SubscriptionTokenValidator {
 public:
  virtual ~SubscriptionTokenValidator() = default;
  virtual SubscriptionValidationResult ValidateAndGetSubscription(const shared::Context& ctx,
                                                                  std::string_view link_token) = 0;
  virtual void Validate(const shared::Context& ctx, std::string_view link_token) = 0;
};

// A node found by its agent-token hash, for the agents' token check.
struct NodeData {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
  std::string TokenHash;
  std::string Status;
};

// A plan's answers held with the subscriber's places marked, by mode class
// and format, made on first use. A key whose answer cannot be held so
// (a format that quotes what it is given, a list a format refuses) holds
// nothing, and the full rendering serves it.
class PlanRenderings {
 public:
  std::shared_ptr<const CredentialTemplate> Get(std::string_view mode_class, std::string_view format,
                                                const std::function<std::optional<CredentialTemplate>()>& make);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const CredentialTemplate>, std::less<>> held_;
};

// What a plan reaches whoever subscribes to it: the active nodes of its
// active groups and their copies served by administrator forward rules.
// Complete is false when a read was absorbed (records without their
// details, copies left out): such a list is served but never kept.
// Renderings live and go with the records they were made from.
struct PlanNodes {
  std::size_t GroupCount = 0;
  std::vector<dto::Node> GroupNodes;
  std::vector<dto::Node> SystemCopies;
  bool Complete = true;
  std::shared_ptr<PlanRenderings> Renderings = std::make_shared<PlanRenderings>();
};

// The copies of nodes served by one user's own forward rules.
struct UserCopies {
  std::size_t RuleCount = 0;
  std::vector<dto::Node> Copies;
};

// Reads the delivery records. GetPlanNodes absorbs failed configuration
// reads when absorb_configs is set (hybrid plans) and always absorbs failed
// reads of the copies; other failures are thrown as they are.
class NodeRepository {
 public:
  virtual ~NodeRepository() = default;
  virtual PlanNodes GetPlanNodes(const shared::Context& ctx, std::uint64_t plan_id, bool absorb_configs) = 0;
  virtual UserCopies GetUserCopies(const shared::Context& ctx, std::uint64_t user_id) = 0;
  virtual NodeData GetByTokenHash(const shared::Context& ctx, std::string_view token_hash) = 0;
};

// The traffic a subscription has used in its current billing period, as its
// quota counts it, for the clients' usage display.
struct SubscriptionTrafficUsage {
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
};
class SubscriptionTrafficReader {
 public:
  virtual ~SubscriptionTrafficReader() = default;
  // The subscription as the link token resolved it: its plan type says
  // which traffic counts, its period which days. Nothing when a part of the
  // use could not be read: a client must not be shown a part as the whole.
  virtual std::optional<SubscriptionTrafficUsage> GetUsage(const shared::Context& ctx,
                                                           const SubscriptionValidationResult& sub) = 0;
};

// One link answer as the uncached path rendered it, with the subscription
// it was rendered for (its end date is checked again on every fetch).
struct CachedLinkAnswer {
  SubscriptionValidationResult Subscription;
  std::string Content;
  std::string ContentType;
};

// Where link answers are kept between fetches (the read model), by token,
// mode class (LinkModeClass) and format, with each plan's node records
// that every subscriber of the plan shares. Ticket is nothing while answers
// must not be kept (the read model cannot hear of changes); a fill presents
// the ticket taken before its reads and is refused when anything changed
// since.
class LinkAnswers {
 public:
  virtual ~LinkAnswers() = default;
  virtual std::optional<std::uint64_t> Ticket() = 0;
  virtual std::shared_ptr<const CachedLinkAnswer> Find(std::string_view token, std::string_view mode,
                                                       std::string_view format) = 0;
  virtual void Store(std::uint64_t ticket, std::string_view token, std::string_view mode, std::string_view format,
                     std::shared_ptr<const CachedLinkAnswer> answer) = 0;
  // The usage figures read for the subscription a moment ago, if any.
  virtual std::optional<SubscriptionTrafficUsage> RecentUsage(std::uint64_t subscription_id) = 0;
  virtual void StoreUsage(std::uint64_t ticket, std::uint64_t subscription_id,
                          const SubscriptionTrafficUsage& usage) = 0;
  virtual std::shared_ptr<const PlanNodes> FindPlanNodes(std::uint64_t plan_id) = 0;
  virtual void StorePlanNodes(std::uint64_t ticket, std::uint64_t plan_id, std::shared_ptr<const PlanNodes> nodes) = 0;
};

// What a link's answer depends on of its mode text: "origin", "forward",
// "all" (also the empty text) or "other" for every other text, which all
// select the same records.
std::string_view LinkModeClass(std::string_view mode);

// Refuses a subscription whose end date lies before now: warns "subscription
// expired" (through `records`: once a minute per subscription) and throws
// "subscription is expired" (400). An end date equal to now still passes.
void RequireUnexpired(const SubscriptionValidationResult& subscription, shared::Instant now,
                      shared::logger::RecordLimit& records);

// The one record of a link token that matches nothing, "subscription not
// found" with the token's prefix: a warning (the client's mistake), through
// `records`, once a minute for the whole process with the count, so that a
// scanner of tokens does not fill the log.
void RecordUnknownLinkToken(std::string_view link_token, shared::logger::RecordLimit& records);

struct GenerateSubscriptionCommand {
  std::string SubscriptionToken;
  std::string Format;
  std::string NodeMode;  // empty: "all"
  // Whether the result needs the usage header's text (the plain link).
  bool WithUserInfo = true;
};

struct GenerateSubscriptionResult {
  std::string Content;
  std::string ContentType;
  std::string Format;
  // "upload=..; download=..; total=..; expire=.." for the Subscription-Userinfo
  // header; nothing when the command asked for none, or when the usage
  // figures could not be read whole (the header is then left out).
  std::optional<std::string> UserInfo;
};

class GenerateSubscriptionExecutor {
 public:
  virtual ~GenerateSubscriptionExecutor() = default;
  virtual GenerateSubscriptionResult Execute(const shared::Context& ctx, const GenerateSubscriptionCommand& cmd) = 0;
  // The answer when the read model holds all of it (usage figures
  // included), without waiting on anything, logging or throwing; nothing
  // otherwise (refusals included), and then Execute gives the answer.
  virtual std::optional<GenerateSubscriptionResult> ServeHeld(const GenerateSubscriptionCommand& cmd) = 0;
};

// Validates the link token (one read resolves it into everything the rest
// needs), collects the records, derives the subscriber's credential (hex
// HMAC-SHA256 of the subscription UUID under the JWT secret, as node agents
// derive it) and renders the asked format. Usage figures that could not be
// read whole leave the usage header out, and nothing of that read is kept,
// so the next fetch reads them again. With a read model (answers, the one port that
// may be left out: without it every fetch is rendered anew), an answer it holds
// is served again after its end date is checked against the clock, with
// usage figures at most a few seconds old; every answer the uncached path
// renders is offered to it, and so are the plan's own records, which every
// subscriber of the plan shares (a miss then reads only what is the
// subscriber's own).
class GenerateSubscriptionUseCase final : public GenerateSubscriptionExecutor {
 public:
  GenerateSubscriptionUseCase(std::shared_ptr<NodeRepository> node_repo,
                              std::shared_ptr<SubscriptionTokenValidator> token_validator,
                              std::shared_ptr<const SubscriptionTemplateLoader> templates,
                              domain::node::NodeServerCredentials keys, std::string credential_secret,
                              std::shared_ptr<SubscriptionTrafficReader> traffic, shared::logger::LoggerPtr log,
                              std::shared_ptr<LinkAnswers> answers,
                              std::shared_ptr<shared::logger::RecordLimit> records);

  GenerateSubscriptionResult Execute(const shared::Context& ctx, const GenerateSubscriptionCommand& cmd) override;
  std::optional<GenerateSubscriptionResult> ServeHeld(const GenerateSubscriptionCommand& cmd) override;

 private:
  std::optional<std::string> UserInfo(const shared::Context& ctx, const SubscriptionValidationResult& sub,
                                      std::optional<std::uint64_t> ticket) const;
  void RequireWellFormed(std::string_view link_token) const;
  const SubscriptionValidationResult& HeldSubscription(const CachedLinkAnswer& held) const;
  std::shared_ptr<const std::vector<dto::Node>> Collect(const shared::Context& ctx,
                                                        const SubscriptionValidationResult& sub,
                                                        const std::string& mode, std::optional<std::uint64_t> ticket,
                                                        std::shared_ptr<const PlanNodes>& share);
  std::shared_ptr<const PlanNodes> PlanNodesOf(const shared::Context& ctx, const SubscriptionValidationResult& sub,
                                               std::optional<std::uint64_t> ticket);

  std::shared_ptr<NodeRepository> node_repo_;
  std::shared_ptr<SubscriptionTokenValidator> token_validator_;
  std::map<std::string, std::unique_ptr<SubscriptionFormatter>, std::less<>> formatters_;
  std::string credential_secret_;
  std::shared_ptr<SubscriptionTrafficReader> traffic_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<LinkAnswers> answers_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
  // The usage reads under way, by subscription and the read model's
  // ticket: a herd of a subscriber's clients whose figures the read model
  // no longer holds sends one read, and a fetch never joins a read that
  // began before a change it has seen.
  struct UsageRead {
    std::uint64_t subscription_id = 0;
    std::uint64_t ticket = 0;
    bool operator==(const UsageRead&) const = default;
  };
  struct UsageReadHash {
    std::size_t operator()(const UsageRead& r) const {
      return std::hash<std::uint64_t>{}(r.subscription_id * 0x9E3779B97F4A7C15ULL ^ r.ticket);
    }
  };
  mutable shared::utils::SingleFlight<UsageRead, std::optional<SubscriptionTrafficUsage>, UsageReadHash> usage_reads_;
};

// The first 8 characters of a link token and "...": all of it a log may show.
std::string LinkTokenPrefix(std::string_view link_token);

}  // namespace tavok::application::node::usecases
