/*
 * Carries out the operations on a user's notifications: listing, counting, marking as read,
 * archiving and deleting. Operations on a single notification first load it through one ownership
 * check, and only then change or remove it. Operations on a user's whole set skip that load and
 * let the repository select by user id. Repository calls are wrapped so that a failure gets a
 * context, and the success line is logged only after the store has done its part.
 */
#include "internal/application/notification/usecases/notification_use_cases.hpp"

#include <utility>

#include "internal/application/notification/usecases/logged_step.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::notification {

namespace {

namespace errors = shared::errors;
using domain::notification::Notification;

// The caller's own notification with this id.
Notification FindOwn(NotificationRepository& repo, const shared::Context& ctx, std::uint64_t id, std::uint64_t user_id,
                     const shared::logger::LoggerPtr& log) {
  // Existence is settled before ownership, so an unknown id ends as not found and the comparison
  // below has a real owner to look at.
  Notification n = FindByIDLogged(log, "failed to find notification", "notification not found", id,
                                  [&] { return repo.FindByID(ctx, id); });
  // A notification of user 7 requested by user 9 ends here: the warning records both ids, while
  // the error sent back does not name the owner.
  if (n.UserID() != user_id) {
    log->Warn("unauthorized access to notification", "id", id, "user_id", user_id, "owner_id", n.UserID());
    throw errors::NewForbiddenError("you don't have permission to access this notification");
  }
  // Callers get their own copy of the entity, so changes to it reach the store only through a
  // later Update.
  return n;
}

}  // namespace

ListNotificationsUseCase::ListNotificationsUseCase(std::shared_ptr<NotificationRepository> repo,
                                                   std::shared_ptr<const MarkdownService> markdown,
                                                   shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), markdown_(std::move(markdown)), log_(std::move(log)) {}

ListResponse<NotificationResponse> ListNotificationsUseCase::Execute(const shared::Context& ctx,
                                                                     const ListNotificationsRequest& req) const {
  // Logged before the query, so the requested filter and page are on record even when the query
  // fails.
  log_->Info("executing list notifications use case", "user_id", req.UserID, "limit", req.Limit, "offset", req.Offset,
             "status", req.Status);
  ListResult<Notification> result =
      LoggedStep(log_, "failed to list notifications", "failed to list notifications", [&] {
        // Only the exact text "unread" selects the unread query. Any other status, including an
        // empty one or "Unread", takes the general query for the user.
        return req.Status == "unread" ? repo_->FindUnreadByUserID(ctx, req.UserID, req.Limit, req.Offset)
                                      : repo_->FindByUserID(ctx, req.UserID, req.Limit, req.Offset);
      });
  ListResponse<NotificationResponse> out;
  out.Items = ToNotificationResponseList(result.Items, markdown_.get());
  // Total comes from the same query as the items, so for "unread" it belongs to the unread list,
  // while Limit and Offset repeat the request.
  out.Total = result.Total;
  out.Limit = req.Limit;
  out.Offset = req.Offset;
  return out;
}

MarkNotificationAsReadUseCase::MarkNotificationAsReadUseCase(std::shared_ptr<NotificationRepository> repo,
                                                             shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(std::move(log)) {}

void MarkNotificationAsReadUseCase::Execute(const shared::Context& ctx, std::uint64_t id, std::uint64_t user_id) const {
  log_->Info("executing mark notification as read use case", "id", id, "user_id", user_id);
  // Throws for a missing or foreign notification, so the lines below deal with one that belongs to
  // user_id.
  Notification n = FindOwn(*repo_, ctx, id, user_id, log_);
  // Changes the loaded copy only. The update after it runs whatever the earlier state was, so a
  // notification that was already read is written again.
  n.MarkAsRead();
  LoggedStep(
      log_, "failed to persist notification update", "failed to save notification", [&] { repo_->Update(ctx, n); },
      "id", id);
  log_->Info("notification marked as read", "id", id);
}

MarkAllAsReadUseCase::MarkAllAsReadUseCase(std::shared_ptr<NotificationRepository> repo, shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(std::move(log)) {}

void MarkAllAsReadUseCase::Execute(const shared::Context& ctx, std::uint64_t user_id) const {
  log_->Info("executing mark all notifications as read use case", "user_id", user_id);
  // One repository call covers the whole set, so nothing is loaded and no owner is compared;
  // user_id itself limits what is touched.
  LoggedStep(
      log_, "failed to mark all notifications as read", "failed to mark all notifications as read",
      [&] { repo_->MarkAllAsReadByUserID(ctx, user_id); }, "user_id", user_id);
  log_->Info("all notifications marked as read", "user_id", user_id);
}

ArchiveNotificationUseCase::ArchiveNotificationUseCase(std::shared_ptr<NotificationRepository> repo,
                                                       shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(std::move(log)) {}

void ArchiveNotificationUseCase::Execute(const shared::Context& ctx, std::uint64_t id, std::uint64_t user_id) const {
  log_->Info("executing archive notification use case", "id", id, "user_id", user_id);
  Notification n = FindOwn(*repo_, ctx, id, user_id, log_);
  // Archiving is a step of its own because the entity may refuse it. In that case the exception
  // skips the update below and the stored notification stays as it was.
  LoggedStep(
      log_, "failed to archive notification", "failed to archive notification", [&] { n.Archive(); }, "id", id);
  LoggedStep(
      log_, "failed to persist notification archival", "failed to save notification", [&] { repo_->Update(ctx, n); },
      "id", id);
  log_->Info("notification archived successfully", "id", id);
}

DeleteNotificationUseCase::DeleteNotificationUseCase(std::shared_ptr<NotificationRepository> repo,
                                                     shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(std::move(log)) {}

void DeleteNotificationUseCase::Execute(const shared::Context& ctx, std::uint64_t id, std::uint64_t user_id) const {
  log_->Info("executing delete notification use case", "id", id, "user_id", user_id);
  // Called for its checks alone, so the result is dropped. It must stay ahead of the delete:
  // Delete gets just the id and knows nothing of the user, so without this line a user could
  // remove another user's notification.
  FindOwn(*repo_, ctx, id, user_id, log_);
  // Removes by id instead of writing back an entity, unlike marking as read and archiving.
  LoggedStep(
      log_, "failed to delete notification", "failed to delete notification", [&] { repo_->Delete(ctx, id); }, "id",
      id);
  log_->Info("notification deleted successfully", "id", id);
}

GetUnreadCountUseCase::GetUnreadCountUseCase(std::shared_ptr<NotificationRepository> repo,
                                             shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(std::move(log)) {}

UnreadCountResponse GetUnreadCountUseCase::Execute(const shared::Context& ctx, std::uint64_t user_id) const {
  log_->Info("executing get unread count use case", "user_id", user_id);
  UnreadCountResponse out;
  // A failed count throws instead of leaving a default in out.Count, so a caller does not mistake
  // an error for "nothing unread".
  out.Count = LoggedStep(
      log_, "failed to get unread count", "failed to get unread count",
      [&] { return repo_->CountUnreadByUserID(ctx, user_id); }, "user_id", user_id);
  return out;
}

}  // namespace tavok::application::notification
