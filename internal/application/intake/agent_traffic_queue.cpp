/*
 * Queues traffic reports per agent and feeds them to a handler in passes, with at most one pass of
 * an agent queued or running. Accept, RetryHeld and Close wake an agent by setting its draining
 * flag and posting Drain, which takes the pending and held traffic under mu_ and runs the handler
 * without the lock. TrafficPass records what the handler decides; held traffic it does not keep is
 * gone after the pass. What it keeps goes back to the agent's state for a later pass. The agent
 * map and both closing flags are shared under mu_.
 */
#include "internal/application/intake/agent_traffic_queue.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/safe_int.hpp"

namespace tavok::application::intake {

namespace {

// Folds traffic held later for the same id into what is held already.
void MergeHeld(HeldTraffic& into, const HeldTraffic& h) {
  into.Upload = shared::utils::SaturatingAdd(into.Upload, h.Upload);
  into.Download = shared::utils::SaturatingAdd(into.Download, h.Download);
  into.Reports += h.Reports;
  // The older start wins, so newer traffic cannot put off expiry: minutes 2 and 9 merge to minute
  // 2.
  into.Since = std::min(into.Since, h.Since);
}

}  // namespace

// Judges the form only, by whether ValidatePrefix throws; true does not mean the id exists. The
// length is tested first, so an oversized id never gets that far.
bool CanBePublicID(std::string_view id, std::string_view prefix) {
  // Longer than any public id the server makes.
  constexpr std::size_t kLongestPublicID = 64;
  return !id.empty() && id.size() <= kLongestPublicID &&
         !shared::errors::Capture([&] { shared::id::ValidatePrefix(id, prefix); });
}

// Sums each id over the whole list, so small items count together: with a cap of 100, uploads of
// 60 and 50 make 110 and the id is returned. A sum equal to the cap passes, and one direction
// above it is enough.
std::map<std::string, ReportedSum> OverCap(const std::vector<ReportedTraffic>& items, std::int64_t cap) {
  std::map<std::string, ReportedSum> sums;
  for (const auto& item : items) {
    // A negative figure would lower the sum and could hide an excess.
    if (item.Upload < 0 || item.Download < 0) continue;
    ReportedSum& sum = sums[item.ID];
    sum.Upload = shared::utils::SaturatingAdd(sum.Upload, item.Upload);
    sum.Download = shared::utils::SaturatingAdd(sum.Download, item.Download);
    ++sum.Items;
  }
  std::erase_if(sums, [&](const auto& s) { return s.second.Upload <= cap && s.second.Download <= cap; });
  return sums;
}

// Removes each item of a listed id, including negative ones that OverCap left out of its sums.
std::vector<ReportedTraffic> Without(std::vector<ReportedTraffic> items,
                                     const std::map<std::string, ReportedSum>& ids) {
  if (!ids.empty()) std::erase_if(items, [&](const ReportedTraffic& item) { return ids.contains(item.ID); });
  return items;
}

void TrafficPass::Dropped::Add(std::int64_t up, std::int64_t down, std::size_t n) {
  reports += n;
  upload = shared::utils::SaturatingAdd(upload, up);
  download = shared::utils::SaturatingAdd(download, down);
}

// The bound counts ids, not bytes. With a bound of 2 and ids a and b kept, more traffic for a is
// still added while c goes to the dropped tally.
void TrafficPass::Hold(const std::string& id, std::int64_t upload, std::int64_t download, std::size_t reports) {
  auto slot = kept_.find(id);
  if (slot == kept_.end()) {
    if (kept_.size() >= bound_) {
      over_bound_.Add(upload, download, reports);
      return;
    }
    // Starts from zero because the lines below add the amounts.
    slot = kept_.emplace(id, HeldTraffic{0, 0, 0, now_}).first;
  }
  slot->second.Upload = shared::utils::SaturatingAdd(slot->second.Upload, upload);
  slot->second.Download = shared::utils::SaturatingAdd(slot->second.Download, download);
  slot->second.Reports += reports;
}

void TrafficPass::KeepHeld(const std::string& id) {
  const auto it = held_.find(id);
  if (it == held_.end()) return;
  const HeldTraffic& h = it->second;
  // Since is carried from pass to pass, so trying again does not renew the time. Traffic exactly
  // held_for_ old has expired.
  if (now_ - h.Since >= held_for_) {
    expired_.Add(h.Upload, h.Download, h.Reports);
    return;
  }
  // What was held before is kept before this pass's items of the same id
  // (the handler judges the held first), so the bound counts it first.
  auto [slot, inserted] = kept_.try_emplace(id, h);
  if (!inserted) MergeHeld(slot->second, h);
}

// Only counts for the log; the traffic leaves the queue by not being put into kept_.
void TrafficPass::Released(const std::string& id) {
  if (const auto it = held_.find(id); it != held_.end()) {
    released_.Add(it->second.Upload, it->second.Download, it->second.Reports);
  }
}

AgentTrafficQueue::AgentTrafficQueue(Names names, Handler handler, shared::logger::LoggerPtr log,
                                     std::shared_ptr<shared::utils::TaskLane> passes, Options options)
    : names_(names),
      handler_(std::move(handler)),
      log_(std::move(log)),
      options_(std::move(options)),
      passes_(std::move(passes)) {
  if (!handler_) throw std::invalid_argument("AgentTrafficQueue: no handler");
  if (!log_) throw std::invalid_argument("AgentTrafficQueue: no logger");
  if (!passes_) throw std::invalid_argument("AgentTrafficQueue: no lane for its passes");
  // LogDropped dereferences the record limit, so it is required, while an empty clock is allowed
  // and replaced in Now.
  if (!options_.records) throw std::invalid_argument("AgentTrafficQueue: no record limit");
}

// Queued passes capture a bare this, so the lane has to be shut down before the members go.
AgentTrafficQueue::~AgentTrafficQueue() { Close(); }

// The default is a monotonic clock, so setting the system time neither expires nor prolongs held
// traffic.
std::chrono::steady_clock::time_point AgentTrafficQueue::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// Takes or refuses an event as a whole and does not wait for the handler. Only the call that turns
// draining on posts a pass; the others leave their items for the pass already due.
void AgentTrafficQueue::Accept(std::uint64_t agent, std::vector<ReportedTraffic> items) {
  if (items.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      log_->Warn("traffic event refused: agent intake closed", names_.agent_key, agent, "reports_count", items.size());
      return;
    }
    AgentState& state = agents_[agent];
    // With a limit of 1000 and 990 items waiting, an event of 20 is dropped entirely and the 990
    // stay.
    if (state.waiting + items.size() > options_.waiting_per_agent) {
      TrafficPass::Dropped dropped;
      for (const auto& item : items) dropped.Add(item.Upload, item.Download, 1);
      LogDropped(agent, dropped, "too much traffic waiting for the " + std::string(names_.agent));
      return;
    }
    state.waiting += items.size();
    state.pending.push_back(std::move(items));
    if (state.draining) return;
    state.draining = true;
  }
  // Posted with mu_ released, because the pass takes mu_ itself.
  Post(agent);
}

