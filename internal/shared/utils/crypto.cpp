/*
 * Hashes byte strings with OpenSSL and converts them to hex and to or from base64. The public
 * functions are thin: both base64 variants share one Encode and one Decode that take the alphabet
 * as an argument, and the hex digests pass raw digest bytes through HexEncode. A failed digest
 * call and malformed base64 both surface as errors::Error. The only shared state is the pair
 * tables, built on first use and only read afterwards.
 */
#include "internal/shared/utils/crypto.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::shared::utils {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The two characters of every 12 bits of input, for one alphabet: half the
// look-ups and stores of one character at a time.
struct Base64Pairs {
  // 4096 values of 12 bits at two characters each; the pair for v starts at 2 * v, so v = 1 has
  // "AB" at 2 and 3.
  std::array<char, 8192> chars{};
  explicit Base64Pairs(std::string_view alphabet) {
    for (std::size_t v = 0; v < 4096; ++v) {
      chars[2 * v] = alphabet[v >> 6];
      chars[2 * v + 1] = alphabet[v & 63];
    }
  }
};

// The function-local statics are built once, even when threads race to the first call. Whatever is
// not the standard alphabet gets the URL table, so a third alphabet would need its own branch
// here.
const Base64Pairs& PairsOf(std::string_view alphabet) {
  static const Base64Pairs std_pairs(kStdAlphabet);
  static const Base64Pairs url_pairs(kURLAlphabet);
  return alphabet == kStdAlphabet ? std_pairs : url_pairs;
}

std::string Encode(std::string_view in, std::string_view alphabet, bool padded) {
  // Written through a pointer into a string sized once: a link list's
  // base64 is tens of kilobytes, encoded on every first fetch.
  const std::size_t whole = in.size() / 3;
  const std::size_t rest = in.size() - whole * 3;
  // An unpadded tail of 1 or 2 bytes takes 2 or 3 characters: 4 bytes give 8 characters padded, 6
  // unpadded. Filling with '=' puts the padding in place beforehand, and the tail code below
  // overwrites only the data characters.
  std::string out(whole * 4 + (rest == 0 ? 0 : padded ? 4 : rest + 1), '=');
  const char* pairs = PairsOf(alphabet).chars.data();
  const auto* p = Bytes(in);
  char* o = out.data();
  for (std::size_t i = 0; i < whole * 3; i += 3) {
    // Three bytes make 24 bits, looked up as two 12-bit halves: "Man" is 0x4D616E, whose halves
    // 0x4D6 and 0x16E give "TW" and "Fu".
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, pairs + 2 * (v >> 12), 2);
    std::memcpy(o + 2, pairs + 2 * (v & 4095), 2);
    o += 4;
  }
  if (rest == 0) return out;
  const std::size_t i = whole * 3;
  // Absent bytes count as zero bits: "M" alone becomes 0x4D0000 and yields "TQ".
  std::uint32_t v = std::uint32_t{p[i]} << 16;
  if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
  o[0] = alphabet[v >> 18 & 63];
  o[1] = alphabet[v >> 12 & 63];
  if (rest == 2) o[2] = alphabet[v >> 6 & 63];
  return out;
}

[[noreturn]] void Corrupt(std::size_t at) {
  throw errors::Error("illegal base64 data at input byte " + std::to_string(at));
}

// Decodes base64 in `alphabet`. With `padding_required` the text must be
// padded to a multiple of 4; otherwise padding is optional but, when
// present, must be complete.
std::string Decode(std::string_view in, std::string_view alphabet, bool padding_required) {
  // Characters outside the alphabet stay -1, and so does '=', which is therefore refused anywhere
  // but at the end.
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k)
    value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);

  std::size_t data_len = in.size();
  while (data_len > 0 && in[data_len - 1] == '=') --data_len;
  const std::size_t pad = in.size() - data_len;
  if (pad > 2) Corrupt(data_len + 2);
  // Padding, where present, completes the last group of four.
  if ((pad > 0 || padding_required) && in.size() % 4 != 0) Corrupt(in.size() / 4 * 4);
  // A lone last character carries 6 bits, too few for a byte.
  if (data_len % 4 == 1) Corrupt(data_len - 1);

  std::string out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = value[static_cast<unsigned char>(in[i])];
    if (v < 0) Corrupt(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // At most 12 bits are ever pending, so older bits shifted out of acc no longer matter. For
    // "TWFu" the count runs 6, 12, 10, 8, and each of the last three steps emits a byte.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string Hmac(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(text), text.size(), digest, &len) == nullptr) {
    throw errors::Error("failed to compute HMAC-SHA256");
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace

std::string SHA256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw errors::Error("failed to compute SHA-256");
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string HMACSHA256(std::string_view key, std::string_view text) { return Hmac(key, text); }

std::string HMACSHA256Hex(std::string_view key, std::string_view text) { return HexEncode(Hmac(key, text)); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }

std::string Base64Decode(std::string_view text) { return Decode(text, kStdAlphabet, true); }

std::string Base64URLEncode(std::string_view bytes, bool padded) { return Encode(bytes, kURLAlphabet, padded); }

// "TQ" and "TQ==" both decode to "M", while "TQ=" is refused as incomplete padding.
std::string Base64URLDecode(std::string_view text) { return Decode(text, kURLAlphabet, false); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not become negative indexes.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace tavok::shared::utils
