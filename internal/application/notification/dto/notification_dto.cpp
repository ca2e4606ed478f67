/*
 * Turns notification entities into response structs and those structs into JSON. The first stage
 * copies values out of the entity, writes enumerated values as strings and renders Markdown to
 * HTML; the second fixes key names, key order and the form of dates. The stages are separate, so a
 * response no longer refers to its entity once built. Keys appear in the order they are assigned,
 * because ordered_json keeps insertion order, so moving a line in a to_json changes the output.
 */
#include "internal/application/notification/dto/notification_dto.hpp"

#include <nlohmann/json.hpp>

#include "internal/shared/services/markdown/markdown_service.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::notification {

namespace {

using nlohmann::ordered_json;
using ::tavok::shared::utils::FormatRFC3339;

// Writes an unset instant as an explicit null, so the key is always present. Both branches name
// ordered_json because the conditional operator needs a common type, which a string and nullptr
// lack.
ordered_json OptionalInstant(const std::optional<Instant>& t) {
  return t ? ordered_json(FormatRFC3339(*t)) : ordered_json(nullptr);
}

// Shared body of the list overloads at the end. Each push_back converts its item through the
// to_json overload for T, so that overload must exist.
template <typename T>
void ListToJSON(ordered_json& j, const ListResponse<T>& r) {
  j = ordered_json::object();
  // Created before the loop so that an empty list gives []. Without this line the key would be
  // missing altogether.
  j["items"] = ordered_json::array();
  for (const T& item : r.Items) j["items"].push_back(item);
  j["total"] = r.Total;
  j["limit"] = r.Limit;
  j["offset"] = r.Offset;
}

// Converts in order, one result per input. The call on list.front() sits inside decltype and is
// never executed, so an empty list is fine and gives an empty vector.
template <typename T, typename F>
auto MapList(const std::vector<T>& list, F convert) {
  std::vector<decltype(convert(list.front()))> out;
  out.reserve(list.size());
  for (const T& item : list) out.push_back(convert(item));
  return out;
}

}  // namespace

// Both failure cases give an empty string, so one bad piece of content costs its own HTML and not
// the whole response. Callers still have the raw Markdown to fall back on.
std::string ContentHTML(const MarkdownService* markdown, const std::string& content) {
  if (markdown == nullptr) return "";
  try {
    return markdown->ToHTMLSanitized(content);
  } catch (const std::exception&) {
    return "";
  }
}

// Keeps the raw Markdown in Content and the rendered form in ContentHTML, so a client can edit one
// and display the other. Rendering happens on each conversion, so a list of 50 costs 50 renders.
AnnouncementResponse ToAnnouncementResponse(const domain::notification::Announcement& a,
                                            const MarkdownService* markdown) {
  AnnouncementResponse r;
  r.ID = a.ID();
  r.Title = a.Title();
  r.Content = a.Content();
  r.ContentHTML = ContentHTML(markdown, a.Content());
  r.Type = a.Type().String();
  r.Status = a.Status().String();
  r.Priority = a.Priority();
  r.ScheduledAt = a.ScheduledAt();
  r.ExpiresAt = a.ExpiresAt();
  r.ViewCount = a.ViewCount();
  r.CreatedAt = a.CreatedAt();
  r.UpdatedAt = a.UpdatedAt();
  return r;
}

// The recipient's user id is not copied, so the response does not say whose notification it is.
NotificationResponse ToNotificationResponse(const domain::notification::Notification& n,
                                            const MarkdownService* markdown) {
  NotificationResponse r;
  r.ID = n.ID();
  r.Type = n.Type().String();
  r.Title = n.Title();
  r.Content = n.Content();
  r.ContentHTML = ContentHTML(markdown, n.Content());
  r.RelatedID = n.RelatedID();
  r.ReadStatus = n.ReadStatus().String();
  r.CreatedAt = n.CreatedAt();
  return r;
}

