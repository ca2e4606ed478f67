#include "internal/interfaces/http/handlers/node_version_handler.hpp"

#include <cstdio>
#include <optional>
#include <tuple>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/infrastructure/services/github_release_service.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/node_handler.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/version/version.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

using nlohmann::ordered_json;
namespace errors = shared::errors;
using application::agenthub::ErrNodeNotConnected;
using application::agenthub::ErrSendChannelFull;
using application::agenthub::IsHubError;
using infrastructure::services::ReleaseInfo;

constexpr int kNodeUpdateAllLimit = 1000;

std::string PublishedAt(const ReleaseInfo& info) {
  if (info.PublishedAt == shared::Instant{}) return "";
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

application::agenthub::NodeCommandData UpdateCommand(const std::string& version, const std::string& url,
                                                     const std::string& checksum) {
  application::agenthub::NodeCommandData command;
  command.CommandID = shared::utils::RandomUUID();
  command.Action = "update";
  command.PayloadJSON = application::agenthub::NodeUpdatePayload{version, url, checksum}.ToJSON();
  return command;
}

}  // namespace

const shared::utils::Schema<BatchUpdateRequest>& BatchUpdateRequest::GetSchema() {
  static const shared::utils::Schema<BatchUpdateRequest> schema =
      shared::utils::Schema<BatchUpdateRequest>("BatchUpdateRequest")
          .Field("node_ids", "NodeIDs", &BatchUpdateRequest::NodeIDs, "")
          .Field("update_all", "UpdateAll", &BatchUpdateRequest::UpdateAll, "");
  return schema;
}

NodeVersionHandler::NodeVersionHandler(std::shared_ptr<NodeVersionSource> nodes,
                                       std::shared_ptr<infrastructure::services::GitHubReleaseService> releases,
                                       std::shared_ptr<application::agenthub::AgentHub> hub,
                                       shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)), releases_(std::move(releases)), hub_(std::move(hub)), log_(std::move(logger)) {}

