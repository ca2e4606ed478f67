/*
 * Answers HTTP requests about node agent versions: it compares a node's reported version with the
 * latest release and sends update commands through the hub, to one node or to a batch. The
 * single-node handlers look up the node, ask the release service and write the answer themselves.
 * The batch handler checks the body and leaves the work to a use case, which reaches nodes,
 * releases and hub through the NodeAgentFleet adapter built in the constructor. Service failures
 * arrive as exceptions, and errors::Capture turns them into values where a handler picks its own
 * status code or carries on.
 */
#include "internal/interfaces/http/handlers/node_version_handler.hpp"

#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/agents/agent_reach.hpp"
#include "internal/application/common/usecases/batch_agent_update_use_case.hpp"
#include "internal/infrastructure/services/github_release_service.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/node_handler.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/version/version.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

using nlohmann::ordered_json;
namespace errors = shared::errors;
namespace common = application::common;
using application::agenthub::ErrNodeNotConnected;
using application::agenthub::ErrSendChannelFull;
using application::agenthub::IsHubError;
using infrastructure::services::ReleaseInfo;

// The release time as UTC text in whole seconds. An instant one day and 3661.5 s after the epoch
// is floored to 90061 s; the day is 1970-01-02 and the remaining 3661 s give 01:01:01, so the text
// is 1970-01-02T01:01:01Z. A default instant gives an empty string, which GetNodeVersion takes as
// a reason to leave the field out.
std::string PublishedAt(const ReleaseInfo& info) {
  if (info.PublishedAt == shared::Instant{}) return "";
  // Flooring rounds toward the past where a cast would round toward zero, so the time of day stays
  // non-negative even for an instant before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(info.PublishedAt);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Shared by TriggerUpdate and the fleet's SendUpdate, so a node gets the same form of command from
// a single update and from a batch.
application::agenthub::NodeCommandData UpdateCommand(const common::AgentUpdateCommand& update) {
  application::agenthub::NodeCommandData command;
  command.CommandID = update.CommandID;
  command.Action = "update";
  command.PayloadJSON =
      application::agenthub::NodeUpdatePayload{update.Version, update.DownloadURL, update.Checksum}.ToJSON();
  return command;
}

// The node agents as the batch update reaches them. A node id that names no
// node is no agent (the store's not-found answer), not a failed lookup.
class NodeAgentFleet final : public common::UpdatableAgents, public common::AgentReleases {
 public:
  NodeAgentFleet(std::shared_ptr<NodeVersionSource> nodes,
                 std::shared_ptr<infrastructure::services::GitHubReleaseService> releases,
                 std::shared_ptr<application::agents::AgentReach> hub)
      : nodes_(std::move(nodes)), releases_(std::move(releases)), hub_(std::move(hub)) {}

  // The lookup's result is carried out of the lambda through `found`, which stays empty when the
  // lookup throws. The not-found error then becomes an empty result, while any other failure is
  // rethrown as it was, so the batch can tell a missing node from a broken store.
  std::optional<common::UpdatableAgent> FindBySID(const shared::Context& ctx, const std::string& sid) override {
    std::optional<common::UpdatableAgent> found;
    if (auto failure = errors::Capture([&] { found = Of(nodes_->GetBySID(ctx, sid)); })) {
      if (!errors::IsNotFoundError(failure)) std::rethrow_exception(failure);
    }
    return found;
  }
  // The total is passed on beside the nodes because it can exceed the number returned: with 250
  // nodes and a limit of 100 the caller gets 100 agents and the count 250.
  std::pair<std::vector<common::UpdatableAgent>, std::int64_t> ListFirst(const shared::Context& ctx,
                                                                         int limit) override {
    auto [nodes, total] = nodes_->ListFirst(ctx, limit);
    std::vector<common::UpdatableAgent> out;
    for (const auto& n : nodes) out.push_back(Of(n));
    return {std::move(out), total};
  }
  bool IsOnline(std::uint64_t id) override { return hub_->IsNodeOnline(id); }
  // The hub reports a failed send by throwing; this turns the exception into a value, so one
  // unreachable node does not end the batch by exception. An empty result means the hub took the
  // command. TriggerUpdate tells the same two hub errors apart for its status codes, so a change
  // here usually belongs there too.
  std::optional<common::AgentSendFailure> SendUpdate(std::uint64_t id, const common::AgentUpdateCommand& c) override {
    const auto failure = errors::Capture([&] { hub_->SendCommandToNode(id, UpdateCommand(c)); });
    if (!failure) return std::nullopt;
    if (IsHubError(failure, ErrNodeNotConnected())) return common::AgentSendFailure::NotConnected;
    if (IsHubError(failure, ErrSendChannelFull())) return common::AgentSendFailure::QueueFull;
    return common::AgentSendFailure::Other;
  }
  // The release is dereferenced at once, so the service must either return one or throw. A throw
  // passes through to the batch use case.
  std::string LatestVersion(const shared::Context& ctx, const std::string& current) override {
    return releases_->GetLatestReleaseWithVersionCheck(ctx, current)->Version;
  }
  std::string DownloadURL(const shared::Context& ctx, const std::string& platform, const std::string& arch) override {
    return releases_->GetDownloadURL(ctx, platform, arch);
  }
  std::string Checksum(const shared::Context& ctx, const std::string& platform, const std::string& arch) override {
    return releases_->GetChecksum(ctx, platform, arch);
  }

 private:
  // The braces fill the agent by position, and four of the five values are strings, so the order
  // has to follow the fields of UpdatableAgent; a swap such as Platform with Arch would still
  // compile.
  static common::UpdatableAgent Of(const NodeVersionFacts& n) {
    return {n.ID, n.SID, n.AgentVersion, n.Platform, n.Arch};
  }

  std::shared_ptr<NodeVersionSource> nodes_;
  std::shared_ptr<infrastructure::services::GitHubReleaseService> releases_;
  std::shared_ptr<application::agents::AgentReach> hub_;
};

// The node wording for the use case, which itself knows only agents. The not-found and
// lookup-failed reasons are the same text, so the reason alone does not tell a client which of the
// two happened.
common::BatchUpdateWords NodeWords() {
  common::BatchUpdateWords w;
  w.NotFoundReason = "failed to retrieve node";
  w.LookupFailedReason = "failed to retrieve node";
  w.OfflineReason = "node agent is offline";
  w.DisconnectedReason = "node disconnected during processing";
  w.LookupFailedLog = "failed to get node for batch update";
  w.ListFailedLog = "failed to list nodes for batch update";
  w.SentLog = "update command sent to node";
  w.IDKey = "node_id";
  w.SIDKey = "node_sid";
  return w;
}

}  // namespace

