/*
 * Merges traffic reports from many waiting threads into one staging write and hands each thread
 * its own result. Stage queues a pointer to a Request on its own stack; Loop, on the committer's
 * thread, has TakeGroup pick requests and Commit write them, then marks them done. mu_ guards the
 * queue, the two flags and each request's taken and done, while Commit works on taken requests
 * without the lock. Start must come before Stage, and a stopped committer cannot be started again.
 */
#include "internal/infrastructure/services/subscription_traffic_committer.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/acknowledged_write.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/safe_int.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::infrastructure::services {

using application::traffic::kAcknowledgedWriteMargin;
using shared::utils::SaturatingAdd;

namespace {

constexpr const char* kRefused = "failed to stage subscription traffic, reports refused";
constexpr const char* kPossiblyStaged = "traffic possibly staged";

}  // namespace

// writer_id_ reads options_, not the moved-from argument, so it must stay declared after options_.
// Writes are identified by writer id and sequence, and the sequence starts over with each object;
// a random id keeps a new committer's writes apart from an earlier one's.
SubscriptionTrafficCommitter::SubscriptionTrafficCommitter(
    std::shared_ptr<application::traffic::SubscriptionTrafficGroupWriter> staging,
    std::shared_ptr<application::traffic::StagingClock> clock, shared::logger::LoggerPtr logger,
    std::shared_ptr<shared::logger::RecordLimit> records, Options options)
    : staging_(std::move(staging)),
      clock_(std::move(clock)),
      logger_(shared::logger::Required(std::move(logger), "SubscriptionTrafficCommitter")),
      records_(std::move(records)),
      options_(std::move(options)),
      writer_id_(options_.writer_id.empty() ? shared::utils::RandomHex(8) : options_.writer_id) {
  if (!staging_) throw std::invalid_argument("SubscriptionTrafficCommitter: no staging");
  if (!clock_) throw std::invalid_argument("SubscriptionTrafficCommitter: no staging clock");
  if (!records_) throw std::invalid_argument("SubscriptionTrafficCommitter: no record limit");
}

SubscriptionTrafficCommitter::~SubscriptionTrafficCommitter() { Stop(); }

void SubscriptionTrafficCommitter::Start() {
  std::lock_guard lock(mu_);
  if (running_ || stopping_) return;
  running_ = true;
  loop_ = shared::utils::NamedThread("traffic-commit", [this] { Loop(); });
}

std::size_t SubscriptionTrafficCommitter::Stage(std::uint64_t node_id, const std::vector<Item>& items,
                                                std::chrono::steady_clock::time_point answer_by) {
  // The request dies with this call and borrows the caller's items, so Stage may not leave while
  // the queue or the committer's thread still holds the pointer.
  Request request{node_id, &items, answer_by, false, false, nullptr, 0};
  const auto send_by = answer_by - kAcknowledgedWriteMargin;
  std::unique_lock lock(mu_);
  if (!running_ || stopping_) throw shared::errors::Error("subscription traffic staging is not running");
  if (std::chrono::steady_clock::now() >= send_by) {
    throw shared::db::StoreUnavailable("node traffic not staged: no time left to send it");
  }
  queue_.push_back(&request);
  queued_.notify_one();
  // TakeGroup sets taken without a notification; it is enough that the predicate is checked again
  // at send_by. A false result, with the lock held, means the request is still in queue_, so the
  // find below succeeds.
  if (!answered_.wait_until(lock, send_by, [&] { return request.taken || request.done; })) {
    // Still queued behind a write that Redis does not answer: never sent.
    queue_.erase(std::find(queue_.begin(), queue_.end(), &request));
    throw shared::db::StoreUnavailable("node traffic not staged: its time to be sent ran out in the queue");
  }
  // No time limit here: Commit is reading the items and may still write to the request, so
  // returning at answer_by would leave it dangling pointers.
  answered_.wait(lock, [&] { return request.done; });
  if (request.failure) std::rethrow_exception(request.failure);
  // Counts items, not pairs: of 5 items, two naming the same refused pair, 3 are reported. An item
  // without bytes counts as staged unless its pair was refused.
  return items.size() - request.refused;
}

