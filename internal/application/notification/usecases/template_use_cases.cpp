/*
 * Creates, renders and lists notification templates on top of the repository port. Each Execute
 * throws on a failure that stops it, with a prefix that names the failed step, and hands out
 * response objects rather than entities. Creation goes from the factory to the store and then to
 * the response. Rendering looks a template up by type, fills it with the request's data and turns
 * the filled content into HTML. The use cases keep no state between calls beyond the shared ports
 * and the logger.
 */
#include "internal/application/notification/usecases/template_use_cases.hpp"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/notification/usecases/logged_step.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/services/markdown/markdown_service.hpp"
#include "internal/shared/services/texttemplate/text_template.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::application::notification {

namespace {
namespace errors = shared::errors;
using domain::notification::NotificationTemplate;
}  // namespace

CreateTemplateUseCase::CreateTemplateUseCase(std::shared_ptr<NotificationTemplateRepository> repo,
                                             std::shared_ptr<TemplateFactory> factory, shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), factory_(std::move(factory)), log_(std::move(log)) {}

TemplateResponse CreateTemplateUseCase::Execute(const shared::Context& ctx, const CreateTemplateRequest& req) const {
  log_->Info("executing create template use case", "template_type", shared::utils::Echo(req.TemplateType), "name",
             shared::utils::Echo(req.Name));
  // The entity is built before the store is touched, so refused input saves nothing. The reason of
  // the refusal takes the place of %w in the message.
  NotificationTemplate t = LoggedStep(
      log_, "failed to create template entity", errors::NewValidationError("failed to create template: %w"),
      [&] { return factory_->CreateTemplate(req.TemplateType, req.Name, req.Title, req.Content, req.Variables); });
  // Create receives the entity by non-const reference, and its ID is read only afterwards, for the
  // log and the response.
  LoggedStep(log_, "failed to persist template", "failed to save template", [&] { repo_->Create(ctx, t); });
  log_->Info("template created successfully", "id", t.ID());
  return ToTemplateResponse(t);
}

RenderTemplateUseCase::RenderTemplateUseCase(std::shared_ptr<NotificationTemplateRepository> repo,
                                             std::shared_ptr<const MarkdownService> markdown,
                                             shared::logger::LoggerPtr log)
    : repo_(std::move(repo)),
      markdown_(std::move(markdown)),
      log_(shared::logger::Required(std::move(log), "RenderTemplateUseCase")) {
  // The members are tested, not the parameters, which the initializer list has already moved from.
  // A missing dependency thus stops construction instead of failing in the first Execute.
  if (!repo_) throw std::invalid_argument("RenderTemplateUseCase: no template repository");
  if (!markdown_) throw std::invalid_argument("RenderTemplateUseCase: no markdown service");
}

RenderTemplateResponse RenderTemplateUseCase::Execute(const shared::Context& ctx,
                                                      const RenderTemplateRequest& req) const {
  log_->Info("executing render template use case", "template_type", shared::utils::Echo(req.TemplateType));
  const NotificationTemplate t = [&] {
    try {
      return repo_->FindByType(ctx, req.TemplateType);
    } catch (...) {
      // The exception is held as a pointer so that it can be classified first and then logged or
      // wrapped unchanged.
      const std::exception_ptr failure = std::current_exception();
      // A type no template has is the client's mistake, which the request's
      // own record carries.
      if (errors::IsNotFoundError(failure)) {
        throw errors::NewNotFoundError("template", shared::utils::Echo(req.TemplateType));
      }
      log_->Error("failed to find template", "template_type", shared::utils::Echo(req.TemplateType), "error", failure);
      errors::Wrap("failed to find template", failure);
    }
  }();
  // A request without data renders against an empty JSON object, so Render gets an object instead
  // of null.
  static const nlohmann::json kNoData = nlohmann::json::object();
  const domain::notification::RenderedTemplate rendered = [&] {
    try {
      return t.Render(req.Data ? *req.Data : kNoData);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      log_->Error("failed to render template", "error", failure);
      // A stored text that does not parse is the template's fault, told
      // as the parser tells it.
      if (errors::FindError<shared::services::texttemplate::SyntaxError>(failure)) {
        // The parser's message is passed on without a prefix, with the original failure attached
        // as the cause. Other render failures get the "failed to render template" prefix below.
        throw errors::NewValidationError(errors::Message(failure)).WithCause(failure);
      }
      errors::Wrap("failed to render template", failure);
    }
  }();
  RenderTemplateResponse out;
  out.Title = rendered.Title;
  out.Content = rendered.Content;
  // The HTML is an extra: if the conversion throws, ContentHTML stays unset, and the title and
  // plain content are still returned.
  if (auto failure = errors::Capture([&] { out.ContentHTML = markdown_->ToHTMLSanitized(rendered.Content); })) {
    log_->Warn("failed to convert markdown to html", "template_type", shared::utils::Echo(req.TemplateType), "error",
               failure);
  }
  return out;
}

ListTemplatesUseCase::ListTemplatesUseCase(std::shared_ptr<NotificationTemplateRepository> repo,
                                           shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(std::move(log)) {}

std::vector<TemplateResponse> ListTemplatesUseCase::Execute(const shared::Context& ctx) const {
  log_->Info("executing list templates use case");
  // The mapping runs after LoggedStep has returned, so only a failure of the store is logged and
  // prefixed here.
  return ToTemplateResponseList(
      LoggedStep(log_, "failed to list templates", "failed to list templates", [&] { return repo_->FindAll(ctx); }));
}

}  // namespace tavok::application::notification
