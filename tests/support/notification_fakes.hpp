/*
 * Backs the notification service with map-based stores for announcements, notifications and
 * templates, and a fixed list of active users. Each store numbers its rows from 1 upwards, and
 * since the maps are ordered by ID, ID order doubles as creation order for rows added through
 * Create. Paged reads go through one shared helper, while the fail flags make chosen calls throw
 * before they change anything. The fixture at the end wires the fakes into the real service. There
 * is no locking, so calls have to come from one thread at a time.
 */
#pragma once

// In-memory stand-ins for the ports of the notification use cases. The
// stores keep copies, as a database would: a change to a loaded entity is
// seen only after Update. Deleted and archived rows leave every read.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/notification/adapters/adapters.hpp"
#include "internal/application/notification/services/notification_facade.hpp"
#include "internal/application/notification/usecases/ports.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/services/markdown/markdown_service.hpp"
#include "tests/support/logs.hpp"

namespace tavok::testing {

namespace notification_fakes {

// Newest first (the highest id), then the page.
template <typename T, typename Keep>
application::notification::ListResult<T> PageOf(const std::map<std::uint64_t, T>& rows, int limit, int offset,
                                                Keep keep) {
  // Filtering comes before paging, so Total counts every matching row and not just those on the
  // page. With IDs 1 to 5 all kept, limit 2 and offset 1, the order is 5, 4, 3, 2, 1, the page
  // holds 4 and 3, and Total is 5.
  std::vector<T> all;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (keep(it->second)) all.push_back(it->second);
  }
  application::notification::ListResult<T> out;
  out.Total = static_cast<std::int64_t>(all.size());
  // A negative offset counts as 0, and one past the end is cut to the size, which gives an empty
  // page instead of an iterator beyond the vector.
  const std::size_t from = std::min(all.size(), static_cast<std::size_t>(std::max(offset, 0)));
  // A limit of 0 or less means no limit: everything from the offset on.
  const std::size_t to = limit > 0 ? std::min(all.size(), from + static_cast<std::size_t>(limit)) : all.size();
  out.Items.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
  return out;
}

}  // namespace notification_fakes

// Announcements with switchable failures. Create stores any status; FindPublished filters by the
// status at the time of the read.
class FakeAnnouncementStore : public application::notification::AnnouncementRepository {
 public:
  bool fail_find = false;    // FindByID throws "store unavailable"
  bool fail_update = false;  // Update throws "store unavailable"
  bool fail_increment = false;
  std::map<std::uint64_t, domain::notification::Announcement> rows;

  void Create(const shared::Context&, domain::notification::Announcement& a) override {
    // The ID is written into the caller's object first, because both the map key and the stored
    // copy take it from there. Numbers are not used again after a Delete.
    a.SetID(next_id_++);
    rows.emplace(a.ID(), a);
  }
  void Update(const shared::Context&, const domain::notification::Announcement& a) override {
    if (fail_update) throw shared::errors::Error("store unavailable");
    if (!rows.contains(a.ID())) throw shared::errors::NewNotFoundError("announcement not found");
    // Replaces the whole row, so an older loaded copy also overwrites whatever changed in between,
    // the view count included.
    rows.insert_or_assign(a.ID(), a);
  }
  void Delete(const shared::Context&, std::uint64_t id) override {
    if (rows.erase(id) == 0) throw shared::errors::NewNotFoundError("announcement not found");
  }
  domain::notification::Announcement FindByID(const shared::Context&, std::uint64_t id) override {
    if (fail_find) throw shared::errors::Error("store unavailable");
    const auto it = rows.find(id);
    if (it == rows.end()) throw shared::errors::NewNotFoundError("announcement not found");
    return it->second;
  }
  application::notification::ListResult<domain::notification::Announcement> FindAll(const shared::Context&, int limit,
                                                                                    int offset) override {
    return notification_fakes::PageOf(rows, limit, offset, [](const auto&) { return true; });
  }
  application::notification::ListResult<domain::notification::Announcement> FindPublished(const shared::Context&,
                                                                                          int limit,
                                                                                          int offset) override {
    return notification_fakes::PageOf(rows, limit, offset, [](const auto& a) { return a.Status().IsPublished(); });
  }
  void IncrementViewCount(const shared::Context&, std::uint64_t id) override {
    if (fail_increment) throw shared::errors::Error("store unavailable");
    // Changes the stored row in place, so copies loaded earlier keep their old count. An ID that
    // is not stored surfaces as std::out_of_range from at, not as a not-found error.
    rows.at(id).IncrementViewCount();
  }

