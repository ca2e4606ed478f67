/*
 * Takes traffic reports from nodes, charges them to subscriptions through the traffic buffer and
 * then has the quota checked. Accept only queues; a pool task per node drains the queue, and the
 * draining flag, guarded by mu_ like the queues, keeps a second task from being posted for the
 * same node. Reports whose subscription cannot be resolved for now are held per node and id, and
 * tried again on the node's next pass, whether new reports or RetryHeld started it. Close refuses
 * new reports, gives held traffic one last pass and logs what is still unresolved.
 */
#include "internal/application/node/services/node_traffic_intake.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/safe_int.hpp"

namespace tavok::application::node {

using shared::utils::SaturatingAdd;

namespace {

// Only what could name a subscription is held: held traffic is kept per
// name, and a name is whatever the agent sent.
constexpr std::size_t kLongestHeldName = 64;

bool MayNameASubscription(const std::string& sid) {
  // Capture yields an error when the prefix check throws, so no error means a well-formed id. The
  // length is tested first, which spares overlong names the check.
  return sid.size() <= kLongestHeldName && !shared::errors::Capture([&] { shared::id::ValidatePrefix(sid, "sub"); });
}

}  // namespace

// Sums stop at the integer limit instead of wrapping to a negative total.
void NodeTrafficIntake::Dropped::Add(std::int64_t up, std::int64_t down, std::size_t n) {
  reports += n;
  upload = SaturatingAdd(upload, up);
  download = SaturatingAdd(download, down);
}

NodeTrafficIntake::NodeTrafficIntake(std::shared_ptr<ServedSubscriptions> served,
                                     std::shared_ptr<SubscriptionTrafficBufferWriter> buffer,
                                     std::shared_ptr<const subscription::TrafficLimitCheck> quota_check,
                                     shared::logger::LoggerPtr log)
    : NodeTrafficIntake(std::move(served), std::move(buffer), std::move(quota_check), std::move(log), Options{}) {}

NodeTrafficIntake::NodeTrafficIntake(std::shared_ptr<ServedSubscriptions> served,
                                     std::shared_ptr<SubscriptionTrafficBufferWriter> buffer,
                                     std::shared_ptr<const subscription::TrafficLimitCheck> quota_check,
                                     shared::logger::LoggerPtr log, Options options)
    : served_(std::move(served)),
      buffer_(std::move(buffer)),
      quota_check_(std::move(quota_check)),
      log_(std::move(log)),
      options_(std::move(options)),
      pool_(options_.threads) {
  // The members are tested, not the parameters, which have been moved from by now.
  if (!served_) throw std::invalid_argument("NodeTrafficIntake: no served subscriptions");
  if (!buffer_) throw std::invalid_argument("NodeTrafficIntake: no traffic buffer");
  if (!quota_check_) throw std::invalid_argument("NodeTrafficIntake: no quota check");
}

NodeTrafficIntake::~NodeTrafficIntake() { Close(); }

std::chrono::steady_clock::time_point NodeTrafficIntake::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void NodeTrafficIntake::Accept(std::uint64_t node_id, std::vector<SubscriptionUsageReportItem> reports) {
  if (reports.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      log_->Warn("traffic event refused: agent intake closed", "node_id", node_id, "reports_count", reports.size());
      return;
    }
    NodeState& node = nodes_[node_id];
    node.pending.push_back(std::move(reports));
    // The running task looks at pending again under this lock before it clears the flag, so it
    // will pick these reports up.
    if (node.draining) return;
    node.draining = true;
  }
  Post(node_id);
}

void NodeTrafficIntake::RetryHeld() {
  std::vector<std::uint64_t> due;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (auto& [id, node] : nodes_) {
      // A node already draining is left alone; what it holds afterwards waits for its next pass.
      if (node.held.empty() || node.draining) continue;
      node.draining = true;
      due.push_back(id);
    }
  }
  for (const std::uint64_t id : due) Post(id);
}

// Works in two stages: queued reports are drained first, then nodes still holding traffic get a
// final pass with closing_ set. A later call, such as the destructor's after an explicit Close,
// returns at once.
void NodeTrafficIntake::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  pool_.WaitIdle();
  std::vector<std::uint64_t> due;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [id, node] : nodes_) {
      if (node.held.empty() || node.draining) continue;
      node.draining = true;
      due.push_back(id);
    }
  }
  for (const std::uint64_t id : due) Post(id);
  pool_.Stop();
}

