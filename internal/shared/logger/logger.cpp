/*
 * Turns log calls into single lines, JSON or console text, and writes them to a file descriptor or
 * a caller's sink. A SlogLogger checks the level with its Handler, encodes the record into a
 * buffer kept per thread and passes the line to the Handler's Output, whose mutex keeps lines from
 * mixing. Fields given ahead through WithFields are encoded once and pasted into later records, so
 * that text belongs to the handler's format and colour. The process-wide logger sits behind an
 * atomic pointer: Init installs the configured one, and Get installs a console logger on stdout
 * when it finds none.
 */
#include "internal/shared/logger/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <system_error>

#include "internal/shared/config/config.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/escape.hpp"
#include "internal/shared/utils/strings.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::shared::logger {

namespace {

// ------------------------------------------------------------------ text helpers

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kBrightRed = "\x1b[91m";
constexpr std::string_view kBrightGreen = "\x1b[92m";
constexpr std::string_view kBrightYellow = "\x1b[93m";

// The result needs no error check: 32 bytes hold any 64-bit integer and the shortest form of any
// double. to_chars also ignores the locale, so the decimal point stays a point.
template <typename T>
void AppendNumber(std::string& out, T v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

// Zero-padded decimal of a small non-negative number.
void AppendPadded(std::string& out, long long v, int width) {
  char buf[24];
  int n = 0;
  // A negative value counts as 0. The width is a minimum: 7 at width 2 gives "07", while 12345 at
  // width 4 keeps its five digits.
  unsigned long long u = v < 0 ? 0ULL : static_cast<unsigned long long>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// ".123" for a nanosecond fraction, trailing zeros dropped; nothing for 0.
void AppendFraction(std::string& out, long long nanos) {
  if (nanos <= 0) return;
  char digits[9];
  // Filled from the right so that leading zeros survive: 5000000 becomes "005000000", and without
  // its trailing zeros ".005".
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = 9;
  while (len > 0 && digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(len));
}

// Every text a record carries (its message, a key, each field's text) is
// held to the last bound, so a site that forgot to cut what a client sent
// never writes a megabyte; a list's items each to a share of it, so the
// list keeps to it as a whole. A text within it costs one comparison; the
// cut is kept off the path every record takes.
constexpr std::size_t kListItemBytes = utils::kTextBytes / (kMaxListedItems + 1);

void AppendJSONString(std::string& out, std::string_view s, std::size_t most = utils::kTextBytes) {
  // Callers put no quotes around the result themselves, for the cut text or the whole one.
  if (s.size() > most) [[unlikely]] {
    utils::AppendEscapedForLogs(out, utils::BoundText(s, most));
    return;
  }
  utils::AppendEscapedForLogs(out, s);
}

// A console value is quoted when it is empty or holds anything that would
// make the key=value form ambiguous or unreadable.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      // Up to 0x20 covers the space and the control characters, line breaks among them, which
      // would split a record.
      if (c <= 0x20 || c == '"' || c == '=' || c == 0x7F) return true;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const int len = utils::DecodeUTF8(p + i, s.size() - i, cp);
    // A length of 0 has to end the loop here, since i would not advance. Below 0xA0 lie the C1
    // control characters, and U+2028 and U+2029 are line and paragraph separators.
    if (len == 0 || cp < 0xA0 || cp == 0x2028 || cp == 0x2029) return true;
    i += static_cast<std::size_t>(len);
  }
  return false;
}

void AppendConsoleText(std::string& out, std::string_view s) {
  if (s.size() > utils::kTextBytes) [[unlikely]] {
    // One extra round is enough as long as BoundText returns no more than kTextBytes; a longer
    // result would come back here.
    AppendConsoleText(out, utils::BoundText(s));
    return;
  }
  if (!NeedsQuoting(s)) {
    out.append(s);
    return;
  }
  utils::AppendEscaped(out, s, utils::kConsoleQuoted);
}

// Go's duration text: "0s", "150µs", "1.234ms", "2.5s", "1h2m3.5s".
void AppendHumanDuration(std::string& out, std::chrono::nanoseconds d) {
  const long long ns = d.count();
  if (ns == 0) {
    out += "0s";
    return;
  }
  unsigned long long u = static_cast<unsigned long long>(ns);
  if (ns < 0) {
    out.push_back('-');
    // Negated as unsigned, because the smallest 64-bit value has no positive counterpart in the
    // signed type.
    u = 0ULL - u;
  }
  // digits must be the number of zeros in unit, or the fraction loses its leading zeros. 1234000
  // ns with unit 1000000 and 6 digits: the whole part is 1, the rest 234000 is trimmed to "234",
  // giving "1.234".
  auto append_with_fraction = [&](unsigned long long value, unsigned long long unit, int digits) {
    AppendNumber(out, value / unit);
    unsigned long long frac = value % unit;
    if (frac == 0) return;
    char buf[9];
    for (int i = digits - 1; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = digits;
    while (len > 0 && buf[len - 1] == '0') --len;
    out.push_back('.');
    out.append(buf, static_cast<std::size_t>(len));
  };
  constexpr unsigned long long kSecond = 1000000000ULL;
  if (u < kSecond) {
    if (u < 1000ULL) {
      AppendNumber(out, u);
      out += "ns";
    } else if (u < 1000000ULL) {
      append_with_fraction(u, 1000ULL, 3);
      out += "\xC2\xB5s";  // µs
    } else {
      append_with_fraction(u, 1000000ULL, 6);
      out += "ms";
    }
    return;
  }
  const unsigned long long total_seconds = u / kSecond;
  const unsigned long long hours = total_seconds / 3600;
  const unsigned long long minutes = total_seconds / 60 % 60;
  if (hours > 0) {
    AppendNumber(out, hours);
    out.push_back('h');
  }
  // Minutes are written after hours even when they are 0, so one hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) {
    AppendNumber(out, minutes);
    out.push_back('m');
  }
  // The remainder below a minute, still in nanoseconds: for 3723.5 s it is 3500000000, which
  // prints as "3.5" after "1h2m".
  append_with_fraction(u % (60 * kSecond), kSecond, 9);
  out.push_back('s');
}

// Non-finite doubles are no JSON numbers; they are written as text.
void AppendDouble(std::string& out, double v, bool json) {
  if (std::isfinite(v)) {
    AppendNumber(out, v);
    return;
  }
  std::string_view text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  if (json) out.push_back('"');
  out.append(text);
  if (json) out.push_back('"');
}

// ------------------------------------------------------------------ encoders

void AppendJSONValue(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool v) const { out += v ? "true" : "false"; }
    void operator()(std::int64_t v) const { AppendNumber(out, v); }
    void operator()(std::uint64_t v) const { AppendNumber(out, v); }
    void operator()(double v) const { AppendDouble(out, v, true); }
    void operator()(const std::string& v) const { AppendJSONString(out, v); }
    // JSON gets the plain count of nanoseconds; the console encoder writes the same value in
    // readable units.
    void operator()(std::chrono::nanoseconds v) const { AppendNumber(out, static_cast<long long>(v.count())); }
    void operator()(const TimePoint& v) const {
      out.push_back('"');
      out += utils::FormatRFC3339(v);
      out.push_back('"');
    }
    void operator()(const ErrorText& v) const { AppendJSONString(out, v.text); }
    void operator()(const RawJSON& v) const {
      // Nothing after the colon would make the whole record invalid JSON.
      if (v.text.empty()) {
        out += "null";
        return;
      }
      // Cut, it is JSON no more: written as the text it is.
      if (v.text.size() > utils::kTextBytes) {
        AppendJSONString(out, v.text);
        return;
      }
      // Line breaks can only be whitespace in valid JSON; flattening them
      // keeps one record per line even for pretty-printed values.
      const std::size_t from = out.size();
      out += v.text;
      // Starts at the value just added, leaving the earlier part of the record alone.
      for (std::size_t i = from; i < out.size(); ++i) {
        if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
      }
    }
    void operator()(const std::vector<std::string>& v) const {
      out.push_back('[');
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(',');
        // Each item has its own bound, so one long item cannot use up the room of the others.
        AppendJSONString(out, v[i], kListItemBytes);
      }
      out.push_back(']');
    }
  };
  std::visit(Visitor{out}, value);
}