 private:
  std::uint64_t next_id_ = 1;
};

// Notifications of all users in one map, with per-user reads done by filtering. The fail flag
// covers the two bulk calls; a direct Create still works while it is set.
class FakeNotificationStore : public application::notification::NotificationRepository {
 public:
  bool fail_bulk = false;  // BulkCreate and BulkCreateCopies throw, storing nothing
  std::map<std::uint64_t, domain::notification::Notification> rows;

  void Create(const shared::Context&, domain::notification::Notification& n) override {
    n.SetID(next_id_++);
    rows.emplace(n.ID(), n);
  }
  void BulkCreate(const shared::Context& ctx, std::vector<domain::notification::Notification>& list) override {
    if (fail_bulk) throw shared::errors::Error("store unavailable");
    // Goes through Create, so the caller's elements receive their IDs, in list order.
    for (auto& n : list) Create(ctx, n);
  }
  std::int64_t BulkCreateCopies(const shared::Context& ctx, const domain::notification::Notification& prototype,
                                const std::vector<std::uint64_t>& user_ids) override {
    if (fail_bulk) throw shared::errors::Error("store unavailable");
    for (std::uint64_t user_id : user_ids) {
      // Built afresh for each user: type, title, content and related ID come from the prototype,
      // while its own user, ID and read status are not carried over. A user listed twice gets two
      // rows, so users 7, 8, 7 give three rows and a result of 3.
      domain::notification::Notification copy = domain::notification::NewNotification(
          user_id, prototype.Type(), prototype.Title(), prototype.Content(), prototype.RelatedID());
      Create(ctx, copy);
    }
    return static_cast<std::int64_t>(user_ids.size());
  }
  void Update(const shared::Context&, const domain::notification::Notification& n) override {
    if (!rows.contains(n.ID())) throw shared::errors::NewNotFoundError("notification not found");
    // Archiving reaches the store as an ordinary Update and takes the row out, so a second Update
    // of the same notification ends in not found.
    if (n.IsArchived()) {
      rows.erase(n.ID());
    } else {
      rows.insert_or_assign(n.ID(), n);
    }
  }
  void Delete(const shared::Context&, std::uint64_t id) override {
    if (rows.erase(id) == 0) throw shared::errors::NewNotFoundError("notification not found");
  }
  domain::notification::Notification FindByID(const shared::Context&, std::uint64_t id) override {
    const auto it = rows.find(id);
    if (it == rows.end()) throw shared::errors::NewNotFoundError("notification not found");
    return it->second;
  }
  application::notification::ListResult<domain::notification::Notification> FindByUserID(const shared::Context&,
                                                                                         std::uint64_t user_id,
                                                                                         int limit,
                                                                                         int offset) override {
    return notification_fakes::PageOf(rows, limit, offset, [&](const auto& n) { return n.UserID() == user_id; });
  }
  application::notification::ListResult<domain::notification::Notification> FindUnreadByUserID(const shared::Context&,
                                                                                               std::uint64_t user_id,
                                                                                               int limit,
                                                                                               int offset) override {
    return notification_fakes::PageOf(
        rows, limit, offset, [&](const auto& n) { return n.UserID() == user_id && n.ReadStatus().IsUnread(); });
  }
  std::int64_t CountUnreadByUserID(const shared::Context& ctx, std::uint64_t user_id) override {
    // The limit of 0 lifts the page size, though Total would be the same with any limit since it
    // is taken before the page is cut.
    return FindUnreadByUserID(ctx, user_id, 0, 0).Total;
  }
  void MarkAllAsReadByUserID(const shared::Context&, std::uint64_t user_id) override {
    for (auto& [id, n] : rows) {
      // Works on the stored rows directly; a notification loaded before this call still shows its
      // old read status.
      if (n.UserID() == user_id) n.MarkAsRead();
    }
  }

