/*
 * Carries out the announcement operations: drafting, editing, retiring, publishing and reading.
 * Edits and status changes load the announcement into a local entity, let the entity apply the
 * change and so enforce its own rules, and then write it back through the repository. Until that
 * write the change is in memory only, so a refused change leaves the store as it was. LoggedStep
 * surrounds most steps and gives their failures a context. Publishing goes further and copies the
 * text to the active users after the announcement itself is saved.
 */
#include "internal/application/notification/usecases/announcement_use_cases.hpp"

#include <utility>

#include "internal/application/notification/usecases/logged_step.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::notification {

namespace {

namespace errors = shared::errors;
using domain::notification::Announcement;

// Common entry for the operations that take an id. A missing announcement ends as a not-found
// AppError without an error record from here, and other failures are logged and wrapped, so
// callers can use the returned entity without a further check.
Announcement Find(AnnouncementRepository& repo, const shared::Context& ctx, std::uint64_t id,
                  const shared::logger::LoggerPtr& log) {
  return FindByIDLogged(log, "failed to find announcement", "announcement not found", id,
                        [&] { return repo.FindByID(ctx, id); });
}

// Puts the paging fields around one page of results. Limit and Offset echo the request, while
// Total is the repository's count: with limit 20, offset 40 and total 45, five items are left for
// this page. markdown is a borrowed pointer, kept alive by the use case's own shared_ptr during
// the call.
ListResponse<AnnouncementResponse> ToList(ListResult<Announcement> result, int limit, int offset,
                                          const MarkdownService* markdown) {
  ListResponse<AnnouncementResponse> out;
  out.Items = ToAnnouncementResponseList(result.Items, markdown);
  out.Total = result.Total;
  out.Limit = limit;
  out.Offset = offset;
  return out;
}

}  // namespace

// ---- create

CreateAnnouncementUseCase::CreateAnnouncementUseCase(std::shared_ptr<AnnouncementRepository> repo,
                                                     std::shared_ptr<AnnouncementFactory> factory,
                                                     std::shared_ptr<const MarkdownService> markdown,
                                                     shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), factory_(std::move(factory)), markdown_(std::move(markdown)), log_(std::move(log)) {}

AnnouncementResponse CreateAnnouncementUseCase::Execute(const shared::Context& ctx, std::uint64_t creator_id,
                                                        const CreateAnnouncementRequest& req) const {
  log_->Info("executing create announcement use case", "title", ::tavok::shared::utils::Echo(req.Title), "creator_id",
             creator_id);
  // The factory refuses bad input by throwing. Because the error given here is a validation error,
  // the failure counts as the client's mistake: "%w" becomes the factory's text and the step
  // writes no error record.
  Announcement a = LoggedStep(log_, "failed to create announcement entity",
                              errors::NewValidationError("failed to create announcement: %w"), [&] {
                                return factory_->CreateAnnouncement(req.Title, req.Content, req.Type, creator_id,
                                                                    req.Priority, req.ScheduledAt, req.ExpiresAt);
                              });
  // A plain string as context treats a failure here as the server's: it is wrapped as "failed to
  // save announcement: <cause>" and logged, unless the cause is itself a refusal.
  LoggedStep(log_, "failed to persist announcement", "failed to save announcement", [&] { repo_->Create(ctx, a); });
  log_->Info("announcement created successfully", "id", a.ID());
  return ToAnnouncementResponse(a, markdown_.get());
}

// ---- update

UpdateAnnouncementUseCase::UpdateAnnouncementUseCase(std::shared_ptr<AnnouncementRepository> repo,
                                                     std::shared_ptr<const MarkdownService> markdown,
                                                     shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), markdown_(std::move(markdown)), log_(std::move(log)) {}

