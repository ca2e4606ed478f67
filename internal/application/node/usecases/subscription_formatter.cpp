/*
 * Renders a subscriber's nodes as a base64 list of links, a v2ray array or a SIP008 document,
 * deriving what each protocol needs (the text itself, a UUID, a base64 key) from one credential.
 * CredentialTemplate saves repeated rendering: it renders once with a made-up credential, cuts the
 * output wherever a form of that credential appears, and later fills the gaps for a real one. The
 * forms in FormsOfCredential therefore have to match what the renderers derive; when they do not,
 * the trial in CredentialTemplate::Of fails and no template is returned.
 */
#include "internal/application/node/usecases/subscription_formatter.hpp"

#include <exception>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/domain/node/valueobjects/share_link.hpp"
#include "internal/domain/node/valueobjects/trojan_config.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/escape.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::application::node::usecases {

namespace {

namespace nvo = ::tavok::domain::node::valueobjects;
namespace share_link = nvo::share_link;
namespace utils = ::tavok::shared::utils;
using ::tavok::shared::errors::Error;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes of a hex text, or nothing when it is not one.
std::optional<std::string> DecodeHex(std::string_view text) {
  // An odd length cannot be whole bytes. An empty text is even and decodes to an empty string, not
  // to nothing.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  // Valid only for characters that passed IsHexDigit. It relies on ASCII placing digits before
  // capitals and capitals before small letters: '7' gives 7, 'B' gives 11 and 'f' gives 15, so
  // "4f" becomes 4 * 16 + 15 = 79.
  const auto value = [](char c) {
    if (c <= '9') return c - '0';
    if (c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    if (!IsHexDigit(text[i]) || !IsHexDigit(text[i + 1])) return std::nullopt;
    out.push_back(static_cast<char>(value(text[i]) * 16 + value(text[i + 1])));
  }
  return out;
}

// The Shadowsocks link of the base64 list: the userinfo is padded standard
// base64 of "cipher:password".
std::string ShadowsocksLink(const dto::Node& node, std::string_view password) {
  std::string userinfo = node.EncryptionMethod;
  userinfo.push_back(':');
  userinfo += password;
  share_link::Query query;
  if (!node.Plugin.empty()) {
    query.Add("plugin", share_link::Escape(node.Plugin) + ";" + share_link::Escape(FormatPluginOpts(node.PluginOpts)));
  }
  return share_link::Build("ss", utils::Base64Encode(userinfo), node.ServerAddress, node.SubscriptionPort, query,
                           node.Name);
}

// The link of one record, or nothing.
std::optional<std::string> LinkOf(const dto::Node& node, std::string_view credential,
                                  const domain::node::NodeServerCredentials& keys) {
  // An empty result makes the caller leave the node out of the list, so one unusable node does not
  // spoil the others.
  if (node.Protocol == "trojan") return ToTrojanURI(node, credential);
  if (node.Protocol == "vless") {
    const std::string uuid = SubscriberUUID(credential);
    // Needs both the node's settings and a credential that yields a UUID.
    if (!node.VLESSConfig || uuid.empty()) return std::nullopt;
    return node.VLESSConfig->ToURI(uuid, node.ServerAddress, node.SubscriptionPort, node.Name);
  }
  if (node.Protocol == "vmess") {
    const std::string uuid = SubscriberUUID(credential);
    if (!node.VMessConfig || uuid.empty()) return std::nullopt;
    // ToURI may throw for this protocol; unhandled, that would end the whole list instead of
    // dropping one node.
    try {
      return node.VMessConfig->ToURI(node.ServerAddress, node.SubscriptionPort, uuid, node.Name);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (node.Protocol == "hysteria2") {
    const auto config = SubscriberHysteria2(node, credential);
    if (!config) return std::nullopt;
    return config->ToURI(node.ServerAddress, node.SubscriptionPort, node.Name);
  }
  if (node.Protocol == "tuic") {
    const auto config = SubscriberTUIC(node, credential);
    if (!config) return std::nullopt;
    return config->ToURI(node.ServerAddress, node.SubscriptionPort, node.Name);
  }
  // Reached by every protocol not named above, not just Shadowsocks, so a new protocol needs its
  // own branch before this line.
  return ShadowsocksLink(node, AdjustPasswordForMethod(keys, credential, node.EncryptionMethod, node.TokenHash));
}

// The members that v2ray elements and SIP008 servers share, in their order.
void AddShadowsocksMembers(nlohmann::ordered_json& out, const dto::Node& node, std::string_view credential,
                           const domain::node::NodeServerCredentials& keys) {
  // ordered_json keeps insertion order, so the order of these assignments is the order in the
  // output. Members a caller sets beforehand come first.
  out["remarks"] = node.Name;
  out["server"] = node.ServerAddress;
  out["server_port"] = node.SubscriptionPort;
  out["password"] = AdjustPasswordForMethod(keys, credential, node.EncryptionMethod, node.TokenHash);
  out["method"] = node.EncryptionMethod;
  if (!node.Plugin.empty()) {
    out["plugin"] = node.Plugin;
    const std::string opts = FormatPluginOpts(node.PluginOpts);
    if (!opts.empty()) out["plugin_opts"] = opts;
  }
}

}  // namespace

// Shapes the credential into the password a cipher expects. A key size of 0 means the cipher takes
// the credential as it is; otherwise the first key_size bytes of the decoded hex are encoded in
// base64. A credential of 64 hex digits is 32 bytes, so a 16-byte cipher uses the first half and
// gets 24 characters, and a 32-byte cipher uses it all and gets 44. The server's key goes in
// front, joined by a colon, when there is one. A credential that is not hex, or is too short, is
// returned unchanged.
std::string AdjustPasswordForMethod(const domain::node::NodeServerCredentials& keys, std::string_view credential,
                                    std::string_view cipher, std::string_view token_hash) {
  const int key_size = domain::node::GetSS2022KeySize(cipher);
  if (credential.empty() || key_size == 0) return std::string(credential);
  const auto bytes = DecodeHex(credential);
  if (!bytes || bytes->size() < static_cast<std::size_t>(key_size)) return std::string(credential);
  // FormsOfCredential encodes the same prefixes. Change one without the other and templates can no
  // longer find this key in a rendering.
  const std::string user_key = utils::Base64Encode(std::string_view(*bytes).substr(0, key_size));
  const std::string server_key = keys.GenerateSS2022ServerKey(token_hash, cipher);
  if (server_key.empty()) return user_key;
  return server_key + ":" + user_key;
}

std::string FormatPluginOpts(const std::optional<std::map<std::string, std::string>>& opts) {
  std::string out;
  if (!opts) return out;
  // The map iterates in key order, so the text does not depend on how the options were entered:
  // obfs=http and host=x always give "host=x;obfs=http". Keys and values are not escaped here.
  for (const auto& [key, value] : *opts) {
    if (!out.empty()) out.push_back(';');
    out += key;
    out.push_back('=');
    out += value;
  }
  return out;
}

// An empty transport counts as tcp. When NewTrojanConfig refuses the settings, the node still gets
// a plain link with credential, address, port and name, but without transport, host, path or SNI.
std::string ToTrojanURI(const dto::Node& node, std::string_view credential) {
  const std::string transport = node.TransportProtocol.empty() ? "tcp" : node.TransportProtocol;
  try {
    const auto config = nvo::NewTrojanConfig(credential, transport, node.Host, node.Path, node.AllowInsecure, node.SNI);
    return config.ToURI(node.ServerAddress, node.SubscriptionPort, node.Name);
  } catch (const Error&) {
    return share_link::Build("trojan", credential, node.ServerAddress, node.SubscriptionPort, share_link::Query{},
                             node.Name);
  }
}

// Reads the first 32 characters as a UUID in lower case and ignores the rest:
// "0123456789ABCDEF0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef". A shorter
// credential, or one with another character among those 32, gives an empty string, which LinkOf
// takes as a reason to leave the node out.
std::string SubscriberUUID(std::string_view credential) {
  if (credential.size() < 32) return {};
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    // The dashes go in before digits 8, 12, 16 and 20, which makes the groups 8-4-4-4-12 and the
    // length 36.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    const char c = credential[i];
    if (!IsHexDigit(c)) return {};
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::vector<std::string> SplitALPN(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    // Without a comma, find returns npos, and substr then takes all that is left.
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Items that are empty after trimming vanish, so "h3, ,h3-29," gives "h3" and "h3-29".
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

// Builds a new config from the node's settings with the subscriber's credential put in, so the
// node's own config stays unchanged for the next subscriber. Nothing comes back when the node has
// no such settings or the constructor refuses them.
std::optional<nvo::Hysteria2Config> SubscriberHysteria2(const dto::Node& node, std::string_view credential) {
  if (!node.Hysteria2Config) return std::nullopt;
  const auto& c = *node.Hysteria2Config;
  try {
    return nvo::NewHysteria2Config(credential, c.CongestionControl(), c.Obfs(), c.ObfsPassword(), c.UpMbps(),
                                   c.DownMbps(), c.SNI(), c.AllowInsecure(), c.Fingerprint());
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<nvo::TUICConfig> SubscriberTUIC(const dto::Node& node, std::string_view credential) {
  if (!node.TUICConfig) return std::nullopt;
  const auto& c = *node.TUICConfig;
  try {
    // The operator's "h3, h3-29" is two protocols; " h3-29" would be none
    // a server offers.
    std::string alpn;
    for (const auto& item : SplitALPN(c.ALPN())) {
      if (!alpn.empty()) alpn.push_back(',');
      alpn += item;
    }
    // The credential goes in twice, once as a UUID and once verbatim, so a template of this link
    // has two kinds of gap to fill.
    return nvo::NewTUICConfig(SubscriberUUID(credential), credential, c.CongestionControl(), c.UDPRelayMode(), alpn,
                              c.SNI(), c.AllowInsecure(), c.DisableSNI());
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The link list before the outer encoding, where the credential's forms can still be found. Links
// are joined by single newlines with none at the end, and TemplatePieces relies on each starting a
// line.
std::string Base64Formatter::Inner(const std::vector<dto::Node>& nodes, std::string_view credential) const {
  std::string text;
  for (const auto& node : nodes) {
    const auto link = LinkOf(node, credential, keys_);
    if (!link) continue;
    if (!text.empty()) text.push_back('\n');
    text += *link;
  }
  return text;
}

std::string Base64Formatter::Outer(std::string inner) const {
  if (inner.empty()) return {};
  return utils::Base64Encode(inner);
}

std::string Base64Formatter::FormatWithPassword(const std::vector<dto::Node>& nodes,
                                                std::string_view credential) const {
  return Outer(Inner(nodes, credential));
}

namespace {

// What a credential becomes in a rendering, longest first so that no form
// is taken for a piece of another.
struct CredentialForms {
  std::string Hex;
  // This and the other key stay empty when the credential is not hex or has fewer than 64 digits;
  // an empty form is never searched for.
  std::string Key32;
  std::string UUID;
  std::string Key16;
};

// In YAML the hex digits and the user id are scalars of their own (quoted
// when they start with a digit); the keys stand inside quoted scalars.
CredentialForms FormsOfCredential(std::string_view credential, bool yaml) {
  // Hex is the credential as given, whether or not it is hex.
  CredentialForms forms{std::string(credential), {}, SubscriberUUID(credential), {}};
  if (const auto bytes = DecodeHex(credential); bytes && bytes->size() >= 32) {
    forms.Key32 = utils::Base64Encode(std::string_view(*bytes).substr(0, 32));
    forms.Key16 = utils::Base64Encode(std::string_view(*bytes).substr(0, 16));
  }
  if (yaml) {
    forms.Hex = utils::YAMLScalar(forms.Hex);
    if (!forms.UUID.empty()) forms.UUID = utils::YAMLScalar(forms.UUID);
  }
  return forms;
}

// A made-up credential of 64 hex digits whose first is a letter or a
// digit, as asked: YAML quotes the one and not the other.
std::string MadeUpCredential(bool digit_first) {
  std::string out = utils::RandomHex(32);
  // The random digit picks the new one by its character code, which keeps the text lower-case hex:
  // '7' is 55, so it turns into '5' (55 % 10) or 'b' (55 % 6 = 1).
  const unsigned char first = static_cast<unsigned char>(out[0]);
  out[0] = digit_first ? static_cast<char>('0' + first % 10) : static_cast<char>('a' + first % 6);
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

using TemplatePiece = CredentialTemplate::Piece;
using TemplateSlot = CredentialTemplate::Slot;

void AppendTemplateText(std::vector<TemplatePiece>& out, std::string_view text) {
  if (text.empty()) return;
  // Neighbouring text joins one piece. TemplatePieces adds unmatched text a character at a time
  // and later takes two pieces as proof of a gap, so both its size and its check depend on this.
  if (out.empty() || out.back().Kind != TemplateSlot::Text) out.push_back({TemplateSlot::Text, {}, {}});
  out.back().Text += text;
}

// The pieces of a rendering made with the credential whose forms are given.
// Where a link carries its credential inside base64 (a Shadowsocks
// userinfo, a VMess record), that base64 becomes a piece of its own over
// the decoded text's pieces.
std::vector<TemplatePiece> TemplatePieces(std::string_view text, const CredentialForms& forms, bool outer) {
  std::vector<TemplatePiece> out;
  // Tried in this order at each position. For a 64-digit credential the unquoted forms are 64, 44,
  // 36 and 24 characters long.
  const std::pair<TemplateSlot, const std::string*> slots[] = {{TemplateSlot::Hex, &forms.Hex},
                                                               {TemplateSlot::Key32, &forms.Key32},
                                                               {TemplateSlot::UUID, &forms.UUID},
                                                               {TemplateSlot::Key16, &forms.Key16}};
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A link starts a line ("vless://" holds "ss://" too).
    if (outer && (pos == 0 || text[pos - 1] == '\n')) {
      std::size_t start = std::string_view::npos;
      for (const std::string_view scheme : {"ss://", "vmess://"}) {
        if (text.substr(pos, scheme.size()) == scheme) start = pos + scheme.size();
      }
      if (start != std::string_view::npos) {
        std::size_t end = start;
        while (end < text.size() && IsBase64Char(text[end])) ++end;
        std::vector<TemplatePiece> inner;
        // The run ends at the first character outside the base64 alphabet, such as the '@' after a
        // userinfo or the end of the line. Padded base64 comes in groups of four, so another
        // length is left as text.
        if (end > start && (end - start) % 4 == 0) {
          try {
            // Passing false stops the decoded text from being searched for links of its own, so
            // the nesting is one level deep.
            inner = TemplatePieces(utils::Base64Decode(text.substr(start, end - start)), forms, false);
          } catch (const Error&) {
            inner.clear();
          }
        }
        // True when the decoded text holds at least one gap: text pieces are merged, so two pieces
        // cannot both be text. Otherwise the original characters are kept as they stand and need
        // not survive decoding and encoding again.
        const bool marked = inner.size() > 1 || (inner.size() == 1 && inner[0].Kind != TemplateSlot::Text);
        AppendTemplateText(out, text.substr(pos, start - pos));
        if (marked) {
          out.push_back({TemplateSlot::Base64, {}, std::move(inner)});
        } else {
          AppendTemplateText(out, text.substr(start, end - start));
        }
        // Goes on behind the base64; the rest of the link, such as its name, is scanned like any
        // other text.
        pos = end;
        continue;
      }
    }
    bool matched = false;
    for (const auto& [slot, form] : slots) {
      // An empty form must be skipped, since it would match everywhere without moving pos and the
      // loop would never end.
      if (form->empty() || text.substr(pos, form->size()) != *form) continue;
      out.push_back({slot, {}, {}});
      pos += form->size();
      matched = true;
      break;
    }
    if (!matched) AppendTemplateText(out, text.substr(pos++, 1));
  }
  return out;
}

void FillTemplate(std::string& out, const std::vector<TemplatePiece>& pieces, const CredentialForms& forms) {
  for (const auto& piece : pieces) {
    switch (piece.Kind) {
      case TemplateSlot::Text:
        out += piece.Text;
        break;
      case TemplateSlot::Hex:
        out += forms.Hex;
        break;
      case TemplateSlot::UUID:
        out += forms.UUID;
        break;
      case TemplateSlot::Key16:
        out += forms.Key16;
        break;
      case TemplateSlot::Key32:
        out += forms.Key32;
        break;
      // Encoded anew for each credential, because base64 turns three bytes at a time into four
      // characters: a credential that does not start on such a boundary shares characters with its
      // neighbours and cannot be pasted in.
      case TemplateSlot::Base64: {
        std::string inner;
        FillTemplate(inner, piece.Inner, forms);
        out += utils::Base64Encode(inner);
        break;
      }
    }
  }
}

}  // namespace

// Calls render twice, once to cut the template and once to test it, so render must give the same
// output for the same credential. An exception from it means no template rather than an error for
// the caller.
std::optional<CredentialTemplate> CredentialTemplate::Of(const std::function<std::string(std::string_view)>& render,
                                                         bool yaml) {
  // Made up afresh each time, so that no stored text can pose as one of
  // their forms; one starts with a letter and one with a digit, so a place
  // that quotes only one of them is found out.
  const std::string first = MadeUpCredential(false);
  const std::string second = MadeUpCredential(true);
  try {
    const std::string marked = render(first);
    CredentialTemplate out;
    out.pieces_ = TemplatePieces(marked, FormsOfCredential(first, yaml), true);
    out.size_ = marked.size();
    out.yaml_ = yaml;
    // The proof that the template is complete. A form that was not recognised stays in the pieces
    // as text of the first credential, so filling in the second one differs from rendering it and
    // the template is refused.
    if (out.Fill(second) != render(second)) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Expects a credential shaped like the made-up ones, 64 hex digits. The forms are derived with the
// same YAML setting the template was cut with, so quotes are added again where they are needed.
std::string CredentialTemplate::Fill(std::string_view credential) const {
  std::string out;
  // The margin leaves room for forms that come out longer than the first ones, such as quoted
  // scalars; it is only a hint and the string can still grow.
  out.reserve(size_ + 64);
  FillTemplate(out, pieces_, FormsOfCredential(credential, yaml_));
  return out;
}

std::string V2RayFormatter::FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const {
  auto servers = nlohmann::ordered_json::array();
  std::size_t skipped = 0;
  for (const auto& node : nodes) {
    if (node.Protocol != "shadowsocks") {
      ++skipped;
      continue;
    }
    nlohmann::ordered_json server = nlohmann::ordered_json::object();
    AddShadowsocksMembers(server, node, credential, keys_);
    servers.push_back(std::move(server));
  }
  // Other protocols are left out quietly as long as one Shadowsocks node remains. The error is for
  // a list that had nodes but none of that kind; an empty list gives an empty array.
  if (servers.empty() && skipped > 0) {
    throw ::tavok::shared::errors::NewNotFoundError(
        "v2ray format only supports Shadowsocks protocol, please use base64 or clash format instead");
  }
  return utils::DumpJSONIndented(servers, 2);
}

std::string SIP008Formatter::FormatWithPassword(const std::vector<dto::Node>& nodes,
                                                std::string_view credential) const {
  auto servers = nlohmann::ordered_json::array();
  std::unordered_map<std::uint64_t, int> seen;
  std::size_t skipped = 0;
  for (const auto& node : nodes) {
    if (node.Protocol != "shadowsocks") {
      ++skipped;
      continue;
    }
    // Clients tell servers apart by id, and a forward copy shares its
    // target's node id.
    const int n = ++seen[node.ID];
    // The first server of a node keeps the plain id and repeats get a counter: node 7 listed three
    // times gives node_7, node_7_2 and node_7_3. The numbers follow the order of the list, so
    // reordering copies swaps their ids.
    std::string id = "node_" + std::to_string(node.ID);
    if (n > 1) id += "_" + std::to_string(n);
    nlohmann::ordered_json server = nlohmann::ordered_json::object();
    // Set before the shared members so that it comes first in the object.
    server["id"] = std::move(id);
    AddShadowsocksMembers(server, node, credential, keys_);
    servers.push_back(std::move(server));
  }
  // The same rule as in the v2ray format: an empty node list still yields a document, with an
  // empty servers array.
  if (servers.empty() && skipped > 0) {
    throw ::tavok::shared::errors::NewNotFoundError(
        "sip008 format only supports Shadowsocks protocol, please use base64 or clash format instead");
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = 1;
  doc["servers"] = std::move(servers);
  return utils::DumpJSONIndented(doc, 2);
}

}  // namespace tavok::application::node::usecases
