/*
 * Sends an update order to many agents at once and reports what became of each one. Execute
 * gathers the agents, either from the given ids or from the first ones in the listing, finds the
 * newest version among them, asks for the latest release and then takes the agents one by one.
 * Each entry lands in the succeeded, failed or skipped list of one BatchUpdateResult, which ToJSON
 * turns into the answer. Only a failed listing or a failed release lookup ends the batch early,
 * and both do so before any command is sent.
 */
#include "internal/application/common/usecases/batch_agent_update_use_case.hpp"

#include <cstddef>
#include <exception>
#include <tuple>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/version/version.hpp"

namespace tavok::application::common {

namespace {

namespace errors = shared::errors;
using shared::version::HasNewerVersion;
using Entry = BatchUpdateResult::Entry;

}  // namespace

// Stopped is not written to the object, so a caller has to read that field itself: a batch stopped
// by its listing would otherwise look like one with a total of 0 and three empty lists.
nlohmann::ordered_json BatchUpdateResult::ToJSON(std::string_view id_key) const {
  const std::string key(id_key);
  const auto list = [&](const std::vector<Entry>& entries, bool sent) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Entry& e : entries) {
      if (sent) {
        out.push_back({{key, e.SID}, {"command_id", e.CommandID}, {"target_version", e.TargetVersion}});
      } else {
        // The JSON library turns a list of two-element lists that each start with a string into an
        // object, so this pushes one object with two members.
        out.push_back({{key, e.SID}, {"reason", e.Reason}});
      }
    }
    return out;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Counts entries, not agents in the store: with 1500 agents and the limit of 1000, a batch that
  // runs to its end gives 1000 here, and "truncated" tells of the rest.
  out["total"] = Succeeded.size() + Failed.size() + Skipped.size();
  out["succeeded"] = list(Succeeded, true);
  out["failed"] = list(Failed, false);
  out["skipped"] = list(Skipped, false);
  if (Truncated) out["truncated"] = true;
  return out;
}

BatchAgentUpdateUseCase::BatchAgentUpdateUseCase(std::shared_ptr<UpdatableAgents> agents,
                                                 std::shared_ptr<AgentReleases> releases, BatchUpdateWords words,
                                                 shared::logger::LoggerPtr logger)
    : agents_(std::move(agents)),
      releases_(std::move(releases)),
      words_(std::move(words)),
      log_(shared::logger::Required(std::move(logger), "BatchAgentUpdateUseCase")) {}

