/*
 * Answers which version a forward agent runs against the latest release, and sends update commands
 * to one agent or to a batch. The single-agent routes load the agent by its public id through
 * LoadAgent, ask for the release through LatestRelease, and do the remaining checks themselves.
 * The batch route hands its ids to a shared use case, which sees forward agents through
 * ForwardAgentFleet, an adapter over the same repository, release lookup and connections. Failures
 * of a dependency are caught with errors::Capture where a route has its own answer for them; other
 * exceptions leave the lambda given to Respond.
 */
#include "internal/interfaces/http/handlers/forward_agent_version_handler.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/common/usecases/batch_agent_update_use_case.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/forward_agent_handler.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/validator.hpp"
#include "internal/shared/version/version.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace forward_app = application::forward;
namespace common = application::common;
namespace errors = shared::errors;
using domain::forward::ForwardAgent;
using nlohmann::ordered_json;
using shared::version::HasNewerVersion;

// At most 100 agent ids: each costs a lookup and an entry in the answer.
struct AgentBatchUpdateRequest {
  std::vector<std::string> AgentIDs;
  bool UpdateAll = false;
  // Neither key is required by the schema: that exactly one of the two is used is a rule across
  // fields, so BatchTriggerUpdate checks it after binding. The function-local static is built on
  // the first call and initialised once even when several threads arrive together.
  static const shared::utils::Schema<AgentBatchUpdateRequest>& GetSchema() {
    static const shared::utils::Schema<AgentBatchUpdateRequest> schema =
        shared::utils::Schema<AgentBatchUpdateRequest>("BatchUpdateRequest")
            .Field("agent_ids", "AgentIDs", &AgentBatchUpdateRequest::AgentIDs, "max=100")
            .Field("update_all", "UpdateAll", &AgentBatchUpdateRequest::UpdateAll, "");
    return schema;
  }
};

// Turns an empty release lookup into an exception, so callers handle "no lookup configured" and
// "the lookup failed" in one place. A call that returns also proves that releases is not null,
// which the later download and checksum calls rely on.
forward_app::AgentRelease LatestRelease(forward_app::AgentReleaseLookup* releases, const shared::Context& ctx,
                                        const std::string& current) {
  if (releases == nullptr) throw errors::Error("agent releases are not available");
  return releases->GetLatestReleaseWithVersionCheck(ctx, current);
}

// The forward agents as the batch update reaches them.
class ForwardAgentFleet final : public common::UpdatableAgents, public common::AgentReleases {
 public:
  ForwardAgentFleet(std::shared_ptr<domain::forward::AgentRepository> agents,
                    std::shared_ptr<forward_app::AgentReleaseLookup> releases,
                    std::shared_ptr<forward_app::AgentConnections> connections)
      : agents_(std::move(agents)), releases_(std::move(releases)), connections_(std::move(connections)) {}