void SubscriptionTrafficCommitter::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  queued_.notify_all();
  // Joined without holding mu_, which Loop needs to drain the queue and return.
  if (loop_.joinable()) loop_.join();
}

void SubscriptionTrafficCommitter::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    // The wait below looks at stopping_ alone, so new reports do not end the window early. It
    // gives up mu_ meanwhile, and a reporter whose time runs out may remove its request, so the
    // group can turn out empty.
    if (!stopping_ && options_.window.count() > 0) {
      // Reports that come in a moment later share the write.
      queued_.wait_for(lock, options_.window, [this] { return stopping_; });
    }
    std::vector<Request*> group = TakeGroup();
    if (group.empty()) continue;
    // Lets Stage queue further reports during the write. Commit can set failure and refused
    // without the lock because Stage reads them after seeing done, which is set under the lock
    // below.
    lock.unlock();
    Commit(group);
    lock.lock();
    // Once mu_ is released again, Stage may return and destroy its request, so these pointers must
    // not be used after that.
    for (Request* r : group) r->done = true;
    answered_.notify_all();
  }
}

std::vector<SubscriptionTrafficCommitter::Request*> SubscriptionTrafficCommitter::TakeGroup() {
  std::vector<Request*> group;
  std::size_t pairs = 0;
  bool refused = false;
  const auto now = std::chrono::steady_clock::now();
  while (!queue_.empty()) {
    Request* r = queue_.front();
    if (now >= r->answer_by - kAcknowledgedWriteMargin) {
      queue_.pop_front();
      r->failure = std::make_exception_ptr(
          shared::db::StoreUnavailable("node traffic not staged: its time to be sent ran out in the queue"));
      r->done = true;
      refused = true;
      continue;
    }
    // The first report goes in whatever its size, or one larger than max_pairs would block the
    // queue. Items are counted before merging: with a limit of 4096, reports of 3000, 1000 and 200
    // items give a group of the first two (4000), and the third, which would make 4200, waits.
    if (!group.empty() && pairs + r->items->size() > options_.max_pairs) break;
    pairs += r->items->size();
    r->taken = true;
    group.push_back(r);
    queue_.pop_front();
  }
  if (refused) answered_.notify_all();
  return group;
}

