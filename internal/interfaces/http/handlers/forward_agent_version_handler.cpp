#include "internal/interfaces/http/handlers/forward_agent_version_handler.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/forward/ports.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/forward_agent_handler.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/validator.hpp"
#include "internal/shared/version/version.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace forward_app = application::forward;
namespace errors = shared::errors;
using domain::forward::ForwardAgent;
using nlohmann::ordered_json;
using shared::version::HasNewerVersion;

constexpr int kAgentUpdateAllLimit = 1000;

struct AgentBatchUpdateRequest {
  std::vector<std::string> AgentIDs;
  bool UpdateAll = false;
  static const shared::utils::Schema<AgentBatchUpdateRequest>& GetSchema() {
    static const shared::utils::Schema<AgentBatchUpdateRequest> schema =
        shared::utils::Schema<AgentBatchUpdateRequest>("BatchUpdateRequest")
            .Field("agent_ids", "AgentIDs", &AgentBatchUpdateRequest::AgentIDs, "")
            .Field("update_all", "UpdateAll", &AgentBatchUpdateRequest::UpdateAll, "");
    return schema;
  }
};

// What one agent's update came to.
struct Outcome {
  std::string Status;  // "succeeded", "failed", "skipped"
  std::string CommandID;
  std::string Reason;
};

}  // namespace

ForwardAgentVersionHandler::ForwardAgentVersionHandler(std::shared_ptr<domain::forward::AgentRepository> agents,
                                                       std::shared_ptr<forward_app::AgentReleaseLookup> releases,
                                                       std::shared_ptr<forward_app::AgentConnections> connections,
                                                       shared::logger::LoggerPtr log)
    : agents_(std::move(agents)),
      releases_(std::move(releases)),
      connections_(std::move(connections)),
      log_(log ? std::move(log) : shared::logger::NewLogger()) {}

namespace {

ForwardAgent LoadAgent(const Context& c, domain::forward::AgentRepository& agents, const std::string& sid,
                       const shared::logger::LoggerPtr& log) {
  std::optional<ForwardAgent> agent;
  if (auto failure = errors::Capture([&] { agent = agents.GetBySID(c.Ctx(), sid); })) {
    log->Error("failed to get agent", "sid", sid, "error", failure);
    std::rethrow_exception(failure);
  }
  if (!agent) throw errors::NewUntypedError(errors::ErrorType::NotFound, "Forward agent not found");
  return std::move(*agent);
}

forward_app::AgentRelease LatestRelease(forward_app::AgentReleaseLookup* releases, const Context& c,
                                        const std::string& current) {
  if (releases == nullptr) throw errors::Error("agent releases are not available");
  return releases->GetLatestReleaseWithVersionCheck(c.Ctx(), current);
}

}  // namespace

