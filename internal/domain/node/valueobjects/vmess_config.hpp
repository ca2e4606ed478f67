#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavok::domain::node::valueobjects {

// Settings of a VMess node. The client UUID is each subscriber's own and is
// passed to the links. Immutable.
class VMessConfig {
 public:
  std::int64_t AlterID() const { return alter_id_; }
  const std::string& Security() const { return security_; }
  const std::string& TransportType() const { return transport_type_; }
  const std::string& Host() const { return host_; }
  const std::string& Path() const { return path_; }
  const std::string& ServiceName() const { return service_name_; }
  bool TLS() const { return tls_; }
  const std::string& SNI() const { return sni_; }
  bool AllowInsecure() const { return allow_insecure_; }

  bool Equals(const VMessConfig& other) const;
  friend bool operator==(const VMessConfig& a, const VMessConfig& b) { return a.Equals(b); }
  std::string String() const;

  // "vmess://" + standard base64 of the compact JSON record (14 string
  // members in a fixed order). Throws errors::Error "failed to marshal vmess
  // config: ..." should the encoding fail.
  std::string ToURI(std::string_view server_addr, std::uint16_t server_port, std::string_view uuid,
                    std::string_view remarks) const;
  // The URI form "vmess://uuid@host:port?...#remarks".
  std::string ToStandardURI(std::string_view server_addr, std::uint16_t server_port, std::string_view uuid,
                            std::string_view remarks) const;

  friend VMessConfig NewVMessConfig(std::int64_t alter_id, std::string_view security, std::string_view transport_type,
                                    std::string_view host, std::string_view path, std::string_view service_name,
                                    bool tls, std::string_view sni, bool allow_insecure);

 private:
  VMessConfig() = default;
  std::int64_t alter_id_ = 0;
  std::string security_;
  std::string transport_type_;
  std::string host_;
  std::string path_;
  std::string service_name_;
  bool tls_ = false;
  std::string sni_;
  bool allow_insecure_ = false;
};

// Throws errors::Error with the first rule broken (alter id, security,
// transport, path with "ws"/"http", service name with "grpc").
VMessConfig NewVMessConfig(std::int64_t alter_id, std::string_view security, std::string_view transport_type,
                           std::string_view host, std::string_view path, std::string_view service_name, bool tls,
                           std::string_view sni, bool allow_insecure);

}  // namespace tavok::domain::node::valueobjects