  // The stored notifications of one user, oldest first.
  std::vector<domain::notification::Notification> Of(std::uint64_t user_id) const {
    std::vector<domain::notification::Notification> out;
    // The map runs from the lowest ID up, the reverse of the paged reads.
    for (const auto& [id, n] : rows) {
      if (n.UserID() == user_id) out.push_back(n);
    }
    return out;
  }

 private:
  std::uint64_t next_id_ = 1;
};

// Templates, at most one per type as long as they enter through Create. Unlike the other two
// stores, Update and Delete accept an ID that is not stored.
class FakeTemplateStore : public application::notification::NotificationTemplateRepository {
 public:
  // Makes FindByType throw; FindByID and FindAll are not affected.
  bool fail_find = false;
  std::map<std::uint64_t, domain::notification::NotificationTemplate> rows;

  void Create(const shared::Context&, domain::notification::NotificationTemplate& t) override {
    for (const auto& [id, row] : rows) {
      // Checked before an ID is handed out, so a refused template keeps the ID it had and uses up
      // no number.
      if (row.TemplateType() == t.TemplateType()) {
        throw shared::errors::NewConflictError("template already exists", t.TemplateType().String());
      }
    }
    t.SetID(next_id_++);
    rows.emplace(t.ID(), t);
  }
  void Update(const shared::Context&, const domain::notification::NotificationTemplate& t) override {
    // Inserts the template if its ID is missing, and does not repeat the check for a duplicate
    // type.
    rows.insert_or_assign(t.ID(), t);
  }
  void Delete(const shared::Context&, std::uint64_t id) override { rows.erase(id); }
  domain::notification::NotificationTemplate FindByID(const shared::Context&, std::uint64_t id) override {
    const auto it = rows.find(id);
    if (it == rows.end()) throw shared::errors::NewNotFoundError("template not found");
    return it->second;
  }
  domain::notification::NotificationTemplate FindByType(const shared::Context&, const std::string& type) override {
    if (fail_find) throw shared::errors::Error("store unavailable");
    for (const auto& [id, row] : rows) {
      // Compares the type's text form; should two rows share a type, the lower ID is returned.
      if (row.TemplateType().String() == type) return row;
    }
    throw shared::errors::NewNotFoundError("template not found");
  }
  std::vector<domain::notification::NotificationTemplate> FindAll(const shared::Context&) override {
    std::vector<domain::notification::NotificationTemplate> out;
    // Newest first like the paged reads, but with no paging.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(it->second);
    return out;
  }

 private:
  std::uint64_t next_id_ = 1;
};

// Returns the IDs just as the test listed them, in the same order and with any duplicates.
class FakeActiveUsers : public application::notification::UserRepository {
 public:
  bool fail = false;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> FindAllActiveUserIDs(const shared::Context&) override {
    if (fail) throw shared::errors::Error("store unavailable");
    return ids;
  }
};

// The facade over the fakes, with the real constructors and Markdown.
struct NotificationServiceFixture {
  // The service is given these same objects, so rows and fail flags a test sets after construction
  // take effect on the next call.
  std::shared_ptr<FakeAnnouncementStore> announcements = std::make_shared<FakeAnnouncementStore>();
  std::shared_ptr<FakeNotificationStore> notifications = std::make_shared<FakeNotificationStore>();
  std::shared_ptr<FakeTemplateStore> templates = std::make_shared<FakeTemplateStore>();
  std::shared_ptr<FakeActiveUsers> users = std::make_shared<FakeActiveUsers>();
  LogCapture log;
  // Has to stay the last member: members are initialised in declaration order, and this
  // initialiser uses the four fakes and the log. It is also destroyed first, while the log still
  // exists.
  std::shared_ptr<application::notification::ServiceDDD> service = application::notification::NewServiceDDD(
      announcements, notifications, templates, users,
      std::make_shared<application::notification::AnnouncementFactoryAdapter>(),
      std::make_shared<application::notification::NotificationFactoryAdapter>(),
      std::make_shared<application::notification::TemplateFactoryAdapter>(),
      shared::services::markdown::NewMarkdownService(), log.Logger());
};

}  // namespace tavok::testing
