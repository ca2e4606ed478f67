#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

// Telling many agents, node agents or forward agents alike, to update
// themselves to the latest release of their program.
namespace tavok::application::common {

// An update order for one agent.
struct AgentUpdateCommand {
  std::string CommandID;  // a random UUID
  std::string Version;
  std::string DownloadURL;
  std::string Checksum;
};

// Why a command did not reach an agent.
enum class AgentSendFailure { NotConnected, QueueFull, Other };

// An agent as its last report describes it ("" for what it never reported).
struct UpdatableAgent {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Version;
  std::string Platform;
  std::string Arch;
};

// The agents of one kind and their connections. The reads throw when their
// store cannot be read.
class UpdatableAgents {
 public:
  virtual ~UpdatableAgents() = default;
  // Nothing when no agent has the public id.
  virtual std::optional<UpdatableAgent> FindBySID(const shared::Context& ctx, const std::string& sid) = 0;
  // The first `limit` agents in listing order, and how many there are.
  virtual std::pair<std::vector<UpdatableAgent>, std::int64_t> ListFirst(const shared::Context& ctx, int limit) = 0;
  virtual bool IsOnline(std::uint64_t agent_id) = 0;
  // Queues the command without waiting; nothing on success.
  virtual std::optional<AgentSendFailure> SendUpdate(std::uint64_t agent_id, const AgentUpdateCommand& command) = 0;
};

// The latest release of the agents' program. Each read throws when it
// cannot be had.
class AgentReleases {
 public:
  virtual ~AgentReleases() = default;
  // The latest version, fetched anew when the cached one is not newer than
  // `current_version`.
  virtual std::string LatestVersion(const shared::Context& ctx, const std::string& current_version) = 0;
  virtual std::string DownloadURL(const shared::Context& ctx, const std::string& platform, const std::string& arch) = 0;
  virtual std::string Checksum(const shared::Context& ctx, const std::string& platform, const std::string& arch) = 0;
};

// The words one kind of agent is spoken of with, in reasons and logs.
struct BatchUpdateWords {
  std::string NotFoundReason;      // an id that names no agent
  std::string LookupFailedReason;  // an id whose agent could not be read
  std::string OfflineReason;
  std::string DisconnectedReason;  // the connection went before the send
  std::string LookupFailedLog;     // warn, once a batch
  std::string ListFailedLog;       // error
  std::string SentLog;             // info, for each command queued
  std::string IDKey;               // the log key of an agent's internal id
  std::string SIDKey;              // the log key of a public id asked for
};

struct BatchUpdateResult {
  // What stopped the batch before any command was sent.
  enum class Stop { None, ListingFailed, ReleaseFailed };

  struct Entry {
    std::string SID;
    std::string CommandID;      // succeeded
    std::string TargetVersion;  // succeeded
    std::string Reason;         // failed or skipped
  };

  Stop Stopped = Stop::None;
  std::vector<Entry> Succeeded;
  std::vector<Entry> Failed;
  std::vector<Entry> Skipped;
  bool Truncated = false;  // more agents than the "update all" limit

  // The answer's data: total, the three lists (each entry's public id under
  // `id_key`) and truncated when set.
  nlohmann::ordered_json ToJSON(std::string_view id_key) const;
};

// Sends the update command to each agent that is online, known by platform
// and architecture and behind the latest release. A command names the
// release's checksum; where there is none, nothing is sent: the agent would
// run a download it cannot verify. One agent's failure never stops the
// others; only a failed listing or release lookup stops the batch. An id
// that names no agent is answered in its entry and recorded nowhere; the
// lookups the store fails are recorded once for the batch.
class BatchAgentUpdateUseCase {
 public:
  static constexpr int kUpdateAllLimit = 1000;

  BatchAgentUpdateUseCase(std::shared_ptr<UpdatableAgents> agents, std::shared_ptr<AgentReleases> releases,
                          BatchUpdateWords words, shared::logger::LoggerPtr logger);

  // `sids` empty: the first kUpdateAllLimit agents. Repeated ids count once.
  BatchUpdateResult Execute(const shared::Context& ctx, const std::vector<std::string>& sids) const;

 private:
  std::shared_ptr<UpdatableAgents> agents_;
  std::shared_ptr<AgentReleases> releases_;
  BatchUpdateWords words_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::common