void AppendConsoleValue(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "<nil>"; }
    void operator()(bool v) const { out += v ? "true" : "false"; }
    void operator()(std::int64_t v) const { AppendNumber(out, v); }
    void operator()(std::uint64_t v) const { AppendNumber(out, v); }
    void operator()(double v) const { AppendDouble(out, v, false); }
    void operator()(const std::string& v) const { AppendConsoleText(out, v); }
    void operator()(std::chrono::nanoseconds v) const { AppendHumanDuration(out, v); }
    void operator()(const TimePoint& v) const { out += utils::FormatRFC3339(v); }
    void operator()(const ErrorText& v) const { AppendConsoleText(out, v.text); }
    void operator()(const RawJSON& v) const { AppendConsoleText(out, v.text); }
    void operator()(const std::vector<std::string>& v) const {
      // Joined first and then written as one text, so the bound and the quoting apply to the list
      // as a whole. Two or more items hold a space between them and are therefore quoted.
      std::string joined = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined += v[i];
      }
      joined.push_back(']');
      AppendConsoleText(out, joined);
    }
  };
  std::visit(Visitor{out}, value);
}

// ------------------------------------------------------------------ clock

// The local-time parts of the current second, rebuilt once per second per
// thread: localtime_r is far dearer than the rest of a record.
struct LocalSecond {
  // A value the clock does not return, so a thread's first call fills the cache.
  std::int64_t epoch_second = std::numeric_limits<std::int64_t>::min();
  char console[19];  // 2024-05-01 13:45:07
  char offset[6];    // +08:00, or "Z"
  std::size_t offset_len = 0;
};

