/*
 * Writes the JSON answers of the HTTP layer, mostly as one envelope with a success flag and
 * optional data, error and message. The success and error helpers build their part and pass it to
 * WriteEnvelope, which hands it to Context::JSON. Failures are split by kind: an AppError supplies
 * its own status and text, whereas any other exception becomes a plain 500 whose real text is kept
 * on the request. Respond wraps a handler's work so that exceptions end up on this path. Apart
 * from AbortWithError, these functions leave the chain running.
 */
#include "internal/interfaces/http/response.hpp"

#include <cxxabi.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/interfaces/http/middleware/redact.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/escape.hpp"

namespace tavok::interfaces::http {

namespace {

using nlohmann::ordered_json;
namespace errors = shared::errors;

// Absent parts are left out instead of being written as null or "": null data, a null error
// pointer and an empty message each drop their key. ordered_json keeps insertion order, so the
// assignments below fix the order of the keys in the answer.
void WriteEnvelope(Context& c, int status, bool success, ordered_json data, const ordered_json* error,
                   std::string_view message) {
  ordered_json body = ordered_json::object();
  body["success"] = success;
  if (!data.is_null()) body["data"] = std::move(data);
  if (error != nullptr) body["error"] = *error;
  if (!message.empty()) body["message"] = std::string(message);
  c.JSON(status, body);
}

// Every error answer of the envelope is written here: its message and
// details are held to the last bound, whatever a site forgot to cut.
ordered_json ErrorInfo(std::string_view type, std::string_view message, std::string_view details) {
  ordered_json info = ordered_json::object();
  info["type"] = std::string(type);
  info["message"] = shared::utils::BoundText(message);
  if (!details.empty()) info["details"] = shared::utils::BoundText(details);
  return info;
}

// An untyped AppError is answered with the generic type "error" and without its details, so those
// never reach the client; a typed one shows its type, message and details.
void AnswerAppError(Context& c, const errors::AppError& app) {
  const ordered_json info =
      app.Untyped() ? ErrorInfo("error", app.Message(), {}) : ErrorInfo(app.TypeText(), app.Message(), app.Details());
  WriteEnvelope(c, app.Code(), false, nullptr, &info, {});
}

// Respond's answer to a failure: the AppError's own, or the bare 500.
void AnswerFailure(Context& c, const std::exception_ptr& failure) {
  if (auto app = errors::GetAppError(failure)) {
    AnswerAppError(c, *app);
    return;
  }
  const ordered_json info = ErrorInfo(errors::ToString(errors::ErrorType::Internal), kInternalErrorMessage, {});
  WriteEnvelope(c, 500, false, nullptr, &info, {});
}

// A failure that is no AppError: its text names internals (a driver's
// message, a host), so it goes on the request for the log, never into the
// answer.
void AnswerPlainError(Context& c, const std::string& text) {
  c.AddError(text);
  const ordered_json info = ErrorInfo(errors::ToString(errors::ErrorType::Internal), kInternalErrorMessage, {});
  WriteEnvelope(c, 500, false, nullptr, &info, {});
}

}  // namespace

void SuccessResponse(Context& c, const ordered_json& data, std::string_view message) {
  WriteEnvelope(c, 200, true, data, nullptr, message);
}

void SuccessResponse(Context& c, ordered_json&& data, std::string_view message) {
  WriteEnvelope(c, 200, true, std::move(data), nullptr, message);
}

void CreatedResponse(Context& c, const ordered_json& data, std::string_view message) {
  WriteEnvelope(c, 201, true, data, nullptr, message.empty() ? kDefaultCreatedMessage : message);
}

// Sets only the status and leaves Written false, so a later write still replaces the 204.
void NoContentResponse(Context& c) { c.Status(204); }

// An empty list counts as one page, as does a page size of zero or less. With 20 per page, 40
// items give 39 / 20 + 1 = 2 pages and 41 give 40 / 20 + 1 = 3. The result is capped at the
// largest int because the quotient is 64 bits wide.
int TotalPages(std::int64_t total, int page_size) {
  if (page_size <= 0 || total <= 0) return 1;
  const std::int64_t pages = (total - 1) / page_size + 1;  // ceiling without overflowing total + page_size
  return pages > 0x7fffffff ? 0x7fffffff : static_cast<int>(pages);
}

void ListSuccessResponse(Context& c, const ordered_json& items, std::int64_t total, int page, int page_size,
                         std::string_view message) {
  // Copies the items once so that the overload below can move them into the envelope.
  ListSuccessResponse(c, ordered_json(items), total, page, page_size, message);
}

void ListSuccessResponse(Context& c, ordered_json&& items, std::int64_t total, int page, int page_size,
                         std::string_view message) {
  ordered_json data = ordered_json::object();
  data["items"] = std::move(items);
  data["total"] = total;
  data["page"] = page;
  data["page_size"] = page_size;
  data["total_pages"] = TotalPages(total, page_size);
  WriteEnvelope(c, 200, true, std::move(data), nullptr, message);
}

void ListSuccessResponseText(Context& c, const std::function<void(std::string& body)>& write_items, std::int64_t total,
                             int page, int page_size, std::string_view message) {
  // The envelope WriteEnvelope writes, around the items as they are.
  std::string body = R"({"success":true,"data":{"items":)";
  // write_items has to append exactly one complete JSON value, since the text goes out without
  // being parsed. The keys that follow repeat the order used in ListSuccessResponse, so a change
  // to either must be made in both.
  write_items(body);
  body += R"(,"total":)" + std::to_string(total);
  body += R"(,"page":)" + std::to_string(page);
  body += R"(,"page_size":)" + std::to_string(page_size);
  body += R"(,"total_pages":)" + std::to_string(TotalPages(total, page_size));
  body += '}';
  if (!message.empty()) {
    body += R"(,"message":)";
    shared::utils::AppendEscaped(body, message, shared::utils::kJSONForPages);
  }
  body += '}';
  c.JSONText(200, std::move(body));
}

void ErrorResponse(Context& c, int status, std::string_view message) {
  const ordered_json info = ErrorInfo("error", message, {});
  WriteEnvelope(c, status, false, nullptr, &info, {});
}

// An AppError is answered without being recorded on the request; only other failures are added to
// its errors for the log. Respond differs in that it records both kinds.
void ErrorResponseWithError(Context& c, const std::exception_ptr& error) {
  if (auto app = errors::GetAppError(error)) {
    AnswerAppError(c, *app);
    return;
  }
  AnswerPlainError(c, errors::Message(error));
}

void ErrorResponseWithError(Context& c, const std::exception& error) {
  if (auto app = errors::GetAppError(error)) {
    AnswerAppError(c, *app);
    return;
  }
  AnswerPlainError(c, error.what());
}

// ErrorResponse alone would let the following handlers run and append their output to the error
// body, so the chain is ended as well.
void AbortWithError(Context& c, int status, std::string_view message) {
  ErrorResponse(c, status, message);
  c.Abort();
}

void AbortWithError(Context& c, const std::exception& error) {
  ErrorResponseWithError(c, error);
  c.Abort();
}

void Respond(Context& c, const std::function<void()>& fn) { Respond(c, fn, AnswerFailure); }

// Runs fn and turns whatever it throws into an answer. The exception is kept in failure so that
// logging and answering happen after the catch blocks have been left.
void Respond(Context& c, const std::function<void()>& fn, const FailureAnswer& on_failure) {
  std::exception_ptr failure;
  try {
    fn();
    return;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure is recorded even when no answer can be given any more. If fn had already written a
  // response, a second one would only be appended to its body, giving two JSON documents in a row.
  c.AddError(errors::LogText(failure));
  if (!c.Written()) on_failure(c, failure);
}

// Builds a failure handler for Respond that checks for an unavailable database first and answers
// 503 with the given message. Other failures go to otherwise, or to AnswerFailure when otherwise
// is empty.
FailureAnswer AnswerUnavailableWith(std::string message, FailureAnswer otherwise) {
  return
      [message = std::move(message), otherwise = std::move(otherwise)](Context& c, const std::exception_ptr& failure) {
        if (shared::db::IsUnavailable(failure)) {
          ErrorResponse(c, 503, message);
        } else if (otherwise) {
          otherwise(c, failure);
        } else {
          AnswerFailure(c, failure);
        }
      };
}

void AgentAPIError(Context& c, int status, std::string_view message, shared::logger::RecordLimit& records) {
  // At the level the request's own record takes: an agent's refused token
  // or question is no fault of the server. A scanner of tokens, or an agent
  // left with an old one, asks on and on: the request log keeps each.
  const auto level = status >= 500 ? shared::logger::Level::Error : shared::logger::Level::Warn;
  records.WriteLast(level, "agent API error", shared::logger::MakeFields("status_code", status), "message", message,
                    "path", middleware::RedactPath(c.Path()), "method", c.Method());
  // Agents receive a flat object with ret and msg instead of the envelope. ErrorInfo is not
  // involved, so the message is bounded here.
  ordered_json body = ordered_json::object();
  body["ret"] = 0;
  body["msg"] = shared::utils::BoundText(message);
  c.JSON(status, body);
}

}  // namespace tavok::interfaces::http
