#pragma once

#include <string>
#include <string_view>

namespace tavok::shared::utils {

// Byte strings travel as std::string; text and bytes are the same type here.

// Lowercase hex of the SHA-256 of `text` (64 characters).
std::string SHA256Hex(std::string_view text);

// HMAC-SHA256 of `text` under `key`: raw 32 bytes, or lowercase hex.
std::string HMACSHA256(std::string_view key, std::string_view text);
std::string HMACSHA256Hex(std::string_view key, std::string_view text);

// Equality whose time depends only on the length, for comparing secrets and
// their hashes. Different lengths are unequal (the length is not secret).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Reads standard padded base64; throws errors::Error on anything else.
std::string Base64Decode(std::string_view text);

// URL-safe base64 ("-" and "_"), with or without "=" padding.
std::string Base64URLEncode(std::string_view bytes, bool padded);
// Reads URL-safe base64 with or without padding; throws errors::Error on
// anything else.
std::string Base64URLDecode(std::string_view text);

// Lowercase hex.
std::string HexEncode(std::string_view bytes);

}  // namespace tavok::shared::utils
