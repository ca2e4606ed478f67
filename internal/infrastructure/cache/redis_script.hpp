#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"

namespace tavok::infrastructure::cache {

// A server-side Lua script, run by its SHA-1 (EVALSHA) and sent whole
// (EVAL) only when the server does not know it yet: after a restart or a
// SCRIPT FLUSH the first call loads it again. A script runs atomically on
// the server, so what it reads and writes is one step that no other client
// can see half done.
class RedisScript {
 public:
  explicit RedisScript(std::string source);

  const std::string& Source() const { return source_; }
  // Lowercase hex SHA-1 of the source, the name EVALSHA takes.
  const std::string& SHA() const { return sha_; }

  // Runs the script with its keys and arguments; an error reply is thrown
  // as RedisError, like RedisClient::Do.
  Reply Run(RedisClient& client, const shared::Context& ctx, const std::vector<std::string>& keys,
            const std::vector<std::string>& args) const;

  // Runs the script once per call in one pipeline and returns the replies
  // in order; error replies stay in place. Calls that met NOSCRIPT did not
  // run, so they are sent again, whole, in a second round trip.
  struct Call {
    std::vector<std::string> keys;
    std::vector<std::string> args;
  };
  std::vector<Reply> RunMany(RedisClient& client, const shared::Context& ctx, const std::vector<Call>& calls) const;

 private:
  Command Build(const char* verb, const std::string& body, const std::vector<std::string>& keys,
                const std::vector<std::string>& args) const;

  std::string source_;
  std::string sha_;
};

// A traffic count as a script argument: a negative count adds nothing ("0").
std::string CountArg(std::int64_t count);

}  // namespace tavok::infrastructure::cache