const shared::utils::Schema<BatchUpdateRequest>& BatchUpdateRequest::GetSchema() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. The member pointers tie each JSON key to its field.
  static const shared::utils::Schema<BatchUpdateRequest> schema =
      shared::utils::Schema<BatchUpdateRequest>("BatchUpdateRequest")
          .Field("node_ids", "NodeIDs", &BatchUpdateRequest::NodeIDs, "max=100")
          .Field("update_all", "UpdateAll", &BatchUpdateRequest::UpdateAll, "");
  return schema;
}

NodeVersionHandler::NodeVersionHandler(std::shared_ptr<NodeVersionSource> nodes,
                                       std::shared_ptr<infrastructure::services::GitHubReleaseService> releases,
                                       std::shared_ptr<application::agents::AgentReach> hub,
                                       shared::logger::LoggerPtr logger)
    : nodes_(nodes), releases_(releases), hub_(hub), log_(std::move(logger)) {
  // The members above took copies of the pointers, so moving the parameters here leaves nodes_,
  // releases_ and hub_ set. Moving them in the initializer list would hand the fleet null
  // pointers.
  auto fleet = std::make_shared<NodeAgentFleet>(std::move(nodes), std::move(releases), std::move(hub));
  // The one fleet object is passed twice because it implements both interfaces, the agents and
  // their releases. The logger parameter has been moved from by now, hence log_.
  batch_ = std::make_shared<common::BatchAgentUpdateUseCase>(fleet, fleet, NodeWords(), log_);
}

