#pragma once

#include <cstdint>
#include <memory>

#include "internal/application/notification/dto/notification_dto.hpp"
#include "internal/application/notification/usecases/ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::notification {

// The announcement operations. Each logs its start and outcome; refusals
// are AppErrors, other failures plain errors naming the step.

// A new draft. The entity's refusals answer 400 "failed to create
// announcement: <reason>"; a failed insert "failed to save announcement: ...".
class CreateAnnouncementUseCase {
 public:
  CreateAnnouncementUseCase(std::shared_ptr<AnnouncementRepository> repo, std::shared_ptr<AnnouncementFactory> factory,
                            std::shared_ptr<const MarkdownService> markdown, shared::logger::LoggerPtr log);
  AnnouncementResponse Execute(const shared::Context& ctx, std::uint64_t creator_id,
                               const CreateAnnouncementRequest& req) const;

 private:
  std::shared_ptr<AnnouncementRepository> repo_;
  std::shared_ptr<AnnouncementFactory> factory_;
  std::shared_ptr<const MarkdownService> markdown_;
  shared::logger::LoggerPtr log_;
};

// Changes title, content, priority and expiry, each only where the request
// has it. 404 "announcement not found"; merged values the entity refuses
// answer 400 "failed to update announcement: <reason>" and change nothing.
class UpdateAnnouncementUseCase {
 public:
  UpdateAnnouncementUseCase(std::shared_ptr<AnnouncementRepository> repo,
                            std::shared_ptr<const MarkdownService> markdown, shared::logger::LoggerPtr log);
  AnnouncementResponse Execute(const shared::Context& ctx, std::uint64_t id,
                               const UpdateAnnouncementRequest& req) const;

 private:
  std::shared_ptr<AnnouncementRepository> repo_;
  std::shared_ptr<const MarkdownService> markdown_;
  shared::logger::LoggerPtr log_;
};

// A draft, never seen by users, is deleted (gone from every read); a
// published or expired announcement is retired as expired and stays
// readable by id and in the full list.
class DeleteAnnouncementUseCase {
 public:
  DeleteAnnouncementUseCase(std::shared_ptr<AnnouncementRepository> repo, shared::logger::LoggerPtr log);
  void Execute(const shared::Context& ctx, std::uint64_t id) const;

 private:
  std::shared_ptr<AnnouncementRepository> repo_;
  shared::logger::LoggerPtr log_;
};

// Publishes a draft or expired announcement inside its time window and,
// when asked, copies it as an unread notification to every active user.
// The copies are all stored or none; their failure is logged and leaves the
// publication standing.
class PublishAnnouncementUseCase {
 public:
  PublishAnnouncementUseCase(std::shared_ptr<AnnouncementRepository> announcements,
                             std::shared_ptr<NotificationRepository> notifications,
                             std::shared_ptr<UserRepository> users, std::shared_ptr<NotificationFactory> factory,
                             std::shared_ptr<const MarkdownService> markdown, shared::logger::LoggerPtr log);
  AnnouncementResponse Execute(const shared::Context& ctx, std::uint64_t id,
                               const PublishAnnouncementRequest& req) const;

 private:
  void CreateNotificationsForAllUsers(const shared::Context& ctx,
                                      const domain::notification::Announcement& announcement) const;

  std::shared_ptr<AnnouncementRepository> announcements_;
  std::shared_ptr<NotificationRepository> notifications_;
  std::shared_ptr<UserRepository> users_;
  std::shared_ptr<NotificationFactory> factory_;
  std::shared_ptr<const MarkdownService> markdown_;
  shared::logger::LoggerPtr log_;
};

// Execute: every status; ExecutePublished: published ones only. Both page
// and count in the store.
class ListAnnouncementsUseCase {
 public:
  ListAnnouncementsUseCase(std::shared_ptr<AnnouncementRepository> repo,
                           std::shared_ptr<const MarkdownService> markdown, shared::logger::LoggerPtr log);
  ListResponse<AnnouncementResponse> Execute(const shared::Context& ctx, int limit, int offset) const;
  ListResponse<AnnouncementResponse> ExecutePublished(const shared::Context& ctx, int limit, int offset) const;

 private:
  std::shared_ptr<AnnouncementRepository> repo_;
  std::shared_ptr<const MarkdownService> markdown_;
  shared::logger::LoggerPtr log_;
};

// One announcement, counting the view. With published_only, anything but
// a published announcement is "announcement not found" and is not counted.
class GetAnnouncementUseCase {
 public:
  GetAnnouncementUseCase(std::shared_ptr<AnnouncementRepository> repo, std::shared_ptr<const MarkdownService> markdown,
                         shared::logger::LoggerPtr log);
  AnnouncementResponse Execute(const shared::Context& ctx, std::uint64_t id, bool published_only = false) const;

 private:
  std::shared_ptr<AnnouncementRepository> repo_;
  std::shared_ptr<const MarkdownService> markdown_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::notification
