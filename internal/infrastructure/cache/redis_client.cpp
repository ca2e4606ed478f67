#include "internal/infrastructure/cache/redis_client.hpp"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::infrastructure::cache {

namespace {

using shared::errors::Error;
using Clock = std::chrono::steady_clock;

constexpr auto kCancelPollInterval = std::chrono::milliseconds(50);

// Whether Redis, run with this maxmemory-policy, may evict keys that have a
// time to live, as every traffic key has.
bool EvictsKeysWithTTL(std::string_view policy) {
  return policy.rfind("allkeys-", 0) == 0 || policy.rfind("volatile-", 0) == 0;
}
// What one read takes from the socket at most.
constexpr std::size_t kReadChunk = 16 * 1024;

timeval ToTimeval(std::chrono::microseconds d) {
  if (d.count() < 1000) d = std::chrono::microseconds(1000);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000000);
  return tv;
}

// A failed socket call in words; a socket time-out reads as one.
std::string SocketError(int err) {
  return err == EAGAIN || err == EWOULDBLOCK ? std::string("timed out") : std::string(std::strerror(err));
}

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
      break;
  }
  return out;
}

// Appends a command in the wire form; it has at least its name.
void Encode(const Command& command, EncodedCommands& out) {
  out.Begin(command[0], command.size());
  for (std::size_t i = 1; i < command.size(); ++i) out.Word(command[i]);
}

struct ReplyDeleter {
  void operator()(void* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<void, ReplyDeleter>;

struct ReaderDeleter {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

// One connection to the server: a socket the client dials, writes and
// reads itself, and hiredis's reply reader to parse what comes back.
// Commands go out in the wire form EncodedCommands writes, from the
// caller's buffer: a batch (a megabyte of statuses) is never copied on the
// way. Blocking; the socket's time-outs bound each wait.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }

  // Dials host:port within `timeout`: its IPv4 addresses, or its IPv6 ones
  // when it has none, each in turn. Throws RedisUnreachable.
  static std::unique_ptr<Connection> Open(const std::string& host, int port, std::chrono::milliseconds timeout) {
    const auto fail = [](const std::string& why) { return RedisUnreachable("failed to connect to redis: " + why); };
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = EAI_NONAME;
    for (const int family : {AF_INET, AF_INET6}) {
      hints.ai_family = family;
      rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      if (rc == 0) break;
    }
    if (rc != 0) throw fail(::gai_strerror(rc));
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    const auto deadline = Clock::now() + timeout;
    int error = ECONNREFUSED;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        error = errno;
        continue;
      }
      error = Connect(fd, *a, deadline);
      if (error == 0) {
        std::unique_ptr<Connection> conn(new Connection(fd));
        if (conn->reader_ == nullptr) throw fail("cannot allocate a reply reader");
        return conn;
      }
      ::close(fd);
    }
    throw fail(std::strerror(error));
  }

  // Bounds each wait of a write or a read.
  bool SetTimeout(std::chrono::microseconds d) {
    const timeval tv = ToTimeval(d);
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
  }

  // Sends the commands and reads their replies, in order, into `replies`.
  // Throws errors::Error naming the command: "failed to send redis command"
  // while writing (when something may have left), "failed to execute redis
  // command" for a reply that did not come whole.
  void Exchange(const EncodedCommands& commands, std::vector<Reply>& replies) {
    if (std::string why = Send(commands.Bytes()); !why.empty()) {
      throw Error("failed to send redis command " + commands.Name(0) + ": " + why);
    }
    replies.reserve(replies.size() + commands.Count());
    for (std::size_t i = 0; i < commands.Count(); ++i) {
      std::string why;
      const ReplyPtr r = Next(why);
      if (!r) throw Error("failed to execute redis command " + commands.Name(i) + ": " + why);
      replies.push_back(Convert(static_cast<const redisReply*>(r.get())));
    }
  }