// Reports the node's version beside the latest release. Only the node lookup has to succeed for a
// full or partial answer: without release data the client still gets what is known of the node.
void NodeVersionHandler::GetNodeVersion(Context& c) {
  Respond(c, [&] {
    const std::string sid = ParseNodeSID(c);
    const NodeVersionFacts node =
        errors::Observed([&] { return nodes_->GetBySID(c.Ctx(), sid); },
                         errors::UnlessRefused(shared::logger::OnFailure(log_, "failed to get node", "node_sid",
                                                                         shared::utils::Echo(sid))));
    // ordered_json writes keys in the order they are set, so both branches below set the shared
    // keys in the same order.
    ordered_json data = ordered_json::object();
    data["node_id"] = node.SID;
    data["current_version"] = node.AgentVersion;
    std::shared_ptr<const ReleaseInfo> release;
    if (auto failure = errors::Capture(
            [&] { release = releases_->GetLatestReleaseWithVersionCheck(c.Ctx(), node.AgentVersion); })) {
      // A failed release lookup is a warning and not a refusal: the client gets a success answer
      // with an empty latest_version and has_update false.
      log_->Warn("failed to get latest release", "node_sid", sid, "error", failure);
      data["latest_version"] = "";
      data["has_update"] = false;
      data["platform"] = node.Platform;
      data["arch"] = node.Arch;
      SuccessResponse(c, data);
      return;
    }
    std::string download_url;
    if (!node.Platform.empty() && !node.Arch.empty()) {
      // The captured failure is dropped on purpose of the optional field: download_url stays empty
      // and is then left out of the answer.
      errors::Capture([&] { download_url = releases_->GetDownloadURL(c.Ctx(), node.Platform, node.Arch); });
    }
    data["latest_version"] = release->Version;
    data["has_update"] = shared::version::HasNewerVersion(node.AgentVersion, release->Version);
    data["platform"] = node.Platform;
    data["arch"] = node.Arch;
    if (!download_url.empty()) data["download_url"] = download_url;
    if (const std::string published = PublishedAt(*release); !published.empty()) data["published_at"] = published;
    SuccessResponse(c, data);
  });
}