  // An unknown sid comes back as nullopt, while a failing repository throws through to the use
  // case. Keep the two apart: ForwardAgentWords has a separate reason for each, "agent not found"
  // and "failed to retrieve agent".
  std::optional<common::UpdatableAgent> FindBySID(const shared::Context& ctx, const std::string& sid) override {
    auto agent = agents_->GetBySID(ctx, sid);
    if (!agent) return std::nullopt;
    return Of(*agent);
  }
  // Reads one page, the first, with the limit as its size. The second value is the repository's
  // total, not the number returned: with 250 agents and a limit of 100 the pair holds 100 agents
  // and 250, so the caller can tell that some were left out.
  std::pair<std::vector<common::UpdatableAgent>, std::int64_t> ListFirst(const shared::Context& ctx,
                                                                         int limit) override {
    domain::forward::AgentListFilter all;
    all.Page = 1;
    all.PageSize = limit;
    const auto listed = agents_->List(ctx, all);
    std::vector<common::UpdatableAgent> out;
    for (const auto& agent : listed.Agents) out.push_back(Of(agent));
    return {std::move(out), listed.Total};
  }
  // Without connections an agent counts as offline, in step with SendUpdate, which then answers
  // NotConnected instead of dereferencing the empty pointer.
  bool IsOnline(std::uint64_t id) override { return connections_ && connections_->IsAgentOnline(id); }
  std::optional<common::AgentSendFailure> SendUpdate(std::uint64_t id, const common::AgentUpdateCommand& c) override {
    if (!connections_) return common::AgentSendFailure::NotConnected;
    return connections_->SendUpdateCommand(id, c);
  }
  std::string LatestVersion(const shared::Context& ctx, const std::string& current) override {
    return LatestRelease(releases_.get(), ctx, current).Version;
  }
  // releases_ is used without a null check here and in Checksum. LatestVersion throws when it is
  // empty, so it has to have succeeded before either of them is called.
  std::string DownloadURL(const shared::Context& ctx, const std::string& platform, const std::string& arch) override {
    return releases_->GetDownloadURL(ctx, platform, arch);
  }
  std::string Checksum(const shared::Context& ctx, const std::string& platform, const std::string& arch) override {
    return releases_->GetChecksum(ctx, platform, arch);
  }

 private:
  // The values are matched by position, and several of them are texts, so a change to the order of
  // UpdatableAgent's fields has to be repeated here; the compiler may not notice a swap.
  static common::UpdatableAgent Of(const ForwardAgent& a) {
    return {a.ID(), a.SID(), a.AgentVersion(), a.Platform(), a.Arch()};
  }

  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<forward_app::AgentReleaseLookup> releases_;
  std::shared_ptr<forward_app::AgentConnections> connections_;
};

// The texts and log keys with which the shared use case speaks of forward agents. SentLog and the
// two keys match what TriggerUpdate logs, so one search finds single and batch updates alike. In
// the logs "agent_id" is the internal id and "sid" the public one, whereas in the JSON answers of
// this handler "agent_id" carries the public id.
common::BatchUpdateWords ForwardAgentWords() {
  common::BatchUpdateWords w;
  w.NotFoundReason = "agent not found";
  w.LookupFailedReason = "failed to retrieve agent";
  w.OfflineReason = "agent is offline";
  w.DisconnectedReason = "agent disconnected during processing";
  w.LookupFailedLog = "failed to get agent for batch update";
  w.ListFailedLog = "failed to list agents for batch update";
  w.SentLog = "update command sent to agent";
  w.IDKey = "agent_id";
  w.SIDKey = "sid";
  return w;
}

}  // namespace

ForwardAgentVersionHandler::ForwardAgentVersionHandler(std::shared_ptr<domain::forward::AgentRepository> agents,
                                                       std::shared_ptr<forward_app::AgentReleaseLookup> releases,
                                                       std::shared_ptr<forward_app::AgentConnections> connections,
                                                       shared::logger::LoggerPtr log)
    : agents_(agents),
      releases_(releases),
      connections_(connections),
      log_(shared::logger::Required(std::move(log), "ForwardAgentVersionHandler")) {
  // The members were copied from the parameters in the initializer list, so the parameters can be
  // moved away here. The log was already moved into log_, which is why log_ and not log goes to
  // the use case. One fleet object is passed twice because it plays both roles: the agents to
  // update and the source of releases.
  auto fleet = std::make_shared<ForwardAgentFleet>(std::move(agents), std::move(releases), std::move(connections));
  batch_ = std::make_shared<common::BatchAgentUpdateUseCase>(fleet, fleet, ForwardAgentWords(), log_);
}