// The flag is set in the same lock as the test, so two callers cannot both post for one agent. An
// agent that is draining already has a pass queued or running.
void AgentTrafficQueue::PostHolders() {
  std::vector<std::uint64_t> due;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, state] : agents_) {
      if (state.held.empty() || state.draining) continue;
      state.draining = true;
      due.push_back(id);
    }
  }
  for (const std::uint64_t id : due) Post(id);
}

void AgentTrafficQueue::RetryHeld() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  PostHolders();
}

// Works in two stages: closed_ turns new events away while queued passes still hold traffic as
// usual, then closing_ makes the following passes the last ones. Set before the wait, closing_
// would make those queued passes drop what they hold without another try.
void AgentTrafficQueue::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  passes_->WaitIdle();
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  // RetryHeld would return at once here, since closed_ is set.
  PostHolders();
  passes_->Stop();
}

void AgentTrafficQueue::WaitIdle() { passes_->WaitIdle(); }

// The caller must have set draining for this agent and must not hold mu_.
void AgentTrafficQueue::Post(std::uint64_t agent) {
  passes_->Post(std::string(names_.agent) + ":" + std::to_string(agent), [this, agent] { Drain(agent); });
}

void AgentTrafficQueue::Drain(std::uint64_t agent) {
  // One pass over whatever woke it (events or held traffic). An agent whose
  // events kept coming meanwhile queues its next pass behind the passes of
  // the other agents waiting for a thread, never keeping one: a flooding
  // agent cannot starve the others, whatever a pass costs.
  std::vector<ReportedTraffic> items;
  std::map<std::string, HeldTraffic> held;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    AgentState& state = agents_[agent];
    items.reserve(state.waiting);
    for (auto& event : state.pending) {
      std::move(event.begin(), event.end(), std::back_inserter(items));
    }
    state.pending.clear();
    // Items taken by this pass no longer count as waiting, so events arriving meanwhile have the
    // full limit.
    state.waiting = 0;
    // Leaves the agent's held map empty; RunPass puts back what is to stay.
    held.swap(state.held);
    last = closing_;
  }
  RunPass(agent, std::move(items), std::move(held), last);
  {
    std::lock_guard lock(mu_);
    AgentState& state = agents_[agent];
    // Testing pending and clearing draining under one lock leaves no gap: an event is either seen
    // here or finds the flag off and posts its own pass.
    if (state.pending.empty()) {
      state.draining = false;
      if (state.held.empty()) agents_.erase(agent);
      return;
    }
  }
  Post(agent);
}

