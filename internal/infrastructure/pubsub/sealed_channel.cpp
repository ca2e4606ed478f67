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
      now_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  if (identity_.key.empty() || identity_.scope.empty() || !identity_.clock) {
    throw std::invalid_argument("SealedChannel: a channel needs its key, its scope and the shared clock");
  }
}

std::string SealedChannel::Seal(std::string_view json_object, const std::string& id) const {
  return SealMessage(identity_.key, channel_, json_object, {identity_.scope, identity_.clock->NowMillis(), id});
}

void SealedChannel::Subscribing() {
  std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    first = first_subscribed_ms_;
  }
  if (stamp->sent_ms < now - kFreshWindowMs || (first != 0 && stamp->sent_ms < first - kClockSlackMs)) {
    Refuse(Refusal::Old, payload);
    return false;
  }
  if (stamp->sent_ms > now + kFreshWindowMs) {
    Refuse(Refusal::Future, payload);
    return false;
  }
  if (!Remember(stamp->id)) {
    Refuse(Refusal::Repeated, payload);
    return false;
  }
  return true;
}

bool SealedChannel::Remember(const std::string& id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  while (!taken_order_.empty() && taken_order_.front().first <= now) {
    auto it = taken_.find(taken_order_.front().second);
    if (it != taken_.end() && it->second <= now) taken_.erase(it);
    taken_order_.pop_front();
  }
  const auto until = now + kIDMemory;
  if (!taken_.emplace(id, until).second) return false;
  taken_order_.emplace_back(until, id);
  return true;
}

void SealedChannel::Refuse(Refusal reason, std::string_view payload, std::string_view error) {
  Record record;
  {
    const auto now = now_();
    std::lock_guard lock(mu_);
    Tally& t = tallies_[reason];
    ++t.count;
    t.length = payload.size();
    t.prefix.assign(payload.substr(0, std::min(payload.size(), kPrefixBytes)));
    t.error.assign(error);
    if (t.logged && now - t.logged_at < kRefusalLogEvery) return;
    record = Take(reason, t, now);
  }
  Write(record);
}

void SealedChannel::WriteDue() {
  std::vector<Record> due;
  {
    const auto now = now_();
    std::lock_guard lock(mu_);
    for (auto& [reason, t] : tallies_) {
      if (!t.logged || now - t.logged_at < kRefusalLogEvery) continue;
      if (t.count == 0) {
        t.logged = false;
        continue;
      }
      due.push_back(Take(reason, t, now));
    }
  }
  for (const auto& r : due) Write(r);
}

void SealedChannel::WriteAll() {
  std::vector<Record> left;
  {
    const auto now = now_();
    std::lock_guard lock(mu_);
    for (auto& [reason, t] : tallies_) {
      if (t.count > 0) left.push_back(Take(reason, t, now));
    }
  }
  for (const auto& r : left) Write(r);
}

SealedChannel::Record SealedChannel::Take(Refusal reason, Tally& t, std::chrono::steady_clock::time_point now) {
  Record r{reason, t.count, t.length, std::move(t.prefix), std::move(t.error)};
  t.count = 0;
  t.prefix.clear();
  t.error.clear();
  t.logged = true;
  t.logged_at = now;
  return r;
}

void SealedChannel::Write(const Record& r) const {
  if (r.reason == Refusal::Unreadable) {
    log_->Warn(unreadable_text_, "channel", channel_, "refused", r.count, "length", r.length, "payload", r.prefix,
               "error", r.error);
  } else if (r.reason == Refusal::Foreign) {
    // Another deployment on the same Redis server: expected, not an attack.
    log_->Info("message of another deployment ignored", "channel", channel_, "refused", r.count);
  } else {
    log_->Warn("message refused on a server channel", "channel", channel_, "reason", RefusalName(r.reason), "refused",
               r.count, "length", r.length, "payload", r.prefix);
  }
}

}  // namespace tavok::infrastructure::pubsub
