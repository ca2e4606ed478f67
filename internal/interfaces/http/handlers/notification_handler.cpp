/*
 * Serves the HTTP routes for announcements, user notifications and message templates. A handler
 * turns the path id, query or body into a request record, checks it, converts it where needed to
 * the application's form, calls the notification service and writes the result as JSON. Refusals
 * are mostly thrown from the parsing helpers, inside the callback given to Respond, so the code
 * after a helper can rely on its result. For bodies the order matters: bind, then validate, then
 * convert, and only then call the service. The handlers are const and share just the service and
 * the logger.
 */
#include "internal/interfaces/http/handlers/notification_handler.hpp"

#include <any>
#include <charconv>
#include <limits>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/notification/services/notification_facade.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/query_params.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace notification_app = application::notification;
namespace errors = shared::errors;
using nlohmann::ordered_json;
using shared::utils::Schema;

struct RenderTemplateRequest {
  std::string TemplateType;
  // Takes whatever JSON value the body holds, and stays null when the key is absent.
  // RenderTemplate does the check that it is an object.
  nlohmann::json Variables;

  static const Schema<RenderTemplateRequest>& GetSchema() {
    static const Schema<RenderTemplateRequest> schema =
        Schema<RenderTemplateRequest>("RenderTemplateRequest")
            .Field("template_type", "TemplateType", &RenderTemplateRequest::TemplateType, "required")
            .Field("variables", "Variables", &RenderTemplateRequest::Variables);
    return schema;
  }
};

// The body bound into the record, or the 400 refusal with the binding
// layer's text, logged as a warning.
template <typename T>
void BindBody(const Context& c, T& out, const shared::logger::LoggerPtr& log, std::string_view log_message) {
  // A returned text means that binding failed. Throwing it lets the handlers use the record
  // straight after the call without a check of their own.
  if (auto err = BindJSON(c, out)) {
    log->Warn(log_message, "error", *err);
    throw errors::NewUntypedError(errors::ErrorType::Validation, *err);
  }
}

// Runs the record's rules and throws the failure it finds. Records filled from the query do not go
// through BindBody, so this is where their type and status words are checked.
template <typename T>
void Validate(const T& record) {
  if (auto failure = shared::utils::ValidateStruct(record)) throw *failure;
}

// An RFC 3339 instant of the body, in UTC.
std::optional<shared::Instant> InstantOf(const std::optional<std::string>& text, std::string_view key) {
  // An absent value stays absent and is no error; a value that is present but malformed is
  // refused.
  if (!text) return std::nullopt;
  // The %w marks the place of the parser's own error, so a bad expires_at is reported as "invalid
  // expires_at: " followed by the cause.
  return errors::WrapErrors(
      errors::NewUntypedError(errors::ErrorType::Validation, "invalid " + std::string(key) + ": %w"),
      [&] { return shared::utils::ParseRFC3339(*text); });
}

// The caller's internal user id: 401 "User not authenticated" without one,
// 500 "Internal error" when the value is not an id.
// A query number of the given meaning, or its refusal.
std::optional<std::int64_t> StrictQueryNumber(const Context& c, std::string_view key, std::int64_t min,
                                              const char* refusal) {
  // A missing parameter gives an empty result, which leaves the default to the caller. A present
  // but unusable one is refused and does not fall back to the default.
  const auto text = c.Query(key);
  if (!text) return std::nullopt;
  const auto value = ParseQueryInt(*text);
  // The upper bound is what lets callers cast the result to int without losing digits: 2147483647
  // passes, 2147483648 is refused.
  if (!value || *value < min || *value > std::numeric_limits<int>::max()) throw errors::NewValidationError(refusal);
  return value;
}