void AgentTrafficQueue::LogDropped(std::uint64_t agent, const TrafficPass::Dropped& dropped,
                                   const std::string& reason) const {
  if (dropped.reports == 0) return;
  // A flood over the bound drops event after event: one record a minute,
  // the bytes of the rest summed.
  if (!options_.records->Admit(shared::logger::Level::Warn, "held traffic dropped",
                               shared::logger::MakeFields(names_.agent_key, agent, "reason", reason),
                               [&](shared::logger::Tally& t) {
                                 t.Sum("reports", static_cast<std::int64_t>(dropped.reports));
                                 t.Sum("upload", dropped.upload);
                                 t.Sum("download", dropped.download);
                               })) {
    return;
  }
  log_->Warn("held traffic dropped", names_.agent_key, agent, "reason", reason, "reports", dropped.reports, "upload",
             dropped.upload, "download", dropped.download);
}

void AgentTrafficQueue::RunPass(std::uint64_t agent, std::vector<ReportedTraffic> items,
                                std::map<std::string, HeldTraffic> held, bool last) {
  TrafficPass pass;
  pass.agent_ = agent;
  pass.items_ = std::move(items);
  pass.held_ = std::move(held);
  pass.now_ = Now();
  pass.bound_ = options_.held_per_agent;
  pass.held_for_ = options_.held_for;
  if (auto failure = shared::errors::Capture([&] { handler_(pass); })) {
    // A handler logs and absorbs its own failures; one that escapes keeps
    // nothing of this pass but what was held.
    log_->Error("traffic pass failed", names_.agent_key, agent, "error", failure);
    for (const auto& [id, h] : pass.held_) pass.KeepHeld(id);
  }

  if (pass.released_.reports > 0) {
    log_->Info("held traffic staged", names_.agent_key, agent, "reports", pass.released_.reports, "upload",
               pass.released_.upload, "download", pass.released_.download);
  }
  LogDropped(agent, pass.over_bound_,
             "too many " + std::string(names_.held) + " held for the " + std::string(names_.agent));
  LogDropped(agent, pass.expired_, "held too long");
  // No pass follows this one, so whatever the handler kept is logged as dropped instead of stored.
  if (last) {
    TrafficPass::Dropped unresolved;
    for (const auto& [id, h] : pass.kept_) unresolved.Add(h.Upload, h.Download, h.Reports);
    LogDropped(agent, unresolved, "shutting down");
    return;
  }
  if (pass.kept_.empty()) return;
  // Has to be done before Drain looks at held again, or the agent's entry would be erased. The
  // traffic then waits for the next event or RetryHeld.
  std::lock_guard lock(mu_);
  AgentState& state = agents_[agent];
  for (auto& [id, h] : pass.kept_) {
    auto [slot, inserted] = state.held.try_emplace(id, h);
    if (!inserted) MergeHeld(slot->second, h);
  }
}

}  // namespace tavok::application::intake
