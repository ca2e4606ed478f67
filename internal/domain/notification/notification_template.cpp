/*
 * Keeps a title and a content text as templates and renders them with a caller's variables.
 * Creation and Update parse both texts only to prove that they parse; the raw strings are what is
 * stored, and Render parses them again on each call. Reconstruction skips the length and syntax
 * checks, so a stored text that does not parse first shows up as an error in Render.
 */
#include "internal/domain/notification/notification_template.hpp"

#include <nlohmann/json.hpp>

#include "internal/domain/notification/announcement.hpp"
#include "internal/domain/notification/entity_support.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/services/texttemplate/text_template.hpp"

namespace tavok::domain::notification {

namespace {

namespace errors = ::tavok::shared::errors;
using ::tavok::shared::services::texttemplate::Template;

void CheckTexts(const std::string& name, const std::string& title, const std::string& content) {
  CheckText("name", name, kMaxTemplateNameBytes);
  CheckText("title", title, kMaxTitleBytes);
  CheckText("content", content, kMaxTemplateContentBytes);
}

// The context passed here is what tells failures apart: the same parser serves title and content,
// at creation, update and rendering, and each caller supplies its own wording.
Template ParseOrWrap(const char* name, const std::string& text, const char* context) {
  return errors::WrapErrors(context, [&] { return Template::Parse(name, text); });
}

}  // namespace

NotificationTemplate NewNotificationTemplate(valueobjects::TemplateType template_type, std::string name,
                                             std::string title, std::string content,
                                             std::optional<std::vector<std::string>> variables) {
  if (!template_type.IsValid()) throw errors::Error("invalid template type");
  CheckTexts(name, title, content);
  // Refused here rather than stored to fail at every render.
  ParseOrWrap("title", title, "invalid title template syntax");
  ParseOrWrap("content", content, "invalid content template syntax");
  NotificationTemplate t;
  t.template_type_ = std::move(template_type);
  t.name_ = std::move(name);
  t.title_ = std::move(title);
  t.content_ = std::move(content);
  // An absent list and an empty one both become an empty vector, so the difference is not kept.
  t.variables_ = std::move(variables).value_or(std::vector<std::string>{});
  t.enabled_ = true;
  t.created_at_ = t.updated_at_ = StampNow();
  return t;
}

NotificationTemplate ReconstructNotificationTemplate(std::uint64_t id, valueobjects::TemplateType template_type,
                                                     std::string name, std::string title, std::string content,
                                                     std::optional<std::vector<std::string>> variables, bool enabled,
                                                     Instant created_at, Instant updated_at) {
  if (id == 0) throw errors::Error("template ID cannot be zero");
  if (!template_type.IsValid()) throw errors::Error("invalid template type");
  // Of the texts only the name is checked; an empty or overlong title or content still loads.
  if (name.empty()) throw errors::Error("name is required");
  NotificationTemplate t;
  t.id_ = id;
  t.template_type_ = std::move(template_type);
  t.name_ = std::move(name);
  t.title_ = std::move(title);
  t.content_ = std::move(content);
  t.variables_ = std::move(variables).value_or(std::vector<std::string>{});
  t.enabled_ = enabled;
  t.created_at_ = created_at;
  t.updated_at_ = updated_at;
  return t;
}

void NotificationTemplate::SetID(std::uint64_t id) {
  if (id_ != 0) throw errors::Error("template ID is already set");
  if (id == 0) throw errors::Error("template ID cannot be zero");
  id_ = id;
}

RenderedTemplate NotificationTemplate::Render(const nlohmann::json& variables) const {
  // Refused before any parsing, so a disabled template reports this even when its texts are broken
  // too.
  if (!enabled_) throw errors::Error("template is disabled");
  // Both texts are parsed before either is executed, so a content text that does not parse is
  // reported ahead of a title that fails to execute.
  const Template title = ParseOrWrap("title", title_, "failed to parse title template");
  const Template content = ParseOrWrap("content", content_, "failed to parse content template");
  RenderedTemplate out;
  out.Title = errors::WrapErrors("failed to execute title template", [&] { return title.Execute(variables); });
  // A throw here discards the title already rendered; the caller gets both texts or none.
  out.Content = errors::WrapErrors("failed to execute content template", [&] { return content.Execute(variables); });
  return out;
}

void NotificationTemplate::Update(std::string name, std::string title, std::string content,
                                  std::optional<std::vector<std::string>> variables) {
  // The checks and both parses come before the first assignment. A good title with a content that
  // does not parse therefore replaces neither, and updatedAt stays.
  CheckTexts(name, title, content);
  ParseOrWrap("title", title, "invalid title template syntax");
  ParseOrWrap("content", content, "invalid content template syntax");
  name_ = std::move(name);
  title_ = std::move(title);
  content_ = std::move(content);
  // The list is replaced, not merged: passing no variables clears the stored names.
  variables_ = std::move(variables).value_or(std::vector<std::string>{});
  updated_at_ = StampNow();
}

void NotificationTemplate::Enable() {
  // Enabling an enabled template is no change, so updatedAt must not move.
  if (enabled_) return;
  enabled_ = true;
  updated_at_ = StampNow();
}

void NotificationTemplate::Disable() {
  if (!enabled_) return;
  enabled_ = false;
  updated_at_ = StampNow();
}

}  // namespace tavok::domain::notification
