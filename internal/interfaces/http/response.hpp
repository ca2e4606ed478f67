#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::interfaces::http {

// The answers every JSON route gives. The envelope is
//   {"success": bool, "data": ..., "error": {"type","message","details"}, "message": ...}
// with "data" left out when it is null, "error" on failures only, and
// "message" and "details" left out when empty.

inline constexpr std::string_view kInternalErrorMessage = "Internal server error occurred";
inline constexpr std::string_view kDefaultCreatedMessage = "Resource created successfully";

// 200, success true. A null `data` leaves the key out. A temporary `data`
// is moved into the envelope rather than copied (a page is a deep tree).
void SuccessResponse(Context& c, const nlohmann::ordered_json& data, std::string_view message = {});
void SuccessResponse(Context& c, nlohmann::ordered_json&& data, std::string_view message = {});

// 201, success true; an empty message becomes "Resource created successfully".
void CreatedResponse(Context& c, const nlohmann::ordered_json& data, std::string_view message = {});

// 204 and no body.
void NoContentResponse(Context& c);

// 200 with data = {"items","total","page","page_size","total_pages"}.
// total_pages is the ceiling of total / page_size and at least 1. A page
// size of 0 or less has no meaningful division: it reports 1 page (callers
// default the page size before they get here).
void ListSuccessResponse(Context& c, const nlohmann::ordered_json& items, std::int64_t total, int page, int page_size,
                         std::string_view message = {});
void ListSuccessResponse(Context& c, nlohmann::ordered_json&& items, std::int64_t total, int page, int page_size,
                         std::string_view message = {});

// The same answer for items written straight to text: `write_items`
// appends their JSON array to the body it is given, in place, so that a
// page of hundreds of KB is never copied.
void ListSuccessResponseText(Context& c, const std::function<void(std::string& body)>& write_items, std::int64_t total,
                             int page, int page_size, std::string_view message = {});

// The page count ListSuccessResponse reports.
int TotalPages(std::int64_t total, int page_size);

// The given status with success false and error {"type": "error", message}.
void ErrorResponse(Context& c, int status, std::string_view message);

// An AppError anywhere in the chain of wrapped errors answers with its own
// status, kind, message and details (an untyped one as ErrorResponse does);
// any other error answers 500 internal_error "Internal server error
// occurred" without details, its text put on the request for the log.
void ErrorResponseWithError(Context& c, const std::exception_ptr& error);
void ErrorResponseWithError(Context& c, const std::exception& error);

// For middleware that refuses a request: answers as ErrorResponse or
// ErrorResponseWithError does and ends the chain.
void AbortWithError(Context& c, int status, std::string_view message);
void AbortWithError(Context& c, const std::exception& error);

// The one way a failure reaches a client. Runs fn, which reads the request,
// calls a use case and writes the answer; handlers put their whole body in
// it and catch nothing:
//
//   void UserHandler::GetUser(Context& c) const {
//     Respond(c, [&] { SuccessResponse(c, ToJSON(service_->GetUserByUUID(c.Ctx(), ParseUserID(c)))); });
//   }
//
// Whatever fn throws is answered here: an AppError anywhere in the chain
// with its own status and envelope (as ErrorResponseWithError), anything
// else 500 "Internal server error occurred" without details, so no driver
// or network text reaches the client. The failure's text is put on the
// request (Context::AddError), which the request log writes once, at error
// level for a 500.
void Respond(Context& c, const std::function<void()>& fn);

// The same for a route that shows failures its own way (the sign-in pages):
// on_failure answers instead of the envelope, after the failure is put on
// the request.
using FailureAnswer = std::function<void(Context& c, const std::exception_ptr& failure)>;
void Respond(Context& c, const std::function<void()>& fn, const FailureAnswer& on_failure);

// For routes whose clients must tell "come back later" from an answer (the
// agents'): a failure that means a store could not answer
// (shared::db::IsUnavailable) is answered 503 with `message` in the
// envelope, any other as `otherwise` answers it (as Respond does when
// empty). A store that cannot answer is never "not found".
FailureAnswer AnswerUnavailableWith(std::string message, FailureAnswer otherwise = {});

// The node-agent API's error body {"ret": 0, "msg": message}; also logs
// "agent API error", at error level from 500 and at warning below, through
// the process's record limit: once a minute per status, with the count.
void AgentAPIError(Context& c, int status, std::string_view message, shared::logger::RecordLimit& records);

}  // namespace tavok::interfaces::http