struct Now {
  // Points into the calling thread's cache, which a later CurrentTime call on that thread may
  // overwrite. Use it at once and do not hand it to another thread.
  const LocalSecond* second;
  long long nanos;
};

Now CurrentTime() {
  thread_local LocalSecond cache;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const long long count = now.time_since_epoch().count();
  long long sec = count / 1000000000LL;
  long long nanos = count % 1000000000LL;
  // Division rounds toward zero, so a time before 1970 needs a step back: a count of -1 gives
  // second 0 and -1 ns, corrected to second -1 and 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000LL;
    --sec;
  }
  if (sec != cache.epoch_second) {
    const std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::string text;
    AppendPadded(text, tm.tm_year + 1900LL, 4);
    text.push_back('-');
    AppendPadded(text, tm.tm_mon + 1, 2);
    text.push_back('-');
    AppendPadded(text, tm.tm_mday, 2);
    text.push_back(' ');
    AppendPadded(text, tm.tm_hour, 2);
    text.push_back(':');
    AppendPadded(text, tm.tm_min, 2);
    text.push_back(':');
    AppendPadded(text, tm.tm_sec, 2);
    // Keeps the text at exactly 19 characters, since the formatters read fixed positions from the
    // array and it has no terminator.
    text.resize(sizeof(cache.console), '0');
    text.copy(cache.console, sizeof(cache.console));
    long off = tm.tm_gmtoff;
    if (off == 0) {
      cache.offset[0] = 'Z';
      cache.offset_len = 1;
    } else {
      std::string o(1, off < 0 ? '-' : '+');
      // The sign is already written, so the parts are taken from the absolute value: 19800 seconds
      // gives "+05:30".
      if (off < 0) off = -off;
      AppendPadded(o, off / 3600, 2);
      o.push_back(':');
      AppendPadded(o, off / 60 % 60, 2);
      cache.offset_len = o.copy(cache.offset, sizeof(cache.offset));
    }
    // Set last: if building the text throws, the old second stays and the next call builds the
    // parts again.
    cache.epoch_second = sec;
  }
  return Now{&cache, nanos};
}