// page and page_size as both announcement and template lists read them;
// the first row of the page must be countable in an int.
std::pair<int, int> ParsePaging(const Context& c) {
  // Both numbers stay 64-bit until the end. Each is at most the largest int, so the product below
  // cannot overflow before it is compared.
  const std::int64_t page = StrictQueryNumber(c, "page", 1, "Invalid page parameter").value_or(1);
  std::int64_t page_size =
      StrictQueryNumber(c, "page_size", 1, "Invalid page_size parameter").value_or(kDefaultPageSize);
  // A page size that is too large is cut down, while zero or a negative one has already been
  // refused. kMaxPageSize must not exceed the max=100 in the list schemas, or a size cut here
  // would then fail Validate.
  if (page_size > kMaxPageSize) page_size = kMaxPageSize;
  // With a page size of 10, page 214748365 starts at row 2147483640 and passes; page 214748366
  // would start at 2147483650, past the largest int, and is refused.
  if ((page - 1) * page_size > std::numeric_limits<int>::max()) {
    throw errors::NewValidationError("Invalid page parameter");
  }
  return {static_cast<int>(page), static_cast<int>(page_size)};
}

// Reads the path's id as a positive decimal number. The three texts let each route name its own
// kind of id for a missing, malformed or zero value.
std::uint64_t ParseID(const Context& c, const char* required, const char* invalid, const char* zero) {
  const std::string text = c.Param("id");
  if (text.empty()) throw errors::NewValidationError(required);
  // Parsed as 32 bits although the result is wider, so 4294967295 is the largest id accepted and
  // 4294967296 is refused as malformed.
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is no digit, so the end must be compared
  // too: "12abc" would otherwise be read as 12. A leading sign or space fails outright.
  if (ec != std::errc() || end != text.data() + text.size()) throw errors::NewValidationError(invalid);
  if (value == 0) throw errors::NewValidationError(zero);
  return value;
}

}  // namespace

// ---- request records

const Schema<CreateAnnouncementRequest>& CreateAnnouncementRequest::GetSchema() {
  using R = CreateAnnouncementRequest;
  // The two dates carry no rules here. Their format is checked when ToApplicationDTO parses them,
  // so a record that passes Validate can still be refused there.
  static const Schema<R> schema = Schema<R>("CreateAnnouncementRequest")
                                      .Field("title", "Title", &R::Title, "required", "min=1,max=255,nocontrol")
                                      .Field("content", "Content", &R::Content, "required", "min=1,freetext")
                                      .Field("type", "Type", &R::Type, "required", "oneof=system maintenance event")
                                      .Field("priority", "Priority", &R::Priority, "", "min=1,max=5")
                                      .Field("scheduled_at", "ScheduledAt", &R::ScheduledAt)
                                      .Field("expires_at", "ExpiresAt", &R::ExpiresAt);
  return schema;
}

// Copies the plain fields and parses the dates. It throws a validation error on a malformed date,
// so callers convert before they call the service.
notification_app::CreateAnnouncementRequest CreateAnnouncementRequest::ToApplicationDTO() const {
  notification_app::CreateAnnouncementRequest out;
  out.Title = Title;
  out.Content = Content;
  out.Type = Type;
  out.Priority = Priority;
  out.ScheduledAt = InstantOf(ScheduledAt, "scheduled_at");
  out.ExpiresAt = InstantOf(ExpiresAt, "expires_at");
  return out;
}

const Schema<UpdateAnnouncementRequest>& UpdateAnnouncementRequest::GetSchema() {
  using R = UpdateAnnouncementRequest;
  // No field is marked as required, so a body may name just those it wants to change; the rules
  // apply to the values given.
  static const Schema<R> schema = Schema<R>("UpdateAnnouncementRequest")
                                      .Field("title", "Title", &R::Title, "", "min=1,max=255")
                                      .Field("content", "Content", &R::Content, "", "min=1")
                                      .Field("type", "Type", &R::Type, "", "oneof=system maintenance event")
                                      .Field("priority", "Priority", &R::Priority, "", "min=1,max=5")
                                      .Field("scheduled_at", "ScheduledAt", &R::ScheduledAt)
                                      .Field("expires_at", "ExpiresAt", &R::ExpiresAt);
  return schema;
}

