/*
 * Checks the logger from the written side: which records come out, where they go and how each
 * value looks as JSON or console text. Tests of the process-wide logger call Init and read back
 * files, pipes or a terminal; since that logger is shared state, their fixture replaces it after
 * each test. The formatting tests use NewLoggerTo with a sink that collects lines in memory and
 * leave the process logger alone. Tests that end the process run as death tests in a child.
 */
#include "internal/shared/logger/logger.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/shared/config/config.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/escape.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::shared::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// Compared with the file named in a record's source, so it must change if this file moves.
constexpr std::string_view kThisFile = "tests/unit/shared/logger/logger_test.cpp";

config::LoggerConfig Cfg(std::string level, std::string format, std::string output) {
  config::LoggerConfig cfg;
  cfg.Level = std::move(level);
  cfg.Format = std::move(format);
  cfg.OutputPath = std::move(output);
  return cfg;
}

// Collects the lines a logger writes.
struct Lines {
  std::vector<std::string> all;
  // The sink points at this object, so Lines must outlive the logger. The text is copied out of
  // the view, and each entry keeps its closing newline, which several tests check.
  Sink sink() {
    return [this](std::string_view line) { all.emplace_back(line); };
  }
};

// A file that cannot be opened reads as empty text, so a log that was not created fails an
// expectation instead of throwing here.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A newline ends a line rather than separating two, so "a\nb\n" gives two entries and no empty
// third. A last line without a newline is still returned, which lets a broken record show.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Works on ordered_json because it keeps keys in the order they were written; plain json sorts
// them and would hide a wrong order.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Redirects one of the process's descriptors into a pipe until Finish().
class FdCapture {
 public:
  // Text already buffered by stdio is flushed first, so it goes to the old destination and not
  // into the capture. The pipe is read only in Finish(), so captured output must fit in the pipe's
  // buffer or the writer blocks.
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    if (::pipe(pipe_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    saved_ = ::dup(fd_);
    ::dup2(pipe_[1], fd_);
  }
  ~FdCapture() { Finish(); }

  // The descriptor is put back and the write end closed before reading, because read reports the
  // end only when no write end is open; otherwise the loop would wait forever. Further calls
  // return the same text, so the destructor may follow an explicit call.
  std::string Finish() {
    if (saved_ < 0) return text_;
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(pipe_[1]);
    // Marks the capture as finished, so a second call does not close the same descriptor numbers
    // again, which may by then belong to something else.
    saved_ = -1;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_[0]);
    return text_;
  }

 private:
  int fd_;
  // The old descriptor while the redirection is active, -1 before and after.
  int saved_ = -1;
  int pipe_[2] = {-1, -1};
  std::string text_;
};

// Tests that install a process logger get their own directory and leave a
// plain console logger behind.
class LoggerInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string that
    // already holds the whole path.
    std::string tmpl = (fs::temp_directory_path() / "tavok-logger-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The process logger is moved to stdout before the directory goes, so it no longer points at a
    // file in there. The error_code form of remove_all keeps a failed clean-up from throwing.
    Init(Cfg("info", "console", "stdout"));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// ------------------------------------------------------------------ Init

TEST_F(LoggerInitTest, LevelTextSelectsMinimumLevel) {
  struct Case {
    std::string text;
    Level want;
  };
  // Case does not matter, and "warning" is another word for warn. Text that is not recognised
  // falls back to Info, including the empty text and " warn", since spaces are not trimmed.
  const std::vector<Case> cases = {
      {"debug", Level::Debug},  {"DEBUG", Level::Debug},  {"info", Level::Info},   {"warn", Level::Warn},
      {"WARNING", Level::Warn}, {"Warning", Level::Warn}, {"error", Level::Error}, {"ERROR", Level::Error},
      {"verbose", Level::Info}, {"", Level::Info},        {"trace", Level::Info},  {" warn", Level::Info},
  };
  for (const auto& c : cases) {
    Init(Cfg(c.text, "json", "stderr"));
    const LoggerPtr log = Get();
    // Asking about all four levels tests both sides of the limit: for "warn", Debug and Info must
    // be off, Warn and Error on. The comparison relies on the enum values rising with severity.
    for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error}) {
      EXPECT_EQ(log->Enabled(l), static_cast<int>(l) >= static_cast<int>(c.want))
          << "level text \"" << c.text << "\", asking about " << LevelName(l);
    }
  }
}

