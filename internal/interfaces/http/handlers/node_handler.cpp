/*
 * Turns the HTTP requests of two audiences, administrators and node owners, into commands and
 * queries for the node executors, and their results into JSON answers. A request with a body takes
 * one path: BindNodeRequest decodes it into a request struct and checks it against that struct's
 * schema, the Move functions or ToCommand carry it into a command, the executor runs, and the
 * result is written as JSON. The two list routes share one paging and writing path instead. Owner
 * routes first take the caller's id from the request context, which must hold it by then, and pass
 * it along with whatever they ask for. The handlers keep no state between requests beyond the
 * executors, the fallback API URL and the logger given at construction.
 */
#include "internal/interfaces/http/handlers/node_handler.hpp"

#include <any>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/query_params.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace node_app = application::node;
namespace errors = shared::errors;
using nlohmann::ordered_json;
using shared::utils::Schema;

// Binds the body or refuses with 400 and the binding text, logging why.
// Ports are read as wide numbers and checked against 0 (or 1) to 65535 by
// the rules, so that -1 or 65536 answers the field's own message
// ("agent_port must be at most 65535").
template <typename T>
void BindNodeRequest(const Context& c, T& req, const shared::logger::LoggerPtr& log, const char* warning) {
  // Rules run on a body that decoded; a decoding error goes straight to the refusal below with its
  // own text.
  std::optional<std::string> err = shared::utils::DecodeJSON(c.Body(), req);
  if (!err) {
    const auto failures = shared::utils::CheckBindingRules(req);
    // A port failure outranks the others wherever it stands in the list: a body with a bad region
    // and agent_port 65536 is answered with the port message alone. The first port failure found
    // ends the search. Without one, the failures are put into a single text together.
    for (const auto& f : failures) {
      if (f.json_field == "agent_port" || f.json_field == "subscription_port") {
        err = shared::utils::ValidationMessage(f);
        break;
      }
    }
    if (!err && !failures.empty()) err = BindingErrorText(failures);
  }
  if (err) {
    // The log and the client get the same text. The throw leaves the handler before its executor
    // is called, so a refused body changes nothing.
    log->Warn(warning, "error", *err);
    throw errors::NewUntypedError(errors::ErrorType::Validation, *err);
  }
}

// Narrows without a check of its own, so the value must have passed the port rules of its schema
// first: unchecked, 65536 would wrap to 0 and -1 to 65535.
std::uint16_t Port(std::int64_t checked) { return static_cast<std::uint16_t>(checked); }
// Keeps "not sent" apart from port 0: an empty optional stays empty and does not become a number.
std::optional<std::uint16_t> Port(const std::optional<std::int64_t>& checked) {
  if (!checked) return std::nullopt;
  return Port(*checked);
}

// Reads plugin_opts into a map of texts. Absent, null and {} give the same empty map; an array, a
// number or a text is refused, and so is an object with one member that is not a string, such as
// {"mux": 1}. This runs while the command is built, after BindNodeRequest has passed the body, so
// its refusal is thrown without the warning logged there.
std::map<std::string, std::string> PluginOptions(const std::optional<nlohmann::json>& value) {
  std::map<std::string, std::string> out;
  if (!value || value->is_null()) return out;
  // Builds the error and leaves the throw to the two places that use it, so both give the same
  // message.
  const auto refuse = [] {
    return errors::NewUntypedError(errors::ErrorType::Validation, "plugin_opts must be an object of strings");
  };
  if (!value->is_object()) throw refuse();
  for (const auto& [k, v] : value->items()) {
    if (!v.is_string()) throw refuse();
    out[k] = v.get<std::string>();
  }
  return out;
}

// Copies the route into a shared, read-only value that outlives the request body. Absent and JSON
// null both give a null pointer, so a null route in an update reads like no route at all; the wish
// to drop one travels in clear_route instead.
std::shared_ptr<const nlohmann::json> RouteOf(const std::optional<nlohmann::json>& value) {
  if (!value || value->is_null()) return nullptr;
  return std::make_shared<const nlohmann::json>(*value);
}

// One page of a list, counted from 1. Page 3 of size 20 starts at offset 20 * (3 - 1) = 40. The
// product is computed as int: with ReadPage's limit of 1'000'000 pages it fits 32 bits as long as
// kMaxPageSize is at most 2147, so raise neither limit without checking the other.
struct PageQuery {
  int Page = 1;
  int PageSize = kDefaultPageSize;
  int Offset() const { return PageSize * (Page - 1); }
};

// Reads the paging parameters leniently: a bad value falls back to the default instead of failing
// the request.
PageQuery ReadPage(const Context& c) {
  PageQuery q;
  if (auto p = c.Query("page")) {
    auto n = ParseQueryInt(*p);
    // The range is checked on the parsed number before the cast, so a huge value cannot be cut
    // down to a plausible page. 0, -5, "abc" and 1000001 all give page 1.
    q.Page = n && *n >= 1 && *n <= 1'000'000 ? static_cast<int>(*n) : 1;
  }
  if (auto s = c.Query("page_size")) {
    auto n = ParseQueryInt(*s);
    // A size above kMaxPageSize gives the default size, not the maximum.
    q.PageSize = n && *n >= 1 && *n <= kMaxPageSize ? static_cast<int>(*n) : kDefaultPageSize;
  }
  return q;
}

