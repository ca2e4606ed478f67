#pragma once

#include <cstdint>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tavok::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd;                         // empty: inherit
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
  std::vector<std::string> unset_env;      // removed from the inherited environment
  std::chrono::milliseconds timeout{60000};
};

// Runs a program to completion and captures its output.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program left running (a server), with stdout and stderr going to files.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Process();  // kills the program if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Waits for exit; returns the exit code, or -1 when it did not end in time
  // or ended by a signal.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Out() const;
  std::string Err() const;
  // Polls stdout+stderr until the text appears or the time is up.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  std::string out_path_;
  std::string err_path_;
};

// A free TCP port on 127.0.0.1, outside the range outgoing connections take
// theirs from and claimed for this process's life against other tests.
int FreePort();

// How tests start `tavok server` in dir: nothing from the caller's own ENV
// or TAVOK_* settings reaches it, and it gets 30 s.
ProcessOptions ServerLaunch(const std::string& dir);

// A loopback port nothing listens on (a free one).
inline std::uint16_t ClosedPort() { return static_cast<std::uint16_t>(FreePort()); }

// A fresh empty directory under the system temporary directory.
std::string MakeTempDir(const std::string& tag);

}  // namespace tavok::testing