TEST_F(LoggerInitTest, FormatIsJsonOnlyForExactLowerCaseJson) {
  struct Case {
    std::string format;
    bool json;
  };
  const std::vector<Case> cases = {{"json", true}, {"JSON", false}, {"Json", false}, {"console", false}, {"", false}};
  int n = 0;
  for (const auto& c : cases) {
    // A file for each case, so the first character read belongs to this case's record.
    const fs::path path = dir_ / ("format-" + std::to_string(n++) + ".log");
    Init(Cfg("info", c.format, path.string()));
    Get()->Info("hello");
    // Read straight after the call: a record must be in the file once Info returns, with no flush
    // in between.
    const std::string text = ReadFile(path);
    ASSERT_FALSE(text.empty()) << "format \"" << c.format << "\"";
    EXPECT_EQ(text.front() == '{', c.json) << "format \"" << c.format << "\": " << text;
    if (!c.json) {
      EXPECT_NE(text.find(" INF hello"), std::string::npos) << "format \"" << c.format << "\": " << text;
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << "a file never gets colours";
    }
  }
}

TEST_F(LoggerInitTest, OutputNameSelectsStandardStream) {
  struct Case {
    std::string output;
    int fd;
  };
  const std::vector<Case> cases = {
      {"stdout", STDOUT_FILENO}, {"STDOUT", STDOUT_FILENO}, {"", STDOUT_FILENO},
      {"stderr", STDERR_FILENO}, {"STDERR", STDERR_FILENO}, {"StdErr", STDERR_FILENO},
  };
  for (const auto& c : cases) {
    // The output name is part of the marker, so a line from another case cannot match.
    const std::string marker = "marker for \"" + c.output + "\"";
    std::string out;
    std::string err;
    {
      // Both streams are captured, since the test also has to show that the other one stayed free
      // of the marker. Init comes after the redirection, so the logger meets a pipe even when the
      // tests are run from a terminal.
      FdCapture cap_out(STDOUT_FILENO);
      FdCapture cap_err(STDERR_FILENO);
      Init(Cfg("info", "console", c.output));
      Get()->Error(marker, "error", ErrorText{"boom"});
      err = cap_err.Finish();
      out = cap_out.Finish();
    }
    const std::string& hit = c.fd == STDOUT_FILENO ? out : err;
    const std::string& miss = c.fd == STDOUT_FILENO ? err : out;
    EXPECT_NE(hit.find(marker), std::string::npos) << "output \"" << c.output << "\"";
    EXPECT_EQ(miss.find(marker), std::string::npos) << "output \"" << c.output << "\"";
    // A pipe is no terminal: plain text only.
    EXPECT_EQ(hit.find('\x1b'), std::string::npos) << "output \"" << c.output << "\": " << hit;
    EXPECT_NE(hit.find(" err=boom"), std::string::npos) << hit;
  }
}

TEST_F(LoggerInitTest, ConsoleOnTerminalIsColoured) {
  // A pseudo-terminal stands in for a real one: the logger writes to the slave side and the test
  // reads from the master side. O_NOCTTY keeps it from becoming the controlling terminal of the
  // test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  std::fflush(nullptr);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  // Init and the write both happen while stdout is the terminal, so the colour choice sees one
  // whichever of them makes it. Stdout is put back before any further check, so failure messages
  // go to the usual place.
  Init(Cfg("info", "console", "stdout"));
  Get()->Warn("on a terminal", "error", ErrorText{"boom"});
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  std::string text;
  pollfd pfd{master, POLLIN, 0};
  char buf[4096];
  // Waits at most 200ms for each piece, so missing output fails the test instead of hanging it,
  // and stops at the first newline. A terminal may alter line ends, which is why the text below is
  // searched and not compared whole.
  while (::poll(&pfd, 1, 200) > 0) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  ::close(slave);
  ::close(master);

  EXPECT_NE(text.find("on a terminal"), std::string::npos) << text;
  EXPECT_NE(text.find("\x1b[91merr=boom\x1b[0m"), std::string::npos) << "err in bright red: " << text;
}

TEST_F(LoggerInitTest, LogFileIsCreatedPrivateAndAppended) {
  const fs::path path = dir_ / "Server.LOG";  // the path is used as written, not lower-cased
  // With a known mask the final mode shows what was asked for: 0640 passes 022 unchanged, while
  // 0666 would end as 0644. The mask belongs to the whole process, so it is restored right after
  // Init, which must therefore be what creates the file.
  const mode_t old_mask = ::umask(022);
  Init(Cfg("info", "json", path.string()));
  ::umask(old_mask);
  Get()->Info("first");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << "file not created as " << path;
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A second process logger on the same file adds to it.
  Init(Cfg("info", "json", path.string()));
  Get()->Info("second");

  const auto lines = SplitLines(ReadFile(path));
  // Two lines show that the second Init did not truncate the file.
  ASSERT_EQ(lines.size(), 2u) << ReadFile(path);
  EXPECT_EQ(json::parse(lines[0]).at("msg"), "first");
  EXPECT_EQ(json::parse(lines[1]).at("msg"), "second");
}