notification_app::UpdateAnnouncementRequest UpdateAnnouncementRequest::ToApplicationDTO() const {
  notification_app::UpdateAnnouncementRequest out;
  out.Title = Title;
  out.Content = Content;
  out.Priority = Priority;
  // Checked like the applied instant, so a broken one is refused either way.
  InstantOf(ScheduledAt, "scheduled_at");
  out.ExpiresAt = InstantOf(ExpiresAt, "expires_at");
  return out;
}

const Schema<UpdateAnnouncementStatusRequest>& UpdateAnnouncementStatusRequest::GetSchema() {
  using R = UpdateAnnouncementStatusRequest;
  // Both rules stand in the one string, as the handler runs no Validate after binding. The words
  // draft and archived are valid here, and UpdateAnnouncementStatus answers them with 501, whereas
  // an unknown word is bad input.
  static const Schema<R> schema = Schema<R>("UpdateAnnouncementStatusRequest")
                                      .Field("status", "Status", &R::Status, "required,oneof=draft published archived")
                                      .Field("send_notification", "SendNotification", &R::SendNotification);
  return schema;
}

const Schema<UpdateNotificationStatusRequest>& UpdateNotificationStatusRequest::GetSchema() {
  using R = UpdateNotificationStatusRequest;
  // UpdateNotificationStatus treats whatever is not "read" as archived, so a word added to this
  // list would archive notifications until the handler gets a branch for it.
  static const Schema<R> schema = Schema<R>("UpdateNotificationStatusRequest")
                                      .Field("status", "Status", &R::Status, "required,oneof=read archived");
  return schema;
}

const Schema<UpdateAllNotificationsStatusRequest>& UpdateAllNotificationsStatusRequest::GetSchema() {
  using R = UpdateAllNotificationsStatusRequest;
  // With "read" as the one permitted word, the handler has no need to look at the value after
  // binding.
  static const Schema<R> schema =
      Schema<R>("UpdateAllNotificationsStatusRequest").Field("status", "Status", &R::Status, "required,oneof=read");
  return schema;
}

const Schema<CreateTemplateRequest>& CreateTemplateRequest::GetSchema() {
  using R = CreateTemplateRequest;
  static const Schema<R> schema =
      Schema<R>("CreateTemplateRequest")
          .Field("template_type", "TemplateType", &R::TemplateType, "required", "min=1,max=50")
          .Field("name", "Name", &R::Name, "required", "min=1,max=100,nocontrol")
          .Field("title", "Title", &R::Title, "required", "min=1,max=255,nocontrol")
          .Field("content", "Content", &R::Content, "required", "min=1,freetext")
          .Field("variables", "Variables", &R::Variables)
          .Field("enabled", "Enabled", &R::Enabled);
  return schema;
}

notification_app::CreateTemplateRequest CreateTemplateRequest::ToApplicationDTO() const {
  // The values are matched by position, so their order has to follow the fields of the
  // application's record.
  return notification_app::CreateTemplateRequest{TemplateType, Name, Title, Content, Variables};
}

const Schema<ListAnnouncementsRequest>& ListAnnouncementsRequest::GetSchema() {
  using R = ListAnnouncementsRequest;
  // The parser stores an absent type or status as an empty string; omitempty lets that pass, where
  // oneof alone would refuse it.
  static const Schema<R> schema =
      Schema<R>("ListAnnouncementsRequest")
          .Field("page", "Page", &R::Page, "", "min=1")
          .Field("page_size", "PageSize", &R::PageSize, "", "min=1,max=100")
          .Field("type", "Type", &R::Type, "", "omitempty,oneof=system maintenance event")
          .Field("status", "Status", &R::Status, "", "omitempty,oneof=draft published archived");
  return schema;
}

