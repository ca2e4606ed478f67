#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavok::shared {
class Context;
}

namespace tavok::application::invalidation {

// The channel on which server processes tell each other that stored data
// changed, so that what they keep derived from it in memory (read models,
// caches of checked tokens) is dropped. It is not the subscription change
// channel ("tavok:subscription:change"), whose events turn into agent
// pushes: an invalidation only says "what you hold about these is stale".
inline constexpr std::string_view kInvalidationChannel = "tavok:invalidation";

// What changed (InvalidationEvent::Kind). IDs are the things' internal ids.
inline constexpr std::string_view kKindSubscription = "subscription";  // lifecycle, link reset, token revocation
inline constexpr std::string_view kKindPlan = "plan";
inline constexpr std::string_view kKindNode = "node";
inline constexpr std::string_view kKindResourceGroup = "resource_group";
inline constexpr std::string_view kKindSetting = "setting";
inline constexpr std::string_view kKindForwardRule = "forward_rule";
inline constexpr std::string_view kKindForwardAgent = "forward_agent";
// Anything may have changed.
inline constexpr std::string_view kKindAll = "all";

struct InvalidationEvent {
  std::string Kind;
  // Empty: every thing of the kind.
  std::vector<std::uint64_t> IDs;
  // How it changed ("updated", "deleted", "token_reset", ...), for logs and
  // for receivers that tell changes apart; most act on Kind and IDs alone.
  std::string Change;
  // The publishing process; receivers skip their own events (they were
  // handed to local listeners when published).
  std::string Origin;
};

// {"kind","ids","change","origin"}, in that order.
std::string EncodeInvalidationEvent(const InvalidationEvent& event);
// Missing keys stay empty and unknown keys are ignored; text that is not
// such an object (or a member of the wrong type) throws
// std::invalid_argument. Read as any text from outside is
// (utils::ParseUntrustedJSON).
InvalidationEvent DecodeInvalidationEvent(std::string_view payload);

// What a change is announced through, after it is stored (after the
// commit). Tells this process's listeners in line, then the other
// processes. Never throws: the change is stored whatever happens here, and
// a failed publication is logged.
class InvalidationPublisher {
 public:
  virtual ~InvalidationPublisher() = default;
  virtual void Publish(const shared::Context& ctx, const InvalidationEvent& event) = 0;
};

// One that keeps something derived from stored data. Called from the
// publishing thread (this process's changes) and from the channel's
// receiving thread (other processes'), one call at a time: calls must be
// quick, must not throw and must not publish.
class InvalidationListener {
 public:
  virtual ~InvalidationListener() = default;
  virtual void OnInvalidation(const InvalidationEvent& event) = 0;
  // up = false: the channel is lost, other processes' changes may go
  // unseen from now on; derived data must not be trusted until it is back.
  // up = true: (re)subscribed; changes made while it was down were missed,
  // so everything derived before is stale. A listener starts with the
  // channel down and is told up as soon as it is.
  virtual void OnChannelState(bool up) = 0;
};

class InvalidationListeners {
 public:
  virtual ~InvalidationListeners() = default;
  // Holds the listener for the life of the channel.
  virtual void Listen(std::shared_ptr<InvalidationListener> listener) = 0;
};

}  // namespace tavok::application::invalidation
