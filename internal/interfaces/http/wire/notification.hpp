#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}
namespace tavok::shared::services::markdown {
class MarkdownService;
}
namespace tavok::domain::user {
class Repository;
}
namespace tavok::domain::notification {
class AnnouncementRepository;
class NotificationRepository;
class NotificationTemplateRepository;
}  // namespace tavok::domain::notification
namespace tavok::application::notification {
class ServiceDDD;
}
namespace tavok::interfaces::http::handlers {
class NotificationHandler;
}

namespace tavok::interfaces::http::wire {

// What the notification subsystem gives the rest of the process: the
// handler of its routes (the administration assembly hands it on as its
// NotificationHandler), the facade, the three stores and the Markdown
// service.
struct NotificationDeps {
  std::shared_ptr<handlers::NotificationHandler> NotificationHandler;
  std::shared_ptr<application::notification::ServiceDDD> NotificationService;
  std::shared_ptr<domain::notification::AnnouncementRepository> AnnouncementRepo;
  std::shared_ptr<domain::notification::NotificationRepository> NotificationRepo;
  std::shared_ptr<domain::notification::NotificationTemplateRepository> TemplateRepo;
  std::shared_ptr<const shared::services::markdown::MarkdownService> Markdown;
};

// The one place the notification subsystem is built: the three stores over
// the database with their mappers, the use cases' adapters (the user
// adapter over the users subsystem's store), the Markdown service, the
// facade and the handler. Reaches nothing while building.
NotificationDeps NewNotification(const std::shared_ptr<shared::db::Database>& db,
                                 std::shared_ptr<domain::user::Repository> users,
                                 const shared::logger::LoggerPtr& logger);

}  // namespace tavok::interfaces::http::wire
