#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavok::domain::node::valueobjects {

// A Shadowsocks cipher. The empty value stands for "no cipher" on nodes of
// other protocols; NewEncryptionConfig only builds one of ValidMethods().
class EncryptionConfig {
 public:
  EncryptionConfig() = default;

  const std::string& Method() const { return method_; }
  bool Equals(const EncryptionConfig& other) const { return method_ == other.method_; }
  friend bool operator==(const EncryptionConfig&, const EncryptionConfig&) = default;

  // The credential part of a Shadowsocks link: "method:password" in URL-safe
  // base64 with "=" padding.
  std::string ToShadowsocksURI(std::string_view password) const;

  friend EncryptionConfig NewEncryptionConfig(std::string_view method);

 private:
  explicit EncryptionConfig(std::string method) : method_(std::move(method)) {}
  std::string method_;
};

// Throws errors::Error "unsupported encryption method: <method>".
EncryptionConfig NewEncryptionConfig(std::string_view method);

using PluginOpts = std::map<std::string, std::string>;

// A Shadowsocks plugin with its options. Shared and never changed after it
// is built.
class PluginConfig {
 public:
  const std::string& Plugin() const { return plugin_; }
  const PluginOpts& Opts() const { return opts_; }

  bool Equals(const PluginConfig& other) const { return plugin_ == other.plugin_ && opts_ == other.opts_; }

  // "key=value" pairs joined by ";" in key order; keys and values as held.
  std::string ToPluginOpts() const;

  friend std::shared_ptr<const PluginConfig> NewPluginConfig(std::string_view plugin, std::optional<PluginOpts> opts);

 private:
  PluginConfig(std::string plugin, PluginOpts opts) : plugin_(std::move(plugin)), opts_(std::move(opts)) {}
  std::string plugin_;
  PluginOpts opts_;
};

using PluginConfigPtr = std::shared_ptr<const PluginConfig>;

// Absent options become an empty map. Throws errors::Error "plugin name
// cannot be empty".
PluginConfigPtr NewPluginConfig(std::string_view plugin, std::optional<PluginOpts> opts);

// Both absent is equal, exactly one absent is not.
bool PluginConfigEquals(const PluginConfigPtr& a, const PluginConfigPtr& b);

}  // namespace tavok::domain::node::valueobjects
