#include "internal/domain/node/valueobjects/vless_config.hpp"

#include <vector>

#include "internal/domain/node/valueobjects/protocol.hpp"
#include "internal/domain/node/valueobjects/share_link.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::node::valueobjects {

namespace errors = ::tavok::shared::errors;

VLESSConfig NewVLESSConfig(std::string_view transport_type, std::string_view flow, std::string_view security,
                           std::string_view sni, std::string_view fingerprint, bool allow_insecure,
                           std::string_view host, std::string_view path, std::string_view service_name,
                           std::string_view public_key, std::string_view short_id, std::string_view spider_x) {
  if (!IsOneOf(ValidVLESSTransports(), transport_type)) {
    throw errors::Error("unsupported transport type: " + ::tavok::shared::utils::Echo(transport_type) +
                        " (must be tcp, ws, grpc, or h2)");
  }
  if (!IsOneOf(ValidVLESSSecurity(), security)) {
    throw errors::Error("unsupported security type: " + ::tavok::shared::utils::Echo(security) +
                        " (must be none, tls, or reality)");
  }
  if (!flow.empty() && flow != "xtls-rprx-vision") {
    throw errors::Error("unsupported flow: " + ::tavok::shared::utils::Echo(flow) +
                        " (must be empty or xtls-rprx-vision)");
  }
  if (security == "reality" && public_key.empty()) throw errors::Error("public_key is required for Reality security");
  if (security == "reality" && short_id.empty()) throw errors::Error("short_id is required for Reality security");
  if (transport_type == "ws" || transport_type == "h2") {
    if (host.empty()) throw errors::Error("host is required for " + std::string(transport_type) + " transport");
    if (path.empty()) throw errors::Error("path is required for " + std::string(transport_type) + " transport");
  }
  if (transport_type == "grpc" && service_name.empty()) {
    throw errors::Error("service_name is required for gRPC transport");
  }
  VLESSConfig c;
  c.transport_type_ = transport_type;
  c.flow_ = flow;
  c.security_ = security;
  c.sni_ = sni;
  c.fingerprint_ = fingerprint;
  c.allow_insecure_ = allow_insecure;
  c.host_ = host;
  c.path_ = path;
  c.service_name_ = service_name;
  c.public_key_ = public_key;
  c.short_id_ = short_id;
  c.spider_x_ = spider_x;
  return c;
}

bool VLESSConfig::Equals(const VLESSConfig& other) const {
  return transport_type_ == other.transport_type_ && flow_ == other.flow_ && security_ == other.security_ &&
         sni_ == other.sni_ && fingerprint_ == other.fingerprint_ && allow_insecure_ == other.allow_insecure_ &&
         host_ == other.host_ && path_ == other.path_ && service_name_ == other.service_name_ &&
         public_key_ == other.public_key_ && short_id_ == other.short_id_ && spider_x_ == other.spider_x_;
}

std::string VLESSConfig::String() const {
  std::vector<std::string> items{"transport=" + transport_type_, "security=" + security_};
  if (!flow_.empty()) items.push_back("flow=" + flow_);
  if (!sni_.empty()) items.push_back("sni=" + sni_);
  if (!fingerprint_.empty()) items.push_back("fingerprint=" + fingerprint_);
  if (!host_.empty()) items.push_back("host=" + host_);
  if (!path_.empty()) items.push_back("path=" + path_);
  if (!service_name_.empty()) items.push_back("serviceName=" + service_name_);
  if (security_ == "reality") {
    items.push_back("publicKey=" + public_key_);
    items.push_back("shortID=" + short_id_);
    if (!spider_x_.empty()) items.push_back("spiderX=" + spider_x_);
  }
  if (allow_insecure_) items.emplace_back("allowInsecure=true");
  return JoinSummary(items);
}

std::string VLESSConfig::ToURI(std::string_view uuid, std::string_view server_addr, std::uint16_t server_port,
                               std::string_view remarks) const {
  using share_link::Escape;
  const bool tls_like = security_ == "tls" || security_ == "reality";
  share_link::Query query;
  query.Add("type", transport_type_).Add("security", security_);
  if (!flow_.empty()) query.Add("flow", Escape(flow_));
  if (tls_like && !sni_.empty()) query.Add("sni", Escape(sni_));
  if (tls_like && !fingerprint_.empty()) query.Add("fp", Escape(fingerprint_));
  if (security_ == "tls" && allow_insecure_) query.Add("allowInsecure", "1");
  if (security_ == "reality") {
    query.Add("pbk", Escape(public_key_)).Add("sid", Escape(short_id_));
    if (!spider_x_.empty()) query.Add("spx", Escape(spider_x_));
  }
  if (transport_type_ == "ws" || transport_type_ == "h2") {
    if (!host_.empty()) query.Add("host", Escape(host_));
    if (!path_.empty()) query.Add("path", Escape(path_));
  }
  if (transport_type_ == "grpc" && !service_name_.empty()) query.Add("serviceName", Escape(service_name_));
  return share_link::Build("vless", share_link::EscapeUserinfo(uuid), server_addr, server_port, query, remarks);
}

}  // namespace tavok::domain::node::valueobjects
