#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/infrastructure/pubsub/channel_seal.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::infrastructure::pubsub {

// Why a received message was not taken.
enum class Refusal {
  Oversized,     // over kMaxChannelMessage
  Unsigned,      // no seal at its end
  Foreign,       // sealed by another deployment
  BadSignature,  // not the key's signature for this channel (edited, another key, another channel)
  Old,           // made before the window, or before this receiver first subscribed
  Future,        // made after the window
  Repeated,      // its id was taken before
  Unreadable,    // sealed, but not a message of the channel
};
std::string_view RefusalName(Refusal reason);

// One channel as a process seals what it sends and judges what it
// receives. Refusing costs little: a size check, the seal read off the end
// of the text and one HMAC, before anything is parsed; nothing refused
// reaches a handler, drops memory or starts a repair. Refusals are logged
// at most once a minute per reason: the first at once, and those that
// follow within the minute as one record when it ends (WriteDue) or the
// receiver stops (WriteAll), with how many there were and the length and a
// 256-byte prefix of the last one (a shared::logger::RecordLimit of its
// own, whose timer is the receiver's loop). The ids taken are remembered for
// kIDMemory, longer than any message they could be replayed in is fresh.
// Thread-safe.
class SealedChannel {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kIDMemory{60000};
  static constexpr std::chrono::milliseconds kRefusalLogEvery{60000};
  // How much earlier than this receiver's first subscription a message may
  // be stamped and still be taken: the processes' offsets to the shared
  // clock differ by a few milliseconds.
  static constexpr std::int64_t kClockSlackMs = 250;

  // unreadable_text: the record of a sealed message its channel cannot
  // read (Unreadable). clock: what the refusals' minutes are measured by
  // (steady_clock::now when empty). Throws std::invalid_argument when the
  // identity lacks its key, its scope or the shared clock.
  SealedChannel(std::string channel, ChannelIdentity identity, shared::logger::LoggerPtr logger,
                std::string unreadable_text, Clock clock = {});

  const std::string& Channel() const { return channel_; }

  // The message sealed now, with the given id (NewMessageID for a new one;
  // a message sent again keeps its id and gets a fresh time).
  std::string Seal(std::string_view json_object, const std::string& id) const;

  // Called before the receiver first subscribes: what was stamped earlier
  // cannot have been published to it, only recorded and published again.
  void Subscribing();

  // Whether a received payload is taken; a refusal is counted and logged.
  bool Admit(std::string_view payload);

  // A refusal found after Admit (Unreadable: the handler could not read
  // it), with the reader's error.
  void Refuse(Refusal reason, std::string_view payload, std::string_view error = "");

  // Writes the count of each reason whose minute has ended with refusals
  // not yet written, and closes the minutes that ended without any (the
  // next refusal is then written at once). The receiver calls it every
  // time it wakes.
  void WriteDue();
  // Writes every count not yet written (the receiver stops).
  void WriteAll();

 private:
  bool Remember(const std::string& id);

  const std::string channel_;
  const ChannelIdentity identity_;
  shared::logger::LoggerPtr log_;
  const std::string unreadable_text_;

  std::mutex mu_;
  std::int64_t first_subscribed_ms_ = 0;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> taken_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> taken_order_;
  shared::logger::RecordLimit refusals_;
};

}  // namespace tavok::infrastructure::pubsub
