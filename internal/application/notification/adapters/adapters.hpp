/*
 * Declares the classes that let the notification use cases run against the domain layer while
 * depending only on their own port interfaces. Three adapters wrap the notification stores, one
 * wraps the user store, and three stateless factories wrap the domain constructors. A typical
 * creation goes through a factory first, giving an unsaved entity, and then through the matching
 * repository adapter's Create. Each repository adapter shares ownership of its store, which
 * therefore lives at least as long as the adapter.
 */
#pragma once

#include <memory>

#include "internal/application/notification/usecases/ports.hpp"
#include "internal/domain/notification/repository.hpp"

namespace tavok::domain::user {
// A forward declaration is enough because this header only holds a shared_ptr to the class, which
// may point to an incomplete type. The source file includes the full definition, which it needs in
// order to call List.
class Repository;
}

namespace tavok::application::notification {

// The ports of the notification use cases over the domain stores and
// constructors. They hold nothing but their collaborator: safe to share.

class AnnouncementRepositoryAdapter : public AnnouncementRepository {
 public:
  // The pointer is stored without a null check and dereferenced by every method, so it must point
  // to a store.
  explicit AnnouncementRepositoryAdapter(std::shared_ptr<domain::notification::AnnouncementRepository> repo);
  void Create(const shared::Context& ctx, domain::notification::Announcement& announcement) override;
  void Update(const shared::Context& ctx, const domain::notification::Announcement& announcement) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  // Throws a not-found error for an unknown id, so a returned value is always a real entity.
  domain::notification::Announcement FindByID(const shared::Context& ctx, std::uint64_t id) override;
  // Covers announcements of every status, unlike FindPublished. Limit and offset are handed to the
  // store as they are, with no clamping or defaults, so callers must settle them beforehand.
  ListResult<domain::notification::Announcement> FindAll(const shared::Context& ctx, int limit, int offset) override;
  ListResult<domain::notification::Announcement> FindPublished(const shared::Context& ctx, int limit,
                                                               int offset) override;
  void IncrementViewCount(const shared::Context& ctx, std::uint64_t id) override;

 private:
  // The domain interface, not the port of similar name that this class implements. The two differ
  // in method names and in how they report a missing entity.
  std::shared_ptr<domain::notification::AnnouncementRepository> repo_;
};

// Serves the per-user queries as well as plain storage. The user id is passed on as given and no
// method checks who is asking, so ownership checks belong to the caller.
class NotificationRepositoryAdapter : public NotificationRepository {
 public:
  explicit NotificationRepositoryAdapter(std::shared_ptr<domain::notification::NotificationRepository> repo);
  void Create(const shared::Context& ctx, domain::notification::Notification& notification) override;
  void BulkCreate(const shared::Context& ctx, std::vector<domain::notification::Notification>& list) override;
  // Stores a copy of the prototype for the listed users and returns the count the store reports.
  // It suits a broadcast, where the recipients can come straight from FindAllActiveUserIDs.
  std::int64_t BulkCreateCopies(const shared::Context& ctx, const domain::notification::Notification& prototype,
                                const std::vector<std::uint64_t>& user_ids) override;
  void Update(const shared::Context& ctx, const domain::notification::Notification& notification) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  // Looks up by notification id alone, without regard to the user it belongs to.
  domain::notification::Notification FindByID(const shared::Context& ctx, std::uint64_t id) override;
  ListResult<domain::notification::Notification> FindByUserID(const shared::Context& ctx, std::uint64_t user_id,
                                                              int limit, int offset) override;
  ListResult<domain::notification::Notification> FindUnreadByUserID(const shared::Context& ctx, std::uint64_t user_id,
                                                                    int limit, int offset) override;
  // Asks the store for a count directly, so no notifications are loaded to obtain it.
  std::int64_t CountUnreadByUserID(const shared::Context& ctx, std::uint64_t user_id) override;
  void MarkAllAsReadByUserID(const shared::Context& ctx, std::uint64_t user_id) override;

 private:
  std::shared_ptr<domain::notification::NotificationRepository> repo_;
};

// Templates can be reached by id or by type. Unlike the other two stores, the full listing is
// returned as a plain vector with no total.
class TemplateRepositoryAdapter : public NotificationTemplateRepository {
 public:
  explicit TemplateRepositoryAdapter(std::shared_ptr<domain::notification::NotificationTemplateRepository> repo);
  void Create(const shared::Context& ctx, domain::notification::NotificationTemplate& tmpl) override;
  void Update(const shared::Context& ctx, const domain::notification::NotificationTemplate& tmpl) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  domain::notification::NotificationTemplate FindByID(const shared::Context& ctx, std::uint64_t id) override;
  // Throws a not-found error both when the type is not a valid one and when no template of that
  // type exists.
  domain::notification::NotificationTemplate FindByType(const shared::Context& ctx,
                                                        const std::string& template_type) override;
  // Returns at most 1000 templates, a limit set in the implementation.
  std::vector<domain::notification::NotificationTemplate> FindAll(const shared::Context& ctx) override;

 private:
  std::shared_ptr<domain::notification::NotificationTemplateRepository> repo_;
};

// Pages through the user store by id, so that every active user is found
// however many there are.
class UserRepositoryAdapter : public UserRepository {
 public:
  // The page size affects only how many users each query fetches, not which ids are returned. A
  // smaller one means more queries and less memory per query.
  explicit UserRepositoryAdapter(std::shared_ptr<domain::user::Repository> users, int page_size = 1000);
  // Returns the ids in ascending order, all held in memory at once. Each call queries the store
  // afresh; nothing is cached between calls.
  std::vector<std::uint64_t> FindAllActiveUserIDs(const shared::Context& ctx) override;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  // Always positive: the constructor replaces zero or a negative value with 1000. The paging loop
  // depends on this, because no page can hold fewer than 0 users and a size of 0 would never let
  // it end.
  int page_size_;
};

// Lets use cases pass the type as a plain string and leaves its conversion to the domain. It has
// no state, hence the const method.
class AnnouncementFactoryAdapter : public AnnouncementFactory {
 public:
  domain::notification::Announcement CreateAnnouncement(const std::string& title, const std::string& content,
                                                        const std::string& type, std::uint64_t creator_id, int priority,
                                                        std::optional<Instant> scheduled_at,
                                                        std::optional<Instant> expires_at) const override;
};

// Creates a notification for a single user. An empty related_id means it refers to no other
// entity.
class NotificationFactoryAdapter : public NotificationFactory {
 public:
  domain::notification::Notification CreateNotification(std::uint64_t user_id, const std::string& type,
                                                        const std::string& title, const std::string& content,
                                                        std::optional<std::uint64_t> related_id) const override;
};

// Takes the variable names alongside the text and passes them on without comparing them with the
// placeholders in title or content.
class TemplateFactoryAdapter : public TemplateFactory {
 public:
  domain::notification::NotificationTemplate CreateTemplate(const std::string& template_type, const std::string& name,
                                                            const std::string& title, const std::string& content,
                                                            const std::vector<std::string>& variables) const override;
};

}  // namespace tavok::application::notification