TEST_F(LoggerInitTest, UnopenableFileThrowsAndKeepsCurrentLogger) {
  Init(Cfg("info", "json", (dir_ / "current.log").string()));
  const LoggerPtr before = Get();
  const std::string missing = (dir_ / "no-such-dir" / "x.log").string();
  try {
    // Asks for debug as well as the bad path, so the last check can tell whether any part of the
    // failed call took effect.
    Init(Cfg("debug", "json", missing));
    FAIL() << "Init accepted a file in a missing directory";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  // Compares the pointers: the very same logger is still installed, not an equal one.
  EXPECT_EQ(Get(), before);
  EXPECT_FALSE(Get()->Enabled(Level::Debug));
}

TEST_F(LoggerInitTest, LoggersTakenBeforeReplacementKeepTheirOutput) {
  const fs::path first = dir_ / "first.log";
  const fs::path second = dir_ / "second.log";
  Init(Cfg("info", "json", first.string()));
  const LoggerPtr old = Get();
  // A logger derived from the process logger must keep its output as well, so replacing the logger
  // must not close the first file under either of them.
  const LoggerPtr old_named = NewLogger()->Named("worker");
  Init(Cfg("info", "json", second.string()));

  old->Info("old logger");
  old_named->Info("old named logger");
  Get()->Info("new logger");

  const std::string a = ReadFile(first);
  const std::string b = ReadFile(second);
  EXPECT_NE(a.find("old logger"), std::string::npos) << a;
  EXPECT_NE(a.find("old named logger"), std::string::npos) << a;
  EXPECT_EQ(a.find("new logger"), std::string::npos) << a;
  EXPECT_NE(b.find("new logger"), std::string::npos) << b;
  EXPECT_EQ(b.find("old"), std::string::npos) << b;
}

TEST_F(LoggerInitTest, PackageLevelCallsNameTheirCaller) {
  const fs::path path = dir_ / "pkg.log";
  Init(Cfg("debug", "json", path.string()));
  Info("pkg info", "n", 1);
  Warn("pkg warn", "n", 2);
  // The line of the call just above; nothing may be put between the two.
  const auto warn_line = __LINE__ - 1;

  const auto lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  // After Init, an info record carries no source.
  EXPECT_FALSE(json::parse(lines[0]).contains("source")) << lines[0];
  const json rec = json::parse(lines[1]);
  ASSERT_TRUE(rec.contains("source")) << lines[1];
  // The source must be the place that called the package function, not a place inside the logger.
  EXPECT_EQ(rec["source"]["file"], kThisFile);
  EXPECT_EQ(rec["source"]["line"], warn_line);
}

// Many threads through one process logger, each line long enough that a
// write split or shared between threads would show.
TEST_F(LoggerInitTest, ConcurrentRecordsStayWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  const std::string padding(700, 'x');

  auto run = [&](const LoggerPtr& log) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread derives its own child, so the records come from different loggers that share
        // one output.
        auto mine = log->With("thread", t);
        for (int i = 0; i < kPerThread; ++i) mine->Info("tick", "seq", i, "pad", padding);
      });
    }
    for (auto& th : threads) th.join();
  };
  auto check = [&](const std::vector<std::string>& lines, const std::string& what) {
    // 8 threads with 1500 records each make 12000 lines. A failed ASSERT leaves only this lambda,
    // so the second check still runs.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread)) << what;
    std::set<std::pair<int, int>> seen;
    for (const auto& line : lines) {
      json rec;
      try {
        rec = json::parse(line);
      } catch (const std::exception& e) {
        FAIL() << what << ": broken line: " << line.substr(0, 200);
      }
      seen.emplace(rec.at("thread").get<int>(), rec.at("seq").get<int>());
    }
    // The pair of thread and seq is unique to a record, so a set as large as the line count, which
    // is already known to be right, means nothing was lost or written twice.
    EXPECT_EQ(seen.size(), lines.size()) << what;
  };

  const fs::path path = dir_ / "busy.log";
  Init(Cfg("info", "json", path.string()));
  run(Get());
  check(SplitLines(ReadFile(path)), "file output");

  // A sink that writes each line in two pieces: only the handler's lock
  // keeps another thread's line from landing between them.
  const fs::path sunk = dir_ / "sunk.log";
  const int fd = ::open(sunk.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  run(NewLoggerTo(
      [fd](std::string_view line) {
        const std::size_t half = line.size() / 2;
        ASSERT_EQ(::write(fd, line.data(), half), static_cast<ssize_t>(half));
        // Gives other threads a chance to run between the halves, so a missing lock would show as
        // a broken line.
        std::this_thread::yield();
        ASSERT_EQ(::write(fd, line.data() + half, line.size() - half), static_cast<ssize_t>(line.size() - half));
      },
      Format::JSON, Level::Info));
  ::close(fd);
  check(SplitLines(ReadFile(sunk)), "sink output");
}

