/*
 * Assembles the notification subsystem from the bottom up: repositories over the database,
 * adapters that fit them to the use cases, the facade, and the HTTP handler on top. Each layer
 * takes the pointers of the one before it, so the steps can't be reordered without passing on
 * empty pointers. The result shares ownership of the repositories, the facade and the Markdown
 * service with the objects built over them.
 */
#include "internal/interfaces/http/wire/notification.hpp"

#include <utility>

#include "internal/application/notification/adapters/adapters.hpp"
#include "internal/application/notification/services/notification_facade.hpp"
#include "internal/infrastructure/repository/announcement_repository.hpp"
#include "internal/infrastructure/repository/notification_repository.hpp"
#include "internal/infrastructure/repository/notification_template_repository.hpp"
#include "internal/interfaces/http/handlers/notification_handler.hpp"
#include "internal/shared/services/markdown/markdown_service.hpp"

namespace tavok::interfaces::http::wire {

namespace notification_app = application::notification;
namespace repo = infrastructure::repository;

NotificationDeps NewNotification(const std::shared_ptr<shared::db::Database>& db,
                                 std::shared_ptr<domain::user::Repository> users,
                                 const shared::logger::LoggerPtr& logger) {
  NotificationDeps deps;
  // 1. The stores, each with its mapper.
  deps.AnnouncementRepo = std::make_shared<repo::AnnouncementRepositoryImpl>(db);
  deps.NotificationRepo = std::make_shared<repo::NotificationRepositoryImpl>(db);
  deps.TemplateRepo = std::make_shared<repo::NotificationTemplateRepositoryImpl>(db);

  // 2. The use cases' ports over them and over the user store.
  auto announcements = std::make_shared<notification_app::AnnouncementRepositoryAdapter>(deps.AnnouncementRepo);
  auto notifications = std::make_shared<notification_app::NotificationRepositoryAdapter>(deps.NotificationRepo);
  auto templates = std::make_shared<notification_app::TemplateRepositoryAdapter>(deps.TemplateRepo);
  // The users pointer came in by value and is given up here, so it is empty from this line on.
  auto user_ids = std::make_shared<notification_app::UserRepositoryAdapter>(std::move(users));

  // 3. Markdown, the facade and the handler.
  deps.Markdown = shared::services::markdown::NewMarkdownService();
  // The four adapters are moved in because nothing else needs them, while Markdown is passed as a
  // copy since deps hands it out too.
  deps.NotificationService = notification_app::NewServiceDDD(
      std::move(announcements), std::move(notifications), std::move(templates), std::move(user_ids),
      std::make_shared<notification_app::AnnouncementFactoryAdapter>(),
      std::make_shared<notification_app::NotificationFactoryAdapter>(),
      std::make_shared<notification_app::TemplateFactoryAdapter>(), deps.Markdown, logger);
  deps.NotificationHandler = std::make_shared<handlers::NotificationHandler>(deps.NotificationService, logger);
  return deps;
}

}  // namespace tavok::interfaces::http::wire