// ------------------------------------------------------------------ source

// The build passes every source by one root; the part of this file's own
// path before its place in the tree is that root.
constexpr std::string_view kSelfPath = __FILE__;
// Must follow this file when it moves; otherwise the root cannot be derived and ShortFile falls
// back on its markers.
constexpr std::string_view kSelfInTree = "internal/shared/logger/logger.cpp";

std::string_view ShortFile(std::string_view file) {
  if (kSelfPath.ends_with(kSelfInTree)) {
    // If this file was compiled as "/src/internal/shared/logger/logger.cpp", the root is "/src/"
    // and "/src/cmd/a.cpp" becomes "cmd/a.cpp". An empty root means the paths are already relative
    // to the tree.
    const auto root = kSelfPath.substr(0, kSelfPath.size() - kSelfInTree.size());
    if (!root.empty() && file.starts_with(root)) return file.substr(root.size());
    if (root.empty()) return file;
  }
  // npos is the largest value, so min keeps the earliest marker found and stays at npos when there
  // is none. The + 1 below drops the marker's leading slash.
  std::size_t best = std::string_view::npos;
  for (std::string_view marker : {"/internal/", "/cmd/", "/tests/", "/bench/"}) {
    best = std::min(best, file.find(marker));
  }
  return best == std::string_view::npos ? file : file.substr(best + 1);
}

// ------------------------------------------------------------------ outputs

// Where finished lines go. The mutex is the handler's: a line is written
// whole, by one call, while it is held.
class Output {
 public:
  virtual ~Output() = default;
  void Write(std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    WriteLocked(line);
  }

 protected:
  virtual void WriteLocked(std::string_view line) = 0;

 private:
  std::mutex mu_;
};

