#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavok::domain::node::valueobjects {

// Settings of a Hysteria2 node. Immutable.
class Hysteria2Config {
 public:
  const std::string& Password() const { return password_; }
  const std::string& CongestionControl() const { return congestion_control_; }
  const std::string& Obfs() const { return obfs_; }
  const std::string& ObfsPassword() const { return obfs_password_; }
  // Bandwidth hints in Mbit/s; absent means not set (0 is a set value).
  const std::optional<std::int64_t>& UpMbps() const { return up_mbps_; }
  const std::optional<std::int64_t>& DownMbps() const { return down_mbps_; }
  const std::string& SNI() const { return sni_; }
  bool AllowInsecure() const { return allow_insecure_; }
  const std::string& Fingerprint() const { return fingerprint_; }

  bool Equals(const Hysteria2Config& other) const;
  friend bool operator==(const Hysteria2Config& a, const Hysteria2Config& b) { return a.Equals(b); }
  // One line without the passwords.
  std::string String() const;
  // "hysteria2://password@host:port?...#remarks"; the congestion control is
  // not part of the link.
  std::string ToURI(std::string_view server_addr, std::uint16_t server_port, std::string_view remarks) const;

  friend Hysteria2Config NewHysteria2Config(std::string_view password, std::string_view congestion_control,
                                            std::string_view obfs, std::string_view obfs_password,
                                            std::optional<std::int64_t> up_mbps, std::optional<std::int64_t> down_mbps,
                                            std::string_view sni, bool allow_insecure, std::string_view fingerprint);

 private:
  Hysteria2Config() = default;
  std::string password_;
  std::string congestion_control_;
  std::string obfs_;
  std::string obfs_password_;
  std::optional<std::int64_t> up_mbps_;
  std::optional<std::int64_t> down_mbps_;
  std::string sni_;
  bool allow_insecure_ = false;
  std::string fingerprint_;
};

// An empty congestion control becomes "bbr". Throws errors::Error with the
// first rule broken.
Hysteria2Config NewHysteria2Config(std::string_view password, std::string_view congestion_control,
                                   std::string_view obfs, std::string_view obfs_password,
                                   std::optional<std::int64_t> up_mbps, std::optional<std::int64_t> down_mbps,
                                   std::string_view sni, bool allow_insecure, std::string_view fingerprint);

}  // namespace tavok::domain::node::valueobjects