const Schema<ListNotificationsRequest>& ListNotificationsRequest::GetSchema() {
  using R = ListNotificationsRequest;
  // These status words filter a list and differ from those that UpdateNotificationStatus accepts:
  // "unread" can be asked for but not set, and "archived" can be set but not asked for.
  static const Schema<R> schema = Schema<R>("ListNotificationsRequest")
                                      .Field("limit", "Limit", &R::Limit, "", "min=1,max=100")
                                      .Field("offset", "Offset", &R::Offset, "", "min=0")
                                      .Field("status", "Status", &R::Status, "", "omitempty,oneof=read unread");
  return schema;
}

const Schema<ListTemplatesRequest>& ListTemplatesRequest::GetSchema() {
  using R = ListTemplatesRequest;
  static const Schema<R> schema = Schema<R>("ListTemplatesRequest")
                                      .Field("page", "Page", &R::Page, "", "min=1")
                                      .Field("page_size", "PageSize", &R::PageSize, "", "min=1,max=100")
                                      .Field("enabled", "Enabled", &R::Enabled);
  return schema;
}

// ---- path and query

ListAnnouncementsRequest ParseListAnnouncementsRequest(const Context& c) {
  ListAnnouncementsRequest req;
  // ParsePaging returns page first, then size, and tie assigns them in that order. Paging errors
  // are therefore reported ahead of a bad type or status.
  std::tie(req.Page, req.PageSize) = ParsePaging(c);
  req.Type = c.Query("type").value_or("");
  req.Status = c.Query("status").value_or("");
  Validate(req);
  return req;
}

ListNotificationsRequest ParseListNotificationsRequest(const Context& c) {
  ListNotificationsRequest req;
  std::int64_t limit = StrictQueryNumber(c, "limit", 1, "Invalid limit parameter").value_or(kDefaultPageSize);
  // A limit above the maximum is cut to it, while limit=0 is refused one line earlier. The offset
  // is not cut; it may be anything from 0 to the largest int.
  req.Limit = static_cast<int>(limit > kMaxPageSize ? kMaxPageSize : limit);
  req.Offset = static_cast<int>(StrictQueryNumber(c, "offset", 0, "Invalid offset parameter").value_or(0));
  req.Status = c.Query("status").value_or("");
  Validate(req);
  return req;
}

ListTemplatesRequest ParseListTemplatesRequest(const Context& c) {
  ListTemplatesRequest req;
  std::tie(req.Page, req.PageSize) = ParsePaging(c);
  // Only the exact text "true" counts as true, so "1" and "TRUE" both mean false. Without the
  // parameter the field keeps its initial value, which keeps "not asked" apart from "false".
  if (auto enabled = c.Query("enabled")) req.Enabled = *enabled == "true";
  Validate(req);
  return req;
}

std::uint64_t ParseAnnouncementID(const Context& c) {
  return ParseID(c, "Announcement ID is required", "Invalid announcement ID format", "Announcement ID cannot be zero");
}

std::uint64_t ParseNotificationID(const Context& c) {
  return ParseID(c, "Notification ID is required", "Invalid notification ID format", "Notification ID cannot be zero");
}

// ---- handler

NotificationHandler::NotificationHandler(std::shared_ptr<notification_app::ServiceDDD> service,
                                         shared::logger::LoggerPtr log)
    : service_(std::move(service)), log_(shared::logger::Required(std::move(log), "NotificationHandler")) {}

// Looks at neither the user nor the admin role, so whoever calls it gets the published
// announcements and no others.
void NotificationHandler::ListPublicAnnouncements(Context& c) const {
  Respond(c, [&] {
    const ListAnnouncementsRequest req = ParseListAnnouncementsRequest(c);
    SuccessResponse(c, ToJSON(service_->ListPublishedAnnouncements(c.Ctx(), req.Limit(), req.Offset())));
  });
}