BatchUpdateResult BatchAgentUpdateUseCase::Execute(const shared::Context& ctx,
                                                   const std::vector<std::string>& sids) const {
  BatchUpdateResult result;
  std::vector<UpdatableAgent> kept;
  if (!sids.empty()) {
    std::unordered_set<std::string> seen;
    // A store that fails one lookup fails them all: one record for the
    // batch, with the number that failed and the last of them.
    std::size_t lookups_failed = 0;
    std::string last_sid;
    std::exception_ptr last_failure;
    for (const std::string& sid : sids) {
      // A repeated id gets no second entry and no second command: "a", "b", "a" leads to two
      // lookups and two entries at most.
      if (!seen.insert(sid).second) continue;
      std::optional<UpdatableAgent> agent;
      // An id that names no agent is the client's text: named as echoed, so
      // a list of long ids is never answered or logged whole. It is the
      // client's mistake, answered in its entry and recorded nowhere else.
      if (auto failure = errors::Capture([&] { agent = agents_->FindBySID(ctx, sid); })) {
        ++lookups_failed;
        last_sid = shared::utils::Echo(sid);
        last_failure = failure;
        result.Failed.push_back({shared::utils::Echo(sid), "", "", words_.LookupFailedReason});
      } else if (!agent) {
        result.Failed.push_back({shared::utils::Echo(sid), "", "", words_.NotFoundReason});
      } else {
        kept.push_back(std::move(*agent));
      }
    }
    // Lookup failures do not end the batch; the agents that were found still go on to the update
    // below.
    if (lookups_failed > 0) {
      log_->Warn(words_.LookupFailedLog, words_.SIDKey, last_sid, "failed", lookups_failed, "error", last_failure);
    }
  } else {
    std::int64_t total = 0;
    // The tie fills both variables from the returned pair. If the call throws, the batch returns
    // with empty lists and the stop reason set.
    if (auto failure = errors::Capture([&] { std::tie(kept, total) = agents_->ListFirst(ctx, kUpdateAllLimit); })) {
      log_->Error(words_.ListFailedLog, "error", failure);
      result.Stopped = BatchUpdateResult::Stop::ListingFailed;
      return result;
    }
    // A total equal to the limit is not truncated, since every agent was then listed.
    if (total > kUpdateAllLimit) {
      log_->Warn("batch update truncated due to limit", "total", total, "limit", kUpdateAllLimit);
      result.Truncated = true;
    }
  }

  // The newest version any of them runs, so that a cached release older
  // than it is fetched again; a later equal version replaces an earlier.
  std::string highest;
  // With 1.2.0, 1.4.0 and 1.3.0 the first is taken, the second replaces it because 1.2.0 is not
  // newer, and the third is passed over because 1.4.0 is newer. Agents without a version have no
  // say, so the result is empty if none reported one.
  for (const auto& agent : kept) {
    if (agent.Version.empty()) continue;
    if (highest.empty() || !HasNewerVersion(agent.Version, highest)) highest = agent.Version;
  }
  std::string latest;
  // This is asked even when no agent was kept. If it fails, the entries already in Failed from the
  // id lookups stay in the result beside the stop reason.
  if (auto failure = errors::Capture([&] { latest = releases_->LatestVersion(ctx, highest); })) {
    log_->Error("failed to get latest release for batch update", "error", failure);
    result.Stopped = BatchUpdateResult::Stop::ReleaseFailed;
    return result;
  }

  // Each pass adds exactly one entry: every refusal adds its own and continues, and only a queued
  // command reaches the end. The order of the tests decides the reason given, so an offline agent
  // is reported as offline even if its platform is unknown too.
  for (const auto& agent : kept) {
    const auto skip = [&](const std::string& reason) { result.Skipped.push_back({agent.SID, "", "", reason}); };
    const auto fail = [&](const std::string& reason) { result.Failed.push_back({agent.SID, "", "", reason}); };
    if (!agents_->IsOnline(agent.ID)) {
      skip(words_.OfflineReason);
      continue;
    }
    if (agent.Platform.empty() || agent.Arch.empty()) {
      skip("platform or architecture is unknown");
      continue;
    }
    if (!HasNewerVersion(agent.Version, latest)) {
      skip("already up to date");
      continue;
    }
    // The id is made before the send so that the command, the log line and the succeeded entry all
    // carry the same one.
    AgentUpdateCommand command{shared::utils::RandomUUID(), latest, "", ""};
    if (errors::Capture([&] { command.DownloadURL = releases_->DownloadURL(ctx, agent.Platform, agent.Arch); })) {
      fail("no download available for platform/arch");
      continue;
    }
    // The failure is kept in a variable because a throw and an empty checksum are refused alike
    // but logged with different messages.
    const auto checksum_failure =
        errors::Capture([&] { command.Checksum = releases_->Checksum(ctx, agent.Platform, agent.Arch); });
    if (checksum_failure || command.Checksum.empty()) {
      log_->Error("failed to get checksum, update command not sent", words_.SIDKey, agent.SID, "error",
                  checksum_failure ? errors::Message(checksum_failure) : "empty checksum");
      fail("no checksum available for platform/arch");
      continue;
    }
    if (const auto failure = agents_->SendUpdate(agent.ID, command)) {
      // Inside the switch, continue moves on to the next agent, while break only leaves the switch
      // and falls to the general reason below it.
      switch (*failure) {
        case AgentSendFailure::NotConnected:
          fail(words_.DisconnectedReason);
          continue;
        case AgentSendFailure::QueueFull:
          fail("command queue is full");
          continue;
        case AgentSendFailure::Other:
          break;
      }
      fail("failed to send command");
      continue;
    }
    log_->Info(words_.SentLog, words_.IDKey, agent.ID, "sid", agent.SID, "command_id", command.CommandID,
               "target_version", latest);
    // Success here means that the command was queued, not that the agent has installed the
    // release.
    result.Succeeded.push_back({agent.SID, command.CommandID, latest, ""});
  }
  log_->Info("batch update completed", "total", result.Succeeded.size() + result.Failed.size() + result.Skipped.size(),
             "succeeded", result.Succeeded.size(), "failed", result.Failed.size(), "skipped", result.Skipped.size());
  return result;
}

}  // namespace tavok::application::common
