#pragma once

#include <optional>
#include <vector>

#include "internal/domain/notification/announcement.hpp"
#include "internal/domain/notification/notification.hpp"
#include "internal/domain/notification/notification_template.hpp"
#include "internal/infrastructure/persistence/models/notification_models.hpp"

namespace tavok::infrastructure::persistence::mappers {

// Converts between the notification tables' rows and the entities. Hold no
// state. Failures throw errors::WrappedError naming the step, the value
// object's or entity's reason inside.
//
// ToEntity: "failed to create announcement type: ...", "failed to create
// announcement status: ...", "failed to reconstruct announcement entity:
// ..." (and the matching texts of the other two). ToModel writes the
// soft-delete mark of an entity stored as deleted. ToEntities stops at the
// first failure with "failed to map model ID <id>: ...", ToModels with
// "failed to map entity ID <id>: ...".

class AnnouncementMapperImpl {
 public:
  domain::notification::Announcement ToEntity(const models::AnnouncementModel& model) const;
  std::optional<domain::notification::Announcement> ToEntity(const std::optional<models::AnnouncementModel>& m) const;
  // A status of deleted carries updatedAt as the soft-delete mark.
  models::AnnouncementModel ToModel(const domain::notification::Announcement& entity) const;
  std::vector<domain::notification::Announcement> ToEntities(const std::vector<models::AnnouncementModel>& m) const;
  std::vector<models::AnnouncementModel> ToModels(const std::vector<domain::notification::Announcement>& e) const;
};

class NotificationMapperImpl {
 public:
  domain::notification::Notification ToEntity(const models::NotificationModel& model) const;
  std::optional<domain::notification::Notification> ToEntity(const std::optional<models::NotificationModel>& m) const;
  // An archived notification carries its archive time as the soft-delete
  // mark.
  models::NotificationModel ToModel(const domain::notification::Notification& entity) const;
  std::vector<domain::notification::Notification> ToEntities(const std::vector<models::NotificationModel>& m) const;
  std::vector<models::NotificationModel> ToModels(const std::vector<domain::notification::Notification>& e) const;
};

class NotificationTemplateMapperImpl {
 public:
  // An empty or null variables value reads as no variables; anything but a
  // JSON array of texts throws "failed to unmarshal variables: ...".
  domain::notification::NotificationTemplate ToEntity(const models::NotificationTemplateModel& model) const;
  std::optional<domain::notification::NotificationTemplate> ToEntity(
      const std::optional<models::NotificationTemplateModel>& m) const;
  // No variables are written as NULL.
  models::NotificationTemplateModel ToModel(const domain::notification::NotificationTemplate& entity) const;
  std::vector<domain::notification::NotificationTemplate> ToEntities(
      const std::vector<models::NotificationTemplateModel>& m) const;
  std::vector<models::NotificationTemplateModel> ToModels(
      const std::vector<domain::notification::NotificationTemplate>& e) const;
};

}  // namespace tavok::infrastructure::persistence::mappers