void SubscriptionTrafficCommitter::Commit(const std::vector<Request*>& group) {
  using Sum = std::pair<std::int64_t, std::int64_t>;
  // Keyed by node and subscription, so one subscription's bytes on two nodes stay apart. Uploads
  // of 100 and 50 for the same pair become one write of 150.
  std::map<std::pair<std::uint64_t, std::uint64_t>, Sum> sums;
  auto answer_by = group.front()->answer_by;
  for (const Request* r : group) {
    answer_by = std::min(answer_by, r->answer_by);
    for (const Item& item : *r->items) {
      if (item.Upload == 0 && item.Download == 0) continue;
      auto& sum = sums[{r->node_id, item.SubscriptionID}];
      sum.first = SaturatingAdd(sum.first, item.Upload);
      sum.second = SaturatingAdd(sum.second, item.Download);
    }
  }
  // Reports with nothing but zero counts need no write: failure stays null, refused stays 0, and
  // Stage returns the full item count.
  if (sums.empty()) return;
  std::vector<application::traffic::StagingWrite> writes;
  writes.reserve(sums.size());
  for (const auto& [key, sum] : sums) writes.push_back({key.first, key.second, sum.first, sum.second, {}});
  // Made once, outside the callback, so that attempts share one sequence and differ in Deadline
  // alone. The first sequence is 1, as fetch_add returns the value before the addition.
  application::traffic::StagingWriteID id{writer_id_, next_sequence_.fetch_add(1) + 1, 0};

  // Indexes into writes, replaced by each attempt that returns; guard_replaced instead stays true
  // once an attempt has set it.
  std::vector<std::size_t> refused;
  bool guard_replaced = false;
  const auto sent = cache::SendAcknowledged(*clock_, answer_by, options_.retry_pauses,
                                            [&](const shared::Context& ctx, std::int64_t deadline) {
                                              id.Deadline = deadline;
                                              auto staged = staging_->StageGroup(ctx, writes, id);
                                              refused = std::move(staged.Refused);
                                              guard_replaced = guard_replaced || staged.GuardReplaced;
                                              return staged.Outcome;
                                            });
  if (sent.Staged()) {
    // An attempt that may have been applied is told from the one that
    // answered only by the guard: written anew (a key of another kind in
    // its place), it told them apart no more.
    if (sent.InDoubt && guard_replaced) PossiblyStaged(writes, id.Sequence);
    // The pairs the staging refused alone (recorded there) count for no
    // report that named them. (A group applied before, its reply lost,
    // answers none: they were refused in the attempt that ran.)
    std::set<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::size_t i : refused) out.insert({writes[i].NodeID, writes[i].SubscriptionID});
    for (Request* r : group) {
      for (const Item& item : *r->items) {
        if (out.contains({r->node_id, item.SubscriptionID})) ++r->refused;
      }
    }
    logger_->Debug("subscription traffic staged", "reports", group.size(), "pairs", writes.size(), "refused",
                   refused.size());
    return;
  }
  const std::exception_ptr refusal = sent.Refusal("node traffic not staged");
  // While Redis does not answer every group fails: once a minute, with the
  // rest counted.
  using shared::logger::Level;
  if (records_->Admit(Level::Error, kRefused, {}, [&](shared::logger::Tally& t) {
        t.Sum("reports", static_cast<std::int64_t>(group.size()));
        t.Sum("pairs", static_cast<std::int64_t>(writes.size()));
        t.Range("sequence", id.Sequence);
        t.Last("error", shared::logger::ToValue(refusal));
      })) {
    logger_->Error(kRefused, "reports", group.size(), "pairs", writes.size(), "sequence", id.Sequence, "may_be_staged",
                   sent.InDoubt, "error", refusal);
  }
  if (sent.InDoubt) PossiblyStaged(writes, id.Sequence);
  for (Request* r : group) r->failure = refusal;
}

void SubscriptionTrafficCommitter::PossiblyStaged(const std::vector<application::traffic::StagingWrite>& writes,
                                                  std::uint64_t sequence) {
  using Sum = std::pair<std::int64_t, std::int64_t>;
  using shared::logger::Level;
  // Redis may have run it before it stopped answering: the agents resend
  // these bytes (or the staging applied them again), which are then counted
  // twice. Each node's records of a minute hold every such byte and the
  // writes' sequences, to reconcile by.
  std::map<std::uint64_t, std::pair<Sum, std::size_t>> by_node;
  for (const auto& w : writes) {
    auto& [sum, subscriptions] = by_node[w.NodeID];
    // Negative counts add nothing, so they cannot hide other pairs' bytes: uploads of 100 and -30
    // on one node are logged as 100.
    sum.first = SaturatingAdd(sum.first, std::max<std::int64_t>(w.Upload, 0));
    sum.second = SaturatingAdd(sum.second, std::max<std::int64_t>(w.Download, 0));
    ++subscriptions;
  }
  for (const auto& [node, entry] : by_node) {
    const auto& [bytes, subscriptions] = entry;
    if (records_->Admit(Level::Error, kPossiblyStaged, shared::logger::MakeFields("node_id", node),
                        [&](shared::logger::Tally& t) {
                          t.Sum("upload", bytes.first);
                          t.Sum("download", bytes.second);
                          t.Sum("subscriptions", static_cast<std::int64_t>(subscriptions));
                          t.Last("writer", writer_id_);
                          t.Range("sequence", sequence);
                        })) {
      logger_->Error(kPossiblyStaged, "node_id", node, "upload", bytes.first, "download", bytes.second, "subscriptions",
                     subscriptions, "writer", writer_id_, "sequence", sequence);
    }
  }
}

}  // namespace tavok::infrastructure::services
