#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared {
class Context;
}
namespace tavok::shared::config {
struct RedisConfig;
}

namespace tavok::infrastructure::cache {

// One reply of the server, in RESP2 terms. Text is binary-safe.
struct Reply {
  enum class Type { Nil, Status, Error, Integer, String, Array };

  Type type = Type::Nil;
  std::string str;              // Status, Error and String
  long long integer = 0;        // Integer
  std::vector<Reply> elements;  // Array

  bool IsNil() const { return type == Type::Nil; }
  bool IsError() const { return type == Type::Error; }

  // The text of a String or Status reply; throws errors::Error otherwise
  // (an Error reply throws RedisError).
  const std::string& AsString() const;
  // The text, or nothing for Nil.
  std::optional<std::string> AsOptionalString() const;
  // An Integer reply, or a String reply holding a decimal integer.
  long long AsInteger() const;
  // The elements of an Array reply (empty for Nil). On a temporary reply
  // the elements are moved out, so that
  //   for (const auto& m : client.Do(ctx, {"SMEMBERS", key}).AsArray())
  // iterates a live vector instead of one that died with the reply.
  const std::vector<Reply>& AsArray() const&;
  std::vector<Reply> AsArray() &&;
};

// An error reply of the server ("ERR ...", "NOSCRIPT ...", "WRONGTYPE ...");
// what() is the server's text.
class RedisError : public shared::errors::Error {
 public:
  explicit RedisError(const std::string& text) : shared::errors::Error(text) {}
  // The first word of the text: "ERR", "NOSCRIPT", "WRONGTYPE", ...
  std::string Prefix() const;
  bool IsNoScript() const { return Prefix() == "NOSCRIPT"; }
};

// No connection to the server could be made, so nothing of the command left
// this process.
class RedisUnreachable : public shared::errors::Error {
 public:
  using shared::errors::Error::Error;
};

// Throws RedisError for the first error reply of a pipeline, if any.
void ThrowFirstError(const std::vector<Reply>& replies);

// A command as its arguments: {"SET", key, value, "EX", "60"}.
using Command = std::vector<std::string>;

// Commands written straight in the wire form as they are built, for a
// pipeline sent often with many words per command (a node's status is one
// HSET of 136 words): no word gets a string of its own, and nothing is
// formatted again when the batch is sent.
class EncodedCommands {
 public:
  // Starts a command of `words` words, its name counted; exactly that many
  // words follow, the name being the first.
  void Begin(std::string_view name, std::size_t words);
  void Word(std::string_view word);
  void Word(std::int64_t word);
  void Word(std::uint64_t word);

  std::size_t Count() const { return names_.size(); }
  bool Empty() const { return names_.empty(); }
  const std::string& Name(std::size_t i) const { return names_[i]; }
  std::string_view Bytes() const { return {bytes_.data(), used_}; }
  // Empties it for the next batch, keeping the memory.
  void Clear() {
    used_ = 0;
    names_.clear();
    missing_ = 0;
  }
  // Throws errors::Error when the last command lacks words.
  void CheckComplete() const;

 private:
  // Where the next n bytes go, the buffer grown to hold them.
  char* Room(std::size_t n);

  // Grown whole and written in place: the first used_ bytes are the
  // commands (a std::string's own append costs more than a word's bytes).
  std::string bytes_;
  std::size_t used_ = 0;
  std::vector<std::string> names_;
  std::size_t missing_ = 0;  // words still due for the last command
};

struct RedisOptions {
  int pool_size = 16;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds command_timeout{5000};
  // When set, the client reads the server's eviction policy (CONFIG GET
  // maxmemory-policy) on its first connection and on the first one after
  // it lost the server (a dial failed, or the server closed a connection),
  // and records one error each time the policy may evict keys that have a
  // time to live (allkeys-*, volatile-*): traffic that nothing brings back.
  // A server that refuses the read (the command renamed, or not allowed to
  // the user) is recorded once, as a warning.
  shared::logger::LoggerPtr eviction_log;
};

// One message received on a subscribed channel.
struct PubSubMessage {
  std::string Channel;
  std::string Payload;
};

// A connection of its own in subscribed mode (RedisClient::Subscribe). Used
// by one thread; closed when destroyed. It does not reconnect: after a
// failure the owner subscribes again.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Waits up to `wait` for the next message; nothing when none came in
  // time. Throws errors::Error when the connection failed (the server went
  // away).
  virtual std::optional<PubSubMessage> Receive(std::chrono::milliseconds wait) = 0;
};

// Thread-safe Redis client over a small pool of connections. A connection
// that fails is closed and a new one is dialled on next use; commands are
// never retried (a command may have run when its reply was lost). Failures
// to reach the server are thrown as errors::Error naming the failed step
// ("failed to connect to redis: ...", "failed to authenticate to redis:
// ...", "failed to select redis database: ...", "failed to execute redis
// command: ...").
class RedisClient {
 public:
  static std::shared_ptr<RedisClient> New(const shared::config::RedisConfig& cfg);
  static std::shared_ptr<RedisClient> New(const shared::config::RedisConfig& cfg, RedisOptions options);
  virtual ~RedisClient() = default;

  // Sends PING; throws when the server does not answer.
  virtual void Ping(const shared::Context& ctx) = 0;

  // Runs one command and returns its reply; an error reply is thrown as
  // RedisError. The context's deadline bounds the wait for a connection and
  // for the reply.
  virtual Reply Do(const shared::Context& ctx, const Command& command) = 0;

  // Sends the commands in one round trip and returns their replies in order;
  // error replies are returned in place (Reply::Type::Error), not thrown.
  virtual std::vector<Reply> Pipeline(const shared::Context& ctx, const std::vector<Command>& commands) = 0;
  // The same for commands already encoded; throws errors::Error when one
  // of them lacks words.
  virtual std::vector<Reply> PipelineEncoded(const shared::Context& ctx, const EncodedCommands& commands) = 0;

  // Dials a connection outside the pool and subscribes it to the channels;
  // returns once the server has confirmed every subscription. Throws
  // errors::Error ("failed to subscribe to channel: ...") otherwise.
  virtual std::unique_ptr<Subscription> Subscribe(const shared::Context& ctx,
                                                  const std::vector<std::string>& channels) = 0;

  // Shorthands over Do.
  std::optional<std::string> Get(const shared::Context& ctx, std::string_view key);
  // SET key value, with EX seconds when ttl is positive.
  void Set(const shared::Context& ctx, std::string_view key, std::string_view value,
           std::chrono::seconds ttl = std::chrono::seconds(0));
  // DEL; returns the number of keys removed.
  long long Del(const shared::Context& ctx, const std::vector<std::string>& keys);
};

}  // namespace tavok::infrastructure::cache