void NotificationHandler::ListNotifications(Context& c) const {
  Respond(c, [&] {
    const ListNotificationsRequest query = ParseListNotificationsRequest(c);
    notification_app::ListNotificationsRequest req;
    // The user comes from the sign-in and not from the query, so a caller cannot ask for another
    // user's notifications by parameter.
    req.UserID = SignedInUserID(c, *log_);
    req.Limit = query.Limit;
    req.Offset = query.Offset;
    req.Status = query.Status;
    SuccessResponse(c, ToJSON(service_->ListNotifications(c.Ctx(), req)));
  });
}

void NotificationHandler::GetUnreadCount(Context& c) const {
  Respond(c, [&] { SuccessResponse(c, ToJSON(service_->GetUnreadCount(c.Ctx(), SignedInUserID(c, *log_)))); });
}

void NotificationHandler::UpdateAllNotificationsStatus(Context& c) const {
  Respond(c, [&] {
    // Resolved before the body is read, so a caller who is not signed in is refused for that and
    // not for a bad body.
    const std::uint64_t user_id = SignedInUserID(c, *log_);
    UpdateAllNotificationsStatusRequest req;
    // The body is bound just for its refusals: once it has passed, the one possible action is to
    // mark everything as read.
    BindBody(c, req, log_, "invalid request body for update all notifications status");
    service_->MarkAllNotificationsAsRead(c.Ctx(), user_id);
    SuccessResponse(c, nullptr, "All notifications marked as read");
  });
}

// Marks one notification as read or archives it. The checks run in the order id, user, body, which
// decides the refusal a client sees when several are wrong.
void NotificationHandler::UpdateNotificationStatus(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t id = ParseNotificationID(c);
    const std::uint64_t user_id = SignedInUserID(c, *log_);
    UpdateNotificationStatusRequest req;
    BindBody(c, req, log_, "invalid request body for update notification status");
    if (req.Status == "read") {
      // The user id goes along with the notification id in both branches, so the service knows on
      // whose behalf the change is made.
      service_->MarkNotificationAsRead(c.Ctx(), id, user_id);
      SuccessResponse(c, nullptr, "Notification marked as read");
    } else {
      service_->ArchiveNotification(c.Ctx(), id, user_id);
      SuccessResponse(c, nullptr, "Notification archived successfully");
    }
  });
}

void NotificationHandler::DeleteNotification(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t id = ParseNotificationID(c);
    // The sign-in is resolved while the arguments are evaluated, so a refusal there comes before
    // the service is called.
    service_->DeleteNotification(c.Ctx(), id, SignedInUserID(c, *log_));
    NoContentResponse(c);
  });
}

void NotificationHandler::ListAnnouncements(Context& c) const {
  Respond(c, [&] {
    const ListAnnouncementsRequest req = ParseListAnnouncementsRequest(c);
    // Drafts and retired announcements are the administrators' business.
    SuccessResponse(
        c, ToJSON(middleware::IsAdmin(c) ? service_->ListAnnouncements(c.Ctx(), req.Limit(), req.Offset())
                                         : service_->ListPublishedAnnouncements(c.Ctx(), req.Limit(), req.Offset())));
  });
}

void NotificationHandler::CreateAnnouncement(Context& c) const {
  Respond(c, [&] {
    CreateAnnouncementRequest req;
    BindBody(c, req, log_, "invalid request body for create announcement");
    Validate(req);
    // The creator is the signed-in user; the body has no field for it.
    const std::uint64_t creator_id = SignedInUserID(c, *log_);
    // Converted in a step of its own before the service call, so a malformed date is refused and
    // nothing is created.
    const notification_app::CreateAnnouncementRequest dto = req.ToApplicationDTO();
    CreatedResponse(c, ToJSON(service_->CreateAnnouncement(c.Ctx(), creator_id, dto)),
                    "Announcement created successfully");
  });
}