// Treats "?status=" like a missing parameter, so that an empty text does not become a filter that
// nothing matches.
std::optional<std::string> NonEmptyQuery(const Context& c, std::string_view key) {
  auto v = c.Query(key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The page, the status filter and the order of both node lists.
template <typename Query>
PageQuery ReadListQuery(const Context& c, Query& q, const char* sort_by, const char* sort_order) {
  // Fills the query and also returns the page, because the answer reports the page number and
  // size, while the query holds them as limit and offset. The values used are those after the
  // fallbacks of ReadPage, so the answer names the page really served.
  const PageQuery page = ReadPage(c);
  q.Status = NonEmptyQuery(c, "status");
  q.Limit = page.PageSize;
  q.Offset = page.Offset();
  q.SortBy = c.DefaultQuery("sort_by", sort_by);
  q.SortOrder = c.DefaultQuery("sort_order", sort_order);
  return page;
}

// The views are written straight to text: a page of a hundred nodes with
// their live metrics is thousands of members.
template <typename Result>
void ListResponse(Context& c, const Result& result, const PageQuery& page) {
  // Appends the array to the text it is given. With no nodes the loop body does not run, front()
  // is not called on an empty list, and the result is "[]".
  const auto write_items = [&](std::string& out) {
    // Where this array begins in a text that may already hold something; the size of the first
    // view is measured from here. If 400 bytes stand after it once the first view is written and
    // the page has 100 nodes, room is made for 400 * 100 * 5 / 4 + 256 = 50256 further bytes, a
    // quarter more than the guess.
    const std::size_t start = out.size();
    out.push_back('[');
    // The loop must bind by reference: the first element is recognised by its address, which a
    // copy would not share with front().
    for (const auto& n : result.Nodes) {
      if (&n != &result.Nodes.front()) out.push_back(',');
      application::node::dto::AppendJSON(out, n);
      // Room for the whole page at once, the first view a fair guess of the
      // others: with live metrics a page runs to hundreds of KB.
      if (&n == &result.Nodes.front())
        out.reserve(out.size() + (out.size() - start) * result.Nodes.size() * 5 / 4 + 256);
    }
    out.push_back(']');
  };
  // The total comes from the result, the page and its size from the request, so the total may be
  // far larger than the number of items written.
  ListSuccessResponseText(c, write_items, result.TotalCount, page.Page, page.PageSize);
}

// One link in a chain of Field calls: it expands to text that begins with a dot, so it must follow
// a schema expression, and it needs an alias Req for the request struct in scope. The member's
// name is passed as text next to the pointer to it, so the two cannot drift apart. Undefined again
// after the last request struct.
#define FIELD(key, member, rules) .Field(key, #member, &Req::member, rules)

// ---- request bodies

// Both node bodies take the per-protocol settings under the same keys and
// member names. `choice` leads the rules that restrict a value to a set: the
// creation's "omitempty," lets an empty text mean "not given".
constexpr std::string_view kEmptyNotGiven = "omitempty,";

// Builds a rule from its lead and its set: "omitempty," with "tcp ws grpc" gives
// "omitempty,oneof=tcp ws grpc", an empty lead gives "oneof=tcp ws grpc". The update passes the
// empty lead, since its members are optionals and say "not given" by being empty.
std::string OneOf(std::string_view choice, std::string_view values) {
  return std::string(choice) + "oneof=" + std::string(values);
}

// Works for both node bodies because the member pointers take their type from Req: plain text and
// bool in the creation, optionals in the update. The owners' creation body lists the same fields
// by itself.
template <typename Req>
void AddTrojanFields(Schema<Req>& s, std::string_view choice) {
  s.Field("transport_protocol", "TransportProtocol", &Req::TransportProtocol, OneOf(choice, "tcp ws grpc"));
  s.Field("host", "Host", &Req::Host, "max=255");
  s.Field("path", "Path", &Req::Path, "max=255");
  s.Field("sni", "SNI", &Req::SNI, "max=255");
  s.Field("allow_insecure", "AllowInsecure", &Req::AllowInsecure);
}

// The settings of the other protocols, for the same two bodies. A new setting needs a member in
// both structs, since this template is compiled for each, a field here and a line in
// MoveProtocolSettings; without that last line the value would be accepted and then dropped. Which
// protocol the node has plays no part: the rules look at each field alone.
template <typename Req>
void AddProtocolFields(Schema<Req>& s, std::string_view choice) {
  s.Field("vless_transport_type", "VLESSTransportType", &Req::VLESSTransportType, OneOf(choice, "tcp ws grpc h2"));
  s.Field("vless_flow", "VLESSFlow", &Req::VLESSFlow, "max=32");
  s.Field("vless_security", "VLESSSecurity", &Req::VLESSSecurity, OneOf(choice, "none tls reality"));
  s.Field("vless_sni", "VLESSSni", &Req::VLESSSni, "max=255");
  s.Field("vless_fingerprint", "VLESSFingerprint", &Req::VLESSFingerprint, "max=64");
  s.Field("vless_allow_insecure", "VLESSAllowInsecure", &Req::VLESSAllowInsecure);
  s.Field("vless_host", "VLESSHost", &Req::VLESSHost, "max=255");
  s.Field("vless_path", "VLESSPath", &Req::VLESSPath, "max=255");
  s.Field("vless_service_name", "VLESSServiceName", &Req::VLESSServiceName, "max=255");
  s.Field("vless_reality_public_key", "VLESSRealityPublicKey", &Req::VLESSRealityPublicKey, "max=255");
  s.Field("vless_reality_short_id", "VLESSRealityShortID", &Req::VLESSRealityShortID, "max=32");
  s.Field("vless_reality_spider_x", "VLESSRealitySpiderX", &Req::VLESSRealitySpiderX, "max=255");
  s.Field("vmess_alter_id", "VMessAlterID", &Req::VMessAlterID);
  s.Field("vmess_security", "VMessSecurity", &Req::VMessSecurity,
          OneOf(choice, "auto aes-128-gcm chacha20-poly1305 none zero"));
  s.Field("vmess_transport_type", "VMessTransportType", &Req::VMessTransportType,
          OneOf(choice, "tcp ws grpc http quic"));
  s.Field("vmess_host", "VMessHost", &Req::VMessHost, "max=255");
  s.Field("vmess_path", "VMessPath", &Req::VMessPath, "max=255");
  s.Field("vmess_service_name", "VMessServiceName", &Req::VMessServiceName, "max=255");
  s.Field("vmess_tls", "VMessTLS", &Req::VMessTLS);
  s.Field("vmess_sni", "VMessSni", &Req::VMessSni, "max=255");
  s.Field("vmess_allow_insecure", "VMessAllowInsecure", &Req::VMessAllowInsecure);
  s.Field("hysteria2_congestion_control", "Hysteria2CongestionControl", &Req::Hysteria2CongestionControl,
          OneOf(choice, "cubic bbr new_reno"));
  s.Field("hysteria2_obfs", "Hysteria2Obfs", &Req::Hysteria2Obfs, OneOf(choice, "salamander"));
  s.Field("hysteria2_obfs_password", "Hysteria2ObfsPassword", &Req::Hysteria2ObfsPassword, "max=255");
  s.Field("hysteria2_up_mbps", "Hysteria2UpMbps", &Req::Hysteria2UpMbps);
  s.Field("hysteria2_down_mbps", "Hysteria2DownMbps", &Req::Hysteria2DownMbps);
  s.Field("hysteria2_sni", "Hysteria2Sni", &Req::Hysteria2Sni, "max=255");
  s.Field("hysteria2_fingerprint", "Hysteria2Fingerprint", &Req::Hysteria2Fingerprint, "max=100");
  s.Field("hysteria2_allow_insecure", "Hysteria2AllowInsecure", &Req::Hysteria2AllowInsecure);
  s.Field("tuic_congestion_control", "TUICCongestionControl", &Req::TUICCongestionControl,
          OneOf(choice, "cubic bbr new_reno"));
  s.Field("tuic_udp_relay_mode", "TUICUDPRelayMode", &Req::TUICUDPRelayMode, OneOf(choice, "native quic"));
  s.Field("tuic_alpn", "TUICAlpn", &Req::TUICAlpn, "max=50");
  s.Field("tuic_sni", "TUICSni", &Req::TUICSni, "max=255");
  s.Field("tuic_allow_insecure", "TUICAllowInsecure", &Req::TUICAllowInsecure);
  s.Field("tuic_disable_sni", "TUICDisableSNI", &Req::TUICDisableSNI);
}

// The administrator's creation body. Plain members start as empty text, 0 or false, which stands
// for "not given"; the optionals are kept for values whose absence must stay visible, such as the
// subscription port, the route and the two Hysteria2 rates.
struct CreateNodeRequest {
  std::string Name, ServerAddress;
  std::int64_t AgentPort = 0;
  std::optional<std::int64_t> SubscriptionPort;
  std::string Protocol, EncryptionMethod, Plugin;
  std::optional<nlohmann::json> PluginOpts;
  std::string Region;
  std::vector<std::string> Tags;
  std::string Description;
  std::int64_t SortOrder = 0;
  std::string TransportProtocol, Host, Path, SNI;
  bool AllowInsecure = false;
  std::optional<nlohmann::json> Route;
  std::string VLESSTransportType, VLESSFlow, VLESSSecurity, VLESSSni, VLESSFingerprint;
  bool VLESSAllowInsecure = false;
  std::string VLESSHost, VLESSPath, VLESSServiceName, VLESSRealityPublicKey, VLESSRealityShortID, VLESSRealitySpiderX;
  std::int64_t VMessAlterID = 0;
  std::string VMessSecurity, VMessTransportType, VMessHost, VMessPath, VMessServiceName;
  bool VMessTLS = false;
  std::string VMessSni;
  bool VMessAllowInsecure = false;
  std::string Hysteria2CongestionControl, Hysteria2Obfs, Hysteria2ObfsPassword;
  std::optional<std::int64_t> Hysteria2UpMbps, Hysteria2DownMbps;
  std::string Hysteria2Sni, Hysteria2Fingerprint;
  bool Hysteria2AllowInsecure = false;
  std::string TUICCongestionControl, TUICUDPRelayMode, TUICAlpn, TUICSni;
  bool TUICAllowInsecure = false, TUICDisableSNI = false;

  static const Schema<CreateNodeRequest>& GetSchema() {
    using Req = CreateNodeRequest;
    // Built on the first call and then shared by later requests. The language makes this
    // initialisation safe among threads, and the returned reference stays valid afterwards.
    static const Schema<Req> schema = [] {
      Schema<Req> s("CreateNodeRequest");
      s FIELD("name", Name, "required,max=100,nocontrol") FIELD("server_address", ServerAddress, "max=255")
          FIELD("agent_port", AgentPort, "required,min=0,max=65535")
              FIELD("subscription_port", SubscriptionPort, "min=0,max=65535")
                  FIELD("protocol", Protocol, "required,oneof=shadowsocks trojan vless vmess hysteria2 tuic")
                      FIELD("encryption_method", EncryptionMethod, "max=50") FIELD("plugin", Plugin, "max=100")
                          FIELD("plugin_opts", PluginOpts, "") FIELD("region", Region, "max=100")
                              FIELD("tags", Tags, "dive,freetext") FIELD("description", Description, "freetext")
                                  FIELD("sort_order", SortOrder, "");
      // The empty text these members start with is no member of the sets, so the creation has to
      // pass the lead that lets it through.
      AddTrojanFields(s, kEmptyNotGiven);
      s FIELD("route", Route, "");
      AddProtocolFields(s, kEmptyNotGiven);
      return s;
    }();
    return schema;
  }
};

// The administrator's partial update: an empty optional means the field was not sent, which sets
// it apart from an empty text, 0 or false sent on purpose. There is no protocol member, so this
// body cannot carry a new protocol for a node.
struct UpdateNodeRequest {
  std::optional<std::string> Name, ServerAddress;
  std::optional<std::int64_t> AgentPort, SubscriptionPort;
  std::optional<std::string> EncryptionMethod, Plugin;
  std::optional<nlohmann::json> PluginOpts;
  std::optional<std::string> Status, Region;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::string> Description;
  std::optional<std::int64_t> SortOrder;
  std::optional<std::string> GroupSID;
  std::optional<bool> MuteNotification;
  std::optional<std::string> TransportProtocol, Host, Path, SNI;
  std::optional<bool> AllowInsecure;
  std::optional<nlohmann::json> Route;
  // A plain bool, unlike its neighbours, because not sent and false mean the same here: do not
  // clear.
  bool ClearRoute = false;
  std::optional<std::string> VLESSTransportType, VLESSFlow, VLESSSecurity, VLESSSni, VLESSFingerprint;
  std::optional<bool> VLESSAllowInsecure;
  std::optional<std::string> VLESSHost, VLESSPath, VLESSServiceName, VLESSRealityPublicKey, VLESSRealityShortID,
      VLESSRealitySpiderX;
  std::optional<std::int64_t> VMessAlterID;
  std::optional<std::string> VMessSecurity, VMessTransportType, VMessHost, VMessPath, VMessServiceName;
  std::optional<bool> VMessTLS;
  std::optional<std::string> VMessSni;
  std::optional<bool> VMessAllowInsecure;
  std::optional<std::string> Hysteria2CongestionControl, Hysteria2Obfs, Hysteria2ObfsPassword;
  std::optional<std::int64_t> Hysteria2UpMbps, Hysteria2DownMbps;
  std::optional<std::string> Hysteria2Sni, Hysteria2Fingerprint;
  std::optional<bool> Hysteria2AllowInsecure;
  std::optional<std::string> TUICCongestionControl, TUICUDPRelayMode, TUICAlpn, TUICSni;
  std::optional<bool> TUICAllowInsecure, TUICDisableSNI;

  static const Schema<UpdateNodeRequest>& GetSchema() {
    using Req = UpdateNodeRequest;
    static const Schema<Req> schema = [] {
      Schema<Req> s("UpdateNodeRequest");
      s FIELD("name", Name, "max=100") FIELD("server_address", ServerAddress, "max=255")
          FIELD("agent_port", AgentPort, "min=0,max=65535")
              FIELD("subscription_port", SubscriptionPort, "min=0,max=65535")
                  FIELD("encryption_method", EncryptionMethod, "max=50") FIELD("plugin", Plugin, "max=100")
                      FIELD("plugin_opts", PluginOpts, "") FIELD("status", Status, "oneof=active inactive maintenance")
                          FIELD("region", Region, "max=100") FIELD("tags", Tags, "")
                              FIELD("description", Description, "") FIELD("sort_order", SortOrder, "")
                                  FIELD("group_sid", GroupSID, "") FIELD("mute_notification", MuteNotification, "");
      // No lead here, so a choice that is sent has to be one of the set; an empty text is not a
      // way to say "not given" in this body.
      AddTrojanFields(s, "");
      s FIELD("route", Route, "") FIELD("clear_route", ClearRoute, "");
      AddProtocolFields(s, "");
      return s;
    }();
    return schema;
  }
};

// The body of the status route. Its status takes the same three values as the one in
// UpdateNodeRequest, and both end in the same command, so a value added to one rule belongs in the
// other too.
struct UpdateNodeStatusRequest {
  std::string Status;
  static const Schema<UpdateNodeStatusRequest>& GetSchema() {
    using Req = UpdateNodeStatusRequest;
    static const Schema<Req> schema =
        Schema<Req>("UpdateNodeStatusRequest") FIELD("status", Status, "required,oneof=active inactive maintenance");
    return schema;
  }
};

// The owners' creation body, narrower than the administrator's: shadowsocks and trojan are the
// protocols it takes, ports start at 1, a name has at least 2 characters, and there is no region,
// tag, sort order or route. It calls the cipher "method", not "encryption_method", which is why
// MoveNodeSettings gets the cipher as an argument.
struct CreateUserNodeRequest {
  std::string Name, ServerAddress;
  std::int64_t AgentPort = 0;
  std::optional<std::int64_t> SubscriptionPort;
  std::string Protocol, Method, Plugin;
  std::optional<nlohmann::json> PluginOpts;
  std::string TransportProtocol, Host, Path, SNI;
  bool AllowInsecure = false;

  static const Schema<CreateUserNodeRequest>& GetSchema() {
    using Req = CreateUserNodeRequest;
    static const Schema<Req> schema =
        Schema<Req>("CreateUserNodeRequest") FIELD("name", Name, "required,min=2,max=100,nocontrol")
            FIELD("server_address", ServerAddress, "max=255") FIELD("agent_port", AgentPort, "required,min=1,max=65535")
                FIELD("subscription_port", SubscriptionPort, "omitempty,min=1,max=65535")
                    FIELD("protocol", Protocol, "required,oneof=shadowsocks trojan") FIELD("method", Method, "max=50")
                        FIELD("plugin", Plugin, "max=100") FIELD("plugin_opts", PluginOpts, "")
                            FIELD("transport_protocol", TransportProtocol, "omitempty,oneof=tcp ws grpc")
                                FIELD("host", Host, "max=255") FIELD("path", Path, "max=255")
                                    FIELD("sni", SNI, "max=255") FIELD("allow_insecure", AllowInsecure, "");
    return schema;
  }
};

// What an owner may change through this route: the name, the address and the two ports. The limits
// match those of the owners' creation, with absent fields left as empty optionals.
struct UpdateUserNodeRequest {
  std::optional<std::string> Name, ServerAddress;
  std::optional<std::int64_t> AgentPort, SubscriptionPort;

  static const Schema<UpdateUserNodeRequest>& GetSchema() {
    using Req = UpdateUserNodeRequest;
    static const Schema<Req> schema = Schema<Req>("UpdateUserNodeRequest") FIELD("name", Name, "min=2,max=100")
        FIELD("server_address", ServerAddress, "max=255") FIELD("agent_port", AgentPort, "min=1,max=65535")
            FIELD("subscription_port", SubscriptionPort, "min=1,max=65535");
    return schema;
  }
};

#undef FIELD

// The VLESS, VMess, Hysteria2 and TUIC settings, which the bodies and the
// commands name alike (the Trojan ones differ in the update command).
template <typename Body, typename Target>
void MoveProtocolSettings(Body& r, Target& s) {
  // The target is the Settings of a creation command or the update command itself; it just has to
  // have members of these names. Texts are moved, so the body must not be read for them
  // afterwards; numbers and flags are copied. In an update whole optionals are moved, so a field
  // that was not sent arrives as an empty optional.
  s.VLESSTransportType = std::move(r.VLESSTransportType);
  s.VLESSFlow = std::move(r.VLESSFlow);
  s.VLESSSecurity = std::move(r.VLESSSecurity);
  s.VLESSSni = std::move(r.VLESSSni);
  s.VLESSFingerprint = std::move(r.VLESSFingerprint);
  s.VLESSAllowInsecure = r.VLESSAllowInsecure;
  s.VLESSHost = std::move(r.VLESSHost);
  s.VLESSPath = std::move(r.VLESSPath);
  s.VLESSServiceName = std::move(r.VLESSServiceName);
  s.VLESSRealityPublicKey = std::move(r.VLESSRealityPublicKey);
  s.VLESSRealityShortID = std::move(r.VLESSRealityShortID);
  s.VLESSRealitySpiderX = std::move(r.VLESSRealitySpiderX);
  s.VMessAlterID = r.VMessAlterID;
  s.VMessSecurity = std::move(r.VMessSecurity);
  s.VMessTransportType = std::move(r.VMessTransportType);
  s.VMessHost = std::move(r.VMessHost);
  s.VMessPath = std::move(r.VMessPath);
  s.VMessServiceName = std::move(r.VMessServiceName);
  s.VMessTLS = r.VMessTLS;
  s.VMessSni = std::move(r.VMessSni);
  s.VMessAllowInsecure = r.VMessAllowInsecure;
  s.Hysteria2CongestionControl = std::move(r.Hysteria2CongestionControl);
  s.Hysteria2Obfs = std::move(r.Hysteria2Obfs);
  s.Hysteria2ObfsPassword = std::move(r.Hysteria2ObfsPassword);
  s.Hysteria2UpMbps = r.Hysteria2UpMbps;
  s.Hysteria2DownMbps = r.Hysteria2DownMbps;
  s.Hysteria2Sni = std::move(r.Hysteria2Sni);
  s.Hysteria2AllowInsecure = r.Hysteria2AllowInsecure;
  s.Hysteria2Fingerprint = std::move(r.Hysteria2Fingerprint);
  s.TUICCongestionControl = std::move(r.TUICCongestionControl);
  s.TUICUDPRelayMode = std::move(r.TUICUDPRelayMode);
  s.TUICAlpn = std::move(r.TUICAlpn);
  s.TUICSni = std::move(r.TUICSni);
  s.TUICAllowInsecure = r.TUICAllowInsecure;
  s.TUICDisableSNI = r.TUICDisableSNI;
}

// What both creation bodies carry of a new node; `method` is the body's
// cipher, which the two bodies name apart.
template <typename Body>
void MoveNodeSettings(Body& r, std::string&& method, node_app::NodeSettings& c) {
  // The body's own cipher member is handed in as `method` while r is the same body. That works
  // because the reference moves nothing by itself: the text is taken at the assignment to
  // c.Method, and no other line here touches that member.
  c.Name = std::move(r.Name);
  c.ServerAddress = std::move(r.ServerAddress);
  // Narrowing is sound here because the body has passed the port rules of its schema before it
  // comes to this function.
  c.AgentPort = Port(r.AgentPort);
  c.SubscriptionPort = Port(r.SubscriptionPort);
  c.Protocol = std::move(r.Protocol);
  c.Method = std::move(method);
  // An empty plugin name leaves the command's member as it was constructed, so "not given" is not
  // turned into a plugin with an empty name.
  if (!r.Plugin.empty()) c.Plugin = std::move(r.Plugin);
  // May throw after parts of the body have been moved out. The request is given up then, and
  // neither the body nor the command is used again.
  c.PluginOpts = PluginOptions(r.PluginOpts);
  // The transport settings that both creation bodies carry. For an owner's node these are the ones
  // filled in; the administrator's ToCommand adds those of the other protocols to the same object.
  auto& s = c.Settings;
  s.TransportProtocol = std::move(r.TransportProtocol);
  s.Host = std::move(r.Host);
  s.Path = std::move(r.Path);
  s.SNI = std::move(r.SNI);
  s.AllowInsecure = r.AllowInsecure;
}

// Consumes the body: the caller must not use it after the call. Throws the validation error of
// PluginOptions if plugin_opts has the wrong shape, before the executor sees anything.
node_app::CreateNodeCommand ToCommand(CreateNodeRequest&& r) {
  node_app::CreateNodeCommand c;
  MoveNodeSettings(r, std::move(r.EncryptionMethod), c);
  c.Region = std::move(r.Region);
  c.Tags = std::move(r.Tags);
  c.Description = std::move(r.Description);
  c.SortOrder = r.SortOrder;
  c.Route = RouteOf(r.Route);
  // Fills the same Settings as MoveNodeSettings did above, but other members of it, so the two
  // calls do not overwrite each other.
  MoveProtocolSettings(r, c.Settings);
  return c;
}

// Carries the partial update over field by field, empty optionals included, so that the executor
// can tell what was sent. The SID comes from the path and not from the body.
node_app::UpdateNodeCommand ToCommand(std::string sid, UpdateNodeRequest&& r) {
  node_app::UpdateNodeCommand c;
  c.SID = std::move(sid);
  c.Name = std::move(r.Name);
  c.ServerAddress = std::move(r.ServerAddress);
  c.AgentPort = Port(r.AgentPort);
  c.SubscriptionPort = Port(r.SubscriptionPort);
  c.Method = std::move(r.EncryptionMethod);
  c.Plugin = std::move(r.Plugin);
  // Unlike the optionals around it, this value does not tell absent from {}: both arrive as an
  // empty map.
  c.PluginOpts = PluginOptions(r.PluginOpts);
  c.Status = std::move(r.Status);
  c.Region = std::move(r.Region);
  c.Tags = std::move(r.Tags);
  c.Description = std::move(r.Description);
  c.SortOrder = r.SortOrder;
  c.GroupSID = std::move(r.GroupSID);
  c.MuteNotification = r.MuteNotification;
  // The body's unprefixed transport fields go to members with the Trojan prefix here, where a
  // creation puts them under plain names in Settings. Hence these five lines stand apart from
  // MoveProtocolSettings.
  c.TrojanTransportProtocol = std::move(r.TransportProtocol);
  c.TrojanHost = std::move(r.Host);
  c.TrojanPath = std::move(r.Path);
  c.TrojanSNI = std::move(r.SNI);
  c.TrojanAllowInsecure = r.AllowInsecure;
  // The new route and the flag to clear it are passed on side by side. A body may carry both, and
  // nothing here picks one over the other.
  c.Route = RouteOf(r.Route);
  c.ClearRoute = r.ClearRoute;
  // The command itself is the target: in an update the protocol settings are its direct members,
  // not those of a Settings object.
  MoveProtocolSettings(r, c);
  return c;
}

// The address to put in the install command: the api_url parameter if it is sent and not empty,
// otherwise the one the handler was constructed with.
std::string InstallAPIURL(const Context& c, const std::string& fallback) {
  auto v = c.Query("api_url");
  return v && !v->empty() ? *v : fallback;
}

}  // namespace

// Gives the node's SID from the path or throws a validation error. It checks the form alone and
// asks no store, so an accepted SID may still belong to no node.
std::string ParseNodeSID(const Context& c) {
  std::string sid = c.Param("id");
  if (sid.empty()) throw errors::NewValidationError("node ID is required");
  // The error that ValidatePrefix throws is caught and replaced, so the client reads a message
  // that shows the expected form of a node ID.
  if (errors::Capture([&] { shared::id::ValidatePrefix(sid, "node"); })) {
    throw errors::NewValidationError("invalid node ID format, expected node_xxxxx");
  }
  return sid;
}

// Gives the id of the authenticated user that was put into the request context before the handler
// ran, or throws unauthorized. The two messages tell a missing entry from one of the wrong type.
std::uint64_t GetNodeCallerID(const Context& c) {
  const std::any* value = c.Get(middleware::kUserIDKey);
  if (value == nullptr) throw errors::NewUnauthorizedError("user not authenticated");
  // The pointer form of any_cast gives null on another type instead of throwing. The match is
  // exact: an id stored as int or std::int64_t is not converted and ends in the error below, so
  // whoever sets the key must store a std::uint64_t.
  if (const auto* id = std::any_cast<std::uint64_t>(value)) return *id;
  throw errors::NewUnauthorizedError("invalid user ID in context");
}

// ---- administrator

NodeHandler::NodeHandler(std::shared_ptr<node_app::CreateNodeExecutor> create,
                         std::shared_ptr<node_app::GetNodeExecutor> get,
                         std::shared_ptr<node_app::UpdateNodeExecutor> update,
                         std::shared_ptr<node_app::DeleteNodeExecutor> remove,
                         std::shared_ptr<node_app::ListNodesExecutor> list,
                         std::shared_ptr<node_app::GenerateNodeTokenExecutor> token,
                         std::shared_ptr<node_app::GenerateNodeInstallScriptExecutor> install, std::string api_url,
                         shared::logger::LoggerPtr logger)
    : create_(std::move(create)),
      get_(std::move(get)),
      update_(std::move(update)),
      delete_(std::move(remove)),
      list_(std::move(list)),
      token_(std::move(token)),
      install_(std::move(install)),
      api_url_(std::move(api_url)),
      log_(shared::logger::Required(std::move(logger), "NodeHandler")) {}

void NodeHandler::CreateNode(Context& c) const {
  // As in the other handlers, the work sits inside the callable given to Respond, binding
  // included, so that what the parsing steps or the executor throw passes through it.
  Respond(c, [&] {
    CreateNodeRequest req;
    BindNodeRequest(c, req, log_, "invalid request body for create node");
    // ToCommand empties req, so nothing may read it after this line; the answer is built from the
    // executor's result.
    const auto result = create_->Execute(c.Ctx(), ToCommand(std::move(req)));
    CreatedResponse(c, node_app::ToJSON(result), "Node created successfully");
  });
}

void NodeHandler::GetNode(Context& c) const {
  // The SID is parsed as part of the argument, hence before Execute is entered: a malformed one
  // throws and the executor does not run.
  Respond(c, [&] { SuccessResponse(c, application::node::dto::ToJSON(get_->Execute(c.Ctx(), {ParseNodeSID(c)}))); });
}

void NodeHandler::UpdateNode(Context& c) const {
  Respond(c, [&] {
    // The path is checked before the body, so a request wrong in both is answered for its ID.
    std::string sid = ParseNodeSID(c);
    UpdateNodeRequest req;
    BindNodeRequest(c, req, log_, "invalid request body for update node");
    const auto result = update_->Execute(c.Ctx(), ToCommand(std::move(sid), std::move(req)));
    SuccessResponse(c, node_app::ToJSON(result), "Node updated successfully");
  });
}

void NodeHandler::UpdateNodeStatus(Context& c) const {
  Respond(c, [&] {
    // Goes through the same executor as a full update, with a command that has the SID and the
    // status set and its other members left as constructed. A rule added to the update executor
    // therefore applies to this route too.
    node_app::UpdateNodeCommand cmd;
    cmd.SID = ParseNodeSID(c);
    UpdateNodeStatusRequest req;
    BindNodeRequest(c, req, log_, "invalid request body for update node status");
    cmd.Status = std::move(req.Status);
    SuccessResponse(c, node_app::ToJSON(update_->Execute(c.Ctx(), cmd)), "Node status updated successfully");
  });
}

void NodeHandler::DeleteNode(Context& c) const {
  Respond(c, [&] {
    // The empty answer is sent after Execute has returned; if it throws, NoContentResponse is not
    // reached.
    delete_->Execute(c.Ctx(), {ParseNodeSID(c)});
    NoContentResponse(c);
  });
}

void NodeHandler::ListNodes(Context& c) const {
  Respond(c, [&] {
    node_app::ListNodesQuery q;
    // "sort_order" is here the default column to sort by, the node's own position number. The
    // query parameter of the same name holds the direction, by default "asc".
    const PageQuery page = ReadListQuery(c, q, "sort_order", "asc");
    const std::string include = c.DefaultQuery("include_user_nodes", "");
    // Exactly "true" or "1" switches this on; "TRUE", "yes" and a missing parameter leave the
    // owners' nodes out of the request.
    q.IncludeUserNodes = include == "true" || include == "1";
    ListResponse(c, list_->Execute(c.Ctx(), q), page);
  });
}

void NodeHandler::GenerateToken(Context& c) const {
  Respond(c, [&] {
    // Nothing but the ID in the path is taken from the request; the command's second value is left
    // empty.
    const auto result = token_->Execute(c.Ctx(), {ParseNodeSID(c), std::nullopt});
    SuccessResponse(c, node_app::ToJSON(result), "Token generated successfully");
  });
}

void NodeHandler::GetInstallScript(Context& c) const {
  Respond(c, [&] {
    node_app::GenerateNodeInstallScriptQuery q;
    q.SID = ParseNodeSID(c);
    q.APIURL = InstallAPIURL(c, api_url_);
    // Handed on as the client sent it, or as an empty text when it is missing. The owners' route
    // takes no such parameter and passes the caller's id instead.
    q.Token = c.DefaultQuery("token", "");
    SuccessResponse(c, node_app::ToJSON(install_->Execute(c.Ctx(), q)), "Install command generated successfully");
  });
}

// ---- owners

UserNodeHandler::UserNodeHandler(std::shared_ptr<node_app::CreateUserNodeExecutor> create,
                                 std::shared_ptr<node_app::ListUserNodesExecutor> list,
                                 std::shared_ptr<node_app::GetUserNodeExecutor> get,
                                 std::shared_ptr<node_app::UpdateUserNodeExecutor> update,
                                 std::shared_ptr<node_app::DeleteUserNodeExecutor> remove,
                                 std::shared_ptr<node_app::RegenerateUserNodeTokenExecutor> regenerate,
                                 std::shared_ptr<node_app::GetUserNodeUsageExecutor> usage,
                                 std::shared_ptr<node_app::GetUserNodeInstallScriptExecutor> install,
                                 std::string api_url, shared::logger::LoggerPtr logger)
    : create_(std::move(create)),
      list_(std::move(list)),
      get_(std::move(get)),
      update_(std::move(update)),
      delete_(std::move(remove)),
      regenerate_(std::move(regenerate)),
      usage_(std::move(usage)),
      install_(std::move(install)),
      api_url_(std::move(api_url)),
      log_(shared::logger::Required(std::move(logger), "UserNodeHandler")) {}

void UserNodeHandler::CreateNode(Context& c) const {
  Respond(c, [&] {
    // The caller is settled before the body is read, so a request without a user gets the
    // unauthorized answer whatever its body holds.
    const std::uint64_t user_id = GetNodeCallerID(c);
    CreateUserNodeRequest req;
    BindNodeRequest(c, req, log_, "invalid request body for create user node");
    node_app::CreateUserNodeCommand cmd;
    // The owner comes from the authenticated context; the body has no field that could name
    // another user.
    cmd.UserID = user_id;
    // The whole of what this body holds. The settings of the protocols an owner cannot choose stay
    // as the command constructs them.
    MoveNodeSettings(req, std::move(req.Method), cmd);
    CreatedResponse(c, node_app::ToJSON(create_->Execute(c.Ctx(), cmd)), "Node created successfully");
  });
}

void UserNodeHandler::ListNodes(Context& c) const {
  Respond(c, [&] {
    node_app::ListUserNodesQuery q;
    // Confines the query to the caller; it must be set here, since ReadListQuery fills in just the
    // paging, the status and the order.
    q.UserID = GetNodeCallerID(c);
    // By default the newest nodes come first, where the administrator's list goes by the sort
    // position.
    const PageQuery page = ReadListQuery(c, q, "created_at", "desc");
    q.Search = NonEmptyQuery(c, "search");
    ListResponse(c, list_->Execute(c.Ctx(), q), page);
  });
}

void UserNodeHandler::GetUsage(Context& c) const {
  // Asks by user alone, so the answer concerns the caller as a whole and no node ID is read from
  // the path.
  Respond(c, [&] { SuccessResponse(c, node_app::ToJSON(usage_->Execute(c.Ctx(), {GetNodeCallerID(c)}))); });
}

void UserNodeHandler::GetNode(Context& c) const {
  Respond(c, [&] {
    // Taken in a statement of its own ahead of the SID, so a missing user is reported before a
    // malformed node ID.
    const std::uint64_t user_id = GetNodeCallerID(c);
    // The user's id travels with the SID. This code does not compare owners itself, so the
    // executor depends on getting both, here and in the update, delete, token and install routes.
    SuccessResponse(c, application::node::dto::ToJSON(get_->Execute(c.Ctx(), {user_id, ParseNodeSID(c)})));
  });
}

void UserNodeHandler::UpdateNode(Context& c) const {
  Respond(c, [&] {
    node_app::UpdateUserNodeCommand cmd;
    cmd.UserID = GetNodeCallerID(c);
    cmd.NodeSID = ParseNodeSID(c);
    UpdateUserNodeRequest req;
    BindNodeRequest(c, req, log_, "invalid request body for update user node");
    // Carried over by hand, without a ToCommand. A field added to UpdateUserNodeRequest needs its
    // own line here, or it would be checked and then lost. Fields that were not sent stay empty
    // optionals, the ports included.
    cmd.Name = std::move(req.Name);
    cmd.ServerAddress = std::move(req.ServerAddress);
    cmd.AgentPort = Port(req.AgentPort);
    cmd.SubscriptionPort = Port(req.SubscriptionPort);
    SuccessResponse(c, application::node::dto::ToJSON(update_->Execute(c.Ctx(), cmd)), "Node updated successfully");
  });
}

void UserNodeHandler::DeleteNode(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t user_id = GetNodeCallerID(c);
    // Both values are read before Execute is entered, so a bad SID deletes nothing.
    delete_->Execute(c.Ctx(), {user_id, ParseNodeSID(c)});
    NoContentResponse(c);
  });
}

void UserNodeHandler::RegenerateToken(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t user_id = GetNodeCallerID(c);
    // Takes no body: the caller and the path say which node gets a new token, and the answer is
    // built from what the executor returns.
    const auto result = regenerate_->Execute(c.Ctx(), {user_id, ParseNodeSID(c)});
    SuccessResponse(c, node_app::ToJSON(result), "Token regenerated successfully");
  });
}

void UserNodeHandler::GetInstallScript(Context& c) const {
  Respond(c, [&] {
    node_app::GetUserNodeInstallScriptQuery q;
    q.UserID = GetNodeCallerID(c);
    q.NodeSID = ParseNodeSID(c);
    // The same choice of address as on the administrator's route, with this handler's own
    // configured URL as the fallback.
    q.APIURL = InstallAPIURL(c, api_url_);
    SuccessResponse(c, node_app::ToJSON(install_->Execute(c.Ctx(), q)), "Install command generated successfully");
  });
}

}  // namespace tavok::interfaces::http::handlers
