/*
 * Holds the fixed lists of names that configuration values are checked against, together with the
 * lookup and the summary joiner. Each list is a function-local static returned by reference: C++
 * makes its first construction thread-safe, and later calls return the same object without copying
 * it.
 */
#include "internal/domain/node/valueobjects/protocol.hpp"

#include <algorithm>

namespace tavok::domain::node::valueobjects {

// A default-built Protocol holds the empty text, which is not in the list, so it is not valid.
bool Protocol::IsValid() const { return IsOneOf(ValidProtocols(), value_); }

const std::vector<std::string>& ValidProtocols() {
  // The same texts are spelled out in the factories and Is methods of Protocol, so a change here
  // must be made there too.
  static const std::vector<std::string> kSet{"shadowsocks", "trojan", "vless", "vmess", "hysteria2", "tuic"};
  return kSet;
}

// The 2022 names must match those in GetSS2022KeySize: one listed only here would get the classic
// hex password instead of a base64 key.
const std::vector<std::string>& ValidMethods() {
  static const std::vector<std::string> kSet{"aes-256-gcm",
                                             "aes-128-gcm",
                                             "aes-128-cfb",
                                             "aes-192-cfb",
                                             "aes-256-cfb",
                                             "aes-128-ctr",
                                             "aes-192-ctr",
                                             "aes-256-ctr",
                                             "chacha20-ietf",
                                             "chacha20-ietf-poly1305",
                                             "xchacha20-ietf-poly1305",
                                             "rc4-md5",
                                             "2022-blake3-aes-128-gcm",
                                             "2022-blake3-aes-256-gcm",
                                             "2022-blake3-chacha20-poly1305"};
  return kSet;
}

const std::vector<std::string>& ValidHysteria2CongestionControls() {
  static const std::vector<std::string> kSet{"cubic", "bbr", "new_reno"};
  return kSet;
}

const std::vector<std::string>& ValidTransports() {
  static const std::vector<std::string> kSet{"tcp", "ws", "grpc"};
  return kSet;
}

const std::vector<std::string>& ValidUDPRelayModes() {
  static const std::vector<std::string> kSet{"native", "quic"};
  return kSet;
}

// Has h2, which ValidTransports and ValidVMessTransports lack, so the transport lists can't stand
// in for one another.
const std::vector<std::string>& ValidVLESSTransports() {
  static const std::vector<std::string> kSet{"tcp", "ws", "grpc", "h2"};
  return kSet;
}

const std::vector<std::string>& ValidVLESSSecurity() {
  static const std::vector<std::string> kSet{"none", "tls", "reality"};
  return kSet;
}

const std::vector<std::string>& ValidVMessSecurities() {
  static const std::vector<std::string> kSet{"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"};
  return kSet;
}

const std::vector<std::string>& ValidVMessTransports() {
  static const std::vector<std::string> kSet{"tcp", "ws", "grpc", "http", "quic"};
  return kSet;
}

// A linear scan, cheap for lists this short; each std::string is compared with the view directly,
// so no temporary string is built.
bool IsOneOf(const std::vector<std::string>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::string JoinSummary(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    // Tests the text built so far, not the position, so leading empty items add no separator: "",
    // "a", "b" gives "a, b". An empty list gives the empty text.
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace tavok::domain::node::valueobjects