// ------------------------------------------------------------------ JSON records

TEST(LoggerJsonTest, RecordHasStandardKeysThenAttributesInCallOrder) {
  Lines out;
  const LoggerPtr log = NewLoggerTo(out.sink(), Format::JSON, Level::Debug);
  // Two With calls in a row test that attributes pile up in call order, ahead of those given in
  // the call itself.
  const LoggerPtr child = log->With("request_id", "r-1", "attempt", 2)->With("zone", "eu");
  const auto before = std::chrono::system_clock::now();
  child->Info("served", "status", 200, "path", "/a?b=c");

  ASSERT_EQ(out.all.size(), 1u);
  const std::string& line = out.all[0];
  ASSERT_EQ(line.back(), '\n');
  // The first newline is also the last character, so none stands inside the record.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one record, one line";

  const ordered_json rec = ordered_json::parse(line);
  EXPECT_EQ(Keys(rec),
            (std::vector<std::string>{"time", "level", "msg", "request_id", "attempt", "zone", "status", "path"}));
  EXPECT_EQ(rec["level"], "INFO");
  EXPECT_EQ(rec["msg"], "served");
  EXPECT_EQ(rec["attempt"], 2);
  EXPECT_EQ(rec["status"], 200);

  const std::string time = rec["time"];
  // Accepts an RFC 3339 time with up to nine fraction digits and either Z or an offset, so the
  // test holds in any time zone.
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
      << time;
  const auto at = utils::ParseRFC3339(time);
  // The distance is taken both ways, and five seconds leave room for a slow machine.
  EXPECT_LE(std::chrono::abs(at - before), std::chrono::nanoseconds(5s)) << time << " is not now";

  // The parent is untouched by With.
  log->Info("plain");
  EXPECT_EQ(Keys(ordered_json::parse(out.all[1])), (std::vector<std::string>{"time", "level", "msg"}));
}

TEST(LoggerJsonTest, SourceOnlyOnWarnAndError) {
  struct Case {
    Level level;
    const char* name;
    bool source;
  };
  const std::vector<Case> cases = {
      {Level::Debug, "DEBUG", false},
      {Level::Info, "INFO", false},
      {Level::Warn, "WARN", true},
      {Level::Error, "ERROR", true},
  };
  for (const auto& c : cases) {
    Lines out;
    // Logging through a child made by With shows that the source is still the calling line there.
    const LoggerPtr log = NewLoggerTo(out.sink(), Format::JSON, Level::Debug)->With("k", "v");
    unsigned line = 0;
    // Written out by level because each call needs its own __LINE__ right below it. Infow and
    // Warnw stand in for Info and Warn, so the w forms are held to the same rules.
    switch (c.level) {
      case Level::Debug:
        log->Debug("m", "a", 1);
        line = __LINE__ - 1;
        break;
      case Level::Info:
        log->Infow("m", "a", 1);
        line = __LINE__ - 1;
        break;
      case Level::Warn:
        log->Warnw("m", "a", 1);
        line = __LINE__ - 1;
        break;
      case Level::Error:
        log->Error("m", "a", 1);
        line = __LINE__ - 1;
        break;
    }
    ASSERT_EQ(out.all.size(), 1u) << c.name;
    const ordered_json rec = ordered_json::parse(out.all[0]);
    EXPECT_EQ(rec["level"], c.name);
    EXPECT_EQ(rec.contains("source"), c.source) << out.all[0];
    // A source that should be there but is not has been reported above; the checks below need one
    // to look into.
    if (!c.source || !rec.contains("source")) continue;
    EXPECT_EQ(Keys(rec).back(), "source") << "source follows the attributes: " << out.all[0];
    const auto& src = rec["source"];
    EXPECT_EQ(Keys(src), (std::vector<std::string>{"function", "file", "line"}));
    EXPECT_NE(src["function"].get<std::string>().find("TestBody"), std::string::npos) << src;
    EXPECT_EQ(src["file"], kThisFile);
    EXPECT_EQ(src["line"], line) << c.name;
  }
}

