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

// A YAML document holding `proxies`, one entry per record. Text that a YAML
// reader would take for a number, a boolean or null is written quoted, so
// every value keeps its type.
class ClashFormatter final : public SubscriptionFormatter {
 public:
  explicit ClashFormatter(domain::node::NodeServerCredentials keys) : keys_(std::move(keys)) {}
  std::string ContentType() const override { return std::string(kContentTypeYAML); }
  std::string FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const override;

 private:
  domain::node::NodeServerCredentials keys_;
};

// "[Proxy]" and one line per record that Surge can express (VLESS cannot).
class SurgeFormatter final : public SubscriptionFormatter {
 public:
  explicit SurgeFormatter(domain::node::NodeServerCredentials keys) : keys_(std::move(keys)) {}
  std::string ContentType() const override { return std::string(kContentTypeText); }
  std::string FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const override;

 private:
  domain::node::NodeServerCredentials keys_;
};

}  // namespace tavok::application::node::usecases
