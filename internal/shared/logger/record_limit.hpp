#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::logger {

// What the record that ends a window carries of the instances of its cause
// it counts, besides their number: sums, the lowest and highest of a value,
// the last of a value. Fields come in the order they were first added.
class Tally {
 public:
  // Adds to "<key>" (at most the largest signed 64-bit value).
  void Sum(std::string_view key, std::int64_t value);
  // Widens "<key>_from" .. "<key>_to" to hold the value.
  void Range(std::string_view key, std::uint64_t value);
  // "<key>" is the value last given.
  void Last(std::string_view key, Value value);

  Fields ToFields() const;

 private:
  enum class Kind { Sum, Range, Last };
  struct Entry {
    std::string key;
    Kind kind = Kind::Sum;
    std::int64_t sum = 0;
    std::uint64_t low = 0, high = 0;
    bool ranged = false;
    Value last;
  };
  Entry& At(std::string_view key, Kind kind);
  std::vector<Entry> entries_;
};

// Records a cause may set off many times a second (an agent repeating its
// mistake on every report, every report while Redis does not answer),
// written at most once a window (a minute) per cause: the first at once,
// with its details, by the caller; then, if the cause came again, one
// record when the window ends, with the count ("repeated", and the window
// in "within_seconds") and what the cause sums up of the instances it
// counts (a Tally). The next window begins with that record, so a cause
// that goes on writes one record a window, never the first again; a window
// that ends with nothing to count closes, and the cause's next record is
// written at once. A cause is the record's text and its key: the fields
// that tell its instances apart (an agent's id, a node), written first in
// both of its records; none for a cause of the whole process. At most
// `max_windows` windows are open at once (beyond them records are written
// as they come).
//
// The windows end on a timer's call (Flush); Close writes every count left
// at shutdown, and from then on every record is written as it comes, so
// none is left uncounted. Thread-safe.
class RecordLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Key = Fields;
  using TallyFn = std::function<void(Tally&)>;
  struct Options {
    std::chrono::steady_clock::duration window = std::chrono::minutes(1);
    std::size_t max_windows = 100000;
    Clock clock;  // steady_clock::now when empty
    // The key of the count in the record that ends a window, and whether
    // that record names the window's length.
    std::string count_key = "repeated";
    bool with_window = true;
  };

  explicit RecordLimit(LoggerPtr log);
  RecordLimit(LoggerPtr log, Options options);

  // Whether this instance of the cause is to be written now, by the
  // caller, with the key first: the first of its window (or past the
  // limits, or once closed). Otherwise it is counted, with what `tally`
  // adds, for the record that ends the window. A level the logger does not
  // write is neither written nor counted.
  bool Admit(Level level, Msg msg, const Key& key, const TallyFn& tally = {});

  // One instance, written through Admit with the key's fields first and
  // then `args`; counted without a tally.
  template <typename... Args>
  void Write(Level level, Msg msg, const Key& key, Args&&... args) {
    if (!Admit(level, msg, key)) return;
    Fields fields = key;
    for (auto& f : MakeFields(std::forward<Args>(args)...)) fields.push_back(std::move(f));
    log_->Log(level, msg.text, std::move(fields), msg.where);
  }

  // One instance, written through Admit with the key's fields first and
  // then `args`; counted with the last value of each of `args`, which the
  // record that ends the window shows (the last error, the last agent).
  template <typename... Args>
  void WriteLast(Level level, Msg msg, const Key& key, Args&&... args) {
    Fields fields = MakeFields(std::forward<Args>(args)...);
    if (!Admit(level, msg, key, [&fields](Tally& t) {
          for (const auto& f : fields) t.Last(f.key, f.value);
        })) {
      return;
    }
    Fields all = key;
    for (auto& f : fields) all.push_back(std::move(f));
    log_->Log(level, msg.text, std::move(all), msg.where);
  }

  // Writes the count of each cause whose window ended and closes the
  // windows that counted nothing (a timer calls it).
  void Flush();
  // The counts of every cause with this key now, whatever its text (an
  // agent that disconnected).
  void Gone(const Key& key);
  // Every count now.
  void FlushAll();
  // Every count now, and every later record as it comes (at shutdown, once
  // the timer has stopped).
  void Close();

 protected:
  const LoggerPtr& Log() const { return log_; }

 private:
  struct Window {
    Level level = Level::Info;
    std::string text;
    std::source_location where;
    Key key;
    std::chrono::steady_clock::time_point started;
    std::uint64_t repeated = 0;
    Tally tally;
  };

  std::chrono::steady_clock::time_point Now() const;
  // The record that ends a window; its count and tally start again.
  void TakeCount(Window& w, std::vector<Window>& out) const;
  void WriteCounts(const std::vector<Window>& counts) const;

  LoggerPtr log_;
  Options options_;
  std::mutex mu_;
  bool closed_ = false;
  // By text and the key's text.
  std::map<std::pair<std::string, std::string>, Window> windows_;
};

}  // namespace tavok::shared::logger
