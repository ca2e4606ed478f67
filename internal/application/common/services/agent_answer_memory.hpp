#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::common {

// What an agent asked, as the memory keeps its answers apart.
enum class AgentQuestion {
  NodeConfig,       // GET /agents/:nodesid/config, per node_type asked
  NodeSubscribers,  // GET /agents/:nodesid/subscriptions
  ForwardRules,     // GET /forward-agent-api/rules
  ExitEndpoint,     // what the exit endpoint route found in the store, per exit agent
  Handshake,        // a tunnel handshake's verdict, per rule and presented token
};

// The answers this process last gave each agent from the stores, for the
// agent to be given again while the database does not answer in time: the
// REST answer itself (its data, never a push frame), one per agent and
// question, least recently used out past `max_bytes` or `max_entries`.
//
// It follows the invalidation channel: a subscription's change drops every
// subscriber list, rule pull and nothing else (they list subscriptions or
// their rules), any other change (plan, node, resource group, setting,
// forward rule or agent) drops everything, and while the channel is down
// nothing is given out or kept, since another process's change could go
// unseen. An answer is not given past the earliest start or end date among
// what it lists (a date passes without an invalidation). A fill that began
// before a change is refused (Ticket), so a read that raced a change never
// lands.
class AgentAnswerMemory final : public invalidation::InvalidationListener {
 public:
  struct Options {
    std::size_t max_bytes = std::size_t{32} << 20;
    std::size_t max_entries = 50000;
    std::function<shared::Instant()> now;  // biztime::NowUTC when empty
  };

  AgentAnswerMemory();
  explicit AgentAnswerMemory(Options options);

  // Taken before the store is read; nothing when the channel is down.
  std::optional<std::uint64_t> Ticket();
  // Keeps `answer` (JSON text) until `until`, unless a change came since
  // the ticket was taken.
  void Remember(std::uint64_t ticket, AgentQuestion question, std::uint64_t agent, std::string_view variant,
                std::string answer, std::optional<shared::Instant> until = std::nullopt);
  // The answer kept for the question, or nothing (none kept, past its
  // date, or the channel down).
  std::shared_ptr<const std::string> Recall(AgentQuestion question, std::uint64_t agent, std::string_view variant);
  // The store said the thing asked about is gone.
  void Forget(AgentQuestion question, std::uint64_t agent, std::string_view variant);

  void OnInvalidation(const invalidation::InvalidationEvent& event) override;
  void OnChannelState(bool up) override;

  // Held entries and bytes (tests).
  std::size_t Entries();
  std::size_t Bytes();

 private:
  struct Slot {
    std::string key;
    AgentQuestion question;
    std::shared_ptr<const std::string> answer;
    std::optional<shared::Instant> until;
    std::size_t bytes = 0;
  };

  static std::string Key(AgentQuestion question, std::uint64_t agent, std::string_view variant);
  shared::Instant Now() const;
  void EraseLocked(std::list<Slot>::iterator it);

  Options options_;
  std::mutex mu_;
  bool up_ = false;
  std::uint64_t generation_ = 0;
  std::list<Slot> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Slot>::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace tavok::application::common
