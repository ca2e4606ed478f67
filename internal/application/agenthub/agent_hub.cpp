/*
 * Keeps one connection record per node and per forward agent, in two maps with a shared mutex
 * each, and sends frames and commands through those records. Registration, removal and the node
 * time-out change a map and, still under its lock, queue the presence write and the online or
 * offline callback on a lane keyed by the id. Start has to come before the first registration; its
 * checker thread drops silent nodes and renews presence. CloseConnections asks the connections to
 * end and waits for them, while Shutdown stops the threads and drops whatever is left.
 */
#include "internal/application/agenthub/agent_hub.hpp"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/start_pass.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::application::agenthub {

std::string_view SideName(AgentSide side) { return side == AgentSide::Node ? "node" : "agent"; }

namespace {

using nlohmann::ordered_json;

constexpr std::chrono::milliseconds kDefaultNodeStatusTimeout{5000};
// How long one presence write may take before it is given up (logged).
constexpr std::chrono::seconds kPresenceWriteTimeout{5};

std::int64_t UnixSeconds(shared::Instant t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Compact output with no trailing text, so the encoders below can cut off the last character and
// know it is the closing brace. Invalid UTF-8 is replaced instead of making dump throw.
std::string Dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A missing configuration and a zero or negative time-out both fall back to the default, so the
// checker never works with a limit that makes every node stale at once.
std::chrono::milliseconds NodeStatusTimeoutOf(const std::optional<AgentHubConfig>& config) {
  if (!config || config->NodeStatusTimeoutMs <= 0) return kDefaultNodeStatusTimeout;
  return std::chrono::milliseconds(config->NodeStatusTimeoutMs);
}

std::string APIURLChangedCommandID() { return "api_url_changed_" + shared::utils::RandomUUID(); }

// The prefix keeps node 7 and agent 7 apart on the shared callback lane. FireLocked also tests for
// "node:" to choose the id's field name in its log, so the two must change together.
std::string NodeKey(std::uint64_t id) { return "node:" + std::to_string(id); }
std::string AgentKey(std::uint64_t id) { return "agent:" + std::to_string(id); }

// The shutdown's close of one connection: "going away" is asked for before
// the queue closes, so that the writer, woken by the close, already knows
// which close to send.
void TellGoingAway(HubConn<std::string>& record) {
  if (record.Conn) record.Conn->GoAway();
  record.Close();
}

}  // namespace

const HubError& ErrAgentNotConnected() {
  static const HubError e("AGENT_NOT_CONNECTED", "agent not connected");
  return e;
}
const HubError& ErrNodeNotConnected() {
  static const HubError e("NODE_NOT_CONNECTED", "node not connected");
  return e;
}
const HubError& ErrSendChannelFull() {
  static const HubError e("SEND_CHANNEL_FULL", "send channel full");
  return e;
}

// Compares by value, because throwing one of the shared errors above copies it and the copy has a
// different address.
bool IsHubError(const std::exception_ptr& failure, const HubError& which) {
  auto found = shared::errors::FindError<HubError>(failure);
  return found && *found == which;
}

std::string NodeUpdatePayload::ToJSON() const {
  ordered_json j = ordered_json::object();
  j["version"] = Version;
  j["download_url"] = DownloadURL;
  j["checksum"] = Checksum;
  return Dump(j);
}

std::string NodeAPIURLChangedPayload::ToJSON() const {
  ordered_json j = ordered_json::object();
  j["new_url"] = NewURL;
  if (!Reason.empty()) j["reason"] = Reason;
  return Dump(j);
}

// data_json is pasted in unchecked, so it has to be valid JSON already. Empty text or null leaves
// the data field out, and an empty node_id leaves out that field.
std::string EncodeNodeHubMessage(std::string_view type, std::string_view node_id, std::int64_t timestamp,
                                 std::string_view data_json) {
  // Built by hand around the data's text, which is already encoded: a
  // subscriber list or a configuration is serialised once, not twice.
  ordered_json head = ordered_json::object();
  head["type"] = std::string(type);
  if (!node_id.empty()) head["node_id"] = std::string(node_id);
  head["timestamp"] = timestamp;
  std::string out = Dump(head);
  if (!data_json.empty() && data_json != "null") {
    // For example, {"type":"command","timestamp":5} loses its brace and with the data {"a":1}
    // becomes {"type":"command","timestamp":5,"data":{"a":1}}. The leading comma is right because
    // type and timestamp are always present.
    out.pop_back();  // the closing brace
    out.append(",\"data\":");
    out.append(data_json);
    out.push_back('}');
  }
  return out;
}

std::string EncodeNodeCommand(const NodeCommandData& command) {
  ordered_json data = ordered_json::object();
  data["command_id"] = command.CommandID;
  data["action"] = command.Action;
  std::string data_json = Dump(data);
  // The same splice as in EncodeNodeHubMessage: command_id and action are always there, so the
  // comma before the payload always follows a field.
  if (!command.PayloadJSON.empty() && command.PayloadJSON != "null") {
    data_json.pop_back();
    data_json.append(",\"payload\":").append(command.PayloadJSON).push_back('}');
  }
  return EncodeNodeHubMessage("command", "", UnixSeconds(shared::biztime::NowUTC()), data_json);
}

std::string EncodeAgentCommand(const NodeCommandData& command) {
  ordered_json msg = ordered_json::object();
  msg["type"] = "command";
  msg["timestamp"] = UnixSeconds(shared::biztime::NowUTC());
  ordered_json data = ordered_json::object();
  data["command_id"] = command.CommandID;
  data["action"] = command.Action;
  if (!command.PayloadJSON.empty() && command.PayloadJSON != "null") {
    // Here the payload is parsed and encoded again, so malformed payload text throws to the caller
    // instead of going out, unlike in EncodeNodeCommand.
    data["payload"] = ordered_json::parse(command.PayloadJSON);
  }
  msg["data"] = std::move(data);
  return Dump(msg);
}

NodeCommandData APIURLChangedCommand(const std::string& new_url, const std::string& reason) {
  NodeCommandData command;
  command.CommandID = APIURLChangedCommandID();
  command.Action = "api_url_changed";
  command.PayloadJSON = NodeAPIURLChangedPayload{new_url, reason}.ToJSON();
  return command;
}

// Cuts a URL down to its host, so that user info, path and query stay out of the log. After the
// scheme, name@host:8443/v1 becomes name@host:8443, then host:8443, then host. Text without a
// scheme gives an empty result.
std::string URLHostForLog(std::string_view url) {
  for (char c : url) {
    // Control characters, spaces and DEL would garble a log line. The cast matters where char is
    // signed: bytes from 0x80 up would otherwise be negative and count as below 0x21.
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return "<invalid-url>";
  }
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The path and query are already gone, so an @ in them cannot be taken for the end of the user
  // info. The last @ is used because the user info may hold one itself.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host contains colons, so it has to be handled before the cut at the first
  // colon below, which would leave only its beginning.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return "<invalid-url>";
    return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// ------------------------------------------------------------------ hub

AgentHub::AgentHub(shared::logger::LoggerPtr logger, std::optional<AgentHubConfig> config,
                   std::shared_ptr<const AgentHubReceiversRelay> receivers, std::shared_ptr<AgentPresence> presence,
                   std::shared_ptr<shared::utils::TaskLane> callbacks,
                   std::shared_ptr<shared::logger::RecordLimit> records)
    : log_(shared::logger::Required(std::move(logger), "AgentHub")),
      node_status_timeout_(NodeStatusTimeoutOf(config)),
      receivers_(std::move(receivers)),
      presence_(std::move(presence)),
      takeover_hold_(config ? config->TakeoverHold : std::chrono::milliseconds(0)),
      records_(std::move(records)),
      callbacks_(std::move(callbacks)) {
  // The methods below use these four without a null test, so a hub lacking one of them must not
  // come into being.
  if (!receivers_) throw std::invalid_argument("AgentHub: no receivers");
  if (!presence_) throw std::invalid_argument("AgentHub: no presence store");
  if (!callbacks_) throw std::invalid_argument("AgentHub: no callback lane");
  if (!records_) throw std::invalid_argument("AgentHub: no record limit");
}

void AgentHub::Start() {
  // A second Start finds started_ already set and does nothing, and a Start after shutdown
  // launches no thread.
  if (shutdown_.load() || started_.exchange(true)) return;
  checker_ = shared::utils::NamedThread("hub-checker", [this] { RunChecker(); });
}

AgentHub::~AgentHub() { StopThreads(); }

void AgentHub::StopThreads() {
  bool expected = false;
  // Only the first caller gets past this, so the destructor may follow Shutdown without joining or
  // stopping anything twice.
  if (!shutdown_.compare_exchange_strong(expected, true)) return;
  {
    std::lock_guard lock(done_mu_);
    // Set under the mutex, so that the checker cannot test done_, miss the notification and then
    // sleep a whole interval.
    done_ = true;
  }
  done_cv_.notify_all();
  // Joined with done_mu_ released, since the checker has to take it again before it can leave its
  // loop. The lane stops after that, because the checker posts to it when it drops a node.
  if (checker_.joinable()) checker_.join();
  callbacks_->Stop();
}

void AgentHub::Shutdown() {
  StopThreads();
  // Connections that registered or ended too late to be waited for: closed
  // and let go of here, while their I/O loop still runs.
  std::unordered_map<std::uint64_t, std::shared_ptr<NodeHubConn>> nodes;
  std::unordered_map<std::uint64_t, std::shared_ptr<AgentHubConn>> agents;
  {
    // Both mutexes are taken together, which avoids a deadlock. The maps are swapped out so that
    // closing the connections and clearing their marks, which may be slow, happens without the
    // locks.
    std::scoped_lock lock(nodes_mu_, agents_mu_);
    closing_ = true;
    nodes.swap(nodes_);
    agents.swap(agents_);
  }
  for (auto* map : {&nodes, &agents}) {
    for (const auto& [id, conn] : *map) {
      conn->Close();
      if (conn->Conn) conn->Conn->CloseNetwork();
    }
  }
  // Their marks go too (the pool that clears the others has stopped).
  const auto ctx = shared::Context::Background().WithTimeout(kPresenceWriteTimeout);
  for (const auto& [map, side] : {std::pair{&nodes, AgentSide::Node}, std::pair{&agents, AgentSide::Forward}}) {
    for (const auto& [id, conn] : *map) {
      if (auto failure = shared::errors::Capture([&] { presence_->Clear(ctx, side, id); })) {
        records_->WriteLast(shared::logger::Level::Warn, "failed to clear agent presence", {}, "side", SideName(side),
                            "id", id, "error", failure);
      }
    }
  }
}

std::vector<std::shared_ptr<HubConn<std::string>>> AgentHub::AllConnections() const {
  // The maps are locked one after the other, so the list is not a picture of both at a single
  // moment.
  std::vector<std::shared_ptr<HubConn<std::string>>> all;
  {
    std::shared_lock lock(nodes_mu_);
    for (const auto& [id, conn] : nodes_) all.push_back(conn);
  }
  std::shared_lock lock(agents_mu_);
  for (const auto& [id, conn] : agents_) all.push_back(conn);
  return all;
}

bool AgentHub::NoConnections() const {
  {
    std::shared_lock lock(nodes_mu_);
    if (!nodes_.empty()) return false;
  }
  std::shared_lock lock(agents_mu_);
  return agents_.empty();
}

void AgentHub::NoteRemoved() {
  // Taken and released so that a waiter between its test and its wait
  // cannot miss the notification.
  { std::lock_guard lock(closed_mu_); }
  closed_cv_.notify_all();
}

// Ends the connections in two stages: it first asks for an orderly close and waits until the
// deadline, then cuts the network of those left and waits for the grace time. The result is true
// only if both maps were empty by the deadline; a hub emptied during the grace time still gives
// false.
bool AgentHub::CloseConnections(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<HubConn<std::string>>> open;
  {
    std::scoped_lock lock(nodes_mu_, agents_mu_);
    // Set while both maps are locked, so a registration is either in the list collected here or
    // sees the flag in Register and closes itself.
    closing_ = true;
    for (const auto& [id, conn] : nodes_) open.push_back(conn);
    for (const auto& [id, conn] : agents_) open.push_back(conn);
  }
  log_->Info("closing agent connections", "connections", open.size());
  for (const auto& conn : open) TellGoingAway(*conn);
  {
    std::unique_lock lock(closed_mu_);
    if (closed_cv_.wait_until(lock, deadline, [this] { return NoConnections(); })) return true;
  }
  const auto left = AllConnections();
  log_->Warn("agent connections still open after the close time-out, dropping them", "connections", left.size());
  for (const auto& conn : left) {
    if (conn->Conn) conn->Conn->CloseNetwork();
  }
  std::unique_lock lock(closed_mu_);
  closed_cv_.wait_for(lock, grace, [this] { return NoConnections(); });
  return false;
}

std::chrono::milliseconds AgentHub::CheckInterval() const {
  // Half the time-out, but at least a second: 5000 ms gives a check every 2500 ms, so a silent
  // node is dropped after roughly 5 to 7.5 seconds, while 1500 ms gives 1000 instead of 750.
  return std::max(node_status_timeout_ / 2, std::chrono::milliseconds(1000));
}

void AgentHub::RunChecker() {
  const auto interval = CheckInterval();
  std::unique_lock lock(done_mu_);
  while (!done_) {
    if (done_cv_.wait_for(lock, interval, [this] { return done_; })) break;
    // Released during the work, so that StopThreads can set done_ without waiting for a presence
    // write, and taken again before the loop tests it.
    lock.unlock();
    CheckNodeTimeouts();
    if (std::chrono::steady_clock::now() - presence_renewed_ >= kPresenceRenewInterval) {
      RenewPresence();
    }
    lock.lock();
  }
}

void AgentHub::RenewPresence() {
  // Stamped before the write, so a failed renewal is tried again after a full renewal interval and
  // not at every check.
  presence_renewed_ = std::chrono::steady_clock::now();
  std::vector<std::pair<AgentSide, std::uint64_t>> held;
  for (const auto id : NodeIDs()) held.emplace_back(AgentSide::Node, id);
  for (const auto id : AgentIDs()) held.emplace_back(AgentSide::Forward, id);
  // Also with no agent: the renewal keeps this process listed among the
  // live ones.
  const auto ctx = shared::Context::Background().WithTimeout(kPresenceWriteTimeout);
  if (auto failure = shared::errors::Capture([&] { presence_->Renew(ctx, held); })) {
    records_->WriteLast(shared::logger::Level::Warn, "failed to renew agent presence", {}, "agents", held.size(),
                        "error", failure);
  }
}

// Runs with the side's map lock held by the caller, so the writes are queued in the order the map
// changed. The job captures shared pointers and values but not the hub itself.
void AgentHub::PostPresenceLocked(const std::string& key, AgentSide side, std::uint64_t id, bool mark,
                                  const std::string& registration) {
  callbacks_->Post(key, [presence = presence_, receivers = receivers_, records = records_, hold = takeover_hold_, side,
                         id, mark, registration] {
    // Only a mark waits out the hold, and it does so inside the lane's job, so the registering
    // thread is not held up.
    if (mark && hold.count() > 0) std::this_thread::sleep_for(hold);
    const auto ctx = shared::Context::Background().WithTimeout(kPresenceWriteTimeout);
    if (auto failure = shared::errors::Capture([&] {
          // A removal clears the mark. A registration goes through the takeover, carrying its
          // token, when one is bound; with no receivers bound yet or no takeover among them it is
          // a plain mark.
          if (!mark) {
            presence->Clear(ctx, side, id);
          } else if (const auto takeovers = receivers->Bound() ? receivers->Get().Takeovers : nullptr) {
            takeovers->TakeOver(ctx, side, id, registration);
          } else {
            presence->Mark(ctx, side, id);
          }
        })) {
      records->WriteLast(shared::logger::Level::Warn,
                         mark ? "failed to mark agent presence" : "failed to clear agent presence", {}, "side",
                         SideName(side), "id", id, "error", failure);
    }
  });
}

void AgentHub::FireLocked(Callback callback, std::string key, std::uint64_t id, std::string_view kind) {
  // Once closing has begun no online or offline callback is queued, so a shutdown does not report
  // every node as offline. Presence writes do not pass through here and go on.
  if (closing_) return;
  const bool node = key.starts_with("node:");
  callbacks_->Post(std::move(key), [receivers = receivers_, callback, id, node, log = log_, kind = std::string(kind)] {
    try {
      // The callback is looked up when the job runs, not when it is posted, and one that was not
      // set is skipped.
      const auto& run = receivers->Get().*callback;
      if (run) run(id);
    } catch (...) {
      log->Error("agent hub callback failed", "callback", kind, node ? "node_id" : "agent_id", id, "error",
                 std::current_exception());
    }
  });
}

// What tells the node side of the hub from the forward-agent side: one
// registration path serves both.
struct AgentHub::Side {
  AgentSide kind;
  // Pointers to members, so the two constant tables below can name a hub's mutex and map without
  // having a hub; they are applied with this->*side.mu.
  std::shared_mutex AgentHub::*mu;
  ConnMap AgentHub::*conns;
  std::string (*key)(std::uint64_t id);
  Callback online;
  Callback offline;
  const char* id_field;
  const char* connected_log;
  const char* disconnected_log;
  const char* online_kind;
  const char* offline_kind;
};

// Filled by position, so the values must follow the order of the fields in Side. Several
// neighbouring strings have the same type, and a swapped pair would still compile.
const AgentHub::Side AgentHub::kNodeSide{AgentSide::Node,
                                         &AgentHub::nodes_mu_,
                                         &AgentHub::nodes_,
                                         NodeKey,
                                         &AgentHubReceivers::NodeOnline,
                                         &AgentHubReceivers::NodeOffline,
                                         "node_id",
                                         "node agent connected via websocket",
                                         "node agent disconnected",
                                         "node online",
                                         "node offline"};
const AgentHub::Side AgentHub::kAgentSide{AgentSide::Forward,
                                          &AgentHub::agents_mu_,
                                          &AgentHub::agents_,
                                          AgentKey,
                                          &AgentHubReceivers::AgentOnline,
                                          &AgentHubReceivers::AgentOffline,
                                          "agent_id",
                                          "forward agent connected via websocket",
                                          "forward agent disconnected",
                                          "agent online",
                                          "agent offline"};

std::shared_ptr<HubConn<std::string>> AgentHub::Register(const Side& side, std::uint64_t id,
                                                         std::shared_ptr<AgentConnection> conn) {
  if (!Started()) throw shared::utils::NotStarted("agent hub");
  // The random token tells this registration from earlier ones under the same id; TakeoverSeen
  // compares it.
  auto record = std::make_shared<HubConn<std::string>>(id, std::move(conn), shared::biztime::NowUTC(),
                                                       shared::utils::RandomHex(8));
  bool closing = false;
  {
    std::unique_lock lock(this->*side.mu);
    auto& conns = this->*side.conns;
    // A reconnect replaces the older record without an offline callback. When the old reader
    // unregisters later, the map holds a different record and Unregister leaves it alone.
    if (auto it = conns.find(id); it != conns.end()) {
      it->second->Close();
      if (it->second->Conn) it->second->Conn->CloseNetwork();
    }
    conns[id] = record;
    closing = closing_;
    log_->Info(side.connected_log, side.id_field, id);
    // Posted under the lock on purpose: otherwise the clear of an ending connection could be
    // queued after the mark of its successor and wipe it. The presence write goes in before the
    // callback.
    PostPresenceLocked(side.key(id), side.kind, id, true, record->Registration);
    FireLocked(side.online, side.key(id), id, side.online_kind);
  }
  // This registration came after CloseConnections had collected its list, so nobody else would ask
  // it to go away.
  if (closing) TellGoingAway(*record);
  return record;
}

void AgentHub::Unregister(const Side& side, std::uint64_t id, const std::shared_ptr<HubConn<std::string>>& conn) {
  {
    std::unique_lock lock(this->*side.mu);
    // Closed even when the record is no longer in the map, so its queue ends in either case. The
    // identity test below keeps a late unregister from removing a newer connection of the same id.
    if (conn) conn->Close();
    auto& conns = this->*side.conns;
    auto it = conns.find(id);
    if (it == conns.end() || it->second != conn) return;
    conns.erase(it);
    log_->Info(side.disconnected_log, side.id_field, id);
    PostPresenceLocked(side.key(id), side.kind, id, false);
    FireLocked(side.offline, side.key(id), id, side.offline_kind);
  }
  // Called with the map lock released. The waiter in CloseConnections holds closed_mu_ while its
  // test takes the map locks, so taking them here in the opposite order could deadlock.
  NoteRemoved();
}

void AgentHub::TakeoverSeen(AgentSide side, std::uint64_t id, const std::string& registration) {
  const Side& s = side == AgentSide::Node ? kNodeSide : kAgentSide;
  // A shared lock is enough, as only an atomic flag of the record changes. The token test keeps an
  // announcement of an earlier connection from marking the present one.
  std::shared_lock lock(this->*s.mu);
  const auto& conns = this->*s.conns;
  if (auto it = conns.find(id); it != conns.end() && it->second->Registration == registration) {
    it->second->Announced.store(true);
  }
}

bool AgentHub::TakenOver(AgentSide side, std::uint64_t id, const std::string& by) {
  const Side& s = side == AgentSide::Node ? kNodeSide : kAgentSide;
  {
    std::unique_lock lock(this->*s.mu);
    auto& conns = this->*s.conns;
    auto it = conns.find(id);
    // A takeover is refused until TakeoverSeen has matched this registration, since before that it
    // may stem from a time before the connection held here.
    if (it == conns.end() || !it->second->Announced.load()) return false;
    it->second->Close();
    if (it->second->Conn) it->second->Conn->CloseNetwork();
    // No clear and no offline callback are posted, because the agent is now held by the other
    // process and has not gone offline.
    conns.erase(it);
    log_->Info("agent connection taken over by another server process", "side", SideName(side), s.id_field, id,
               "process", by);
  }
  NoteRemoved();
  return true;
}

std::shared_ptr<NodeHubConn> AgentHub::RegisterNodeAgent(std::uint64_t node_id, std::shared_ptr<AgentConnection> conn) {
  return Register(kNodeSide, node_id, std::move(conn));
}

void AgentHub::UnregisterNodeAgent(std::uint64_t node_id, const std::shared_ptr<NodeHubConn>& conn) {
  Unregister(kNodeSide, node_id, conn);
}

void AgentHub::MarkNodeSeen(std::uint64_t node_id) {
  // LastSeen is atomic: reports of many nodes mark them alive side by side,
  // and only (un)registration waits for them.
  std::shared_lock lock(nodes_mu_);
  if (auto it = nodes_.find(node_id); it != nodes_.end()) it->second->SetLastSeen(shared::biztime::NowUTC());
}

void AgentHub::HandleNodeStatus(std::uint64_t node_id, const nlohmann::json& data) {
  // Marked before the handler is looked up, so a node that reports stays connected even with no
  // status handler set.
  MarkNodeSeen(node_id);
  if (const auto& handler = receivers_->Get().NodeStatus) handler->HandleStatus(node_id, data);
}

void AgentHub::HandleNodeMetrics(std::uint64_t node_id, common::dto::SystemMetrics metrics) {
  MarkNodeSeen(node_id);
  if (const auto& handler = receivers_->Get().NodeStatus) handler->HandleMetrics(node_id, std::move(metrics));
}

// Moves the metrics into the base part of a status whose other fields keep their defaults, then
// hands it on as JSON, so both forms of report end in HandleStatus.
void StatusHandler::HandleMetrics(std::uint64_t id, common::dto::SystemMetrics metrics) {
  common::dto::SystemStatus status;
  static_cast<common::dto::SystemMetrics&>(status) = std::move(metrics);
  HandleStatus(id, nlohmann::json(common::dto::ToJSON(status)));
}

bool AgentHub::IsNodeOnline(std::uint64_t node_id) const {
  std::shared_lock lock(nodes_mu_);
  return nodes_.count(node_id) > 0;
}

std::size_t AgentHub::NodeCount() const {
  std::shared_lock lock(nodes_mu_);
  return nodes_.size();
}

namespace {

// Takes the mutex and the map by reference and reads the map only under the lock. The ids are a
// copy, so a caller must expect some to be gone when it uses them.
template <typename ConnsByID>
std::vector<std::uint64_t> IDsHeldUnder(std::shared_mutex& mu, const ConnsByID& conns) {
  std::vector<std::uint64_t> ids;
  std::shared_lock lock(mu);
  ids.reserve(conns.size());
  for (const auto& [id, conn] : conns) ids.push_back(id);
  return ids;
}

}  // namespace

std::vector<std::uint64_t> AgentHub::NodeIDs() const { return IDsHeldUnder(nodes_mu_, nodes_); }

std::size_t AgentHub::AgentCount() const {
  std::shared_lock lock(agents_mu_);
  return agents_.size();
}

std::vector<std::uint64_t> AgentHub::AgentIDs() const { return IDsHeldUnder(agents_mu_, agents_); }

void AgentHub::SendMessageToNode(std::uint64_t node_id, std::string frame) {
  std::shared_ptr<NodeHubConn> conn;
  {
    std::shared_lock lock(nodes_mu_);
    auto it = nodes_.find(node_id);
    if (it == nodes_.end()) throw ErrNodeNotConnected();
    // Copying the pointer keeps the record alive after the lock is released, so the send does not
    // hold up registrations. An unknown node and a refused frame throw different errors.
    conn = it->second;
  }
  if (!conn->TrySend(std::move(frame))) throw ErrSendChannelFull();
}

void AgentHub::SendCommandToNode(std::uint64_t node_id, const NodeCommandData& command) {
  std::shared_ptr<NodeHubConn> conn;
  {
    std::shared_lock lock(nodes_mu_);
    auto it = nodes_.find(node_id);
    if (it == nodes_.end()) throw ErrNodeNotConnected();
    conn = it->second;
  }
  if (!conn->TrySend(EncodeNodeCommand(command))) throw ErrSendChannelFull();
}

void AgentHub::NotifyNodeAPIURLChanged(std::uint64_t node_id, const std::string& new_url, const std::string& reason) {
  SendCommandToNode(node_id, APIURLChangedCommand(new_url, reason));
}

std::pair<int, int> AgentHub::BroadcastNodeAPIURLChanged(const std::string& new_url, const std::string& reason) {
  std::string frame;
  try {
    // Encoded once, so every node receives the same command id. If encoding fails nobody is told,
    // and the result is 0 of the nodes connected now.
    frame = EncodeNodeCommand(APIURLChangedCommand(new_url, reason));
  } catch (...) {
    log_->Error("failed to marshal node API URL change message", "error", std::current_exception());
    return {0, static_cast<int>(NodeCount())};
  }
  const std::string host = URLHostForLog(new_url);
  const auto [notified, total] = OfferToAllNodes(frame, host);
  log_->Info("broadcasted API URL change to nodes", "url_host", host, "reason", reason, "nodes_notified", notified,
             "nodes_total", total);
  return {notified, total};
}

std::pair<int, int> AgentHub::OfferToAllNodes(const std::string& frame, const std::string& host) {
  // Held over the whole loop, so total and notified count the same set of nodes. A refused frame
  // is logged and not tried again.
  std::shared_lock lock(nodes_mu_);
  const int total = static_cast<int>(nodes_.size());
  int notified = 0;
  for (const auto& [id, conn] : nodes_) {
    if (conn->TrySend(frame)) {
      log_->Info("sent API URL change notification to node", "node_id", id, "url_host", host);
      ++notified;
    } else {
      log_->Warn("failed to send API URL change notification to node", "node_id", id, "url_host", host);
    }
  }
  return {notified, total};
}

std::vector<AgentHub::StaleNode> AgentHub::ScanStaleNodes(shared::Instant now) const {
  std::vector<StaleNode> stale;
  std::shared_lock lock(nodes_mu_);
  for (const auto& [id, conn] : nodes_) {
    // Strictly longer than the time-out: at 5000 ms a node silent for exactly 5000 is kept. The
    // record goes along with the id so that DisconnectStaleNode can recognise a reconnect.
    if (now - conn->LastSeen() > node_status_timeout_) stale.push_back(StaleNode{id, conn});
  }
  return stale;
}

bool AgentHub::DisconnectStaleNode(const StaleNode& stale, shared::Instant now) {
  {
    std::unique_lock lock(nodes_mu_);
    auto it = nodes_.find(stale.id);
    // Between the scan and this lock the node may have reconnected (a new
    // record) or reported (a fresh LastSeen): then it is not stale any more.
    if (it == nodes_.end() || it->second != stale.conn) return false;
    // now is the time the scan began, so a report since then makes the difference negative and the
    // node stays.
    if (now - it->second->LastSeen() <= node_status_timeout_) return false;
    it->second->Close();
    if (it->second->Conn) it->second->Conn->CloseNetwork();
    // Erased here, so the reader's later UnregisterNodeAgent finds no such record and the offline
    // callback is posted once.
    nodes_.erase(it);
    log_->Info("node agent disconnected due to timeout", "node_id", stale.id);
    PostPresenceLocked(NodeKey(stale.id), AgentSide::Node, stale.id, false);
    FireLocked(&AgentHubReceivers::NodeOffline, NodeKey(stale.id), stale.id, "node offline");
  }
  NoteRemoved();
  return true;
}

void AgentHub::CheckNodeTimeouts() {
  const shared::Instant now = shared::biztime::NowUTC();
  for (const auto& stale : ScanStaleNodes(now)) {
    // This warning rests on the scan alone. The node may still be kept by the second look, and
    // only the log line in DisconnectStaleNode tells that it was dropped.
    log_->Warn("node status timeout, disconnecting", "node_id", stale.id, "timeout", node_status_timeout_);
    DisconnectStaleNode(stale, now);
  }
}

void AgentHub::WaitCallbacks() { callbacks_->WaitIdle(); }

// ------------------------------------------------------------------ forward agents

std::shared_ptr<AgentHubConn> AgentHub::RegisterAgent(std::uint64_t agent_id, std::shared_ptr<AgentConnection> conn) {
  return Register(kAgentSide, agent_id, std::move(conn));
}

void AgentHub::UnregisterAgent(std::uint64_t agent_id, const std::shared_ptr<AgentHubConn>& conn) {
  Unregister(kAgentSide, agent_id, conn);
}

void AgentHub::DisconnectAgent(std::uint64_t agent_id) {
  std::shared_ptr<AgentHubConn> conn;
  {
    std::shared_lock lock(agents_mu_);
    auto it = agents_.find(agent_id);
    // An agent that is not connected is no error here, unlike in SendMessageToAgent.
    if (it == agents_.end()) return;
    conn = it->second;
  }
  // The reader then ends and unregisters the record, firing "offline".
  conn->Close();
  if (conn->Conn) conn->Conn->CloseNetwork();
}

void AgentHub::HandleAgentStatus(std::uint64_t agent_id, const nlohmann::json& data) {
  {
    std::shared_lock lock(agents_mu_);
    if (auto it = agents_.find(agent_id); it != agents_.end()) it->second->SetLastSeen(shared::biztime::NowUTC());
  }
  // Called after the lock is released, so the handler may use the hub, for instance to send to
  // this agent, without meeting a mutex its own thread holds.
  if (const auto& handler = receivers_->Get().AgentStatus) handler->HandleStatus(agent_id, data);
}

bool AgentHub::RouteAgentMessage(std::uint64_t agent_id, const std::string& type, const nlohmann::json& data) {
  for (const auto& h : receivers_->Get().AgentMessages) {
    // The handlers are asked in list order and the first to accept ends the search; false tells
    // the caller that none did.
    if (h->HandleMessage(agent_id, type, data)) return true;
  }
  return false;
}

bool AgentHub::IsAgentOnline(std::uint64_t agent_id) const {
  std::shared_lock lock(agents_mu_);
  return agents_.count(agent_id) > 0;
}

void AgentHub::SendMessageToAgent(std::uint64_t agent_id, std::string frame) {
  std::shared_ptr<AgentHubConn> conn;
  {
    std::shared_lock lock(agents_mu_);
    auto it = agents_.find(agent_id);
    if (it == agents_.end()) throw ErrAgentNotConnected();
    conn = it->second;
  }
  if (!conn->TrySend(std::move(frame))) throw ErrSendChannelFull();
}

std::pair<int, int> AgentHub::OfferToAllAgents(const std::string& frame) {
  std::shared_lock lock(agents_mu_);
  const int total = static_cast<int>(agents_.size());
  int notified = 0;
  for (const auto& [id, conn] : agents_) {
    // Each record gets its own copy of the frame. Refusals are not logged here and show only as
    // the gap between notified and total.
    if (conn->TrySend(frame)) ++notified;
  }
  return {notified, total};
}

}  // namespace tavok::application::agenthub