  // One command and its reply.
  Reply Run(const Command& command) {
    scratch_.Clear();
    Encode(command, scratch_);
    std::vector<Reply> replies;
    Exchange(scratch_, replies);
    return std::move(replies.front());
  }

  // Sends without waiting for a reply; the failure in words, empty when
  // all was sent.
  std::string Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 ? SocketError(errno) : std::string("connection lost");
      }
    }
    return {};
  }

  // The next reply, read from the socket as far as it takes; nothing, and
  // the failure in `why`, when it does not come whole.
  ReplyPtr Next(std::string& why) {
    for (;;) {
      ReplyPtr r = Buffered(why);
      if (r || !why.empty()) return r;
      why = Fill();
      if (!why.empty()) return nullptr;
    }
  }

  // A whole reply already read, if any; `why` is set when what was read is
  // no reply.
  ReplyPtr Buffered(std::string& why) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
      why = std::string("protocol error: ") + redisReaderGetError(reader_.get());
      return nullptr;
    }
    return ReplyPtr(raw);
  }

  // Reads once from the socket (waiting up to its time-out) for the reply
  // reader; the failure in words, empty when something came.
  std::string Fill() {
    char buf[kReadChunk];
    if (read_by) {
      // The socket's own time-out may run late by a tenth of its length
      // (the kernel's coarse timers); poll keeps the caller's deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*read_by - Clock::now());
      pollfd p{};
      p.fd = fd_;
      p.events = POLLIN;
      int n = 0;
      do {
        n = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
      } while (n < 0 && errno == EINTR);
      if (n == 0) return SocketError(EAGAIN);
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        if (redisReaderFeed(reader_.get(), buf, static_cast<std::size_t>(n)) != REDIS_OK) {
          return std::string("protocol error: ") + redisReaderGetError(reader_.get());
        }
        return {};
      }
      if (n < 0 && errno == EINTR) continue;
      return n == 0 ? std::string("server closed the connection") : SocketError(errno);
    }
  }

  // Waits up to `wait` for something to read; false when nothing came.
  // Throws errors::Error when the wait itself fails.
  bool Readable(std::chrono::milliseconds wait) const {
    pollfd p{};
    p.fd = fd_;
    p.events = POLLIN;
    for (;;) {
      const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (n >= 0) return n > 0;
      if (errno != EINTR) throw Error("poll failed: " + SocketError(errno));
    }
  }

  // Something to read on a connection nobody sent a command on means the
  // server closed it (restart, CLIENT KILL, idle time-out) or the stream is
  // out of step: either way it cannot be used.
  bool LooksAlive() const {
    pollfd p{};
    p.fd = fd_;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) == 0;
  }

  bool short_timeout = false;  // a context deadline shortened the socket time-outs
  // The client's reading of the eviction policy this connection was made
  // under (PooledClient::CheckEvictionPolicy).
  std::uint64_t policy_epoch = 0;
  // That deadline, which each wait for a reply keeps to.
  std::optional<Clock::time_point> read_by;

 private:
  explicit Connection(int fd) : fd_(fd), reader_(redisReaderCreate()) {}

  // Connects a non-blocking socket by the deadline, then makes it blocking
  // and sends each write at once (a command waits for nothing). Returns 0
  // or the error.
  static int Connect(int fd, const addrinfo& address, Clock::time_point deadline) {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
      if (errno != EINPROGRESS) return errno;
      pollfd p{};
      p.fd = fd;
      p.events = POLLOUT;
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) break;
        if (n == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
      }
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
      if (error != 0) return error;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return errno;
    return 0;
  }

  const int fd_;
  const std::unique_ptr<redisReader, ReaderDeleter> reader_;
  EncodedCommands scratch_;  // a single command's words, memory kept
};

