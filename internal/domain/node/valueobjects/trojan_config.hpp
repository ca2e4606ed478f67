#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavok::domain::node::valueobjects {

// Settings of a Trojan node. Immutable; a change is a new value.
class TrojanConfig {
 public:
  const std::string& Password() const { return password_; }
  const std::string& TransportProtocol() const { return transport_protocol_; }
  // The WebSocket host header, or the gRPC service name with "grpc".
  const std::string& Host() const { return host_; }
  const std::string& Path() const { return path_; }
  bool AllowInsecure() const { return allow_insecure_; }
  const std::string& SNI() const { return sni_; }

  bool Equals(const TrojanConfig& other) const;
  friend bool operator==(const TrojanConfig& a, const TrojanConfig& b) { return a.Equals(b); }
  // One line without the password.
  std::string String() const;
  // "trojan://password@host:port?type=...&security=tls...#remarks".
  std::string ToURI(std::string_view server_addr, std::uint16_t server_port, std::string_view remarks) const;

  friend TrojanConfig NewTrojanConfig(std::string_view password, std::string_view transport_protocol,
                                      std::string_view host, std::string_view path, bool allow_insecure,
                                      std::string_view sni);

 private:
  TrojanConfig() = default;
  std::string password_;
  std::string transport_protocol_;
  std::string host_;
  std::string path_;
  bool allow_insecure_ = false;
  std::string sni_;
};

// Throws errors::Error with the first rule broken: a password of at least 8
// bytes, a transport of ValidTransports(), host and path with "ws", host
// with "grpc".
TrojanConfig NewTrojanConfig(std::string_view password, std::string_view transport_protocol, std::string_view host,
                             std::string_view path, bool allow_insecure, std::string_view sni);

}  // namespace tavok::domain::node::valueobjects