TEST(LoggerJsonTest, BelowMinimumLevelNothingIsWritten) {
  Lines out;
  const LoggerPtr log = NewLoggerTo(out.sink(), Format::JSON, Level::Warn);
  log->Debug("d");
  log->Info("i");
  // A named child keeps its parent's minimum level.
  log->Named("x")->Info("i");
  log->Warn("w");
  ASSERT_EQ(out.all.size(), 1u);
  EXPECT_EQ(json::parse(out.all[0])["msg"], "w");
}

TEST(LoggerJsonTest, NamedAddsLoggerAttribute) {
  Lines out;
  NewLoggerTo(out.sink(), Format::JSON, Level::Info)->Named("scheduler")->Info("tick", "n", 1);
  ASSERT_EQ(out.all.size(), 1u);
  const ordered_json rec = ordered_json::parse(out.all[0]);
  EXPECT_EQ(rec["logger"], "scheduler");
  EXPECT_EQ(Keys(rec), (std::vector<std::string>{"time", "level", "msg", "logger", "n"}));
}

// An enum the logger has no text for; it is written as its number, here 0.
enum class Colour { Red };

TEST(LoggerJsonTest, ValuesAreEncodedByType) {
  Lines out;
  const LoggerPtr log = NewLoggerTo(out.sink(), Format::JSON, Level::Info);
  const TimePoint when = utils::ParseRFC3339("2024-05-01T08:09:10.5Z");
  // The values cover cases JSON cannot take as they are: NaN has no JSON number, raw JSON may hold
  // line breaks that would split the record, and text may hold control characters or bytes that
  // are not UTF-8.
  log->Info("values",                                                          //
            "latency", 1500us,                                                 //
            "timeout", std::chrono::seconds(3),                                //
            "error", ErrorText{"connection refused"},                          //
            "cause", std::runtime_error("disk full"),                          //
            "thrown", std::make_exception_ptr(std::logic_error("bad state")),  //
            "when", when,                                                      //
            "big", std::numeric_limits<std::uint64_t>::max(),                  //
            "small", std::numeric_limits<std::int64_t>::min(),                 //
            "ratio", 0.25,                                                     //
            "whole", 2.0,                                                      //
            "nan", std::nan(""),                                               //
            "flag", true,                                                      //
            "none", nullptr,                                                   //
            "colour", Colour::Red,                                             //
            "list", std::vector<std::string>{"a", "b\"c"},                     //
            "empty_list", std::vector<std::string>{},                          //
            "raw", RawJSON{"{\n  \"a\": [1, 2]\n}"},                           //
            "empty_raw", RawJSON{""},                                          //
            "text", std::string("q\" b\\ n\n t\t c\x01 bad\xff\xfe ok\xc3\xa9 ls\xe2\x80\xa8"));
  ASSERT_EQ(out.all.size(), 1u);
  const std::string& line = out.all[0];
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one record, one line: " << line;

  const json rec = json::parse(line);
  struct Case {
    const char* key;
    json want;
  };
  // Durations are whole nanoseconds, so 1500us is 1500000 and 3s is 3000000000. NaN becomes the
  // text "NaN", and empty raw JSON becomes null. In the text, the bytes ff and fe are each
  // replaced by U+FFFD, while valid characters beside them are kept.
  const std::vector<Case> cases = {
      {"latency", 1500000},
      {"timeout", 3000000000LL},
      {"error", "connection refused"},
      {"cause", "disk full"},
      {"thrown", "bad state"},
      {"when", "2024-05-01T08:09:10.5Z"},
      {"big", std::numeric_limits<std::uint64_t>::max()},
      {"small", std::numeric_limits<std::int64_t>::min()},
      {"ratio", 0.25},
      {"whole", 2.0},
      {"nan", "NaN"},
      {"flag", true},
      {"none", nullptr},
      {"colour", 0},
      {"list", json::array({"a", "b\"c"})},
      {"empty_list", json::array()},
      {"raw", json{{"a", {1, 2}}}},
      {"empty_raw", nullptr},
      {"text", "q\" b\\ n\n t\t c\x01 bad\xef\xbf\xbd\xef\xbf\xbd ok\xc3\xa9 ls\xe2\x80\xa8"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(rec.contains(c.key)) << c.key;
    EXPECT_EQ(rec[c.key], c.want) << c.key << " in " << line;
  }
  // json compares numbers by value, so 1500000.0 would have passed above; the type needs its own
  // check. The largest 64-bit unsigned value does not fit a signed one.
  EXPECT_TRUE(rec["latency"].is_number_integer());
  EXPECT_TRUE(rec["big"].is_number_unsigned());
}

TEST(LoggerJsonTest, ListsAreCappedToTheirFirstItemsAndACount) {
  Lines out;
  const LoggerPtr log = NewLoggerTo(out.sink(), Format::JSON, Level::Info);
  std::vector<std::string> ids;
  // Counting up from 100000000000 gives all ids the same length, 16 characters.
  for (int i = 0; i < 15000; ++i) ids.push_back("sub_" + std::to_string(100000000000 + i));
  const std::vector<std::string> ten(ids.begin(), ids.begin() + 10);
  // One over the limit, the smallest list that is cut. The result has eleven entries again: ten
  // ids and the note about the one left out.
  const std::vector<std::string> eleven(ids.begin(), ids.begin() + 11);
  log->Info("lists", "many", ids, "ten", ten, "eleven", eleven);
  ASSERT_EQ(out.all.size(), 1u);
  EXPECT_LT(out.all[0].size(), 1024u) << "the record does not grow with the list";
  const json rec = json::parse(out.all[0]);
  json first_ten = json::array();
  for (const auto& id : ten) first_ten.push_back(id);
  json capped = first_ten;
  // The note counts both what is left out and the whole: 15000 - 10 = 14990.
  capped.push_back("... and 14990 more (15000 in all)");
  EXPECT_EQ(rec["many"], capped);
  EXPECT_EQ(rec["ten"], first_ten) << "a list of ten is whole";
  json one_over = first_ten;
  one_over.push_back("... and 1 more (11 in all)");
  EXPECT_EQ(rec["eleven"], one_over);

  Lines console;
  NewLoggerTo(console.sink(), Format::Console, Level::Info)->Info("lists", "many", ids);
  ASSERT_EQ(console.all.size(), 1u);
  EXPECT_LT(console.all[0].size(), 1024u);
  EXPECT_NE(console.all[0].find("(15000 in all)"), std::string::npos) << console.all[0];
}

// Whatever a site forgot to cut, no text of a record passes the last bound:
// the message, a With field, each field's text, an error, a raw value (then
// written as text), each item of a list (to a share of the bound), cut with
// "…" between characters, in both formats; a short text is left whole.
TEST(LoggerJsonTest, EveryTextOfARecordIsHeldToTheLastBound) {
  const std::string kEllipsis = "\u2026";
  const std::string flood(1'000'000, 'Z');
  // Three-byte characters, so the cut falls inside one unless it backs off.
  std::string wide;
  while (wide.size() < 1'000'000) wide += "\u4e2d";
  const std::string raw = "[" + std::string(1'000'000, '1') + "]";
  // Exactly as many items as are listed, so no count is added and each entry is a cut text.
  const std::vector<std::string> list(kMaxListedItems, flood);
  const auto write = [&](Format format, Lines& out) {
    NewLoggerTo(out.sink(), format, Level::Info)
        ->With("with", flood)
        ->Error(flood, "text", flood, "wide", wide, "error", ErrorText{flood}, "raw", RawJSON{raw}, "list", list,
                "short", "kept whole");
  };

  Lines out;
  write(Format::JSON, out);
  ASSERT_EQ(out.all.size(), 1u);
  // All the keys but "short" are given about a million bytes, so each cut has to be made by the
  // logger.
  const json rec = json::parse(out.all[0]);  // throws on a character split by a cut
  struct Case {
    const char* key;
    std::string start;
    std::size_t most;
  };
  // The raw value starts as a JSON array, but cut short it would no longer parse, so it is
  // expected as a string that begins with "[111".
  const std::vector<Case> cases = {
      {"msg", "ZZZ", utils::kTextBytes},     {"with", "ZZZ", utils::kTextBytes},  {"text", "ZZZ", utils::kTextBytes},
      {"wide", "\u4e2d", utils::kTextBytes}, {"error", "ZZZ", utils::kTextBytes}, {"raw", "[111", utils::kTextBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(rec[c.key].is_string()) << rec[c.key].dump().substr(0, 80);
    const std::string text = rec[c.key];
    EXPECT_LE(text.size(), c.most);
    // The ellipsis counts towards the bound, and stepping back to the start of a three-byte
    // character costs at most two bytes, so a gap of eight or more would mean too much was cut.
    EXPECT_GT(text.size(), c.most - 8) << "cut no shorter than it must be";
    EXPECT_TRUE(text.starts_with(c.start));
    EXPECT_TRUE(text.ends_with(kEllipsis));
  }
  const std::string wide_text = rec["wide"];
  // The ellipsis is three bytes long too, so the total divides by three only if no character was
  // split.
  EXPECT_EQ(wide_text.size() % 3, 0u) << "whole characters only";
  ASSERT_EQ(rec["list"].size(), kMaxListedItems);
  for (const json& item : rec["list"]) {
    const std::string text = item;
    // The bound is shared among the items and one more part, so a full list stays within about one
    // text's bound.
    EXPECT_LE(text.size(), utils::kTextBytes / (kMaxListedItems + 1));
    EXPECT_TRUE(text.ends_with(kEllipsis));
  }
  EXPECT_EQ(rec["short"], "kept whole");
  // Six texts of up to one bound each and a list of about one more make seven; the rest is room
  // for keys, time and source.
  EXPECT_LT(out.all[0].size(), 9 * utils::kTextBytes) << "the line keeps to its texts' bounds";

  Lines console;
  write(Format::Console, console);
  ASSERT_EQ(console.all.size(), 1u);
  const std::string& line = console.all[0];
  EXPECT_LT(line.size(), 9 * utils::kTextBytes);
  // ValidUTF8 has nothing to replace, so the console cuts did not split a character either.
  EXPECT_EQ(utils::ValidUTF8(line), line);
  EXPECT_NE(line.find(" short=\"kept whole\""), std::string::npos);
  EXPECT_NE(line.find(std::string(100, 'Z') + kEllipsis + " with="), std::string::npos) << "the message, cut";
}

TEST(LoggerJsonTest, FatalWritesErrorRecordThenThrows) {
  Lines out;
  const LoggerPtr log = NewLoggerTo(out.sink(), Format::JSON, Level::Info);
  try {
    log->Fatal("cannot continue", "step", "load");
    FAIL() << "Fatal returned";
  } catch (const FatalError& e) {
    // The exception has a fixed text; the message and its attributes are in the record, which must
    // be written before the throw.
    EXPECT_STREQ(e.what(), "fatal error");
  }
  ASSERT_EQ(out.all.size(), 1u);
  const json rec = json::parse(out.all[0]);
  EXPECT_EQ(rec["level"], "ERROR");
  EXPECT_EQ(rec["step"], "load");
  EXPECT_TRUE(rec.contains("source"));
}

TEST(LoggerJsonDeathTest, PackageFatalWritesRecordAndExitsWithStatusOne) {
  // Unlike the method, the package function ends the process. Init runs in the child, so the
  // parent's logger is untouched, and the output is stderr because that is the stream the pattern
  // is matched against.
  EXPECT_EXIT(
      {
        Init(Cfg("info", "json", "stderr"));
        Fatal("cannot start", "port", 80);
      },
      ::testing::ExitedWithCode(1), R"("level":"ERROR","msg":"cannot start","port":80,"source":\{)");
}

// ------------------------------------------------------------------ console records

TEST(LoggerConsoleTest, LineLayout) {
  Lines out;
  const LoggerPtr log = NewLoggerTo(out.sink(), Format::Console, Level::Info)->With("component", "db");
  // An ErrorText under "error" is printed as err=, while the plain string in the next call keeps
  // its full key.
  log->Info("query done", "rows", 3, "latency", 1234us, "error", ErrorText{"timeout"}, "note", "two words");
  log->Warn("plain error text", "error", "not an error value");
  const auto warn_line = __LINE__ - 1;

  ASSERT_EQ(out.all.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out.all[0], m,
                               std::regex(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) INF query done component=db rows=3 )"
                                          R"(latency=1\.234ms err=timeout note="two words"\n)")))
      << out.all[0];

  // Local wall-clock time of the process.
  std::tm tm{};
  std::istringstream(m[1].str()) >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  // -1 lets mktime work out whether daylight saving applies; the text does not say, and a wrong
  // guess would be an hour off.
  tm.tm_isdst = -1;
  EXPECT_LE(std::abs(std::difftime(std::mktime(&tm), std::time(nullptr))), 5.0) << m[1];

  // The source is one quoted value with the function first, so the line must end in file, number
  // and closing quote.
  const std::string want_tail = std::string(kThisFile) + ":" + std::to_string(warn_line) + "\"\n";
  EXPECT_NE(out.all[1].find(R"( WRN plain error text component=db error="not an error value" source=")"),
            std::string::npos)
      << out.all[1];
  EXPECT_NE(out.all[1].find("TestBody"), std::string::npos) << out.all[1];
  EXPECT_TRUE(out.all[1].ends_with(want_tail)) << out.all[1];
}

