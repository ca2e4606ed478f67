#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavok::domain::node::valueobjects {

// The proxy protocol a node serves. Comparisons are exact and
// case-sensitive: "Trojan" is not a protocol.
class Protocol {
 public:
  Protocol() = default;
  explicit Protocol(std::string value) : value_(std::move(value)) {}

  static Protocol Shadowsocks() { return Protocol("shadowsocks"); }
  static Protocol Trojan() { return Protocol("trojan"); }
  static Protocol VLESS() { return Protocol("vless"); }
  static Protocol VMess() { return Protocol("vmess"); }
  static Protocol Hysteria2() { return Protocol("hysteria2"); }
  static Protocol TUIC() { return Protocol("tuic"); }

  const std::string& String() const { return value_; }
  bool IsValid() const;
  bool Equals(const Protocol& other) const { return value_ == other.value_; }
  friend bool operator==(const Protocol&, const Protocol&) = default;

  bool IsShadowsocks() const { return value_ == "shadowsocks"; }
  bool IsTrojan() const { return value_ == "trojan"; }
  bool IsVLESS() const { return value_ == "vless"; }
  bool IsVMess() const { return value_ == "vmess"; }
  bool IsHysteria2() const { return value_ == "hysteria2"; }
  bool IsTUIC() const { return value_ == "tuic"; }

 private:
  std::string value_;
};

// The fixed value sets the configuration constructors accept. Built on first
// use and never changed; membership is an exact text comparison.
const std::vector<std::string>& ValidProtocols();
const std::vector<std::string>& ValidMethods();
const std::vector<std::string>& ValidHysteria2CongestionControls();
const std::vector<std::string>& ValidTransports();
const std::vector<std::string>& ValidUDPRelayModes();
const std::vector<std::string>& ValidVLESSTransports();
const std::vector<std::string>& ValidVLESSSecurity();
const std::vector<std::string>& ValidVMessSecurities();
const std::vector<std::string>& ValidVMessTransports();

// Whether `value` is one of `set`.
bool IsOneOf(const std::vector<std::string>& set, std::string_view value);

// The one-line summaries of the configurations: items joined by ", ".
std::string JoinSummary(const std::vector<std::string>& items);

}  // namespace tavok::domain::node::valueobjects
