/*
 * Starts programs for tests, follows them until they end, and finds loopback ports for them. A
 * Process sends the program's stdout and stderr to two files in a temporary directory, so the
 * program cannot stall on a full pipe and its output can be read while it runs. Running reaps the
 * child and keeps its exit code; Wait, RunProcess and the destructor build on it. Port claims are
 * separate and rest on lock files this process holds open.
 */
#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavok::testing {

namespace {

// Starts from this process's environment, removes unset_env, then applies env, so a name in both
// ends up set. Splitting at the first '=' keeps later ones in the value: A=b=c gives A and b=c.
std::vector<std::string> BuildEnv(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// argv[0] must be a path, as execve does not search PATH. The pointer arrays are built before
// fork, because in a process with several threads the child may make only async-signal-safe calls
// until execve.
pid_t Launch(const std::vector<std::string>& argv, const ProcessOptions& options, int out_fd, int err_fd) {
  auto env = BuildEnv(options);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Servers block signals for sigwait; the child must start clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // _exit keeps the child from running the parent's atexit handlers or flushing its stdio
    // buffers a second time. A failed chdir or execve shows up as exit code 127, not as an
    // exception in the parent.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  return pid;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

std::string MakeTempDir(const std::string& tag) {
  std::string templ = (std::filesystem::temp_directory_path() / ("tavok-" + tag + "-XXXXXX")).string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Process p(argv, options);
  ProcessResult r;
  r.exit_code = p.Wait(options.timeout);
  // Still running after Wait means the time is up; exit_code keeps the -1 of that first Wait. The
  // second Wait reaps the killed child before its output is read.
  if (p.Running()) {
    r.timed_out = true;
    p.Signal(SIGKILL);
    p.Wait(std::chrono::milliseconds(5000));
  }
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::string dir = MakeTempDir("proc");
  out_path_ = dir + "/stdout";
  err_path_ = dir + "/stderr";
  int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_ = Launch(argv, options, out_fd, err_fd);
  close(out_fd);
  close(err_fd);
}

Process::~Process() {
  if (Running()) {
    Signal(SIGKILL);
    Wait(std::chrono::milliseconds(5000));
  }
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(out_path_).parent_path(), ec);
}

void Process::Signal(int sig) {
  // Once the child is reaped its pid may go to another process, so no signal is sent after exited_
  // is set.
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

bool Process::Running() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  // WNOHANG gives 0 while the child runs. The call that returns its pid also reaps it, so the
  // status must be stored here for later calls.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    exit_code_ = DecodeStatus(status);
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

std::string Process::Out() const { return ReadFile(out_path_); }
std::string Process::Err() const { return ReadFile(err_path_); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// The kernel's range for the local ports of outgoing connections.
std::pair<int, int> EphemeralRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  in >> low >> high;
  return {low, high};
}

// True when nothing holds port on 127.0.0.1, not even a closing connection.
bool Bindable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // SO_REUSEADDR is left unset, so bind also fails while an old connection on the port is in
  // TIME_WAIT.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

int KernelChosenPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace

// A port the kernel picks is in the range it also gives outgoing
// connections, so with hundreds of tests connecting at once one of them can
// take the port between this probe and the program that binds it. Ports are
// therefore taken below that range, and each is claimed by a lock file held
// until this process ends, so two tests running side by side never get the
// same one.
int FreePort() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  const std::lock_guard lock(mu);
  constexpr int kLowest = 10000;
  const int highest = EphemeralRange().first - 1;
  // With a low end of 32768 the choice is 10000 to 32767. If the range began at 10500, highest
  // would be 10499 and the span 499, so the kernel picks instead and no lock is taken.
  if (highest - kLowest < 1000) return KernelChosenPort();
  const auto dir = std::filesystem::temp_directory_path() / "tavok-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::uniform_int_distribution<int> pick(kLowest, highest);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = pick(rng);
    const int fd = open((dir / std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) break;
    // A flock lock belongs to the open file, so a second claim on the port fails even within this
    // process. Locking before the bind probe keeps two processes from both finding the port free
    // and returning it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !Bindable(port)) {
      close(fd);
      continue;
    }
    return port;  // fd stays open: the claim lasts as long as this process
  }
  return KernelChosenPort();
}

ProcessOptions ServerLaunch(const std::string& dir) {
  ProcessOptions o;
  o.cwd = dir;
  o.unset_env = {"ENV"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // Only the name is listed: TAVOK_X=1 adds TAVOK_X. BuildEnv applies env after the removals, so
    // a test can still set such a variable in the returned options.
    if (kv.rfind("TAVOK_", 0) == 0) o.unset_env.push_back(kv.substr(0, kv.find('=')));
  }
  o.timeout = std::chrono::seconds(30);
  return o;
}

}  // namespace tavok::testing