void NodeVersionHandler::GetNodeVersion(Context& c) {
  Respond(c, [&] {
    const std::string sid = ParseNodeSID(c);
    NodeVersionFacts node;
    try {
      node = nodes_->GetBySID(c.Ctx(), sid);
    } catch (...) {
      log_->Error("failed to get node", "node_sid", sid, "error", std::current_exception());
      throw;
    }
    ordered_json data = ordered_json::object();
    data["node_id"] = node.SID;
    data["current_version"] = node.AgentVersion;
    std::shared_ptr<const ReleaseInfo> release;
    if (auto failure = errors::Capture(
            [&] { release = releases_->GetLatestReleaseWithVersionCheck(c.Ctx(), node.AgentVersion); })) {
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

void NodeVersionHandler::TriggerUpdate(Context& c) {
  Respond(c, [&] {
    const std::string sid = ParseNodeSID(c);
    NodeVersionFacts node;
    try {
      node = nodes_->GetBySID(c.Ctx(), sid);
    } catch (...) {
      log_->Error("failed to get node", "node_sid", sid, "error", std::current_exception());
      throw;
    }
    if (!hub_->IsNodeOnline(node.ID)) {
      ErrorResponse(c, 409, "Node agent is offline, cannot send update command");
      return;
    }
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
    const auto command = UpdateCommand(release->Version, url, checksum);
    if (auto failure = errors::Capture([&] { hub_->SendCommandToNode(node.ID, command); })) {
      log_->Error("failed to send update command to node", "node_sid", sid, "error", failure);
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
    if (!req.NodeIDs.empty() && req.UpdateAll) {
      ErrorResponse(c, 400, "Cannot specify both node_ids and update_all");
      return;
    }
    if (req.NodeIDs.empty() && !req.UpdateAll) {
      ErrorResponse(c, 400, "Either node_ids or update_all must be specified");
      return;
    }

    ordered_json succeeded = ordered_json::array();
    ordered_json failed = ordered_json::array();
    ordered_json skipped = ordered_json::array();
    auto add = [](ordered_json& list, const std::string& sid, const std::string& reason) {
      list.push_back(ordered_json{{"node_id", sid}, {"reason", reason}});
    };

    std::vector<NodeVersionFacts> nodes;
    bool truncated = false;
    if (!req.NodeIDs.empty()) {
      std::unordered_set<std::string> seen;
      for (const auto& sid : req.NodeIDs) {
        if (!seen.insert(sid).second) continue;
        try {
          nodes.push_back(nodes_->GetBySID(c.Ctx(), sid));
        } catch (...) {
          log_->Warn("failed to get node for batch update", "node_sid", sid, "error", std::current_exception());
          add(failed, sid, "failed to retrieve node");
        }
      }
    } else {
      std::int64_t total = 0;
      try {
        std::tie(nodes, total) = nodes_->ListFirst(c.Ctx(), kNodeUpdateAllLimit);
      } catch (...) {
        log_->Error("failed to list nodes for batch update", "error", std::current_exception());
        ErrorResponse(c, 500, "Failed to list nodes");
        return;
      }
      if (total > kNodeUpdateAllLimit) {
        log_->Warn("batch update truncated due to limit", "total", total, "limit", kNodeUpdateAllLimit);
        truncated = true;
      }
    }

    std::string highest;
    for (const auto& n : nodes) {
      if (n.AgentVersion.empty()) continue;
      // A later version replaces the highest unless the highest is newer.
      if (highest.empty() || !shared::version::HasNewerVersion(n.AgentVersion, highest)) highest = n.AgentVersion;
    }
    std::shared_ptr<const ReleaseInfo> release;
    if (auto failure =
            errors::Capture([&] { release = releases_->GetLatestReleaseWithVersionCheck(c.Ctx(), highest); })) {
      log_->Error("failed to get latest release for batch update", "error", failure);
      ErrorResponse(c, 503, "Failed to get latest release information");
      return;
    }

    for (const auto& node : nodes) {
      if (!hub_->IsNodeOnline(node.ID)) {
        add(skipped, node.SID, "node agent is offline");
        continue;
      }
      if (node.Platform.empty() || node.Arch.empty()) {
        add(skipped, node.SID, "platform or architecture is unknown");
        continue;
      }
      if (!shared::version::HasNewerVersion(node.AgentVersion, release->Version)) {
        add(skipped, node.SID, "already up to date");
        continue;
      }
      std::string url;
      if (errors::Capture([&] { url = releases_->GetDownloadURL(c.Ctx(), node.Platform, node.Arch); })) {
        add(failed, node.SID, "no download available for platform/arch");
        continue;
      }
      std::string checksum;
      if (auto failure =
              errors::Capture([&] { checksum = releases_->GetChecksum(c.Ctx(), node.Platform, node.Arch); })) {
        log_->Error("failed to get checksum, update command not sent", "node_sid", node.SID, "error", failure);
        add(failed, node.SID, "no checksum available for platform/arch");
        continue;
      }
      const auto command = UpdateCommand(release->Version, url, checksum);
      if (auto failure = errors::Capture([&] { hub_->SendCommandToNode(node.ID, command); })) {
        if (IsHubError(failure, ErrNodeNotConnected())) {
          add(failed, node.SID, "node disconnected during processing");
        } else if (IsHubError(failure, ErrSendChannelFull())) {
          add(failed, node.SID, "command queue is full");
        } else {
          add(failed, node.SID, "failed to send command");
        }
        continue;
      }
      log_->Info("update command sent to node", "node_id", node.ID, "sid", node.SID, "command_id", command.CommandID,
                 "target_version", release->Version);
      succeeded.push_back(
          ordered_json{{"node_id", node.SID}, {"command_id", command.CommandID}, {"target_version", release->Version}});
    }

    ordered_json data = ordered_json::object();
    data["total"] = succeeded.size() + failed.size() + skipped.size();
    data["succeeded"] = succeeded;
    data["failed"] = failed;
    data["skipped"] = skipped;
    if (truncated) data["truncated"] = true;
    log_->Info("batch update completed", "total", data["total"].get<std::size_t>(), "succeeded", succeeded.size(),
               "failed", failed.size(), "skipped", skipped.size());
    SuccessResponse(c, data, "Batch update processed");
  });
}

}  // namespace tavok::interfaces::http::handlers