// Closes the descriptor when it owns it; stdout and stderr are passed as not owned, as the rest of
// the process still needs them. A copy would close an owned descriptor twice, so copying is ruled
// out.
class FdOutput final : public Output {
 public:
  FdOutput(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdOutput() override {
    if (owned_) ::close(fd_);
  }
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;
  int Fd() const { return fd_; }

 protected:
  void WriteLocked(std::string_view line) override {
    // write may take just part of the line, so the loop goes on with the rest. An interrupted call
    // is repeated with the same bytes.
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a record that cannot be written is dropped, never reported
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool owned_;
};

class SinkOutput final : public Output {
 public:
  explicit SinkOutput(Sink sink) : sink_(std::move(sink)) {}

 protected:
  void WriteLocked(std::string_view line) override {
    // Without a sink the line is dropped; calling an empty function would throw.
    if (sink_) sink_(line);
  }

 private:
  Sink sink_;
};

// ------------------------------------------------------------------ handler

struct Handler {
  Format format = Format::Console;
  bool colour = false;
  bool source_always = false;  // the default logger shows where every record came from
  std::shared_ptr<std::atomic<int>> level;
  std::shared_ptr<Output> output;

  // Relaxed is enough: the number is a bare threshold, and no other data is published through it.
  bool Enabled(Level l) const { return static_cast<int>(l) >= level->load(std::memory_order_relaxed); }
  bool WantsSource(Level l) const { return source_always || l == Level::Warn || l == Level::Error; }
};

// A level between two named ones takes the tag of the lower one; ConsoleTagColour uses the same
// limits, so tag and colour stay in step.
std::string_view ConsoleTag(Level level) {
  const int v = static_cast<int>(level);
  if (v < static_cast<int>(Level::Info)) return "DBG";
  if (v < static_cast<int>(Level::Warn)) return "INF";
  if (v < static_cast<int>(Level::Error)) return "WRN";
  return "ERR";
}

std::string_view ConsoleTagColour(Level level) {
  const int v = static_cast<int>(level);
  if (v < static_cast<int>(Level::Info)) return kFaint;
  if (v < static_cast<int>(Level::Warn)) return kBrightGreen;
  if (v < static_cast<int>(Level::Error)) return kBrightYellow;
  return kBrightRed;
}

void AppendLevelName(std::string& out, Level level) {
  static constexpr Level kBases[] = {Level::Error, Level::Warn, Level::Info, Level::Debug};
  const int v = static_cast<int>(level);
  for (Level base : kBases) {
    // Bases are tried from the highest down, and Debug takes whatever is left. A level two below
    // it reads "DEBUG-2", with the minus coming from the number itself.
    if (v >= static_cast<int>(base) || base == Level::Debug) {
      out += LevelName(base);
      const int diff = v - static_cast<int>(base);
      if (diff != 0) {
        if (diff > 0) out.push_back('+');
        AppendNumber(out, diff);
      }
      return;
    }
  }
}

void AppendFields(std::string& out, const Handler& h, const Fields& fields) {
  for (const Field& f : fields) {
    if (h.format == Format::JSON) {
      // The comma goes in front, which is valid because a record already holds time, level and msg
      // before its first field.
      out.push_back(',');
      AppendJSONString(out, f.key);
      out.push_back(':');
      AppendJSONValue(out, f.value);
      continue;
    }
    out.push_back(' ');
    // The short red form is for the key "error" holding an ErrorText; a plain string under that
    // key is written like any other field.
    if (f.key == "error" && std::holds_alternative<ErrorText>(f.value)) {
      if (h.colour) out += kBrightRed;
      out += "err=";
      AppendConsoleText(out, std::get<ErrorText>(f.value).text);
      if (h.colour) out += kReset;
      continue;
    }
    if (h.colour) out += kFaint;
    AppendConsoleText(out, f.key);
    out.push_back('=');
    if (h.colour) out += kReset;
    AppendConsoleValue(out, f.value);
  }
}

void FormatJSON(std::string& out, const Handler& h, Level level, std::string_view msg, std::string_view with_attrs,
                const Fields& fields, const std::source_location* where) {
  const Now now = CurrentTime();
  out += "{\"time\":\"";
  // Positions 0 to 9 of "2024-05-01 13:45:07" are the date and 11 to 18 the time. With a T between
  // them, the fraction and the offset follow, as in "2024-05-01T13:45:07.12+08:00".
  out.append(now.second->console, 10);
  out.push_back('T');
  out.append(now.second->console + 11, 8);
  AppendFraction(out, now.nanos);
  out.append(now.second->offset, now.second->offset_len);
  out += "\",\"level\":\"";
  AppendLevelName(out, level);
  out += "\",\"msg\":";
  AppendJSONString(out, msg);
  // Already encoded by this handler, separators included, so it goes in as it stands; escaping it
  // again would spoil it.
  out += with_attrs;
  AppendFields(out, h, fields);
  if (where != nullptr) {
    out += ",\"source\":{\"function\":";
    AppendJSONString(out, where->function_name());
    out += ",\"file\":";
    AppendJSONString(out, ShortFile(where->file_name()));
    out += ",\"line\":";
    AppendNumber(out, static_cast<std::uint_least32_t>(where->line()));
    out.push_back('}');
  }
  out += "}\n";
}

void FormatConsole(std::string& out, const Handler& h, Level level, std::string_view msg, std::string_view with_attrs,
                   const Fields& fields, const std::source_location* where) {
  const Now now = CurrentTime();
  if (h.colour) out += kFaint;
  out.append(now.second->console, sizeof(now.second->console));
  if (h.colour) out += kReset;
  out.push_back(' ');
  if (h.colour) out += ConsoleTagColour(level);
  out += ConsoleTag(level);
  if (h.colour) out += kReset;
  out.push_back(' ');
  // Declared outside the block because msg, a view, points into it until the message has been
  // written.
  std::string cut;
  if (msg.size() > utils::kTextBytes) [[unlikely]] {
    cut = utils::BoundText(msg);
    msg = cut;
  }
  utils::AppendEscaped(out, msg, utils::kConsoleBare);
  out += with_attrs;
  AppendFields(out, h, fields);
  if (where != nullptr) {
    // The space between function and file makes AppendConsoleText quote the whole value, so it
    // stays one field.
    std::string text = where->function_name();
    text.push_back(' ');
    text += ShortFile(where->file_name());
    text.push_back(':');
    AppendNumber(text, static_cast<std::uint_least32_t>(where->line()));
    out.push_back(' ');
    if (h.colour) out += kFaint;
    out += "source=";
    AppendConsoleText(out, text);
    if (h.colour) out += kReset;
  }
  out.push_back('\n');
}

// ------------------------------------------------------------------ logger

class SlogLogger final : public Interface {
 public:
  SlogLogger(std::shared_ptr<const Handler> handler, std::string with_attrs)
      : handler_(std::move(handler)), with_attrs_(std::move(with_attrs)) {}

  bool Enabled(Level level) const override { return handler_->Enabled(level); }

  void Log(Level level, std::string_view msg, Fields fields, const std::source_location& where) override {
    const Handler& h = *handler_;
    if (!h.Enabled(level)) return;
    // A buffer per thread, taken out while in use so that a sink which logs
    // again from inside a write gets a fresh one.
    thread_local std::string spare;
    std::string buf = std::move(spare);
    // A moved-from string may hold anything, so the spare is emptied before it is next used as
    // well as now.
    buf.clear();
    try {
      const std::source_location* src = h.WantsSource(level) ? &where : nullptr;
      if (h.format == Format::JSON) {
        FormatJSON(buf, h, level, msg, with_attrs_, fields, src);
      } else {
        FormatConsole(buf, h, level, msg, with_attrs_, fields, src);
      }
      h.output->Write(buf);
    } catch (...) {
      // Logging never fails its caller.
    }
    // A buffer grown past 64 KiB is let go, so one huge record does not hold that memory for the
    // life of the thread.
    if (buf.capacity() <= kKeptBufferBytes) spare = std::move(buf);
  }

  LoggerPtr WithFields(Fields fields) const override {
    // Works on a copy, so this logger keeps its own fields. The new one shares the handler and
    // with it the level, the output and its mutex.
    std::string attrs = with_attrs_;
    AppendFields(attrs, *handler_, fields);
    return std::make_shared<SlogLogger>(handler_, std::move(attrs));
  }

 private:
  static constexpr std::size_t kKeptBufferBytes = 64 * 1024;

  std::shared_ptr<const Handler> handler_;
  std::string with_attrs_;  // the With attributes, already encoded for the handler
};

// ------------------------------------------------------------------ process logger

struct ProcessLogger {
  // Lets Get read without locking once a logger is installed; install_mu is for those who store
  // one.
  std::atomic<std::shared_ptr<Interface>> current;
  std::mutex install_mu;
};

// Never destroyed: code running during exit may still log.
ProcessLogger& Process() {
  static auto* process = new ProcessLogger();
  return *process;
}

Level ParseLevel(std::string_view text) {
  const std::string s = utils::ToLowerASCII(text);
  if (s == "debug") return Level::Debug;
  if (s == "warn" || s == "warning") return Level::Warn;
  if (s == "error") return Level::Error;
  // Unknown text, the empty one included, means Info rather than a failure.
  return Level::Info;
}

LoggerPtr NewFdLogger(std::shared_ptr<FdOutput> out, Format format, Level level, bool source_always) {
  auto h = std::make_shared<Handler>();
  h->format = format;
  // Colour codes are for a terminal; in a file or pipe they would be stray bytes around the
  // values.
  h->colour = format == Format::Console && ::isatty(out->Fd()) == 1;
  h->source_always = source_always;
  h->level = std::make_shared<std::atomic<int>>(static_cast<int>(level));
  h->output = std::move(out);
  return std::make_shared<SlogLogger>(std::move(h), std::string());
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached by levels without an enumerator. AppendLevelName passes in named levels and adds the
  // distance itself.
  return "INFO";
}

std::string ExceptionText(const std::exception_ptr& e) {
  if (!e) return "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

Value ListValue(const std::vector<std::string>& items) {
  // A longer list keeps its first kMaxListedItems and gains one closing note: three over the limit
  // end in "... and 3 more". That note is the + 1 in kListItemBytes.
  if (items.size() <= kMaxListedItems) return Value(items);
  std::vector<std::string> shown(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(kMaxListedItems));
  shown.push_back("... and " + std::to_string(items.size() - kMaxListedItems) + " more (" +
                  std::to_string(items.size()) + " in all)");
  return Value(std::move(shown));
}

void Init(const config::LoggerConfig& cfg) {
  const Level level = ParseLevel(cfg.Level);
  // Lower-cased for the comparison alone; the file is opened under the path as configured, since
  // case can matter there.
  const std::string where = utils::ToLowerASCII(cfg.OutputPath);
  std::shared_ptr<FdOutput> out;
  if (where.empty() || where == "stdout") {
    out = std::make_shared<FdOutput>(STDOUT_FILENO, false);
  } else if (where == "stderr") {
    out = std::make_shared<FdOutput>(STDERR_FILENO, false);
  } else {
    // 0640, not world-readable: request paths and client addresses end up here.
    const int fd = ::open(cfg.OutputPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    // Thrown before anything is installed, so a logger already in place stays in use.
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + cfg.OutputPath);
    out = std::make_shared<FdOutput>(fd, true);
  }
  const Format format = cfg.Format == "json" ? Format::JSON : Format::Console;
  LoggerPtr logger = NewFdLogger(std::move(out), format, level, false);

  ProcessLogger& process = Process();
  // Without the lock, a Get that had just found no logger could store its fallback over this one.
  // Loggers handed out earlier keep their handler, and an old file stays open until the last of
  // them is gone.
  std::lock_guard<std::mutex> lock(process.install_mu);
  process.current.store(std::move(logger), std::memory_order_release);
}

LoggerPtr Get() {
  ProcessLogger& process = Process();
  if (LoggerPtr current = process.current.load(std::memory_order_acquire)) return current;
  std::lock_guard<std::mutex> lock(process.install_mu);
  // Checked again under the lock, as Init or another thread may have installed a logger while this
  // one waited.
  if (LoggerPtr current = process.current.load(std::memory_order_acquire)) return current;
  LoggerPtr fallback =
      NewFdLogger(std::make_shared<FdOutput>(STDOUT_FILENO, false), Format::Console, Level::Info, true);
  process.current.store(fallback, std::memory_order_release);
  return fallback;
}

LoggerPtr NewLogger() { return Get(); }

LoggerPtr Required(LoggerPtr log, std::string_view owner) {
  if (!log) throw std::invalid_argument(std::string(owner) + ": no logger");
  return log;
}

LoggerPtr NewLoggerTo(Sink sink, Format format, Level level, bool colour) {
  auto h = std::make_shared<Handler>();
  h->format = format;
  // Colour is ignored for JSON, where escape codes between the values would break the syntax.
  h->colour = colour && format == Format::Console;
  h->level = std::make_shared<std::atomic<int>>(static_cast<int>(level));
  h->output = std::make_shared<SinkOutput>(std::move(sink));
  return std::make_shared<SlogLogger>(std::move(h), std::string());
}

void ExitFatal(const LoggerPtr& log, std::string_view msg, Fields fields, const std::source_location& where) {
  if (log) {
    // Nothing thrown by the logger may keep the process from ending.
    try {
      log->Log(Level::Error, msg, std::move(fields), where);
    } catch (...) {
    }
  }
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered streams are
  // written out first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace tavok::shared::logger
