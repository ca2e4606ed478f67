/*
 * Translates notification-related rows to domain entities and back. On the way in, the text
 * columns are first parsed into value objects, each step under its own error prefix, and only then
 * is the entity rebuilt, so the earliest bad column decides the message. On the way out, value
 * objects are written as their text, and announcements and notifications also get their
 * soft-delete mark derived from entity state. The list methods run the single-item methods over a
 * vector, and one failure abandons the whole list. Nothing is kept between calls.
 */
#include "internal/infrastructure/persistence/mappers/notification_mappers.hpp"

#include <algorithm>
#include <climits>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/domain/notification/valueobjects/announcement_status.hpp"
#include "internal/domain/notification/valueobjects/announcement_type.hpp"
#include "internal/domain/notification/valueobjects/notification_type.hpp"
#include "internal/domain/notification/valueobjects/read_status.hpp"
#include "internal/domain/notification/valueobjects/template_type.hpp"
#include "internal/infrastructure/persistence/mappers/map_rows.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::persistence::mappers {

namespace {

namespace errors = shared::errors;
namespace notification_vo = domain::notification::valueobjects;
using domain::notification::Announcement;
using domain::notification::Notification;
using domain::notification::NotificationTemplate;
using models::AnnouncementModel;
using models::NotificationModel;
using models::NotificationTemplateModel;

// Maps a list in order and adds the item's id to a failure, for example "failed to map entity ID
// 7: ...". It reads the id through an ID() call, which entities offer; rows carry ID as a plain
// field, so the ToEntities methods go through MapRows instead.
template <typename Out, typename In, typename F>
std::vector<Out> MapEach(const std::vector<In>& in, const char* what, F&& map) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (const In& item : in) {
    // The push happens inside the wrapped lambda, so an exception from map leaves through
    // WrapErrors with the id attached and the partly filled vector is dropped.
    errors::WrapErrors("failed to map " + std::string(what) + " ID " + std::to_string(item.ID()),
                       [&] { out.push_back(map(item)); });
  }
  return out;
}

// Clamping in 64 bits before the cast pins an outsized value to the nearest limit instead of
// letting it wrap. With a 32-bit int, 3000000000 becomes 2147483647, where a bare cast would give
// a negative number.
int ClampToInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

// ---- announcements

Announcement AnnouncementMapperImpl::ToEntity(const AnnouncementModel& m) const {
  // Type is parsed before status, so a row with both invalid reports only the type.
  notification_vo::AnnouncementType type = errors::WrapErrors(
      "failed to create announcement type", [&] { return notification_vo::NewAnnouncementType(m.Type); });
  notification_vo::AnnouncementStatus status = errors::WrapErrors(
      "failed to create announcement status", [&] { return notification_vo::NewAnnouncementStatus(m.Status); });
  return errors::WrapErrors("failed to reconstruct announcement entity", [&] {
    // The stored priority may be wider than the entity's int, so it is narrowed through
    // ClampToInt: a huge priority still sorts at the extreme and does not change sign.
    return domain::notification::ReconstructAnnouncement(m.ID, m.Title, m.Content, type, status, m.CreatorID,
                                                         ClampToInt(m.Priority), m.ScheduledAt, m.ExpiresAt,
                                                         m.ViewCount, m.CreatedAt, m.UpdatedAt);
  });
}

// An absent row gives an absent entity without parsing anything; a present row can still throw.
// Dereferencing selects the overload that takes a plain row, so this does not call itself.
std::optional<Announcement> AnnouncementMapperImpl::ToEntity(const std::optional<AnnouncementModel>& m) const {
  if (!m) return std::nullopt;
  return ToEntity(*m);
}

AnnouncementModel AnnouncementMapperImpl::ToModel(const Announcement& e) const {
  AnnouncementModel m;
  m.ID = e.ID();
  m.Title = e.Title();
  m.Content = e.Content();
  m.Type = e.Type().String();
  m.Status = e.Status().String();
  m.CreatorID = e.CreatorID();
  m.Priority = e.Priority();
  m.ScheduledAt = e.ScheduledAt();
  m.ExpiresAt = e.ExpiresAt();
  m.ViewCount = e.ViewCount();
  m.CreatedAt = e.CreatedAt();
  m.UpdatedAt = e.UpdatedAt();
  // The mark is derived from the status and never read back by ToEntity, so the status column is
  // what tells a reloaded announcement that it is deleted. For other statuses DeletedAt keeps the
  // model's default.
  if (e.Status().IsDeleted()) m.DeletedAt = e.UpdatedAt();
  return m;
}

std::vector<Announcement> AnnouncementMapperImpl::ToEntities(const std::vector<AnnouncementModel>& rows) const {
  // The lambda is needed because ToEntity is overloaded; its parameter type picks the version for
  // a plain row.
  return MapRows<Announcement>(rows, [&](const AnnouncementModel& m) { return ToEntity(m); });
}

std::vector<AnnouncementModel> AnnouncementMapperImpl::ToModels(const std::vector<Announcement>& list) const {
  return MapEach<AnnouncementModel>(list, "entity", [&](const Announcement& e) { return ToModel(e); });
}

// ---- notifications