namespace {

// Loads the agent or throws, so callers go on with a value. A repository failure is logged and
// rethrown as the same exception, which keeps its type for whoever turns it into a response. A
// missing agent is an ordinary NotFound error and is not logged.
ForwardAgent LoadAgent(const Context& c, domain::forward::AgentRepository& agents, const std::string& sid,
                       const shared::logger::LoggerPtr& log) {
  std::optional<ForwardAgent> agent;
  if (auto failure = errors::Capture([&] { agent = agents.GetBySID(c.Ctx(), sid); })) {
    log->Error("failed to get agent", "sid", shared::utils::Echo(sid), "error", failure);
    std::rethrow_exception(failure);
  }
  if (!agent) throw errors::NewUntypedError(errors::ErrorType::NotFound, "Forward agent not found");
  return std::move(*agent);
}

}  // namespace

void ForwardAgentVersionHandler::GetAgentVersion(Context& c) const {
  Respond(c, [&] {
    const ForwardAgent agent = LoadAgent(c, *agents_, ParseAgentShortID(c), log_);
    // The empty latest_version and the false has_update hold their places: ordered_json keeps
    // insertion order, and assigning to an existing key later leaves it where it is.
    ordered_json out = {{"agent_id", agent.SID()},      {"current_version", agent.AgentVersion()},
                        {"latest_version", ""},         {"has_update", false},
                        {"platform", agent.Platform()}, {"arch", agent.Arch()}};
    forward_app::AgentRelease release;
    // Not knowing the release is no error for this route. The answer still succeeds with what is
    // known of the agent: latest_version is taken out instead of being sent empty, and has_update
    // stays false.
    if (auto failure =
            errors::Capture([&] { release = LatestRelease(releases_.get(), c.Ctx(), agent.AgentVersion()); })) {
      log_->Warn("failed to get latest release", "error", failure);
      out.erase("latest_version");
      SuccessResponse(c, out);
      return;
    }
    out["latest_version"] = release.Version;
    out["has_update"] = HasNewerVersion(agent.AgentVersion(), release.Version);
    // The download URL is an extra: it needs both platform and architecture, and if the lookup
    // throws or yields an empty text the key is simply left out, without a log line. url is read
    // after Capture has run, as && evaluates from left to right.
    if (!agent.Platform().empty() && !agent.Arch().empty()) {
      std::string url;
      if (!errors::Capture([&] { url = releases_->GetDownloadURL(c.Ctx(), agent.Platform(), agent.Arch()); }) &&
          !url.empty()) {
        out["download_url"] = url;
      }
    }
    if (!release.PublishedAt.empty()) out["published_at"] = release.PublishedAt;
    SuccessResponse(c, out);
  });
}

