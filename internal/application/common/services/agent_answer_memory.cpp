/*
 * Keeps answers in a list ordered by use, with an index from key to list node, both guarded by one
 * mutex. A caller takes a Ticket before it reads the store and hands it to Remember, which drops
 * the answer if the generation has moved meanwhile. Nothing is kept or given out before
 * OnChannelState(true), since up_ starts false. Recall returns shared text, so a slot can be
 * erased while a reader still holds its answer.
 */
#include "internal/application/common/services/agent_answer_memory.hpp"

#include <iterator>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"

namespace tavok::application::common {

AgentAnswerMemory::AgentAnswerMemory() : AgentAnswerMemory(Options{}) {}
AgentAnswerMemory::AgentAnswerMemory(Options options) : options_(std::move(options)) {}

std::string AgentAnswerMemory::Key(AgentQuestion question, std::uint64_t agent, std::string_view variant) {
  std::string key = std::to_string(static_cast<int>(question)) + ":" + std::to_string(agent) + ":";
  // The variant goes last because it may hold colons itself: the numbers before it cannot, so keys
  // stay distinct. NodeSubscribers for agent 7 with variant "a:b" gives "1:7:a:b".
  key.append(variant);
  return key;
}

shared::Instant AgentAnswerMemory::Now() const { return options_.now ? options_.now() : shared::biztime::NowUTC(); }

std::optional<std::uint64_t> AgentAnswerMemory::Ticket() {
  std::lock_guard lock(mu_);
  if (!up_) return std::nullopt;
  return generation_;
}

void AgentAnswerMemory::Remember(std::uint64_t ticket, AgentQuestion question, std::uint64_t agent,
                                 std::string_view variant, std::string answer, std::optional<shared::Instant> until) {
  std::string key = Key(question, agent, variant);
  const std::size_t bytes = key.size() + answer.size() + sizeof(Slot) + sizeof(std::string);
  // Let in, an answer over the whole budget would evict every other slot and then itself.
  if (bytes > options_.max_bytes || options_.max_entries == 0) return;
  auto text = std::make_shared<const std::string>(std::move(answer));
  std::lock_guard lock(mu_);
  if (!up_ || ticket != generation_) return;
  // Without this, emplace would keep the old index entry and the new slot could not be found.
  if (const auto it = index_.find(key); it != index_.end()) EraseLocked(it->second);
  lru_.push_front(Slot{key, question, std::move(text), until, bytes});
  index_.emplace(std::move(key), lru_.begin());
  bytes_ += bytes;
  while (bytes_ > options_.max_bytes || lru_.size() > options_.max_entries) EraseLocked(std::prev(lru_.end()));
}

std::shared_ptr<const std::string> AgentAnswerMemory::Recall(AgentQuestion question, std::uint64_t agent,
                                                             std::string_view variant) {
  const std::string key = Key(question, agent, variant);
  const shared::Instant now = Now();
  std::lock_guard lock(mu_);
  if (!up_) return nullptr;
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // The end is exclusive: an answer until 12:00 is no longer given at 12:00 sharp.
  if (it->second->until && now >= *it->second->until) {
    EraseLocked(it->second);
    return nullptr;
  }
  // splice moves the node without copying it, so the iterator in the index stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->answer;
}

void AgentAnswerMemory::Forget(AgentQuestion question, std::uint64_t agent, std::string_view variant) {
  const std::string key = Key(question, agent, variant);
  std::lock_guard lock(mu_);
  if (const auto it = index_.find(key); it != index_.end()) EraseLocked(it->second);
}

void AgentAnswerMemory::OnInvalidation(const invalidation::InvalidationEvent& event) {
  std::lock_guard lock(mu_);
  // Raised even when no slot is dropped, so that fills under way are refused.
  ++generation_;
  const bool subscriptions = event.Kind == invalidation::kKindSubscription;
  for (auto it = lru_.begin(); it != lru_.end();) {
    const auto next = std::next(it);
    // A subscription's change reaches the lists of subscribers and the
    // rules of subscriptions; a node's configuration and the tunnels'
    // facts do not depend on any subscription.
    if (!subscriptions || it->question == AgentQuestion::NodeSubscribers ||
        it->question == AgentQuestion::ForwardRules) {
      EraseLocked(it);
    }
    it = next;
  }
}

void AgentAnswerMemory::OnChannelState(bool up) {
  std::lock_guard lock(mu_);
  ++generation_;
  up_ = up;
  lru_.clear();
  index_.clear();
  bytes_ = 0;
}

std::size_t AgentAnswerMemory::Entries() {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::size_t AgentAnswerMemory::Bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

// The caller holds mu_. The list node goes last, because its bytes and key are read first.
void AgentAnswerMemory::EraseLocked(std::list<Slot>::iterator it) {
  bytes_ -= it->bytes;
  index_.erase(it->key);
  lru_.erase(it);
}

}  // namespace tavok::application::common
