/*
 * Runs a Lua script on Redis by its hash, with the full source as fallback. The constructor fixes
 * source and hash together, and Build lays out the same argument list for both verbs. Run learns
 * of an unknown script from a thrown error, whereas RunMany finds it by looking through the
 * pipeline's replies.
 */
#include "internal/infrastructure/cache/redis_script.hpp"

#include <openssl/sha.h>

#include <utility>

#include "internal/shared/utils/crypto.hpp"

namespace tavok::infrastructure::cache {

namespace {

std::string SHA1Hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The length is given because a digest may hold a zero byte, where a plain C string would end.
  return shared::utils::HexEncode(std::string(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

bool IsNoScript(const Reply& r) { return r.IsError() && r.str.rfind("NOSCRIPT", 0) == 0; }

}  // namespace

// source_ is declared before sha_ and so is set first; the hash must read the member, as the
// parameter has been moved from.
RedisScript::RedisScript(std::string source) : source_(std::move(source)), sha_(SHA1Hex(source_)) {}

Command RedisScript::Build(const char* verb, const std::string& body, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) const {
  Command command;
  command.reserve(3 + keys.size() + args.size());
  command.emplace_back(verb);
  command.push_back(body);
  // The key count tells Redis where KEYS end and ARGV begins: 2 keys and 1 argument make 6 parts,
  // with "2" in third place.
  command.push_back(std::to_string(keys.size()));
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

Reply RedisScript::Run(RedisClient& client, const shared::Context& ctx, const std::vector<std::string>& keys,
                       const std::vector<std::string>& args) const {
  try {
    return client.Do(ctx, Build("EVALSHA", sha_, keys, args));
  } catch (const RedisError& e) {
    if (!e.IsNoScript()) throw;
  }
  return client.Do(ctx, Build("EVAL", source_, keys, args));
}

std::vector<Reply> RedisScript::RunMany(RedisClient& client, const shared::Context& ctx,
                                        const std::vector<Call>& calls) const {
  std::vector<Command> commands;
  commands.reserve(calls.size());
  for (const auto& call : calls) commands.push_back(Build("EVALSHA", sha_, call.keys, call.args));
  std::vector<Reply> replies = client.Pipeline(ctx, commands);

  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (IsNoScript(replies[i])) unknown.push_back(i);
  }
  if (unknown.empty()) return replies;
  commands.clear();
  for (std::size_t i : unknown) commands.push_back(Build("EVAL", source_, calls[i].keys, calls[i].args));
  std::vector<Reply> again = client.Pipeline(ctx, commands);
  // If calls 1 and 3 were unknown, again[0] replaces replies[1] and again[1] replaces replies[3].
  for (std::size_t j = 0; j < unknown.size(); ++j) replies[unknown[j]] = std::move(again[j]);
  return replies;
}

std::string CountArg(std::int64_t count) { return count > 0 ? std::to_string(count) : std::string("0"); }

}  // namespace tavok::infrastructure::cache
