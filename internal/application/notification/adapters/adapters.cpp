/*
 * Connects the notification use cases to the domain stores and constructors. The store adapters
 * forward each call, translating between two conventions as they go: a lookup's empty optional
 * becomes a not-found exception, and a domain page becomes the ListResult of the use cases. The
 * user adapter is the one with a loop of its own, gathering ids page by page. The factory adapters
 * turn type strings into value objects before they call the domain constructors. Nothing is caught
 * here, so whatever a store or constructor throws reaches the use case unchanged.
 */
#include "internal/application/notification/adapters/adapters.hpp"

#include <utility>

#include "internal/domain/user/repository.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::notification {

namespace {

namespace errors = shared::errors;
namespace vo = domain::notification::valueobjects;
using domain::notification::Announcement;
using domain::notification::Notification;
using domain::notification::NotificationTemplate;

// Unwraps a lookup result, so that callers of the FindBy methods get a plain entity and never test
// for absence. The optional is taken by value, which lets the entity be moved out of the temporary
// the store returned instead of copied.
template <typename T>
T Found(std::optional<T> entity, const char* not_found) {
  // This check must come before the dereference: reading an empty optional is undefined behaviour.
  if (!entity) throw errors::NewNotFoundError(not_found);
  return std::move(*entity);
}

// Moves the items over and carries Total across as the store reported it. Total is not recomputed
// from the items, since a page of 20 may belong to a set of 57 and a pager needs the 57.
template <typename T>
ListResult<T> ToListResult(domain::notification::Page<T> page) {
  return ListResult<T>{std::move(page.Items), page.Total};
}

}  // namespace

// ---- announcements

AnnouncementRepositoryAdapter::AnnouncementRepositoryAdapter(
    std::shared_ptr<domain::notification::AnnouncementRepository> repo)
    : repo_(std::move(repo)) {}

// The entity goes through by non-const reference, so whatever the store writes to it during
// creation is visible to the caller. Taking a copy here would lose that.
void AnnouncementRepositoryAdapter::Create(const shared::Context& ctx, Announcement& a) { repo_->Create(ctx, a); }
void AnnouncementRepositoryAdapter::Update(const shared::Context& ctx, const Announcement& a) { repo_->Update(ctx, a); }
void AnnouncementRepositoryAdapter::Delete(const shared::Context& ctx, std::uint64_t id) { repo_->Delete(ctx, id); }

// The port promises an entity where the store gives an optional, so an unknown id surfaces as an
// exception carrying this message.
Announcement AnnouncementRepositoryAdapter::FindByID(const shared::Context& ctx, std::uint64_t id) {
  return Found(repo_->GetByID(ctx, id), "announcement not found");
}

ListResult<Announcement> AnnouncementRepositoryAdapter::FindAll(const shared::Context& ctx, int limit, int offset) {
  return ToListResult(repo_->List(ctx, limit, offset));
}

// The status is fixed here, so limit, offset and the returned total all apply to the published
// subset and not to the whole table.
ListResult<Announcement> AnnouncementRepositoryAdapter::FindPublished(const shared::Context& ctx, int limit,
                                                                      int offset) {
  return ToListResult(repo_->FindByStatus(ctx, vo::AnnouncementStatus::Published(), limit, offset));
}

// Delegates the increment to the store in one call. Replacing it with FindByID followed by Update
// would let two concurrent views read the same count and lose one.
void AnnouncementRepositoryAdapter::IncrementViewCount(const shared::Context& ctx, std::uint64_t id) {
  repo_->IncrementViewCount(ctx, id);
}

// ---- notifications

NotificationRepositoryAdapter::NotificationRepositoryAdapter(
    std::shared_ptr<domain::notification::NotificationRepository> repo)
    : repo_(std::move(repo)) {}

void NotificationRepositoryAdapter::Create(const shared::Context& ctx, Notification& n) { repo_->Create(ctx, n); }

// The vector is passed by non-const reference for the same reason as the single entity in Create:
// changes the store makes to its elements reach the caller.
void NotificationRepositoryAdapter::BulkCreate(const shared::Context& ctx, std::vector<Notification>& list) {
  repo_->BulkCreate(ctx, list);
}

// Takes one prototype and a list of recipients, so the caller need not build a Notification per
// user as BulkCreate requires. The number returned is the store's own and is not compared with
// user_ids.size().
std::int64_t NotificationRepositoryAdapter::BulkCreateCopies(const shared::Context& ctx, const Notification& prototype,
                                                             const std::vector<std::uint64_t>& user_ids) {
  return repo_->BulkCreateCopies(ctx, prototype, user_ids);
}

void NotificationRepositoryAdapter::Update(const shared::Context& ctx, const Notification& n) { repo_->Update(ctx, n); }
void NotificationRepositoryAdapter::Delete(const shared::Context& ctx, std::uint64_t id) { repo_->Delete(ctx, id); }

Notification NotificationRepositoryAdapter::FindByID(const shared::Context& ctx, std::uint64_t id) {
  return Found(repo_->GetByID(ctx, id), "notification not found");
}

ListResult<Notification> NotificationRepositoryAdapter::FindByUserID(const shared::Context& ctx, std::uint64_t user_id,
                                                                     int limit, int offset) {
  return ToListResult(repo_->ListByUserID(ctx, user_id, limit, offset));
}

