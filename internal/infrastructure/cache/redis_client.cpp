#include "internal/infrastructure/cache/redis_client.hpp"

#include <hiredis/hiredis.h>
#include <hiredis/sds.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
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

timeval ToTimeval(std::chrono::microseconds d) {
  if (d.count() < 1000) d = std::chrono::microseconds(1000);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000000);
  return tv;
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

struct ReplyDeleter {
  void operator()(void* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<void, ReplyDeleter>;

struct Connection {
  redisContext* ctx = nullptr;
  bool short_timeout = false;  // a context deadline shortened the socket time-out

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ctx != nullptr) redisFree(ctx);
  }

  std::string ErrorText() const { return ctx->errstr[0] != '\0' ? ctx->errstr : "connection lost"; }

  // Sends bytes already in the wire form from the caller's buffer: handed
  // to hiredis, a batch (a megabyte of statuses) would first be copied into
  // fresh memory of its own. Only with nothing of hiredis's own waiting to
  // be sent; the socket's time-out bounds each wait.
  void SendEncoded(std::string_view bytes, const std::string& name) {
    if (sdslen(ctx->obuf) != 0) {
      if (redisAppendFormattedCommand(ctx, bytes.data(), bytes.size()) != REDIS_OK) {
        throw Error("failed to queue redis command " + name + ": " + ErrorText());
      }
      return;
    }
    while (!bytes.empty()) {
      const ssize_t n = ::send(ctx->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        const bool timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        throw Error("failed to send redis command " + name + ": " +
                    (timed_out ? std::string("timed out")
                     : n < 0   ? std::string(std::strerror(errno))
                               : ErrorText()));
      }
    }
  }

  // Something to read on a connection nobody sent a command on means the
  // server closed it (restart, CLIENT KILL, idle time-out) or the stream is
  // out of step: either way it cannot be used.
  bool LooksAlive() const {
    pollfd p{};
    p.fd = ctx->fd;
    p.events = POLLIN;
    const int n = ::poll(&p, 1, 0);
    return n == 0;
  }

  Reply Run(const Command& command) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(command.size());
    lens.reserve(command.size());
    for (const auto& a : command) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    ReplyPtr r(redisCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (!r) throw Error("failed to execute redis command " + Name(command) + ": " + ErrorText());
    return Convert(static_cast<redisReply*>(r.get()));
  }

  static std::string Name(const Command& command) { return command.empty() ? std::string("(empty)") : command[0]; }
};

class HiredisSubscription final : public Subscription {
 public:
  explicit HiredisSubscription(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  std::optional<PubSubMessage> Receive(std::chrono::milliseconds wait) override {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      // A reply already read into hiredis's buffer comes first.
      if (auto msg = Buffered()) {
        if (msg->has_value()) return std::move(*msg);
        continue;  // a reply that is not a message (a subscribe confirmation)
      }
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining.count() <= 0) return std::nullopt;
      pollfd p{};
      p.fd = conn_->ctx->fd;
      p.events = POLLIN;
      const int n = ::poll(&p, 1, static_cast<int>(remaining.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error("failed to receive from redis: poll failed");
      }
      if (n == 0) return std::nullopt;
      if (redisBufferRead(conn_->ctx) != REDIS_OK) throw Error("failed to receive from redis: " + conn_->ErrorText());
    }
  }

  // Waits for the confirmations of a SUBSCRIBE of `count` channels.
  void AwaitConfirmations(std::size_t count) {
    while (count > 0) {
      void* raw = nullptr;
      if (redisGetReply(conn_->ctx, &raw) != REDIS_OK || raw == nullptr) {
        throw Error("failed to subscribe to channel: " + conn_->ErrorText());
      }
      ReplyPtr r(raw);
      const Reply reply = Convert(static_cast<redisReply*>(r.get()));
      if (reply.IsError()) throw Error("failed to subscribe to channel: " + reply.str);
      if (reply.type == Reply::Type::Array && !reply.elements.empty() && reply.elements[0].str == "subscribe") --count;
    }
  }

