#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavok::domain::node::valueobjects {

// Settings of a VLESS node. The client UUID is not part of it: every
// subscriber has its own, passed to ToURI. Immutable.
class VLESSConfig {
 public:
  const std::string& TransportType() const { return transport_type_; }
  const std::string& Flow() const { return flow_; }
  const std::string& Security() const { return security_; }
  const std::string& SNI() const { return sni_; }
  const std::string& Fingerprint() const { return fingerprint_; }
  bool AllowInsecure() const { return allow_insecure_; }
  const std::string& Host() const { return host_; }
  const std::string& Path() const { return path_; }
  const std::string& ServiceName() const { return service_name_; }
  const std::string& PublicKey() const { return public_key_; }
  const std::string& ShortID() const { return short_id_; }
  const std::string& SpiderX() const { return spider_x_; }

  bool Equals(const VLESSConfig& other) const;
  friend bool operator==(const VLESSConfig& a, const VLESSConfig& b) { return a.Equals(b); }
  std::string String() const;
  // "vless://uuid@host:port?type=...&security=...#remarks".
  std::string ToURI(std::string_view uuid, std::string_view server_addr, std::uint16_t server_port,
                    std::string_view remarks) const;

  friend VLESSConfig NewVLESSConfig(std::string_view transport_type, std::string_view flow, std::string_view security,
                                    std::string_view sni, std::string_view fingerprint, bool allow_insecure,
                                    std::string_view host, std::string_view path, std::string_view service_name,
                                    std::string_view public_key, std::string_view short_id, std::string_view spider_x);

 private:
  VLESSConfig() = default;
  std::string transport_type_;
  std::string flow_;
  std::string security_;
  std::string sni_;
  std::string fingerprint_;
  bool allow_insecure_ = false;
  std::string host_;
  std::string path_;
  std::string service_name_;
  std::string public_key_;
  std::string short_id_;
  std::string spider_x_;
};

// Throws errors::Error with the first rule broken (transport, security,
// flow, the Reality keys, host and path with "ws"/"h2", service name with
// "grpc").
VLESSConfig NewVLESSConfig(std::string_view transport_type, std::string_view flow, std::string_view security,
                           std::string_view sni, std::string_view fingerprint, bool allow_insecure,
                           std::string_view host, std::string_view path, std::string_view service_name,
                           std::string_view public_key, std::string_view short_id, std::string_view spider_x);

}  // namespace tavok::domain::node::valueobjects