void NodeTrafficIntake::WaitIdle() { pool_.WaitIdle(); }

void NodeTrafficIntake::Post(std::uint64_t node_id) {
  pool_.Post("node:" + std::to_string(node_id), [this, node_id] { Drain(node_id); });
}

void NodeTrafficIntake::Drain(std::uint64_t node_id) {
  // The first pass runs whatever woke it (events or held reports); later
  // passes run while events keep arriving.
  for (bool first = true;; first = false) {
    std::vector<std::vector<SubscriptionUsageReportItem>> events;
    std::map<std::string, Held> held;
    bool last = false;
    {
      std::lock_guard lock(mu_);
      NodeState& node = nodes_[node_id];
      // The empty check and the clearing of the flag share one lock, so a report arriving just
      // after finds draining false and posts a new task. Nodes with nothing held are erased to
      // keep the map from growing with idle ones.
      if (!first && node.pending.empty()) {
        node.draining = false;
        if (node.held.empty()) nodes_.erase(node_id);
        return;
      }
      events.assign(std::make_move_iterator(node.pending.begin()), std::make_move_iterator(node.pending.end()));
      node.pending.clear();
      // Held traffic moves out with the events, so Handle can work on both without the lock; what
      // stays unresolved is put back there.
      held.swap(node.held);
      last = closing_;
    }
    Handle(node_id, std::move(events), std::move(held), last);
  }
}

void NodeTrafficIntake::LogDropped(std::uint64_t node_id, const Dropped& dropped, const char* reason) const {
  if (dropped.reports == 0) return;
  log_->Warn("held traffic dropped", "node_id", node_id, "reason", reason, "reports", dropped.reports, "upload",
             dropped.upload, "download", dropped.download);
}