AnnouncementResponse UpdateAnnouncementUseCase::Execute(const shared::Context& ctx, std::uint64_t id,
                                                        const UpdateAnnouncementRequest& req) const {
  log_->Info("executing update announcement use case", "id", id);
  Announcement a = Find(*repo_, ctx, id, log_);
  // Both text checks get the stored value beside the requested one, so they have to come after
  // Find and before the merge below. They run outside LoggedStep, so whatever they throw reaches
  // the caller without a prefix.
  shared::utils::CheckChangedText(shared::utils::TextRule::Name, "title", req.Title, a.Title());
  shared::utils::CheckChangedText(shared::utils::TextRule::FreeText, "content", req.Content, a.Content());
  // A field missing from the request keeps its stored value, while a present one wins even if it
  // is empty or zero. With a stored priority of 3, a request without Priority keeps 3 and one with
  // Priority 0 sets 0.
  std::string title = req.Title.value_or(a.Title());
  std::string content = req.Content.value_or(a.Content());
  const int priority = req.Priority.value_or(a.Priority());
  // Not value_or, because the stored expiry may itself be absent and the result has to stay
  // optional. An absent request field means "keep", so an existing expiry can be moved here but
  // not cleared.
  const std::optional<Instant> expires_at = req.ExpiresAt ? req.ExpiresAt : a.ExpiresAt();
  // The four merged values go to the entity in one call, so it can judge them together. title and
  // content are moved into it and must not be read afterwards.
  LoggedStep(
      log_, "failed to apply announcement update", errors::NewValidationError("failed to update announcement: %w"),
      [&] { a.Update(std::move(title), std::move(content), priority, expires_at); }, "id", id);
  // Reached only if the entity accepted the values; this write is what makes the change last.
  LoggedStep(
      log_, "failed to update announcement", "failed to update announcement", [&] { repo_->Update(ctx, a); }, "id", id);
  log_->Info("announcement updated successfully", "id", id);
  return ToAnnouncementResponse(a, markdown_.get());
}

// ---- delete

