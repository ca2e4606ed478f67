#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::resource {
class Repository;
}
namespace tavok::application::setting {
class ServiceDDD;
}
namespace tavok::interfaces::http::handlers {
class SettingHandler;
class TicketHandler;
class NotificationHandler;
class ResourceGroupHandler;
class AdminSubscriptionHandler;
}  // namespace tavok::interfaces::http::handlers

namespace tavok::interfaces::http::wire {

struct SettingDeps;
struct NotificationDeps;
struct Stores;
struct SubscriptionDeps;

// The administrator side of several subsystems, as far as they exist: the
// resource-group handler and the group store it was built over, the
// settings handler and facade taken over from SettingDeps, the ticket
// handler (tickets are served to every signed-in user; assigning and
// deleting take the administrator role), and the notification and
// announcement handler taken over from NotificationDeps.
struct AdminDeps {
  std::shared_ptr<handlers::ResourceGroupHandler> AdminResourceGroupHandler;
  // /admin/subscriptions, over the subscription store and use cases of
  // SubscriptionDeps.
  std::shared_ptr<handlers::AdminSubscriptionHandler> AdminSubscriptionHandler;
  std::shared_ptr<handlers::SettingHandler> SettingHandler;
  std::shared_ptr<handlers::TicketHandler> TicketHandler;
  std::shared_ptr<handlers::NotificationHandler> NotificationHandler;
  std::shared_ptr<domain::resource::Repository> ResourceGroupRepo;
  std::shared_ptr<application::setting::ServiceDDD> SettingService;
};

// Builds the resource-group use cases and handler over the stores (a group
// delete strips the group from the forward rules in the same transaction),
// the ticket store, its seven use cases and handler (assignees are checked
// against the user store: only administrators take tickets), and takes the
// settings facade and handler from `settings` and the notification handler
// from `notifications`, the same objects. Touches no storage while
// building.
AdminDeps NewAdmin(const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
                   const Stores& stores, const SubscriptionDeps& subscriptions, const SettingDeps& settings,
                   const NotificationDeps& notifications);

}  // namespace tavok::interfaces::http::wire