// Resolves all ids in one call, settles the older held traffic, then the new reports, puts back
// what is still in doubt and finally checks the quota of each subscription charged. It runs
// without mu_ except while putting traffic back, so slow calls do not block Accept.
void NodeTrafficIntake::Handle(std::uint64_t node_id, std::vector<std::vector<SubscriptionUsageReportItem>> events,
                               std::map<std::string, Held> held, bool last) {
  std::vector<std::string> sids;
  for (const auto& event : events) {
    for (const auto& r : event) {
      if (!r.SubscriptionID.empty()) sids.push_back(r.SubscriptionID);
    }
  }
  for (const auto& [sid, h] : held) sids.push_back(sid);

  ServedResolution served;
  if (!sids.empty()) {
    if (auto failure =
            shared::errors::Capture([&] { served = served_->Resolve(shared::Context::Background(), node_id, sids); })) {
      // Cannot happen by the port's word; if it does, nothing is lost.
      log_->Warn("failed to resolve subscription SIDs", "error", failure, "node_id", node_id);
      // With no id resolved and all of them unknown, nothing is charged or refused in this pass;
      // well-formed ids go on to be held.
      served.IDs.clear();
      served.Unknown = sids;
    }
  }
  const std::set<std::string> unknown(served.Unknown.begin(), served.Unknown.end());
  const auto now = Now();
  std::vector<std::uint64_t> charged;

  // What was held before: staged once its subscription is known, kept
  // while nobody can tell, let go when the node does not serve it.
  std::map<std::string, Held> kept;
  Dropped staged_held, expired, refused_held;
  for (auto& [sid, h] : held) {
    if (auto it = served.IDs.find(sid); it != served.IDs.end()) {
      buffer_->AddTraffic(node_id, it->second, h.upload, h.download);
      charged.push_back(it->second);
      // Not a drop: the type serves here just to total the figures for the log line.
      staged_held.Add(h.upload, h.download, h.reports);
    } else if (!unknown.contains(sid)) {
      refused_held.Add(h.upload, h.download, h.reports);
    } else if (now - h.since >= options_.held_for) {
      expired.Add(h.upload, h.download, h.reports);
    } else {
      kept.emplace(sid, h);
    }
  }
  if (staged_held.reports > 0) {
    log_->Info("held traffic staged", "node_id", node_id, "reports", staged_held.reports, "upload", staged_held.upload,
               "download", staged_held.download);
  }
  if (refused_held.reports > 0) {
    log_->Debug("held traffic of subscriptions the node does not serve skipped", "node_id", node_id, "reports",
                refused_held.reports);
  }

  Dropped over_bound;
  for (const auto& event : events) {
    std::size_t added = 0;
    for (const auto& r : event) {
      const auto it = served.IDs.find(r.SubscriptionID);
      // In doubt means the lookup could not tell, as opposed to an id it neither resolved nor
      // listed as unknown, which the node does not serve and which is skipped below.
      const bool in_doubt =
          it == served.IDs.end() && unknown.contains(r.SubscriptionID) && MayNameASubscription(r.SubscriptionID);
      if (r.SubscriptionID.empty() || (it == served.IDs.end() && !in_doubt)) {
        log_->Debug("subscription SID not found or not served by node, skipping", "subscription_sid", r.SubscriptionID,
                    "node_id", node_id);
        continue;
      }
      if (r.Upload < 0 || r.Download < 0) {
        log_->Warn("negative traffic rejected", "subscription_sid", r.SubscriptionID, "node_id", node_id);
        continue;
      }
      // A report of exactly kMaxReportedBytes in either direction is still accepted.
      if (r.Upload > kMaxReportedBytes || r.Download > kMaxReportedBytes) {
        log_->Warn("excessive traffic rejected", "subscription_sid", r.SubscriptionID, "node_id", node_id, "upload",
                   r.Upload, "download", r.Download);
        continue;
      }
      // Empty reports stop here, so they neither take up a held slot nor cause a quota check.
      if (r.Upload == 0 && r.Download == 0) continue;
      if (!in_doubt) {
        buffer_->AddTraffic(node_id, it->second, r.Upload, r.Download);
        charged.push_back(it->second);
        ++added;
        continue;
      }
      auto slot = kept.find(r.SubscriptionID);
      if (slot == kept.end()) {
        // The bound counts ids, not reports, and includes those kept from earlier passes. With a
        // bound of 2 and A and B held, another report for A is still added, while one for C is
        // dropped and counted.
        if (kept.size() >= options_.held_per_node) {
          over_bound.Add(r.Upload, r.Download);
          continue;
        }
        slot = kept.emplace(r.SubscriptionID, Held{0, 0, 0, now}).first;
      }
      slot->second.upload = SaturatingAdd(slot->second.upload, r.Upload);
      slot->second.download = SaturatingAdd(slot->second.download, r.Download);
      ++slot->second.reports;
    }
    if (added > 0) log_->Debug("traffic added to buffer", "node_id", node_id, "added_count", added);
  }
  LogDropped(node_id, over_bound, "too many subscriptions held for the node");
  LogDropped(node_id, expired, "held too long");

  // No further pass follows the closing one, so the remainder is logged as dropped instead of
  // being put back.
  if (last) {
    Dropped unresolved;
    for (const auto& [sid, h] : kept) unresolved.Add(h.upload, h.download, h.reports);
    LogDropped(node_id, unresolved, "shutting down");
    kept.clear();
  }
  if (!kept.empty()) {
    std::lock_guard lock(mu_);
    NodeState& node = nodes_[node_id];
    for (auto& [sid, h] : kept) {
      auto [slot, inserted] = node.held.try_emplace(sid, h);
      // try_emplace leaves an existing entry untouched, so the figures are added to it and the
      // earlier start is kept, which stops a merge from extending the holding time.
      if (!inserted) {
        slot->second.upload = SaturatingAdd(slot->second.upload, h.upload);
        slot->second.download = SaturatingAdd(slot->second.download, h.download);
        slot->second.reports += h.reports;
        slot->second.since = std::min(slot->second.since, h.since);
      }
    }
  }

  if (charged.empty()) return;
  // The quota counts staged bytes: the check waits (briefly) for the buffer
  // to stage these, so that the report crossing a limit is the one that
  // enforces it.
  if (!buffer_->WaitStaged(options_.staged_wait)) {
    log_->Debug("traffic not yet staged for the quota check", "node_id", node_id);
  }
  // unique removes only neighbouring duplicates, hence the sort: 5, 3, 5 becomes 3, 5, and each
  // subscription is checked once per pass.
  std::sort(charged.begin(), charged.end());
  charged.erase(std::unique(charged.begin(), charged.end()), charged.end());
  for (const std::uint64_t id : charged) quota_check_->CheckAndEnforceTrafficLimit(shared::Context::Background(), id);
}

}  // namespace tavok::application::node