void ForwardAgentVersionHandler::GetAgentVersion(Context& c) const {
  Respond(c, [&] {
    const ForwardAgent agent = LoadAgent(c, *agents_, ParseAgentShortID(c), log_);
    ordered_json out = {{"agent_id", agent.SID()},      {"current_version", agent.AgentVersion()},
                        {"latest_version", ""},         {"has_update", false},
                        {"platform", agent.Platform()}, {"arch", agent.Arch()}};
    forward_app::AgentRelease release;
    if (auto failure = errors::Capture([&] { release = LatestRelease(releases_.get(), c, agent.AgentVersion()); })) {
      log_->Warn("failed to get latest release", "error", failure);
      out.erase("latest_version");
      SuccessResponse(c, out);
      return;
    }
    out["latest_version"] = release.Version;
    out["has_update"] = HasNewerVersion(agent.AgentVersion(), release.Version);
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
    if (auto failure = errors::Capture([&] { release = LatestRelease(releases_.get(), c, agent.AgentVersion()); })) {
      log_->Error("failed to get latest release", "error", failure);
      ErrorResponse(c, 503, "Failed to get latest release information");
      return;
    }
    if (!HasNewerVersion(agent.AgentVersion(), release.Version)) {
      ErrorResponse(c, 409, "Agent is already at the latest version");
      return;
    }
    forward_app::AgentUpdateCommand cmd{shared::utils::RandomUUID(), release.Version, "", ""};
    if (auto failure = errors::Capture(
            [&] { cmd.DownloadURL = releases_->GetDownloadURL(c.Ctx(), agent.Platform(), agent.Arch()); })) {
      log_->Error("failed to get download URL", "platform", agent.Platform(), "arch", agent.Arch(), "error", failure);
      ErrorResponse(c, 503, "No download available for agent's platform and architecture");
      return;
    }
    const auto checksum_failure =
        errors::Capture([&] { cmd.Checksum = releases_->GetChecksum(c.Ctx(), agent.Platform(), agent.Arch()); });
    if (checksum_failure || cmd.Checksum.empty()) {
      log_->Error("no checksum for agent update, command not sent", "platform", agent.Platform(), "arch", agent.Arch(),
                  "error", checksum_failure ? errors::Message(checksum_failure) : "empty checksum");
      ErrorResponse(c, 503, "No checksum available for agent's platform and architecture");
      return;
    }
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
    ordered_json succeeded = ordered_json::array();
    ordered_json failed = ordered_json::array();
    ordered_json skipped = ordered_json::array();
    bool truncated = false;
    std::vector<ForwardAgent> kept;
    if (!req.AgentIDs.empty()) {
      std::set<std::string> seen;
      for (const std::string& sid : req.AgentIDs) {
        if (!seen.insert(sid).second) continue;
        std::optional<ForwardAgent> agent;
        if (auto failure = errors::Capture([&] { agent = agents_->GetBySID(c.Ctx(), sid); })) {
          log_->Warn("failed to get agent for batch update", "sid", sid, "error", failure);
          failed.push_back({{"agent_id", sid}, {"reason", "failed to retrieve agent"}});
        } else if (!agent) {
          failed.push_back({{"agent_id", sid}, {"reason", "agent not found"}});
        } else {
          kept.push_back(std::move(*agent));
        }
      }
    } else {
      domain::forward::AgentListResult listed;
      domain::forward::AgentListFilter all;
      all.Page = 1;
      all.PageSize = kAgentUpdateAllLimit;
      if (auto failure = errors::Capture([&] { listed = agents_->List(c.Ctx(), all); })) {
        log_->Error("failed to list agents for batch update", "error", failure);
        ErrorResponse(c, 500, "Failed to list agents");
        return;
      }
      if (listed.Total > kAgentUpdateAllLimit) {
        log_->Warn("batch update truncated due to limit", "total", listed.Total, "limit", kAgentUpdateAllLimit);
        truncated = true;
      }
      kept = std::move(listed.Agents);
    }

    std::string highest;
    for (const auto& agent : kept) {
      if (agent.AgentVersion().empty()) continue;
      if (highest.empty() || !HasNewerVersion(agent.AgentVersion(), highest)) highest = agent.AgentVersion();
    }
    forward_app::AgentRelease release;
    if (auto failure = errors::Capture([&] { release = LatestRelease(releases_.get(), c, highest); })) {
      log_->Error("failed to get latest release for batch update", "error", failure);
      ErrorResponse(c, 503, "Failed to get latest release information");
      return;
    }

    for (const auto& agent : kept) {
      const Outcome outcome = [&]() -> Outcome {
        if (!connections_ || !connections_->IsAgentOnline(agent.ID())) return {"skipped", "", "agent is offline"};
        if (agent.Platform().empty() || agent.Arch().empty()) {
          return {"skipped", "", "platform or architecture is unknown"};
        }
        if (!HasNewerVersion(agent.AgentVersion(), release.Version)) return {"skipped", "", "already up to date"};
        forward_app::AgentUpdateCommand cmd{shared::utils::RandomUUID(), release.Version, "", ""};
        if (errors::Capture(
                [&] { cmd.DownloadURL = releases_->GetDownloadURL(c.Ctx(), agent.Platform(), agent.Arch()); })) {
          return {"failed", "", "no download available for platform/arch"};
        }
        if (errors::Capture([&] { cmd.Checksum = releases_->GetChecksum(c.Ctx(), agent.Platform(), agent.Arch()); }) ||
            cmd.Checksum.empty()) {
          return {"failed", "", "no checksum available for platform/arch"};
        }
        if (const auto failure = connections_->SendUpdateCommand(agent.ID(), cmd)) {
          switch (*failure) {
            case forward_app::AgentSendFailure::NotConnected:
              return {"failed", "", "agent disconnected during processing"};
            case forward_app::AgentSendFailure::QueueFull:
              return {"failed", "", "command queue is full"};
            case forward_app::AgentSendFailure::Other:
              break;
          }
          return {"failed", "", "failed to send command"};
        }
        log_->Info("update command sent to agent", "agent_id", agent.ID(), "sid", agent.SID(), "command_id",
                   cmd.CommandID, "target_version", release.Version);
        return {"succeeded", cmd.CommandID, ""};
      }();
      if (outcome.Status == "succeeded") {
        succeeded.push_back(
            {{"agent_id", agent.SID()}, {"command_id", outcome.CommandID}, {"target_version", release.Version}});
      } else {
        (outcome.Status == "failed" ? failed : skipped)
            .push_back({{"agent_id", agent.SID()}, {"reason", outcome.Reason}});
      }
    }
    const std::size_t total = succeeded.size() + failed.size() + skipped.size();
    log_->Info("batch update completed", "total", total, "succeeded", succeeded.size(), "failed", failed.size(),
               "skipped", skipped.size());
    ordered_json out = {{"total", total}, {"succeeded", succeeded}, {"failed", failed}, {"skipped", skipped}};
    if (truncated) out["truncated"] = true;
    SuccessResponse(c, out, "Batch update processed");
  });
}

}  // namespace tavok::interfaces::http::handlers
