#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/application/node/usecases/clash_surge_formatter.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::node::usecases {

// Operator templates: "custom.<format>.<ext>" files in one directory, read
// once at start-up (a changed file takes effect after a restart). The map is
// written only by Load, before requests are served, and read without a lock
// afterwards.
class SubscriptionTemplateLoader {
 public:
  SubscriptionTemplateLoader(std::string path, shared::logger::LoggerPtr log);

  // Reads the directory; problems are logged and the file passed over. A
  // missing directory leaves every format on its built-in output.
  void Load();
  // The template of a format (trimmed, case-insensitive), if one was read.
  std::optional<std::string_view> Get(std::string_view format) const;
  std::size_t Count() const { return templates_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> templates_;
  std::string path_;
  shared::logger::LoggerPtr log_;
};

// Fills templates: into a Clash template the subscriber's proxies (in place
// of the first "# {{PROXIES}}") and their names (every "{{PROXY_NAMES}}");
// a Surge template is served as it is.
class TemplateRenderer {
 public:
  TemplateRenderer(std::shared_ptr<const SubscriptionTemplateLoader> loader, domain::node::NodeServerCredentials keys)
      : loader_(std::move(loader)), keys_(std::move(keys)) {}

  // Throw errors::Error "no clash template found" / "no surge template
  // found" without a template.
  std::string RenderClash(const std::vector<dto::Node>& nodes, std::string_view credential) const;
  std::string RenderSurge(const std::vector<dto::Node>& nodes, std::string_view credential) const;

 private:
  std::shared_ptr<const SubscriptionTemplateLoader> loader_;
  domain::node::NodeServerCredentials keys_;
};

// The template when there is one, the built-in format otherwise (also when
// rendering fails).
class TemplateClashFormatter final : public SubscriptionFormatter {
 public:
  TemplateClashFormatter(std::shared_ptr<const TemplateRenderer> renderer, ClashFormatter fallback)
      : renderer_(std::move(renderer)), default_formatter_(std::move(fallback)) {}
  std::string ContentType() const override { return default_formatter_.ContentType(); }
  std::string FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const override;
  // The operator's template only places the built-in entries.
  bool Spliceable() const override { return true; }
  bool CredentialAsYAMLScalar() const override { return true; }

 private:
  std::shared_ptr<const TemplateRenderer> renderer_;
  ClashFormatter default_formatter_;
};

class TemplateSurgeFormatter final : public SubscriptionFormatter {
 public:
  TemplateSurgeFormatter(std::shared_ptr<const TemplateRenderer> renderer, SurgeFormatter fallback)
      : renderer_(std::move(renderer)), default_formatter_(std::move(fallback)) {}
  std::string ContentType() const override { return default_formatter_.ContentType(); }
  std::string FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const override;
  // The operator's template carries no credential.
  bool Spliceable() const override { return true; }

 private:
  std::shared_ptr<const TemplateRenderer> renderer_;
  SurgeFormatter default_formatter_;
};

}  // namespace tavok::application::node::usecases