 private:
  // Nothing when no whole reply is buffered; else the message it holds,
  // or an empty optional for another kind of reply.
  std::optional<std::optional<PubSubMessage>> Buffered() {
    void* raw = nullptr;
    if (redisReaderGetReply(conn_->ctx->reader, &raw) != REDIS_OK) {
      throw Error("failed to receive from redis: protocol error");
    }
    if (raw == nullptr) return std::nullopt;
    ReplyPtr r(raw);
    const Reply reply = Convert(static_cast<redisReply*>(r.get()));
    if (reply.type == Reply::Type::Array && reply.elements.size() == 3 && reply.elements[0].str == "message") {
      return std::optional<PubSubMessage>(PubSubMessage{reply.elements[1].str, reply.elements[2].str});
    }
    return std::optional<PubSubMessage>();
  }

  std::unique_ptr<Connection> conn_;
};

class HiredisClient final : public RedisClient {
 public:
  HiredisClient(const shared::config::RedisConfig& cfg, RedisOptions options)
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
    Command command{"SUBSCRIBE"};
    command.insert(command.end(), channels.begin(), channels.end());
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : command) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(conn->ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      throw Error("failed to subscribe to channel: " + conn->ErrorText());
    }
    auto sub = std::make_unique<HiredisSubscription>(std::move(conn));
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
      encoded.Begin(command[0], command.size());
      for (std::size_t i = 1; i < command.size(); ++i) encoded.Word(command[i]);
    }
    return PipelineEncoded(ctx, encoded);
  }

  std::vector<Reply> PipelineEncoded(const shared::Context& ctx, const EncodedCommands& commands) override {
    std::vector<Reply> replies;
    if (commands.Empty()) return replies;
    commands.CheckComplete();
    Lease lease(*this, ctx);
    redisContext* c = lease.conn->ctx;
    try {
      lease.conn->SendEncoded(commands.Bytes(), commands.Name(0));
      replies.reserve(commands.Count());
      for (std::size_t i = 0; i < commands.Count(); ++i) {
        void* raw = nullptr;
        if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
          throw Error("failed to execute redis command " + commands.Name(i) + ": " + lease.conn->ErrorText());
        }
        ReplyPtr r(raw);
        replies.push_back(Convert(static_cast<redisReply*>(r.get())));
      }
    } catch (...) {
      lease.broken = true;
      throw;
    }
    return replies;
  }

 private:
  // A connection borrowed for one call; returned, or closed when broken.
  struct Lease {
    HiredisClient& client;
    std::unique_ptr<Connection> conn;
    bool broken = false;

    Lease(HiredisClient& c, const shared::Context& ctx) : client(c), conn(c.Acquire(ctx)) {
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
      if (ctx.Cancelled()) throw Error("context canceled");
      if (ctx.Expired()) throw Error("context deadline exceeded");
      while (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        if (conn->LooksAlive()) return conn;
        --open_;  // closed as it leaves scope
      }
      if (open_ < options_.pool_size) {
        ++open_;
        lock.unlock();
        try {
          return Dial();
        } catch (...) {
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
    if (!broken && conn->short_timeout) {
      const timeval tv = ToTimeval(options_.command_timeout);
      if (redisSetTimeout(conn->ctx, tv) != REDIS_OK) broken = true;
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
    if (remaining <= Clock::duration::zero()) throw Error("context deadline exceeded");
    if (remaining >= options_.command_timeout) return;
    const timeval tv = ToTimeval(std::chrono::duration_cast<std::chrono::microseconds>(remaining));
    if (redisSetTimeout(conn.ctx, tv) != REDIS_OK) throw Error("failed to set redis time-out");
    conn.short_timeout = true;
  }

  std::unique_ptr<Connection> Dial() const {
    auto conn = std::make_unique<Connection>();
    conn->ctx = redisConnectWithTimeout(host_.c_str(), port_, ToTimeval(options_.connect_timeout));
    if (conn->ctx == nullptr) throw RedisUnreachable("failed to connect to redis: cannot allocate a connection");
    if (conn->ctx->err != 0) {
      throw RedisUnreachable("failed to connect to redis: " + std::string(conn->ctx->errstr));
    }
    if (redisSetTimeout(conn->ctx, ToTimeval(options_.command_timeout)) != REDIS_OK) {
      throw RedisUnreachable("failed to connect to redis: cannot set the time-out");
    }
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
  return std::make_shared<HiredisClient>(cfg, options);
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