class ChannelSubscription final : public Subscription {
 public:
  explicit ChannelSubscription(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  std::optional<PubSubMessage> Receive(std::chrono::milliseconds wait) override {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      // A reply already read comes first.
      std::string why;
      if (const ReplyPtr r = conn_->Buffered(why)) {
        const Reply reply = Convert(static_cast<const redisReply*>(r.get()));
        if (reply.type == Reply::Type::Array && reply.elements.size() == 3 && reply.elements[0].str == "message") {
          return PubSubMessage{reply.elements[1].str, reply.elements[2].str};
        }
        continue;  // a reply that is not a message (a subscribe confirmation)
      }
      if (!why.empty()) throw Error("failed to receive from redis: " + why);
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining.count() <= 0) return std::nullopt;
      bool readable = false;
      try {
        readable = conn_->Readable(remaining);
      } catch (...) {
        shared::errors::Wrap("failed to receive from redis");
      }
      if (!readable) return std::nullopt;
      if (why = conn_->Fill(); !why.empty()) throw Error("failed to receive from redis: " + why);
    }
  }

  // Waits for the confirmations of a SUBSCRIBE of `count` channels.
  void AwaitConfirmations(std::size_t count) {
    while (count > 0) {
      std::string why;
      const ReplyPtr r = conn_->Next(why);
      if (!r) throw Error("failed to subscribe to channel: " + why);
      const Reply reply = Convert(static_cast<const redisReply*>(r.get()));
      if (reply.IsError()) throw Error("failed to subscribe to channel: " + reply.str);
      if (reply.type == Reply::Type::Array && !reply.elements.empty() && reply.elements[0].str == "subscribe") --count;
    }
  }

 private:
  std::unique_ptr<Connection> conn_;
};

class PooledClient final : public RedisClient {
 public:
  PooledClient(const shared::config::RedisConfig& cfg, RedisOptions options)
      : host_(cfg.Host), port_(static_cast<int>(cfg.Port)), password_(cfg.Password), db_(cfg.DB), options_(options) {
    if (options_.pool_size <= 0) options_.pool_size = 1;
  }

  void Ping(const shared::Context& ctx) override {
    const Reply r = Do(ctx, {"PING"});
    if (r.type != Reply::Type::Status || r.str != "PONG") throw Error("unexpected reply to PING: " + r.str);
  }

  std::unique_ptr<Subscription> Subscribe(const shared::Context& ctx,
                                          const std::vector<std::string>& channels) override {
    if (ctx.Done()) throw Error("failed to subscribe to channel: context canceled");
    std::unique_ptr<Connection> conn;
    try {
      conn = Dial();
    } catch (...) {
      shared::errors::Wrap("failed to subscribe to channel");
    }
    EncodedCommands command;
    command.Begin("SUBSCRIBE", channels.size() + 1);
    for (const auto& channel : channels) command.Word(channel);
    if (std::string why = conn->Send(command.Bytes()); !why.empty()) {
      throw Error("failed to subscribe to channel: " + why);
    }
    auto sub = std::make_unique<ChannelSubscription>(std::move(conn));
    sub->AwaitConfirmations(channels.size());
    return sub;
  }

  Reply Do(const shared::Context& ctx, const Command& command) override {
    if (command.empty()) throw Error("empty redis command");
    Lease lease(*this, ctx);
    Reply reply;
    try {
      reply = lease.conn->Run(command);
    } catch (...) {
      lease.broken = true;
      throw;
    }
    if (reply.type == Reply::Type::Error) throw RedisError(reply.str);
    return reply;
  }

  std::vector<Reply> Pipeline(const shared::Context& ctx, const std::vector<Command>& commands) override {
    EncodedCommands encoded;
    for (const auto& command : commands) {
      if (command.empty()) throw Error("empty redis command in pipeline");
      Encode(command, encoded);
    }
    return PipelineEncoded(ctx, encoded);
  }

  std::vector<Reply> PipelineEncoded(const shared::Context& ctx, const EncodedCommands& commands) override {
    std::vector<Reply> replies;
    if (commands.Empty()) return replies;
    commands.CheckComplete();
    Lease lease(*this, ctx);
    try {
      lease.conn->Exchange(commands, replies);
    } catch (...) {
      lease.broken = true;
      throw;
    }
    return replies;
  }