TEST(LoggerConsoleTest, DurationsInHumanForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Below a second the largest fitting unit is used with a trimmed fraction: 1234us is 1.234ms.
  // From a second up, smaller units stay even at zero, so 1h is 1h0m0s, and 3723500ms splits into
  // 3600s, 120s and 3.5s. The smallest 64-bit value has no positive counterpart in that type, so
  // it shows that the sign is handled without overflow.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {150us, "150\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {1234us, "1.234ms"},
      {1ms, "1ms"},
      {999999999ns, "999.999999ms"},
      {2500ms, "2.5s"},
      {1s, "1s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {3723500ms, "1h2m3.5s"},
      {-2500ms, "-2.5s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    Lines out;
    NewLoggerTo(out.sink(), Format::Console, Level::Info)->Info("m", "d", c.d);
    ASSERT_EQ(out.all.size(), 1u);
    const std::string want = " INF m d=" + std::string(c.want) + "\n";
    // Only the end is compared, since the line starts with the current time.
    EXPECT_TRUE(out.all[0].ends_with(want)) << c.d.count() << "ns gave " << out.all[0];
  }
}

TEST(LoggerConsoleTest, ValuesAreQuotedWhenAmbiguous) {
  struct Case {
    std::string value;
    const char* want;
  };
  // Quotes appear where a bare value could be misread: empty, or holding a space, a quote or an
  // equals sign. Control characters are escaped, including the two-byte c2 9b, which is valid
  // UTF-8 but can start a terminal command. The é is printable and stays bare.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"/path/é?x", "/path/é?x"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a=b", R"("a=b")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"esc\x1b[31m", R"("esc\u001b[31m")"},
      {"csi\xc2\x9b", R"("csi\u009b")"},
      {"bad\xff", R"("bad\ufffd")"},
  };
  for (const auto& c : cases) {
    Lines out;
    NewLoggerTo(out.sink(), Format::Console, Level::Info)->Info("m", "v", c.value);
    ASSERT_EQ(out.all.size(), 1u);
    const std::string want = " INF m v=" + std::string(c.want) + "\n";
    EXPECT_TRUE(out.all[0].ends_with(want)) << "value \"" << c.value << "\" gave " << out.all[0];
  }

  // A message cannot break the line or drive the terminal either.
  Lines out;
  // Control characters are escaped as in values, but the message gets no surrounding quotes and
  // its own quotes stay as they are.
  NewLoggerTo(out.sink(), Format::Console, Level::Info)->Info("two\nlines \x1b[2J \"quoted\"");
  ASSERT_EQ(out.all.size(), 1u);
  EXPECT_TRUE(out.all[0].ends_with(R"( INF two\nlines \u001b[2J "quoted")"
                                   "\n"))
      << out.all[0];
}