// Takes no Markdown service: the stored text is returned as it is, and only RenderTemplateResponse
// has an HTML form.
TemplateResponse ToTemplateResponse(const domain::notification::NotificationTemplate& t) {
  TemplateResponse r;
  r.ID = t.ID();
  r.TemplateType = t.TemplateType().String();
  r.Name = t.Name();
  r.Title = t.Title();
  r.Content = t.Content();
  r.Variables = t.Variables();
  r.CreatedAt = t.CreatedAt();
  r.UpdatedAt = t.UpdatedAt();
  return r;
}

// The service pointer is handed to every item, so a null one leaves ContentHTML empty throughout
// the list while the other fields are filled as usual.
std::vector<AnnouncementResponse> ToAnnouncementResponseList(
    const std::vector<domain::notification::Announcement>& list, const MarkdownService* markdown) {
  return MapList(list, [&](const auto& a) { return ToAnnouncementResponse(a, markdown); });
}

std::vector<NotificationResponse> ToNotificationResponseList(
    const std::vector<domain::notification::Notification>& list, const MarkdownService* markdown) {
  return MapList(list, [&](const auto& n) { return ToNotificationResponse(n, markdown); });
}

std::vector<TemplateResponse> ToTemplateResponseList(
    const std::vector<domain::notification::NotificationTemplate>& list) {
  return MapList(list, [](const auto& t) { return ToTemplateResponse(t); });
}

// Found by nlohmann/json through argument-dependent lookup, so it must stay in the namespace of
// AnnouncementResponse and keep this name.
void to_json(ordered_json& j, const AnnouncementResponse& r) {
  j = ordered_json::object();
  j["id"] = r.ID;
  j["title"] = r.Title;
  j["content"] = r.Content;
  j["content_html"] = r.ContentHTML;
  j["type"] = r.Type;
  j["status"] = r.Status;
  j["priority"] = r.Priority;
  j["scheduled_at"] = OptionalInstant(r.ScheduledAt);
  j["expires_at"] = OptionalInstant(r.ExpiresAt);
  j["view_count"] = r.ViewCount;
  j["created_at"] = FormatRFC3339(r.CreatedAt);
  j["updated_at"] = FormatRFC3339(r.UpdatedAt);
}

void to_json(ordered_json& j, const NotificationResponse& r) {
  j = ordered_json::object();
  j["id"] = r.ID;
  j["type"] = r.Type;
  j["title"] = r.Title;
  j["content"] = r.Content;
  j["content_html"] = r.ContentHTML;
  // Tests whether a value is present, not whether it is nonzero: a related id of 0 is written as 0
  // and only an unset one as null.
  j["related_id"] = r.RelatedID ? ordered_json(*r.RelatedID) : ordered_json(nullptr);
  j["read_status"] = r.ReadStatus;
  j["created_at"] = FormatRFC3339(r.CreatedAt);
}

void to_json(ordered_json& j, const TemplateResponse& r) {
  j = ordered_json::object();
  j["id"] = r.ID;
  j["template_type"] = r.TemplateType;
  j["name"] = r.Name;
  j["title"] = r.Title;
  j["content"] = r.Content;
  // Set even when there are no variables, so clients can iterate over the key without checking
  // that it exists.
  j["variables"] = ordered_json::array();
  for (const std::string& v : r.Variables) j["variables"].push_back(v);
  j["created_at"] = FormatRFC3339(r.CreatedAt);
  j["updated_at"] = FormatRFC3339(r.UpdatedAt);
}

void to_json(ordered_json& j, const RenderTemplateResponse& r) {
  j = ordered_json::object();
  j["title"] = r.Title;
  j["content"] = r.Content;
  j["content_html"] = r.ContentHTML;
}

// The double braces make an object: a count of 5 gives {"count": 5}. With single braces the same
// values would become the array ["count", 5].
void to_json(ordered_json& j, const UnreadCountResponse& r) { j = ordered_json{{"count", r.Count}}; }

// ListToJSON is local to this file, so these overloads are what the library finds. A list of
// another item type needs its own overload here and in the header.
void to_json(ordered_json& j, const ListResponse<AnnouncementResponse>& r) { ListToJSON(j, r); }
void to_json(ordered_json& j, const ListResponse<NotificationResponse>& r) { ListToJSON(j, r); }

}  // namespace tavok::application::notification