 private:
  // A connection borrowed for one call; returned, or closed when broken.
  struct Lease {
    PooledClient& client;
    std::unique_ptr<Connection> conn;
    bool broken = false;

    Lease(PooledClient& c, const shared::Context& ctx) : client(c), conn(c.Acquire(ctx)) {
      try {
        c.ApplyDeadline(*conn, ctx);
      } catch (...) {
        broken = true;
        client.Release(std::move(conn), true);
        throw;
      }
    }
    ~Lease() {
      if (conn) client.Release(std::move(conn), broken);
    }
  };

  std::unique_ptr<Connection> Acquire(const shared::Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // Nothing of the command has left yet.
      if (ctx.Cancelled()) throw RedisUnreachable("context canceled");
      if (ctx.Expired()) throw RedisUnreachable("context deadline exceeded");
      while (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        if (conn->LooksAlive()) return conn;
        --open_;  // closed as it leaves scope
        LostServer(conn->policy_epoch);
      }
      if (open_ < options_.pool_size) {
        ++open_;
        lock.unlock();
        const std::uint64_t epoch = policy_epoch_.load();
        try {
          auto conn = Dial(ctx.Deadline());
          CheckEvictionPolicy(*conn);
          return conn;
        } catch (...) {
          // A caller out of time is no lost server.
          if (!ctx.Expired() && !ctx.Cancelled()) LostServer(epoch);
          lock.lock();
          --open_;
          cv_.notify_one();
          throw;
        }
      }
      auto until = Clock::now() + kCancelPollInterval;
      if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
      cv_.wait_until(lock, until);
    }
  }

  void Release(std::unique_ptr<Connection> conn, bool broken) {
    // A connection the server closed (a restart, a failover, a kill): the
    // next one dialled reads the eviction policy again.
    if (broken && !conn->LooksAlive()) LostServer(conn->policy_epoch);
    conn->read_by.reset();
    if (!broken && conn->short_timeout) {
      if (!conn->SetTimeout(options_.command_timeout)) broken = true;
      conn->short_timeout = false;
    }
    std::unique_ptr<Connection> doomed;
    std::lock_guard<std::mutex> lock(mu_);
    if (broken) {
      --open_;
      doomed = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
    cv_.notify_one();
  }

  // A context deadline nearer than the command time-out bounds the wait for
  // the reply.
  void ApplyDeadline(Connection& conn, const shared::Context& ctx) const {
    const auto deadline = ctx.Deadline();
    if (!deadline) return;
    const auto remaining = *deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) throw RedisUnreachable("context deadline exceeded");
    if (remaining >= options_.command_timeout) return;
    if (!conn.SetTimeout(std::chrono::duration_cast<std::chrono::microseconds>(remaining))) {
      throw RedisUnreachable("failed to set redis time-out");
    }
    conn.short_timeout = true;
    conn.read_by = *deadline;
  }

  // On the first connection, and the first after the server was lost,
  // reads the server's eviction policy and records one that may evict
  // traffic keys (RedisOptions::eviction_log). A connection that fails
  // meanwhile fails the dial: nothing of the caller's command has left.
  void CheckEvictionPolicy(Connection& conn) {
    if (!options_.eviction_log) return;
    if (!policy_due_.exchange(false)) {
      conn.policy_epoch = policy_epoch_.load();
      return;
    }
    conn.policy_epoch = ++policy_epoch_;
    Reply r;
    try {
      r = conn.Run({"CONFIG", "GET", "maxmemory-policy"});
    } catch (const std::exception& e) {
      policy_due_ = true;  // read by the next connection
      throw RedisUnreachable(std::string("failed to connect to redis: ") + e.what());
    }
    if (r.IsError()) {
      if (!policy_refusal_noted_.exchange(true)) {
        options_.eviction_log->Warn("cannot read Redis's eviction policy, going on without it", "error", r.str);
      }
      return;
    }
    if (r.type != Reply::Type::Array || r.elements.size() < 2) return;
    const std::string& policy = r.elements[1].str;
    if (EvictsKeysWithTTL(policy)) {
      options_.eviction_log->Error(
          "Redis may evict traffic keys: run it with maxmemory-policy noeviction (README, \"Running in production: "
          "Redis\")",
          "maxmemory_policy", policy);
    }
  }

  // A connection made under the policy's reading `epoch` was lost, or a
  // dial begun then failed: the next connection reads the policy again,
  // once for all the connections lost with the server.
  void LostServer(std::uint64_t epoch) {
    if (policy_epoch_.load() == epoch) policy_due_ = true;
  }

  // A new connection, dialled and set up by `deadline` when one is given
  // (a server that accepts connections and answers nothing costs a caller
  // no more than its own time).
  std::unique_ptr<Connection> Dial(std::optional<Clock::time_point> deadline = std::nullopt) const {
    auto connect_timeout = options_.connect_timeout;
    auto command_timeout = options_.command_timeout;
    if (deadline) {
      const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (remaining.count() <= 0) throw RedisUnreachable("context deadline exceeded");
      connect_timeout = std::min(connect_timeout, remaining);
      command_timeout = std::min(command_timeout, remaining);
    }
    auto conn = Connection::Open(host_, port_, connect_timeout);
    if (!conn->SetTimeout(command_timeout)) {
      throw RedisUnreachable("failed to connect to redis: cannot set the time-out");
    }
    conn->short_timeout = command_timeout < options_.command_timeout;
    if (!password_.empty()) {
      Reply r;
      try {
        r = conn->Run({"AUTH", password_});
      } catch (...) {
        shared::errors::Wrap("failed to authenticate to redis");
      }
      if (r.IsError()) throw Error("failed to authenticate to redis: " + r.str);
    }
    if (db_ != 0) {
      Reply r;
      try {
        r = conn->Run({"SELECT", std::to_string(db_)});
      } catch (...) {
        shared::errors::Wrap("failed to select redis database");
      }
      if (r.IsError()) throw Error("failed to select redis database: " + r.str);
    }
    return conn;
  }

  const std::string host_;
  const int port_;
  const std::string password_;
  const std::int64_t db_;
  RedisOptions options_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  // Whether the next connection dialled reads the eviction policy, and how
  // many times it was read.
  std::atomic<bool> policy_due_{true};
  std::atomic<std::uint64_t> policy_epoch_{0};
  std::atomic<bool> policy_refusal_noted_{false};
};

}  // namespace