TEST(LoggerConsoleTest, ColoursOnlyWhenAsked) {
  Lines plain;
  Lines coloured;
  for (auto* lines : {&plain, &coloured}) {
    // The last argument is true only for the second collector, so the two lines differ in nothing
    // but colour and time.
    NewLoggerTo(lines->sink(), Format::Console, Level::Info, lines == &coloured)
        ->Error("failed", "error", ErrorText{"boom"}, "id", 7);
  }
  ASSERT_EQ(plain.all.size(), 1u);
  ASSERT_EQ(coloured.all.size(), 1u);
  EXPECT_EQ(plain.all[0].find('\x1b'), std::string::npos) << plain.all[0];
  EXPECT_NE(plain.all[0].find(" ERR failed err=boom id=7 source="), std::string::npos) << plain.all[0];
  // The codes enclose key and value together and are closed at once, so the colour does not run on
  // into id=7.
  EXPECT_NE(coloured.all[0].find("\x1b[91merr=boom\x1b[0m"), std::string::npos) << coloured.all[0];

  // JSON never carries colour codes, whatever was asked.
  Lines json_out;
  NewLoggerTo(json_out.sink(), Format::JSON, Level::Info, true)->Error("failed", "error", ErrorText{"boom"});
  ASSERT_EQ(json_out.all.size(), 1u);
  EXPECT_EQ(json::parse(json_out.all[0])["error"], "boom");
}

// The default logger exists only before the first Init of a process, so this
// runs in a fresh copy of the test program.
TEST(LoggerDefaultDeathTest, BeforeInitConsoleAtInfoWithSourceOnEveryRecord) {
  // This style starts the program anew instead of only forking, so an Init made by an earlier test
  // is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The default logger writes to stdout but the pattern is matched against stderr, so the output
  // is captured and printed again there. The exit status covers what the pattern cannot: 3 if the
  // debug record appeared or there was more than one line. Here even an info record names its
  // source, unlike after Init.
  EXPECT_EXIT(
      {
        std::string text;
        {
          FdCapture cap(STDOUT_FILENO);
          Get()->Debug("hidden debug");
          Info("visible info", "k", 1);
          text = cap.Finish();
        }
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(text.find("hidden") == std::string::npos && text.find('\n') == text.size() - 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0),
      R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INF visible info k=1 source="[^"]*TestBody[^"]* )"
      R"(tests/unit/shared/logger/logger_test\.cpp:[0-9]+")");
}

}  // namespace
}  // namespace tavok::shared::logger