DeleteAnnouncementUseCase::DeleteAnnouncementUseCase(std::shared_ptr<AnnouncementRepository> repo,
                                                     shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(std::move(log)) {}

void DeleteAnnouncementUseCase::Execute(const shared::Context& ctx, std::uint64_t id) const {
  log_->Info("executing delete announcement use case", "id", id);
  Announcement a = Find(*repo_, ctx, id, log_);
  // The status decides between real removal and retirement, so the entity has to be loaded first.
  // That load also turns an unknown id into a not-found error before anything is written.
  if (a.Status().IsDraft()) {
    LoggedStep(
        log_, "failed to delete draft announcement", "failed to delete announcement", [&] { repo_->Delete(ctx, id); },
        "id", id);
    log_->Info("draft announcement deleted successfully", "id", id);
    // Leaving here matters: falling through would mark the entity as expired and try to write back
    // an announcement that has just been deleted.
    return;
  }
  // Changes the loaded entity only. If it throws, the write below is skipped and the stored
  // announcement keeps its status.
  LoggedStep(
      log_, "failed to archive announcement", "failed to archive announcement", [&] { a.MarkAsExpired(); }, "id", id);
  // Retirement is stored as an update, not a delete, which is what keeps the announcement readable
  // by id.
  LoggedStep(
      log_, "failed to persist announcement deletion", "failed to delete announcement", [&] { repo_->Update(ctx, a); },
      "id", id);
  log_->Info("announcement deleted successfully", "id", id);
}

// ---- publish

PublishAnnouncementUseCase::PublishAnnouncementUseCase(std::shared_ptr<AnnouncementRepository> announcements,
                                                       std::shared_ptr<NotificationRepository> notifications,
                                                       std::shared_ptr<UserRepository> users,
                                                       std::shared_ptr<NotificationFactory> factory,
                                                       std::shared_ptr<const MarkdownService> markdown,
                                                       shared::logger::LoggerPtr log)
    : announcements_(std::move(announcements)),
      notifications_(std::move(notifications)),
      users_(std::move(users)),
      factory_(std::move(factory)),
      markdown_(std::move(markdown)),
      log_(std::move(log)) {}

AnnouncementResponse PublishAnnouncementUseCase::Execute(const shared::Context& ctx, std::uint64_t id,
                                                         const PublishAnnouncementRequest& req) const {
  log_->Info("executing publish announcement use case", "id", id, "send_notification", req.SendNotification);
  Announcement a = Find(*announcements_, ctx, id, log_);
  // The entity decides whether it may be published now. A refusal stops the operation before
  // anything is stored or sent.
  LoggedStep(
      log_, "failed to publish announcement", "failed to publish announcement", [&] { a.Publish(); }, "id", id);
  // Saved before the notifications are made, so a failed save throws and no user is told about an
  // announcement that was not published.
  LoggedStep(
      log_, "failed to persist announcement publication", "failed to save published announcement",
      [&] { announcements_->Update(ctx, a); }, "id", id);
  if (req.SendNotification) {
    // Capture turns an exception from the fan-out into a value, so it is logged and the method
    // goes on to answer with the published announcement. Letting it escape would report a failure
    // for a publication that is already stored.
    if (auto failure = errors::Capture([&] { CreateNotificationsForAllUsers(ctx, a); })) {
      log_->Error("failed to create notifications", "id", id, "error", failure);
    }
  }
  log_->Info("announcement published successfully", "id", id);
  return ToAnnouncementResponse(a, markdown_.get());
}

void PublishAnnouncementUseCase::CreateNotificationsForAllUsers(const shared::Context& ctx,
                                                                const Announcement& announcement) const {
  // Wrapped but not logged here, because Execute logs whatever leaves this method; a record here
  // would report the same failure twice.
  const std::vector<std::uint64_t> user_ids =
      errors::WrapErrors("failed to fetch user IDs", [&] { return users_->FindAllActiveUserIDs(ctx); });
  // Having nobody to notify is a normal outcome, not a failure. The check must also come before
  // user_ids.front(), which is undefined on an empty vector.
  if (user_ids.empty()) {
    log_->Info("no active users to notify", "announcement_id", announcement.ID());
    return;
  }
  // Every copy carries the same texts and differs only in its recipient, so
  // one copy tells whether all of them can be made.
  std::optional<domain::notification::Notification> prototype;
  // The optional is filled inside the lambda, and a failure throws below, so it holds a value by
  // the time it is dereferenced. The first user only lends an id to this copy.
  if (auto failure = errors::Capture([&] {
        prototype = factory_->CreateNotification(user_ids.front(), "announcement", announcement.Title(),
                                                 announcement.Content(), announcement.ID());
      })) {
    // The real cause is recorded here, because the error thrown next carries just a general text
    // and not the cause.
    log_->Warn("failed to create notification for user", "user_id", user_ids.front(), "error", failure);
    throw errors::Error("no notifications were created");
  }
  // The full id list is passed, first user included, so the prototype is not saved separately. For
  // users 4, 7 and 9 it is built for 4, and the repository then gets all three ids.
  const std::int64_t count = errors::WrapErrors("failed to bulk create notifications", [&] {
    return notifications_->BulkCreateCopies(ctx, *prototype, user_ids);
  });
  log_->Info("notifications created for announcement", "announcement_id", announcement.ID(), "count", count);
}

// ---- lists and reads

ListAnnouncementsUseCase::ListAnnouncementsUseCase(std::shared_ptr<AnnouncementRepository> repo,
                                                   std::shared_ptr<const MarkdownService> markdown,
                                                   shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), markdown_(std::move(markdown)), log_(std::move(log)) {}

ListResponse<AnnouncementResponse> ListAnnouncementsUseCase::Execute(const shared::Context& ctx, int limit,
                                                                     int offset) const {
  log_->Info("executing list announcements use case", "limit", limit, "offset", offset);
  // limit and offset are not adjusted here; the repository receives them as the caller gave them.
  auto result = LoggedStep(log_, "failed to list announcements", "failed to list announcements",
                           [&] { return repo_->FindAll(ctx, limit, offset); });
  return ToList(std::move(result), limit, offset, markdown_.get());
}

ListResponse<AnnouncementResponse> ListAnnouncementsUseCase::ExecutePublished(const shared::Context& ctx, int limit,
                                                                              int offset) const {
  log_->Info("executing list published announcements use case", "limit", limit, "offset", offset);
  // The choice of published announcements is left to the repository query. Filtering a page after
  // it was fetched would leave pages short and the total too high.
  auto result = LoggedStep(log_, "failed to list published announcements", "failed to list published announcements",
                           [&] { return repo_->FindPublished(ctx, limit, offset); });
  return ToList(std::move(result), limit, offset, markdown_.get());
}

GetAnnouncementUseCase::GetAnnouncementUseCase(std::shared_ptr<AnnouncementRepository> repo,
                                               std::shared_ptr<const MarkdownService> markdown,
                                               shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), markdown_(std::move(markdown)), log_(std::move(log)) {}

AnnouncementResponse GetAnnouncementUseCase::Execute(const shared::Context& ctx, std::uint64_t id,
                                                     bool published_only) const {
  log_->Info("executing get announcement use case", "id", id);
  Announcement a = Find(*repo_, ctx, id, log_);
  // Uses the same text as a missing id, so the reader cannot tell a draft from an announcement
  // that does not exist. It has to stay before the view count step, or refused reads would be
  // counted.
  if (published_only && !a.Status().IsPublished()) throw errors::NewNotFoundError("announcement not found");
  // Counting is secondary to reading: if it fails, a warning is logged and the announcement is
  // still returned, with the count it was loaded with.
  if (auto failure = errors::Capture([&] { repo_->IncrementViewCount(ctx, id); })) {
    log_->Warn("failed to update view count", "id", id, "error", failure);
  } else {
    // The entity was loaded before the store counted this view, so it is brought up to date by
    // hand. Without this, an announcement loaded with 10 views would still be answered with 10.
    a.IncrementViewCount();
  }
  return ToAnnouncementResponse(a, markdown_.get());
}

}  // namespace tavok::application::notification
