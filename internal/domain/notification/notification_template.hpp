#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/notification/valueobjects/template_type.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::notification {

using ::tavok::shared::Instant;

inline constexpr std::size_t kMaxTemplateNameBytes = 100;
inline constexpr std::size_t kMaxTemplateContentBytes = 10000;

struct RenderedTemplate {
  std::string Title;
  std::string Content;
};

// A title and a content text with placeholders ("{{.name}}", see
// shared/services/texttemplate) that turn a map of variables into a
// notification's texts. A plain value; failing operations throw
// errors::Error and leave it as it was.
class NotificationTemplate {
 public:
  std::uint64_t ID() const { return id_; }
  const valueobjects::TemplateType& TemplateType() const { return template_type_; }
  const std::string& Name() const { return name_; }
  const std::string& Title() const { return title_; }
  const std::string& Content() const { return content_; }
  // The names of the variables the texts expect; informational only.
  std::vector<std::string> Variables() const { return variables_; }
  bool Enabled() const { return enabled_; }
  Instant CreatedAt() const { return created_at_; }
  Instant UpdatedAt() const { return updated_at_; }

  // "template ID is already set", "template ID cannot be zero".
  void SetID(std::uint64_t id);

  // Both texts executed with `variables` (a JSON object; a key it lacks
  // prints "<no value>"): "template is disabled", "failed to parse title
  // template: ...", "failed to parse content template: ...", "failed to
  // execute title template: ...", "failed to execute content template: ...".
  RenderedTemplate Render(const nlohmann::json& variables) const;

  // Replaces name, title, content and variables under the creation limits,
  // refusing texts that do not parse: "invalid title template syntax: ...",
  // "invalid content template syntax: ...". Type and enabled flag stay.
  void Update(std::string name, std::string title, std::string content,
              std::optional<std::vector<std::string>> variables);

  void Enable();
  void Disable();

 private:
  friend NotificationTemplate NewNotificationTemplate(valueobjects::TemplateType template_type, std::string name,
                                                      std::string title, std::string content,
                                                      std::optional<std::vector<std::string>> variables);
  friend NotificationTemplate ReconstructNotificationTemplate(std::uint64_t id,
                                                              valueobjects::TemplateType template_type,
                                                              std::string name, std::string title, std::string content,
                                                              std::optional<std::vector<std::string>> variables,
                                                              bool enabled, Instant created_at, Instant updated_at);
  NotificationTemplate() = default;

  std::uint64_t id_ = 0;
  valueobjects::TemplateType template_type_;
  std::string name_;
  std::string title_;
  std::string content_;
  std::vector<std::string> variables_;
  bool enabled_ = true;
  Instant created_at_{};
  Instant updated_at_{};
};

// A new enabled template with id 0. Checks, in order: "invalid template
// type", "name is required", "name exceeds maximum length of 100
// characters", "title is required", "title exceeds maximum length of 200
// characters", "content is required", "content exceeds maximum length of
// 10000 characters", then that both texts parse: "invalid title template
// syntax: ...", "invalid content template syntax: ...".
NotificationTemplate NewNotificationTemplate(valueobjects::TemplateType template_type, std::string name,
                                             std::string title, std::string content,
                                             std::optional<std::vector<std::string>> variables);

// A template as stored. Checks only: "template ID cannot be zero", "invalid
// template type", "name is required".
NotificationTemplate ReconstructNotificationTemplate(std::uint64_t id, valueobjects::TemplateType template_type,
                                                     std::string name, std::string title, std::string content,
                                                     std::optional<std::vector<std::string>> variables, bool enabled,
                                                     Instant created_at, Instant updated_at);

}  // namespace tavok::domain::notification
