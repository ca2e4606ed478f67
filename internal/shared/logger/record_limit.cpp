/*
 * Thins out repeated log records: the first instance of a message text and key is let through, and
 * later ones are only counted in that pair's window. Admit opens the windows and counts into them,
 * leaving the caller to write the record when it returns true. Flush, Gone, FlushAll and Close
 * take the counts out and write them as summary records. The windows and the closed flag are
 * shared under mu_; counts are copied out under it and logged after it is released, so a slow log
 * does not hold up Admit.
 */
#include "internal/shared/logger/record_limit.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "internal/shared/utils/safe_int.hpp"

namespace tavok::shared::logger {

namespace {

// A key as text, to find its window by: the fields' names and values.
std::string KeyText(const Fields& key) {
  std::string out;
  for (const auto& f : key) {
    out += f.key;
    out += '=';
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            out += v;
          } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>) {
            out += std::to_string(v);
          } else if constexpr (std::is_same_v<V, bool>) {
            out += v ? "true" : "false";
          } else {
            // Other types share one mark, so keys that differ only in, say, a double or a duration
            // fall into the same window.
            out += '?';
          }
        },
        f.value);
    // Keeps neighbouring fields apart: id 7 and shard 2 read "id=7", a NUL, "shard=2", a NUL.
    out += '\0';
  }
  return out;
}

}  // namespace

// Matches on kind as well as key, so a Sum and a Last under one key stay separate entries. New
// entries go to the end, and ToFields writes them in that order of first use.
Tally::Entry& Tally::At(std::string_view key, Kind kind) {
  for (auto& e : entries_) {
    if (e.key == key && e.kind == kind) return e;
  }
  Entry& e = entries_.emplace_back();
  e.key = key;
  e.kind = kind;
  return e;
}

void Tally::Sum(std::string_view key, std::int64_t value) {
  Entry& e = At(key, Kind::Sum);
  e.sum = utils::SaturatingAdd(e.sum, value);
}

void Tally::Range(std::string_view key, std::uint64_t value) {
  Entry& e = At(key, Kind::Range);
  // The first value sets both ends, as there is no earlier one to compare with: 7, 3, 9 ends as
  // low 3 and high 9.
  e.low = e.ranged ? std::min(e.low, value) : value;
  e.high = e.ranged ? std::max(e.high, value) : value;
  e.ranged = true;
}

void Tally::Last(std::string_view key, Value value) { At(key, Kind::Last).last = std::move(value); }

Fields Tally::ToFields() const {
  Fields out;
  for (const auto& e : entries_) {
    switch (e.kind) {
      case Kind::Sum:
        out.push_back({e.key, e.sum});
        break;
      case Kind::Range:
        out.push_back({e.key + "_from", e.low});
        out.push_back({e.key + "_to", e.high});
        break;
      case Kind::Last:
        out.push_back({e.key, e.last});
        break;
    }
  }
  return out;
}

RecordLimit::RecordLimit(LoggerPtr log) : RecordLimit(std::move(log), Options{}) {}

RecordLimit::RecordLimit(LoggerPtr log, Options options)
    : log_(Required(std::move(log), "RecordLimit")), options_(std::move(options)) {
  // With a zero length, each Flush would find every window already over.
  if (options_.window <= std::chrono::steady_clock::duration::zero()) {
    throw std::invalid_argument("RecordLimit: a window must last");
  }
}

std::chrono::steady_clock::time_point RecordLimit::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

bool RecordLimit::Admit(Level level, Msg msg, const Key& key, const TallyFn& tally) {
  if (!log_->Enabled(level)) return false;
  const auto now = Now();
  // The level is not part of the identity: a repeat at another level counts in the same window and
  // is reported at the level of the first.
  std::pair<std::string, std::string> id{std::string(msg.text), KeyText(key)};
  std::lock_guard lock(mu_);
  if (closed_) return true;
  const auto it = windows_.find(id);
  if (it == windows_.end()) {
    // With the table full, a new pair is let through without a window, so its repeats are not held
    // back either.
    if (windows_.size() < options_.max_windows) {
      Window w;
      w.level = level;
      w.text = msg.text;
      w.where = msg.where;
      w.key = key;
      w.started = now;
      windows_.emplace(std::move(id), std::move(w));
    }
    return true;
  }
  // A window the timer has not closed yet still counts: the instance goes
  // into the record the timer writes.
  ++it->second.repeated;
  // Runs with mu_ held, so the callback should be short and must not call back into this object.
  if (tally) tally(it->second.tally);
  return false;
}

// Copies the window before resetting it; the caller holds mu_.
void RecordLimit::TakeCount(Window& w, std::vector<Window>& out) const {
  out.push_back(w);
  w.repeated = 0;
  w.tally = Tally{};
}

void RecordLimit::WriteCounts(const std::vector<Window>& counts) const {
  for (const auto& w : counts) {
    Fields fields = w.key;
    fields.push_back({options_.count_key, w.repeated});
    if (options_.with_window) {
      fields.push_back(
          {"within_seconds",
           static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(options_.window).count())});
    }
    for (auto& f : w.tally.ToFields()) fields.push_back(std::move(f));
    log_->Log(w.level, w.text, std::move(fields), w.where);
  }
}

void RecordLimit::Flush() {
  const auto now = Now();
  std::vector<Window> counts;
  {
    std::lock_guard lock(mu_);
    for (auto it = windows_.begin(); it != windows_.end();) {
      Window& w = it->second;
      if (now - w.started < options_.window) {
        ++it;
        continue;
      }
      // A window without repeats ends here, so the next instance is written in full again. With a
      // 60 s window opened at 0 and 5 repeats, a Flush at 60 reports 5 and restarts it; if nothing
      // follows, a Flush at 120 erases it.
      if (w.repeated == 0) {
        it = windows_.erase(it);
        continue;
      }
      // The count is written, and the next window begins at once: while
      // the cause goes on, one record a window, never the first again.
      TakeCount(w, counts);
      w.started = now;
      ++it;
    }
  }
  WriteCounts(counts);
}

void RecordLimit::Gone(const Key& key) {
  const std::string key_text = KeyText(key);
  std::vector<Window> counts;
  {
    std::lock_guard lock(mu_);
    for (auto it = windows_.begin(); it != windows_.end();) {
      // Compares the key alone, so the windows of every message text with this key go, whatever
      // their age.
      if (it->first.second != key_text) {
        ++it;
        continue;
      }
      if (it->second.repeated > 0) TakeCount(it->second, counts);
      it = windows_.erase(it);
    }
  }
  WriteCounts(counts);
}

void RecordLimit::FlushAll() {
  std::vector<Window> counts;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, w] : windows_) {
      if (w.repeated > 0) TakeCount(w, counts);
    }
    windows_.clear();
  }
  WriteCounts(counts);
}

void RecordLimit::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before the flush, so that no later Admit can open a window or add a count that nobody
    // would write; from here on it lets enabled records through.
    closed_ = true;
  }
  FlushAll();
}

}  // namespace tavok::shared::logger
