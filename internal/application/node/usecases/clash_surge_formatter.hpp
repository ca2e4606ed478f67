#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/application/node/usecases/subscription_formatter.hpp"

namespace tavok::application::node::usecases {

// The Clash proxy entries of a list of records: every protocol with its
// settings gets its own entry type; a record that cannot be written (no
// settings, no usable credential) gets none and is left out of `Names` too,
// so a configuration never names a proxy it lacks.
struct ClashProxies {
  std::vector<std::string> Names;
  // The entries as a bare YAML block sequence ("[]" for none).
  std::string SequenceYAML;
};
ClashProxies RenderClashProxies(const domain::node::NodeServerCredentials& keys, const std::vector<dto::Node>& nodes,
                                std::string_view credential);

// A YAML document holding `proxies`, one entry per record that Clash can
// express (not VMess over QUIC, not Shadowsocks with a plugin Clash lacks;
// nothing without the subscriber's credential). Every text goes through
// the one YAML scalar writer (shared/utils/escape.hpp): it keeps its type
// and, names included, reads back unchanged (U+FFFD for bytes that are not
// UTF-8).
class ClashFormatter final : public SubscriptionFormatter {
 public:
  explicit ClashFormatter(domain::node::NodeServerCredentials keys) : keys_(std::move(keys)) {}
  std::string ContentType() const override { return std::string(kContentTypeYAML); }
  std::string FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const override;
  bool Spliceable() const override { return true; }
  bool CredentialAsYAMLScalar() const override { return true; }

 private:
  domain::node::NodeServerCredentials keys_;
};

// A record's name as a Surge proxy name, which ends at the first "=" and
// is listed between commas in policy groups: "," and "=" become U+FF0C and
// U+FF1D, controls and line breaks a space, bytes that are not UTF-8
// U+FFFD; blanks at either end go, and a leading "#", ";" or "/" of "//"
// (a comment) becomes its full-width form. An empty result is "node_<id>".
std::string SurgeName(const dto::Node& node);

// "[Proxy]" and one line per record that Surge can express (see SurgeLine).
class SurgeFormatter final : public SubscriptionFormatter {
 public:
  explicit SurgeFormatter(domain::node::NodeServerCredentials keys) : keys_(std::move(keys)) {}
  std::string ContentType() const override { return std::string(kContentTypeText); }
  std::string FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const override;
  bool Spliceable() const override { return true; }

 private:
  domain::node::NodeServerCredentials keys_;
};

}  // namespace tavok::application::node::usecases