void NotificationHandler::UpdateAnnouncementStatus(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t id = ParseAnnouncementID(c);
    UpdateAnnouncementStatusRequest req;
    BindBody(c, req, log_, "invalid request body for update announcement status");
    // After binding, this can be draft or archived. Both get 501 before the service is touched.
    if (req.Status != "published") {
      ErrorResponse(c, 501, "Status change to " + shared::utils::Echo(req.Status) + " not yet implemented");
      return;
    }
    notification_app::PublishAnnouncementRequest publish;
    // Leaving out send_notification means no notification is sent; a client has to ask for it.
    publish.SendNotification = req.SendNotification.value_or(false);
    SuccessResponse(c, ToJSON(service_->PublishAnnouncement(c.Ctx(), id, publish)),
                    "Announcement published successfully");
  });
}

void NotificationHandler::GetAnnouncement(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t id = ParseAnnouncementID(c);
    // Note the negation: the flag is true for ordinary callers and false for administrators.
    // ListAnnouncements makes the same distinction by choosing between two service calls.
    SuccessResponse(c, ToJSON(service_->GetAnnouncement(c.Ctx(), id, !middleware::IsAdmin(c))));
  });
}

void NotificationHandler::UpdateAnnouncement(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t id = ParseAnnouncementID(c);
    UpdateAnnouncementRequest req;
    BindBody(c, req, log_, "invalid request body for update announcement");
    Validate(req);
    // The conversion may still throw on a malformed date, so it comes after Validate and before
    // the service changes anything.
    const notification_app::UpdateAnnouncementRequest dto = req.ToApplicationDTO();
    SuccessResponse(c, ToJSON(service_->UpdateAnnouncement(c.Ctx(), id, dto)), "Announcement updated successfully");
  });
}

void NotificationHandler::DeleteAnnouncement(Context& c) const {
  Respond(c, [&] {
    // The id is parsed before the call is made, so a malformed or zero id deletes nothing.
    service_->DeleteAnnouncement(c.Ctx(), ParseAnnouncementID(c));
    NoContentResponse(c);
  });
}

void NotificationHandler::ListTemplates(Context& c) const {
  Respond(c, [&] {
    ParseListTemplatesRequest(c);
    // Starting from an array makes the answer [] when there are no templates; a default JSON value
    // would come out as null.
    ordered_json items = ordered_json::array();
    for (const auto& t : service_->ListTemplates(c.Ctx())) items.push_back(ToJSON(t));
    SuccessResponse(c, items);
  });
}

void NotificationHandler::RenderTemplate(Context& c) const {
  Respond(c, [&] {
    RenderTemplateRequest req;
    BindBody(c, req, log_, "invalid request body for render template");
    // An absent value and an explicit null are both accepted as no variables. An array such as
    // [1,2] or a bare string is refused here, because the schema sets no rule for this field.
    if (!req.Variables.is_null() && !req.Variables.is_object()) {
      throw errors::NewUntypedError(errors::ErrorType::Validation, "variables must be an object");
    }
    Validate(req);
    notification_app::RenderTemplateRequest dto;
    dto.TemplateType = req.TemplateType;
    // Moved out of the record, which is not read again after this. Without variables, Data stays
    // as the application's record initializes it, so an empty object and no object remain
    // distinct.
    if (req.Variables.is_object()) dto.Data = std::make_shared<const nlohmann::json>(std::move(req.Variables));
    SuccessResponse(c, ToJSON(service_->RenderTemplate(c.Ctx(), dto)), "Template rendered successfully");
  });
}

void NotificationHandler::CreateTemplate(Context& c) const {
  Respond(c, [&] {
    CreateTemplateRequest req;
    BindBody(c, req, log_, "invalid request body for create template");
    Validate(req);
    // The conversion runs as part of the argument list, after Validate, so the service receives a
    // record that has passed the schema's rules.
    CreatedResponse(c, ToJSON(service_->CreateTemplate(c.Ctx(), req.ToApplicationDTO())),
                    "Template created successfully");
  });
}

}  // namespace tavok::interfaces::http::handlers