Notification NotificationMapperImpl::ToEntity(const NotificationModel& m) const {
  notification_vo::NotificationType type = errors::WrapErrors(
      "failed to create notification type", [&] { return notification_vo::NewNotificationType(m.Type); });
  notification_vo::ReadStatus read =
      errors::WrapErrors("failed to create read status", [&] { return notification_vo::NewReadStatus(m.ReadStatus); });
  // By now type and read status are valid value objects, so a failure under this prefix comes from
  // rebuilding the entity itself.
  return errors::WrapErrors("failed to reconstruct notification entity", [&] {
    return domain::notification::ReconstructNotification(m.ID, m.UserID, type, m.Title, m.Content, m.RelatedID, read,
                                                         m.ArchivedAt, m.CreatedAt, m.UpdatedAt);
  });
}

std::optional<Notification> NotificationMapperImpl::ToEntity(const std::optional<NotificationModel>& m) const {
  if (!m) return std::nullopt;
  return ToEntity(*m);
}

NotificationModel NotificationMapperImpl::ToModel(const Notification& e) const {
  NotificationModel m;
  m.ID = e.ID();
  m.UserID = e.UserID();
  m.Type = e.Type().String();
  m.Title = e.Title();
  m.Content = e.Content();
  m.RelatedID = e.RelatedID();
  m.ReadStatus = e.ReadStatus().String();
  m.ArchivedAt = e.ArchivedAt();
  m.CreatedAt = e.CreatedAt();
  m.UpdatedAt = e.UpdatedAt();
  // Copied without a condition, so the mark follows the archive time exactly. Code that changes
  // how archiving is stored must keep these two columns in step.
  m.DeletedAt = e.ArchivedAt();
  return m;
}

std::vector<Notification> NotificationMapperImpl::ToEntities(const std::vector<NotificationModel>& rows) const {
  return MapRows<Notification>(rows, [&](const NotificationModel& m) { return ToEntity(m); });
}

std::vector<NotificationModel> NotificationMapperImpl::ToModels(const std::vector<Notification>& list) const {
  return MapEach<NotificationModel>(list, "entity", [&](const Notification& e) { return ToModel(e); });
}

// ---- templates

NotificationTemplate NotificationTemplateMapperImpl::ToEntity(const NotificationTemplateModel& m) const {
  notification_vo::TemplateType type = errors::WrapErrors(
      "failed to create template type", [&] { return notification_vo::NewTemplateType(m.TemplateType); });
  std::vector<std::string> variables;
  // Empty text is tested before parsing because the JSON parser rejects it with an exception; here
  // it simply means no variables.
  if (m.Variables && !m.Variables->empty()) {
    try {
      const nlohmann::json parsed = nlohmann::json::parse(*m.Variables);
      // JSON null is let through as an empty list, since converting null to a vector would throw.
      // The text ["name","date"] gives two variables, while ["name",1] throws because 1 is not a
      // string.
      if (!parsed.is_null()) variables = parsed.get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception& e) {
      // Both malformed text and a wrong element type arrive here, as the library's parse and type
      // errors share this base class. Only the message is carried over, so callers deal with the
      // project's error type rather than the JSON library's.
      errors::Wrap("failed to unmarshal variables", std::make_exception_ptr(errors::Error(e.what())));
    }
  }
  return errors::WrapErrors("failed to reconstruct notification template entity", [&] {
    return domain::notification::ReconstructNotificationTemplate(m.ID, type, m.Name, m.Title, m.Content, variables,
                                                                 m.Enabled, m.CreatedAt, m.UpdatedAt);
  });
}

std::optional<NotificationTemplate> NotificationTemplateMapperImpl::ToEntity(
    const std::optional<NotificationTemplateModel>& m) const {
  if (!m) return std::nullopt;
  return ToEntity(*m);
}

NotificationTemplateModel NotificationTemplateMapperImpl::ToModel(const NotificationTemplate& e) const {
  NotificationTemplateModel m;
  m.ID = e.ID();
  m.TemplateType = e.TemplateType().String();
  m.Name = e.Name();
  m.Title = e.Title();
  m.Content = e.Content();
  const std::vector<std::string> variables = e.Variables();
  // The constructor turns the vector into a JSON array, so two variables a and b are stored as
  // ["a","b"], the form ToEntity reads. An empty list leaves the column unset.
  if (!variables.empty()) m.Variables = nlohmann::json(variables).dump();
  m.Enabled = e.Enabled();
  m.CreatedAt = e.CreatedAt();
  m.UpdatedAt = e.UpdatedAt();
  return m;
}

std::vector<NotificationTemplate> NotificationTemplateMapperImpl::ToEntities(
    const std::vector<NotificationTemplateModel>& rows) const {
  return MapRows<NotificationTemplate>(rows, [&](const NotificationTemplateModel& m) { return ToEntity(m); });
}

std::vector<NotificationTemplateModel> NotificationTemplateMapperImpl::ToModels(
    const std::vector<NotificationTemplate>& list) const {
  return MapEach<NotificationTemplateModel>(list, "entity", [&](const NotificationTemplate& e) { return ToModel(e); });
}

}  // namespace tavok::infrastructure::persistence::mappers
