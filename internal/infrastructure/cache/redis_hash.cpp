/*
 * Turns raw Redis replies into hashes and integers, with number parsing that takes the whole text
 * or gives nothing.
 */
#include "internal/infrastructure/cache/redis_hash.hpp"

#include <charconv>

namespace tavok::infrastructure::cache {

Hash ToHash(const Reply& reply) {
  Hash out;
  const auto& items = reply.AsArray();
  // A name without a value at the end of the list is left out, and emplace keeps the first of two
  // equal fields.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) out.emplace(items[i].AsString(), items[i + 1].AsString());
  return out;
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "12x" stops before its end and is refused; a number beyond 64 bits sets ec and is refused too,
  // not clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> ParseUint64(std::string_view text) {
  if (text.empty() || text.front() == '-') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::int64_t CounterField(const Hash& hash, std::string_view field) {
  const auto it = hash.find(field);
  if (it == hash.end()) return 0;
  return ParseInt64(it->second).value_or(0);
}

}  // namespace tavok::infrastructure::cache