// ------------------------------------------------------------------ Reply

const std::string& Reply::AsString() const {
  if (type == Type::String || type == Type::Status) return str;
  if (type == Type::Error) throw RedisError(str);
  throw Error(type == Type::Nil ? "redis: nil" : "redis reply is not a string");
}

std::optional<std::string> Reply::AsOptionalString() const {
  if (type == Type::Nil) return std::nullopt;
  return AsString();
}

long long Reply::AsInteger() const {
  if (type == Type::Integer) return integer;
  if (type == Type::String) {
    long long v = 0;
    const auto [end, ec] = std::from_chars(str.data(), str.data() + str.size(), v);
    if (ec == std::errc() && end == str.data() + str.size()) return v;
    throw Error("redis reply is not an integer: " + str);
  }
  if (type == Type::Error) throw RedisError(str);
  throw Error(type == Type::Nil ? "redis: nil" : "redis reply is not an integer");
}

std::vector<Reply> Reply::AsArray() && {
  if (type == Type::Array) return std::move(elements);
  return static_cast<const Reply&>(*this).AsArray();
}

const std::vector<Reply>& Reply::AsArray() const& {
  static const std::vector<Reply> kEmpty;
  if (type == Type::Array) return elements;
  if (type == Type::Nil) return kEmpty;
  if (type == Type::Error) throw RedisError(str);
  throw Error("redis reply is not an array");
}

