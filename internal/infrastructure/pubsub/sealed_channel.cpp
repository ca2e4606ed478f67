/*
 * Seals outgoing messages with the channel's key and scope, and decides for each incoming payload
 * whether it is taken. Admit stops at the first check that fails and passes the reason to Refuse,
 * which logs through a rate limiter. The ids taken and the time of the first subscription share
 * one mutex. Subscribing has to run before messages arrive, or the lower bound on their age rests
 * on the freshness window alone.
 */
#include "internal/infrastructure/pubsub/sealed_channel.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tavok::infrastructure::pubsub {

namespace {

// What a refusal's record shows of the message.
constexpr std::size_t kPrefixBytes = 256;

}  // namespace

// The names go into the "reason" field that separates the refusal records. The final return covers
// a value outside the enum.
std::string_view RefusalName(Refusal reason) {
  switch (reason) {
    case Refusal::Oversized:
      return "oversized";
    case Refusal::Unsigned:
      return "unsigned";
    case Refusal::Foreign:
      return "another deployment";
    case Refusal::BadSignature:
      return "bad signature";
    case Refusal::Old:
      return "too old";
    case Refusal::Future:
      return "from the future";
    case Refusal::Repeated:
      return "repeated";
    case Refusal::Unreadable:
      return "unreadable";
  }
  return "unknown";
}

SealedChannel::SealedChannel(std::string channel, ChannelIdentity identity, shared::logger::LoggerPtr logger,
                             std::string unreadable_text, Clock clock)
    : channel_(std::move(channel)),
      identity_(std::move(identity)),
      log_(shared::logger::Required(std::move(logger), "SealedChannel")),
      unreadable_text_(std::move(unreadable_text)),
      refusals_(log_, [&] {
        shared::logger::RecordLimit::Options o;
        o.window = kRefusalLogEvery;
        o.clock = std::move(clock);
        // The same name as the field in the records Refuse writes directly, so single and summed
        // records can be searched alike.
        o.count_key = "refused";
        o.with_window = false;
        return o;
      }()) {
  // Seal, Subscribing and Admit use the clock without checking it, so an identity lacking it must
  // not get past here.
  if (identity_.key.empty() || identity_.scope.empty() || !identity_.clock) {
    throw std::invalid_argument("SealedChannel: a channel needs its key, its scope and the shared clock");
  }
}

// Reads only members fixed at construction and so takes no lock. The channel name is part of what
// is signed, which ties a message to its channel.
std::string SealedChannel::Seal(std::string_view json_object, const std::string& id) const {
  return SealMessage(identity_.key, channel_, json_object, {identity_.scope, identity_.clock->NowMillis(), id});
}

void SealedChannel::Subscribing() {
  std::lock_guard lock(mu_);
  // Zero stands for "not subscribed yet". Later calls keep the first time, so a resubscription
  // does not move the bound.
  if (first_subscribed_ms_ == 0) first_subscribed_ms_ = identity_.clock->NowMillis();
}

bool SealedChannel::Admit(std::string_view payload) {
  if (payload.size() > kMaxChannelMessage) {
    Refuse(Refusal::Oversized, payload);
    return false;
  }
  const auto stamp = ReadSeal(payload);
  if (!stamp) {
    Refuse(Refusal::Unsigned, payload);
    return false;
  }
  // Compared before the signature, so that another deployment's message is recorded as an ordinary
  // Info entry and not as a bad signature.
  if (stamp->scope != identity_.scope) {
    Refuse(Refusal::Foreign, payload);
    return false;
  }
  if (!SealHolds(identity_.key, channel_, payload)) {
    Refuse(Refusal::BadSignature, payload);
    return false;
  }
  const std::int64_t now = identity_.clock->NowMillis();
  std::int64_t first = 0;
  {
    // The lock covers just this copy; Remember takes the same non-recursive mutex further down.
    std::lock_guard lock(mu_);
    first = first_subscribed_ms_;
  }
  // With a first subscription at 10000 ms and a slack of 250, a stamp of 9750 passes the second
  // test and 9749 is refused.
  if (stamp->sent_ms < now - kFreshWindowMs || (first != 0 && stamp->sent_ms < first - kClockSlackMs)) {
    Refuse(Refusal::Old, payload);
    return false;
  }
  if (stamp->sent_ms > now + kFreshWindowMs) {
    Refuse(Refusal::Future, payload);
    return false;
  }
  // Comes last because it stores the id. Run earlier, a message refused for another reason would
  // use up its id, and a valid one bearing that id would be refused as repeated.
  if (!Remember(stamp->id)) {
    Refuse(Refusal::Repeated, payload);
    return false;
  }
  return true;
}

// An id taken at second 100 is held until 160: a repeat at 159 is refused, and at 160 the entry is
// purged first and the id is new again. Expired entries leave only on such calls.
bool SealedChannel::Remember(const std::string& id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  while (!taken_order_.empty() && taken_order_.front().first <= now) {
    auto it = taken_.find(taken_order_.front().second);
    if (it != taken_.end() && it->second <= now) taken_.erase(it);
    taken_order_.pop_front();
  }
  const auto until = now + kIDMemory;
  // emplace leaves an existing entry as it is, so a repeat does not prolong the memory of its id.
  if (!taken_.emplace(id, until).second) return false;
  taken_order_.emplace_back(until, id);
  return true;
}

void SealedChannel::Refuse(Refusal reason, std::string_view payload, std::string_view error) {
  using shared::logger::Level;
  // The view is cut without copying. A 1000-byte message is logged with length 1000 and its first
  // 256 bytes.
  const std::string_view prefix = payload.substr(0, std::min(payload.size(), kPrefixBytes));
  // Another deployment on the same Redis server: expected, not an attack.
  if (reason == Refusal::Foreign) {
    refusals_.Write(Level::Info, "message of another deployment ignored",
                    shared::logger::MakeFields("channel", channel_), "refused", 1);
    return;
  }
  // Each record shows the last message refused: the first's own, the
  // minute's record that of the last it counts.
  const auto last = [&](shared::logger::Tally& t) {
    t.Last("length", static_cast<std::uint64_t>(payload.size()));
    t.Last("payload", std::string(prefix));
    if (reason == Refusal::Unreadable) t.Last("error", std::string(error));
  };
  if (reason == Refusal::Unreadable) {
    if (refusals_.Admit(Level::Warn, unreadable_text_, shared::logger::MakeFields("channel", channel_), last)) {
      log_->Warn(unreadable_text_, "channel", channel_, "refused", 1, "length", payload.size(), "payload", prefix,
                 "error", error);
    }
    return;
  }
  if (refusals_.Admit(Level::Warn, "message refused on a server channel",
                      shared::logger::MakeFields("channel", channel_, "reason", RefusalName(reason)), last)) {
    log_->Warn("message refused on a server channel", "channel", channel_, "reason", RefusalName(reason), "refused", 1,
               "length", payload.size(), "payload", prefix);
  }
}

void SealedChannel::WriteDue() { refusals_.Flush(); }

void SealedChannel::WriteAll() { refusals_.FlushAll(); }

}  // namespace tavok::infrastructure::pubsub