// Sends the update command to one node. Each check returns early, and the command is sent only
// once version, URL and checksum are all known, so a refusal at any step leaves the agent
// untouched.
void NodeVersionHandler::TriggerUpdate(Context& c) {
  Respond(c, [&] {
    const std::string sid = ParseNodeSID(c);
    const NodeVersionFacts node =
        errors::Observed([&] { return nodes_->GetBySID(c.Ctx(), sid); },
                         errors::UnlessRefused(shared::logger::OnFailure(log_, "failed to get node", "node_sid",
                                                                         shared::utils::Echo(sid))));
    // This is a snapshot taken before the release lookups. The agent can still drop off while they
    // run, which is why the send below handles a lost connection again.
    if (!hub_->IsNodeOnline(node.ID)) {
      ErrorResponse(c, 409, "Node agent is offline, cannot send update command");
      return;
    }
    // Both values select the executable, so without either one there is no URL or checksum to ask
    // for.
    if (node.Platform.empty() || node.Arch.empty()) {
      ErrorResponse(c, 400, "Node agent platform or architecture is unknown");
      return;
    }
    std::shared_ptr<const ReleaseInfo> release;
    if (auto failure = errors::Capture(
            [&] { release = releases_->GetLatestReleaseWithVersionCheck(c.Ctx(), node.AgentVersion); })) {
      log_->Error("failed to get latest release", "node_sid", sid, "error", failure);
      ErrorResponse(c, 503, "Failed to get latest release information");
      return;
    }
    // An agent that is level with the release or ahead of it is refused, so this route does not
    // downgrade.
    if (!shared::version::HasNewerVersion(node.AgentVersion, release->Version)) {
      ErrorResponse(c, 409, "Node agent is already at the latest version");
      return;
    }
    std::string url;
    if (auto failure = errors::Capture([&] { url = releases_->GetDownloadURL(c.Ctx(), node.Platform, node.Arch); })) {
      log_->Error("failed to get download URL", "node_sid", sid, "platform", node.Platform, "arch", node.Arch, "error",
                  failure);
      ErrorResponse(c, 503, "No download available for node's platform and architecture");
      return;
    }
    std::string checksum;
    if (auto failure = errors::Capture([&] { checksum = releases_->GetChecksum(c.Ctx(), node.Platform, node.Arch); })) {
      log_->Error("failed to get checksum, update command not sent", "node_sid", sid, "platform", node.Platform, "arch",
                  node.Arch, "error", failure);
      ErrorResponse(c, 503, "No checksum available for node's platform and architecture");
      return;
    }
    // The values are matched by position: command id, version, URL, checksum. The fresh id goes
    // into the log record and the answer, so the two can be matched later.
    const auto command = UpdateCommand({shared::utils::RandomUUID(), release->Version, url, checksum});
    if (auto failure = errors::Capture([&] { hub_->SendCommandToNode(node.ID, command); })) {
      log_->Error("failed to send update command to node", "node_sid", sid, "error", failure);
      // Distinct hub errors get distinct codes: 409 when the node has gone, 503 when its queue is
      // full and a retry may work, 500 for the rest.
      if (IsHubError(failure, ErrNodeNotConnected())) {
        ErrorResponse(c, 409, "Node agent disconnected while processing request");
      } else if (IsHubError(failure, ErrSendChannelFull())) {
        ErrorResponse(c, 503, "Node agent command queue is full, please try again later");
      } else {
        ErrorResponse(c, 500, "Failed to send update command");
      }
      return;
    }
    log_->Info("update command sent to node", "node_id", node.ID, "sid", sid, "command_id", command.CommandID,
               "target_version", release->Version, "checksum", checksum);
    // Success here means that the hub accepted the command; nothing waits for the agent to install
    // it.
    ordered_json data = ordered_json::object();
    data["node_id"] = sid;
    data["command_id"] = command.CommandID;
    data["target_version"] = release->Version;
    data["message"] = "Update command sent successfully";
    SuccessResponse(c, data, "Update command sent");
  });
}

void NodeVersionHandler::BatchTriggerUpdate(Context& c) {
  Respond(c, [&] {
    BatchUpdateRequest req;
    if (BindJSON(c, req)) {
      ErrorResponse(c, 400, "Invalid request body");
      return;
    }
    // Exactly one of the two choices must be made: ids with update_all is refused here, and
    // neither of them is refused by the next check.
    if (!req.NodeIDs.empty() && req.UpdateAll) {
      ErrorResponse(c, 400, "Cannot specify both node_ids and update_all");
      return;
    }
    if (req.NodeIDs.empty() && !req.UpdateAll) {
      ErrorResponse(c, 400, "Either node_ids or update_all must be specified");
      return;
    }

    // Only the list is passed on. After the two checks it is empty exactly when update_all was
    // set, so an empty list stands for all nodes. Without the second check, a body of {} would
    // reach this call looking like a request to update everything.
    const auto result = batch_->Execute(c.Ctx(), req.NodeIDs);
    // The first two cases ended the batch as a whole and become error answers. With None the
    // answer is a success, and the outcome is in the result's JSON.
    switch (result.Stopped) {
      case common::BatchUpdateResult::Stop::ListingFailed:
        ErrorResponse(c, 500, "Failed to list nodes");
        return;
      case common::BatchUpdateResult::Stop::ReleaseFailed:
        ErrorResponse(c, 503, "Failed to get latest release information");
        return;
      case common::BatchUpdateResult::Stop::None:
        break;
    }
    SuccessResponse(c, result.ToJSON("node_id"), "Batch update processed");
  });
}

}  // namespace tavok::interfaces::http::handlers