char* EncodedCommands::Room(std::size_t n) {
  if (bytes_.size() - used_ < n) bytes_.resize(std::max(2 * bytes_.size(), used_ + n));
  return bytes_.data() + used_;
}

void EncodedCommands::Begin(std::string_view name, std::size_t words) {
  CheckComplete();
  if (words == 0) throw Error("empty redis command");
  char* const start = Room(24);
  char* out = start;
  *out++ = '*';
  out = std::to_chars(out, start + 22, words).ptr;
  *out++ = '\r';
  *out++ = '\n';
  used_ += static_cast<std::size_t>(out - start);
  names_.emplace_back(name);
  missing_ = words;
  Word(name);
}

void EncodedCommands::Word(std::string_view word) {
  if (missing_ == 0) throw Error("more words than announced for redis command " + names_.back());
  --missing_;
  // "$<length>\r\n<word>\r\n"; a status is some 136 words, a batch of
  // statuses tens of thousands.
  const std::size_t size = word.size();
  char* const start = Room(size + 26);
  char* out = start;
  *out++ = '$';
  // Most words (keys, figures) are shorter than 100 bytes.
  if (size < 10) {
    *out++ = static_cast<char>('0' + size);
  } else if (size < 100) {
    out[0] = static_cast<char>('0' + size / 10);
    out[1] = static_cast<char>('0' + size % 10);
    out += 2;
  } else {
    out = std::to_chars(out, start + 22, size).ptr;
  }
  *out++ = '\r';
  *out++ = '\n';
  if (size != 0) std::memcpy(out, word.data(), size);
  out += size;
  *out++ = '\r';
  *out++ = '\n';
  used_ += static_cast<std::size_t>(out - start);
}

void EncodedCommands::Word(std::int64_t word) {
  char text[24];
  Word(std::string_view(text, std::to_chars(text, text + sizeof text, word).ptr));
}

void EncodedCommands::Word(std::uint64_t word) {
  char text[24];
  Word(std::string_view(text, std::to_chars(text, text + sizeof text, word).ptr));
}

void EncodedCommands::CheckComplete() const {
  if (missing_ != 0) throw Error("fewer words than announced for redis command " + names_.back());
}

std::string RedisError::Prefix() const {
  const std::string_view text = what();
  return std::string(text.substr(0, text.find(' ')));
}

void ThrowFirstError(const std::vector<Reply>& replies) {
  for (const auto& r : replies) {
    if (r.IsError()) throw RedisError(r.str);
  }
}

// ------------------------------------------------------------------ RedisClient

std::shared_ptr<RedisClient> RedisClient::New(const shared::config::RedisConfig& cfg) {
  return New(cfg, RedisOptions{});
}

std::shared_ptr<RedisClient> RedisClient::New(const shared::config::RedisConfig& cfg, RedisOptions options) {
  return std::make_shared<PooledClient>(cfg, options);
}

std::optional<std::string> RedisClient::Get(const shared::Context& ctx, std::string_view key) {
  return Do(ctx, {"GET", std::string(key)}).AsOptionalString();
}

void RedisClient::Set(const shared::Context& ctx, std::string_view key, std::string_view value,
                      std::chrono::seconds ttl) {
  Command command{"SET", std::string(key), std::string(value)};
  if (ttl.count() > 0) {
    command.push_back("EX");
    command.push_back(std::to_string(ttl.count()));
  }
  Do(ctx, command);
}

long long RedisClient::Del(const shared::Context& ctx, const std::vector<std::string>& keys) {
  if (keys.empty()) return 0;
  Command command{"DEL"};
  command.insert(command.end(), keys.begin(), keys.end());
  return Do(ctx, command).AsInteger();
}

}  // namespace tavok::infrastructure::cache
