#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavok::domain::node::valueobjects {

// Settings of a TUIC node. Immutable.
class TUICConfig {
 public:
  const std::string& UUID() const { return uuid_; }
  const std::string& Password() const { return password_; }
  const std::string& CongestionControl() const { return congestion_control_; }
  const std::string& UDPRelayMode() const { return udp_relay_mode_; }
  // ALPN protocols as one comma-separated text.
  const std::string& ALPN() const { return alpn_; }
  const std::string& SNI() const { return sni_; }
  bool AllowInsecure() const { return allow_insecure_; }
  bool DisableSNI() const { return disable_sni_; }

  bool Equals(const TUICConfig& other) const;
  friend bool operator==(const TUICConfig& a, const TUICConfig& b) { return a.Equals(b); }
  // One line without the UUID and password.
  std::string String() const;
  // "tuic://uuid:password@host:port?...#remarks".
  std::string ToURI(std::string_view server_addr, std::uint16_t server_port, std::string_view remarks) const;

  friend TUICConfig NewTUICConfig(std::string_view uuid, std::string_view password, std::string_view congestion_control,
                                  std::string_view udp_relay_mode, std::string_view alpn, std::string_view sni,
                                  bool allow_insecure, bool disable_sni);

 private:
  TUICConfig() = default;
  std::string uuid_;
  std::string password_;
  std::string congestion_control_;
  std::string udp_relay_mode_;
  std::string alpn_;
  std::string sni_;
  bool allow_insecure_ = false;
  bool disable_sni_ = false;
};

// An empty congestion control becomes "bbr", an empty relay mode "native".
// Throws errors::Error with the first rule broken.
TUICConfig NewTUICConfig(std::string_view uuid, std::string_view password, std::string_view congestion_control,
                         std::string_view udp_relay_mode, std::string_view alpn, std::string_view sni,
                         bool allow_insecure, bool disable_sni);

}  // namespace tavok::domain::node::valueobjects