// Checks run from the agent to the release: online, platform known, newer version, download URL,
// checksum. Each failed step answers and returns, so SendUpdateCommand is reached with a complete
// command. A state of the agent that rules out the update answers 409, an unknown platform 400,
// and missing release data 503.
void ForwardAgentVersionHandler::TriggerUpdate(Context& c) const {
  Respond(c, [&] {
    const ForwardAgent agent = LoadAgent(c, *agents_, ParseAgentShortID(c), log_);
    if (!connections_ || !connections_->IsAgentOnline(agent.ID())) {
      ErrorResponse(c, 409, "Agent is offline, cannot send update command");
      return;
    }
    if (agent.Platform().empty() || agent.Arch().empty()) {
      ErrorResponse(c, 400, "Agent platform or architecture is unknown");
      return;
    }
    forward_app::AgentRelease release;
    if (auto failure =
            errors::Capture([&] { release = LatestRelease(releases_.get(), c.Ctx(), agent.AgentVersion()); })) {
      log_->Error("failed to get latest release", "error", failure);
      ErrorResponse(c, 503, "Failed to get latest release information");
      return;
    }
    if (!HasNewerVersion(agent.AgentVersion(), release.Version)) {
      ErrorResponse(c, 409, "Agent is already at the latest version");
      return;
    }
    // The URL and checksum start empty and are filled in by the two lookups below. The random
    // command id goes to the agent, into the log and into the answer, so the three can be matched.
    forward_app::AgentUpdateCommand cmd{shared::utils::RandomUUID(), release.Version, "", ""};
    if (auto failure = errors::Capture(
            [&] { cmd.DownloadURL = releases_->GetDownloadURL(c.Ctx(), agent.Platform(), agent.Arch()); })) {
      log_->Error("failed to get download URL", "platform", agent.Platform(), "arch", agent.Arch(), "error", failure);
      ErrorResponse(c, 503, "No download available for agent's platform and architecture");
      return;
    }
    const auto checksum_failure =
        errors::Capture([&] { cmd.Checksum = releases_->GetChecksum(c.Ctx(), agent.Platform(), agent.Arch()); });
    // A lookup that throws and one that returns an empty text are refused alike. The log tells
    // them apart through "error", which is the exception's message in the first case and "empty
    // checksum" in the second.
    if (checksum_failure || cmd.Checksum.empty()) {
      log_->Error("no checksum for agent update, command not sent", "platform", agent.Platform(), "arch", agent.Arch(),
                  "error", checksum_failure ? errors::Message(checksum_failure) : "empty checksum");
      ErrorResponse(c, 503, "No checksum available for agent's platform and architecture");
      return;
    }
    // The agent may have gone offline since the check at the top, so NotConnected is answered here
    // as well, again with 409. An empty result means that the command was accepted for sending; it
    // does not say that the agent has installed anything.
    if (const auto failed = connections_->SendUpdateCommand(agent.ID(), cmd)) {
      log_->Error("failed to send update command to agent", "agent_id", agent.ID(), "sid", agent.SID());
      switch (*failed) {
        case forward_app::AgentSendFailure::NotConnected:
          ErrorResponse(c, 409, "Agent disconnected while processing request");
          return;
        case forward_app::AgentSendFailure::QueueFull:
          ErrorResponse(c, 503, "Agent command queue is full, please try again later");
          return;
        case forward_app::AgentSendFailure::Other:
          ErrorResponse(c, 500, "Failed to send update command");
          return;
      }
    }
    log_->Info("update command sent to agent", "agent_id", agent.ID(), "sid", agent.SID(), "command_id", cmd.CommandID,
               "target_version", release.Version, "checksum", cmd.Checksum);
    SuccessResponse(c,
                    ordered_json{{"agent_id", agent.SID()},
                                 {"command_id", cmd.CommandID},
                                 {"target_version", release.Version},
                                 {"message", "Update command sent successfully"}},
                    "Update command sent");
  });
}

void ForwardAgentVersionHandler::BatchTriggerUpdate(Context& c) const {
  Respond(c, [&] {
    AgentBatchUpdateRequest req;
    // BindJSON gives back something true on failure, so this branch is the refusal.
    if (BindJSON(c, req)) {
      ErrorResponse(c, 400, "Invalid request body");
      return;
    }
    if (!req.AgentIDs.empty() && req.UpdateAll) {
      ErrorResponse(c, 400, "Cannot specify both agent_ids and update_all");
      return;
    }
    if (req.AgentIDs.empty() && !req.UpdateAll) {
      ErrorResponse(c, 400, "Either agent_ids or update_all must be specified");
      return;
    }
    // With update_all the id list is empty by the checks above, and that empty list is what tells
    // the use case to take the listed agents instead of named ones.
    const auto result = batch_->Execute(c.Ctx(), req.AgentIDs);
    // Stopped covers failures that end the whole batch. What happened to single agents is part of
    // the result's JSON, which is sent as a success.
    switch (result.Stopped) {
      case common::BatchUpdateResult::Stop::ListingFailed:
        ErrorResponse(c, 500, "Failed to list agents");
        return;
      case common::BatchUpdateResult::Stop::ReleaseFailed:
        ErrorResponse(c, 503, "Failed to get latest release information");
        return;
      case common::BatchUpdateResult::Stop::None:
        break;
    }
    SuccessResponse(c, result.ToJSON("agent_id"), "Batch update processed");
  });
}

}  // namespace tavok::interfaces::http::handlers
