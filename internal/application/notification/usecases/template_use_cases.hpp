#pragma once

#include <memory>
#include <vector>

#include "internal/application/notification/dto/notification_dto.hpp"
#include "internal/application/notification/usecases/ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::notification {

// A new enabled template. The entity's refusals answer 400 "failed to
// create template: <reason>"; a live template of the same type 409
// "template already exists" (inside "failed to save template: ...").
class CreateTemplateUseCase {
 public:
  CreateTemplateUseCase(std::shared_ptr<NotificationTemplateRepository> repo, std::shared_ptr<TemplateFactory> factory,
                        shared::logger::LoggerPtr log);
  TemplateResponse Execute(const shared::Context& ctx, const CreateTemplateRequest& req) const;

 private:
  std::shared_ptr<NotificationTemplateRepository> repo_;
  std::shared_ptr<TemplateFactory> factory_;
  shared::logger::LoggerPtr log_;
};

// Renders the template of a type with the given data. An unknown type or a
// type without a template: 404 "template" with the type as details.
class RenderTemplateUseCase {
 public:
  RenderTemplateUseCase(std::shared_ptr<NotificationTemplateRepository> repo,
                        std::shared_ptr<const MarkdownService> markdown, shared::logger::LoggerPtr log);
  RenderTemplateResponse Execute(const shared::Context& ctx, const RenderTemplateRequest& req) const;

 private:
  std::shared_ptr<NotificationTemplateRepository> repo_;
  std::shared_ptr<const MarkdownService> markdown_;
  shared::logger::LoggerPtr log_;
};

// Up to 1000 templates, newest first, every type and state.
class ListTemplatesUseCase {
 public:
  ListTemplatesUseCase(std::shared_ptr<NotificationTemplateRepository> repo, shared::logger::LoggerPtr log);
  std::vector<TemplateResponse> Execute(const shared::Context& ctx) const;

 private:
  std::shared_ptr<NotificationTemplateRepository> repo_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::notification
