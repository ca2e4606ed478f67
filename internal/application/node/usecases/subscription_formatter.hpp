#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/node/dto/delivery_node.hpp"
#include "internal/domain/node/server_credentials.hpp"

// The output formats of a subscription link. Every formatter turns the
// ordered delivery records and the subscriber's credential (64 lowercase hex
// characters, or empty when it cannot be derived) into a response body; each
// record adapts the one credential to its protocol. Formatters hold only
// immutable collaborators and serve any number of requests at once.
namespace tavok::application::node::usecases {

class SubscriptionFormatter {
 public:
  virtual ~SubscriptionFormatter() = default;
  virtual std::string ContentType() const = 0;
  // Throws the not-found AppError with the format's words when the format
  // cannot carry any of the records (a client's choice, answered 404), a
  // plain errors::Error when writing fails.
  virtual std::string FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const = 0;
  std::string Format(const std::vector<dto::Node>& nodes) const { return FormatWithPassword(nodes, ""); }
  // Whether every form of the credential enters this format's body as it
  // is (nothing escapes or quotes hex digits, the user id or base64 here),
  // so a body held with the credential's places marked can be filled for
  // any subscriber.
  virtual bool Spliceable() const { return false; }
  // Whether the credential and the user id stand as YAML scalars of their
  // own, quoted when they start with a digit.
  virtual bool CredentialAsYAMLScalar() const { return false; }
  // The body before its outer encoding, and that encoding:
  // FormatWithPassword is Outer(Inner(...)).
  virtual std::string Inner(const std::vector<dto::Node>& nodes, std::string_view credential) const {
    return FormatWithPassword(nodes, credential);
  }
  virtual std::string Outer(std::string inner) const { return inner; }
};

// A rendering held with the places of the subscriber's credential marked:
// bytes as rendered, the credential's forms (its 64 hex digits, the user
// id, the Shadowsocks 2022 user keys of 16 and 32 bytes), and base64 of
// such a text (a Shadowsocks link's userinfo, a VMess link's record).
// Filling it for a credential gives what the renderer gives for it, at the
// cost of copying bytes instead of building every entry. In a YAML body
// the 64 hex digits and the user id are filled as YAML scalars.
class CredentialTemplate {
 public:
  // Renders with two made-up credentials, marks where the first one's forms
  // stand, and keeps the result only when filling it for the second gives
  // the second rendering byte for byte; nothing otherwise (also when the
  // renderer throws).
  static std::optional<CredentialTemplate> Of(const std::function<std::string(std::string_view)>& render,
                                              bool yaml = false);
  // The body for a 64-hex credential.
  std::string Fill(std::string_view credential) const;

  enum class Slot : std::uint8_t { Text, Hex, UUID, Key16, Key32, Base64 };
  struct Piece {
    Slot Kind = Slot::Text;
    std::string Text;          // Slot::Text
    std::vector<Piece> Inner;  // Slot::Base64
  };

 private:
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;  // of the rendering it was made from
  bool yaml_ = false;
};

inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";
inline constexpr std::string_view kContentTypeYAML = "text/yaml; charset=utf-8";
inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";

// The password a Shadowsocks client is given: for the three 2022 ciphers the
// node's server key (derived from its token hash), ":" and the subscriber's
// key (the first key-size bytes of the credential in padded base64), or the
// user key alone without a token hash; the credential unchanged for every
// other cipher and whenever it cannot be decoded or is too short.
std::string AdjustPasswordForMethod(const domain::node::NodeServerCredentials& keys, std::string_view credential,
                                    std::string_view cipher, std::string_view token_hash);

// "k=v" pairs joined by ";" in ascending key order; empty for no options.
std::string FormatPluginOpts(const std::optional<std::map<std::string, std::string>>& opts);

// The Trojan link of a record with the subscriber's credential. When the
// record's settings cannot form a Trojan configuration, the short form
// "trojan://credential@host:port#name" (name escaped).
std::string ToTrojanURI(const dto::Node& node, std::string_view credential);

// The subscriber's user id on VMess, VLESS and TUIC nodes: the first 16
// bytes of the credential (its first 32 hex digits) as a canonical
// hyphenated lower-case UUID, the form every client requires; empty when the
// credential is shorter or not hex. Node agents receive the whole 64-hex
// credential and take its first 16 bytes as the same id.
std::string SubscriberUUID(std::string_view credential);

// The entries of a comma-separated ALPN text, each trimmed of blanks, empty
// entries dropped.
std::vector<std::string> SplitALPN(std::string_view text);

// A record's Hysteria2 or TUIC settings with the subscriber's credential in
// place of the stored placeholder (and the TUIC ALPN list trimmed); nothing
// when the record has no settings or the credential does not make a valid
// configuration (then the record has no entry).
std::optional<domain::node::valueobjects::Hysteria2Config> SubscriberHysteria2(const dto::Node& node,
                                                                               std::string_view credential);
std::optional<domain::node::valueobjects::TUICConfig> SubscriberTUIC(const dto::Node& node,
                                                                     std::string_view credential);

// The share-link list: one link per record (every protocol with its
// settings), joined by line feeds, in padded standard base64.
class Base64Formatter final : public SubscriptionFormatter {
 public:
  explicit Base64Formatter(domain::node::NodeServerCredentials keys) : keys_(std::move(keys)) {}
  std::string ContentType() const override { return std::string(kContentTypeText); }
  std::string FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const override;
  bool Spliceable() const override { return true; }
  // The links joined by line feeds; Outer encodes them.
  std::string Inner(const std::vector<dto::Node>& nodes, std::string_view credential) const override;
  std::string Outer(std::string inner) const override;

 private:
  domain::node::NodeServerCredentials keys_;
};

// A JSON array of Shadowsocks servers; other protocols are passed over, and
// a list of only those is refused (not found, "v2ray format only supports
// Shadowsocks protocol, ...").
class V2RayFormatter final : public SubscriptionFormatter {
 public:
  explicit V2RayFormatter(domain::node::NodeServerCredentials keys) : keys_(std::move(keys)) {}
  std::string ContentType() const override { return std::string(kContentTypeJSON); }
  std::string FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const override;
  bool Spliceable() const override { return true; }

 private:
  domain::node::NodeServerCredentials keys_;
};

// The SIP008 document ({"version": 1, "servers": [...]}), Shadowsocks only.
// Server ids are unique within a document: a second record of the same node
// (a forward copy) gets "node_<id>_<n>".
class SIP008Formatter final : public SubscriptionFormatter {
 public:
  explicit SIP008Formatter(domain::node::NodeServerCredentials keys) : keys_(std::move(keys)) {}
  std::string ContentType() const override { return std::string(kContentTypeJSON); }
  std::string FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const override;
  bool Spliceable() const override { return true; }

 private:
  domain::node::NodeServerCredentials keys_;
};

}  // namespace tavok::application::node::usecases
