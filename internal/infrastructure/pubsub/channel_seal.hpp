#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavok::infrastructure::pubsub {

// What the server processes tell each other goes over Redis channels that
// anyone who can reach the Redis server may publish on, record and publish
// again. So every message is sealed: the members "scope" (the deployment),
// "sent_ms" (when, on the clock all processes share), "message_id" (unique)
// and last "signature" (HMAC-SHA256 under the key every process derives
// from its secret, over the channel's name and the object up to the
// signature) are appended after the message's own members, which keep
// their order. A receiver takes a message only when the seal holds for its
// channel, names its deployment, was made within kFreshWindow of its own
// now, and its id was not taken before.

// The most one message may hold; a larger one is neither published nor
// read.
inline constexpr std::size_t kMaxChannelMessage = std::size_t{1} << 20;

// How far a message's time may lie from the receiver's now, either way.
inline constexpr std::int64_t kFreshWindowMs = 10000;

// The time every process stamps and checks messages by: milliseconds since
// the Unix epoch on one clock for all of them (Redis's, cache::RedisClock,
// read off each process's steady clock), so that neither how far the hosts'
// wall clocks are apart nor a step of one of them matters.
class ChannelClock {
 public:
  virtual ~ChannelClock() = default;
  virtual std::int64_t NowMillis() const = 0;
};

// What every process of one deployment shares for its channels.
struct ChannelIdentity {
  // ChannelKey of the processes' secret.
  std::string key;
  // utils::DeploymentScope.
  std::string scope;
  std::shared_ptr<const ChannelClock> clock;
};

// The signing key of a process's channels, from its secret
// (auth.jwt.secret).
std::string ChannelKey(std::string_view secret);

// A fresh message id.
std::string NewMessageID();

struct SealStamp {
  std::string scope;
  std::int64_t sent_ms = 0;
  std::string id;
};

// The JSON object (compact, as nlohmann writes it) with the stamp and its
// signature for `channel` appended as its last members. The scope and id
// are hex digits.
std::string SealMessage(std::string_view key, std::string_view channel, std::string_view json_object,
                        const SealStamp& stamp);

// The stamp at the end of a sealed payload, read without parsing the
// message; nothing when the payload does not end in a seal.
std::optional<SealStamp> ReadSeal(std::string_view payload);

// Whether the payload's signature is the key's for the channel.
bool SealHolds(std::string_view key, std::string_view channel, std::string_view payload);

}  // namespace tavok::infrastructure::pubsub