// Unread filtering is left to the store. Filtering a page from FindByUserID here instead would
// give short pages and a total that still counted the read ones.
ListResult<Notification> NotificationRepositoryAdapter::FindUnreadByUserID(const shared::Context& ctx,
                                                                           std::uint64_t user_id, int limit,
                                                                           int offset) {
  return ToListResult(repo_->ListUnreadByUserID(ctx, user_id, limit, offset));
}

std::int64_t NotificationRepositoryAdapter::CountUnreadByUserID(const shared::Context& ctx, std::uint64_t user_id) {
  return repo_->CountUnread(ctx, user_id);
}

void NotificationRepositoryAdapter::MarkAllAsReadByUserID(const shared::Context& ctx, std::uint64_t user_id) {
  repo_->MarkAllAsRead(ctx, user_id);
}

// ---- templates

TemplateRepositoryAdapter::TemplateRepositoryAdapter(
    std::shared_ptr<domain::notification::NotificationTemplateRepository> repo)
    : repo_(std::move(repo)) {}

void TemplateRepositoryAdapter::Create(const shared::Context& ctx, NotificationTemplate& t) { repo_->Create(ctx, t); }
void TemplateRepositoryAdapter::Update(const shared::Context& ctx, const NotificationTemplate& t) {
  repo_->Update(ctx, t);
}
void TemplateRepositoryAdapter::Delete(const shared::Context& ctx, std::uint64_t id) { repo_->Delete(ctx, id); }

NotificationTemplate TemplateRepositoryAdapter::FindByID(const shared::Context& ctx, std::uint64_t id) {
  return Found(repo_->GetByID(ctx, id), "template not found");
}

// Looks a template up by its type string. An unrecognised type and a recognised one with no stored
// template end in the same not-found error, so callers have a single case to handle.
NotificationTemplate TemplateRepositoryAdapter::FindByType(const shared::Context& ctx,
                                                           const std::string& template_type) {
  const vo::TemplateType type(template_type);
  // Checked before the query, so the store is never asked about a type that IsValid rejects.
  if (!type.IsValid()) throw errors::NewNotFoundError("template not found");
  return Found(repo_->GetByTemplateType(ctx, type), "template not found");
}

// The port has no paging parameters, so the limit is set here: one request from offset 0 for at
// most 1000 templates. Only the items are kept and the page's total is dropped.
std::vector<NotificationTemplate> TemplateRepositoryAdapter::FindAll(const shared::Context& ctx) {
  constexpr int kMaxTemplates = 1000;
  return repo_->List(ctx, kMaxTemplates, 0).Items;
}

// ---- users

UserRepositoryAdapter::UserRepositoryAdapter(std::shared_ptr<domain::user::Repository> users, int page_size)
    : users_(std::move(users)), page_size_(page_size > 0 ? page_size : 1000) {}

// Collects ids until a page comes back short. With a page size of 1000 and 2500 active users the
// pages hold 1000, 1000 and 500, and the third ends the loop. With exactly 2000, a third, empty
// page is needed to end it. With no active users the first page is empty and so is the result.
std::vector<std::uint64_t> UserRepositoryAdapter::FindAllActiveUserIDs(const shared::Context& ctx) {
  std::vector<std::uint64_t> ids;
  domain::user::ListFilter filter;
  filter.PageSize = page_size_;
  filter.Status = "active";
  // A fixed order keeps the pages consistent with each other. Without it the store could order
  // each query differently, repeating some users and missing others.
  filter.OrderBy = "id";
  filter.Order = "asc";
  // Pages are numbered from 1. The filter is reused and only its page number changes between
  // queries.
  for (int page = 1;; ++page) {
    filter.Page = page;
    const domain::user::ListResult result = users_->List(ctx, filter);
    for (const auto& user : result.Users) ids.push_back(user->ID());
    // A short page is taken as the last one, so this relies on the store filling pages to the
    // requested size. If it capped pages at a smaller size, the loop would stop after the first.
    if (static_cast<int>(result.Users.size()) < page_size_) break;
  }
  return ids;
}

// ---- constructors

Announcement AnnouncementFactoryAdapter::CreateAnnouncement(const std::string& title, const std::string& content,
                                                            const std::string& type, std::uint64_t creator_id,
                                                            int priority, std::optional<Instant> scheduled_at,
                                                            std::optional<Instant> expires_at) const {
  // The type string is converted before the constructor runs, so if that conversion throws, no
  // announcement is built. Both optional instants are passed on as given, with no defaults filled
  // in.
  return domain::notification::NewAnnouncement(title, content, vo::NewAnnouncementType(type), creator_id, priority,
                                               scheduled_at, expires_at);
}

// Builds the entity in memory only. Storing it is a separate step through
// NotificationRepositoryAdapter.
Notification NotificationFactoryAdapter::CreateNotification(std::uint64_t user_id, const std::string& type,
                                                            const std::string& title, const std::string& content,
                                                            std::optional<std::uint64_t> related_id) const {
  return domain::notification::NewNotification(user_id, vo::NewNotificationType(type), title, content, related_id);
}

NotificationTemplate TemplateFactoryAdapter::CreateTemplate(const std::string& template_type, const std::string& name,
                                                            const std::string& title, const std::string& content,
                                                            const std::vector<std::string>& variables) const {
  // Uses the NewTemplateType function, whereas FindByType constructs the value object directly and
  // tests IsValid, because there a bad type has to read as not found.
  return domain::notification::NewNotificationTemplate(vo::NewTemplateType(template_type), name, title, content,
                                                       variables);
}

}  // namespace tavok::application::notification
