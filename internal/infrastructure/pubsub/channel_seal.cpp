/*
 * Appends a signed stamp to a JSON object as plain text and reads it back off the end, without
 * parsing the JSON. SealMessage writes scope, time, id and signature in a fixed order; ReadSeal
 * peels them off in reverse, and SealHolds recomputes the signature over the same bytes. ReadSeal
 * checks only the layout, so the stamp it returns proves nothing until SealHolds agrees. The
 * functions share no state, only the member texts below, which writer and readers must match byte
 * for byte.
 */
#include "internal/infrastructure/pubsub/channel_seal.hpp"

#include <stdexcept>

#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::infrastructure::pubsub {

namespace {

constexpr std::string_view kScopeOpen = "\"scope\":\"";
constexpr std::string_view kSentOpen = ",\"sent_ms\":";
constexpr std::string_view kIDOpen = ",\"message_id\":\"";
constexpr std::string_view kSignatureOpen = ",\"signature\":\"";
constexpr std::size_t kSignatureDigits = 64;
constexpr std::size_t kMaxIDDigits = 64;
// Eighteen digits fit in a signed 64-bit integer, whose largest value has nineteen, so the
// conversion in ReadSeal cannot overflow.
constexpr std::size_t kMaxTimeDigits = 18;

// Takes lower-case digits only and refuses an empty text. Hex holds no quote or backslash, so a
// scope or id can be appended without JSON escaping and found again by its opening quote.
bool IsHex(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The HMAC of what a payload's signature covers: the channel's name, a
// newline, and the object up to its signature, closed.
std::string Signature(std::string_view key, std::string_view channel, std::string_view body_without_brace) {
  std::string text;
  text.reserve(channel.size() + 1 + body_without_brace.size() + 1);
  // The channel's name is signed too, so a payload copied onto another channel fails SealHolds
  // there.
  text.append(channel).push_back('\n');
  text.append(body_without_brace).push_back('}');
  return shared::utils::HMACSHA256Hex(key, text);
}

// The payload up to its signature member (no closing brace); nothing when
// it does not end in one.
std::optional<std::string_view> SignedBody(std::string_view payload) {
  // Opening text 14, digits 64, closing quote and brace 2: the tail is 80 characters, and a
  // shorter payload cannot hold a signature.
  const std::size_t tail = kSignatureOpen.size() + kSignatureDigits + 2;
  if (payload.size() < tail || !payload.ends_with("\"}")) return std::nullopt;
  const std::string_view digits = payload.substr(payload.size() - 2 - kSignatureDigits, kSignatureDigits);
  if (!IsHex(digits)) return std::nullopt;
  const std::string_view body = payload.substr(0, payload.size() - tail);
  if (payload.substr(body.size(), kSignatureOpen.size()) != kSignatureOpen) return std::nullopt;
  return body;
}

// Strips `suffix` off the end of `s`; false when it does not end so.
bool Strip(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

// Takes the hex digits at the end of `s` (between a quote and the end).
std::optional<std::string_view> TakeHexBack(std::string_view& s, std::size_t max_digits) {
  const auto quote = s.rfind('"');
  if (quote == std::string_view::npos) return std::nullopt;
  const std::string_view digits = s.substr(quote + 1);
  if (digits.size() > max_digits || !IsHex(digits)) return std::nullopt;
  s.remove_suffix(digits.size());
  return digits;
}

}  // namespace

std::string ChannelKey(std::string_view secret) {
  return shared::utils::HMACSHA256Hex(secret, "tavok server channels");
}

std::string NewMessageID() { return shared::utils::RandomHex(16); }

std::string SealMessage(std::string_view key, std::string_view channel, std::string_view json_object,
                        const SealStamp& stamp) {
  if (!IsHex(stamp.scope) || !IsHex(stamp.id) || stamp.id.size() > kMaxIDDigits || stamp.sent_ms < 0) {
    throw std::invalid_argument("channel message: the seal needs a hex scope and id and a time");
  }
  const auto close = json_object.find_last_not_of(" \t\r\n");
  if (close == std::string_view::npos || json_object[close] != '}') {
    throw std::invalid_argument("channel message: not a JSON object");
  }
  // For {"a":1} this keeps {"a":1 and a comma joins the stamp to it; for {} it keeps the brace
  // alone, after which a comma would be invalid JSON.
  const std::string_view open = json_object.substr(0, close);
  const auto last = open.find_last_not_of(" \t\r\n");
  std::string body(open);
  // An empty object takes the members alone; any other, after a comma.
  if (last == std::string_view::npos || open[last] != '{') body.push_back(',');
  body.append(kScopeOpen).append(stamp.scope).push_back('"');
  body.append(kSentOpen).append(std::to_string(stamp.sent_ms));
  body.append(kIDOpen).append(stamp.id).push_back('"');
  const std::string signature = Signature(key, channel, body);
  body.append(kSignatureOpen).append(signature).append("\"}");
  return body;
}

std::optional<SealStamp> ReadSeal(std::string_view payload) {
  const auto signed_body = SignedBody(payload);
  if (!signed_body) return std::nullopt;
  std::string_view s = *signed_body;
  SealStamp stamp;
  if (!Strip(s, "\"")) return std::nullopt;
  const auto id = TakeHexBack(s, kMaxIDDigits);
  if (!id || !Strip(s, kIDOpen)) return std::nullopt;
  stamp.id = std::string(*id);
  std::size_t digits = 0;
  // Counts at most one digit past the limit, which is enough to tell a time that is too long and
  // refuse it below.
  while (digits < s.size() && digits <= kMaxTimeDigits && s[s.size() - 1 - digits] >= '0' &&
         s[s.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits > kMaxTimeDigits) return std::nullopt;
  stamp.sent_ms = std::stoll(std::string(s.substr(s.size() - digits)));
  s.remove_suffix(digits);
  if (!Strip(s, kSentOpen) || !Strip(s, "\"")) return std::nullopt;
  const auto scope = TakeHexBack(s, kMaxIDDigits);
  // What precedes the stamp must end in a comma or an opening brace, the two endings SealMessage
  // leaves before it.
  if (!scope || !Strip(s, kScopeOpen) || s.empty() || (s.back() != ',' && s.back() != '{')) return std::nullopt;
  stamp.scope = std::string(*scope);
  return stamp;
}

bool SealHolds(std::string_view key, std::string_view channel, std::string_view payload) {
  const auto body = SignedBody(payload);
  if (!body) return false;
  const std::string_view given = payload.substr(body->size() + kSignatureOpen.size(), kSignatureDigits);
  // Compares in constant time, so that the time taken does not tell how many leading digits were
  // right.
  return shared::utils::ConstantTimeEquals(given, Signature(key, channel, *body));
}

}  // namespace tavok::infrastructure::pubsub
