/*
 * Serves the Telegram webhook and the binding routes of users and administrators. The webhook
 * checks the shared secret, then the body, and only then passes the decoded update to the command
 * service. The binding routes go through ForCaller, which finds the signed-in user, runs the
 * route's own step, logs a failure and leaves the answer to TelegramErrorResponse. One table of
 * Telegram failures, AnswerTelegramRefusal, serves both the answer and the choice of what to log,
 * so the two cannot disagree.
 */
#include "internal/interfaces/http/handlers/telegram_handler.hpp"

#include <any>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/setting/services/setting_provider.hpp"
#include "internal/application/telegram/dto/bot_update.hpp"
#include "internal/application/telegram/dto/telegram_dto.hpp"
#include "internal/application/telegram/services/admin_telegram_service.hpp"
#include "internal/application/telegram/services/bot_commands.hpp"
#include "internal/application/telegram/services/user_telegram_service.hpp"
#include "internal/domain/telegram/errors.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace telegram_app = application::telegram;
namespace dt = domain::telegram;
namespace errors = shared::errors;
using nlohmann::ordered_json;

// A body that cannot be read; its own type so that it is not logged twice.
class UnreadableBody : public errors::AppError {
 public:
  // Built from the shared invalid-body error, so the client reads the usual answer; only the type
  // differs, and ForCaller looks for that type.
  UnreadableBody() : AppError(InvalidRequestBody()) {}
};

// Gives the message of an E found in the failure, or nothing when there is none. The text is
// copied into a string, so the caller holds no reference into the exception.
template <typename E>
std::optional<std::string> Find(const std::exception_ptr& failure) {
  if (auto e = errors::FindError<E>(failure)) return std::string(e->what());
  return std::nullopt;
}

// The Telegram failures that are the client's to mend (no binding, a
// preference out of range, not an administrator, too many codes asked
// for), answered as such when an answer is given; false for the rest.
bool AnswerTelegramRefusal(Context* c, const std::exception_ptr& failure) {
  // With a null context nothing is written and the result is still true. That lets
  // IsBindingRefusal ask the same question without sending an answer.
  const auto answer = [&](const auto& respond) {
    if (c) respond(*c);
    return true;
  };
  if (auto m = Find<dt::BindingNotFoundError>(failure)) {
    return answer([&](Context& to) { ErrorResponseWithError(to, errors::NewNotFoundError(*m)); });
  }
  if (auto m = Find<dt::AdminBindingNotFoundError>(failure)) {
    return answer([&](Context& to) { ErrorResponseWithError(to, errors::NewNotFoundError(*m)); });
  }
  if (auto m = Find<dt::InvalidPreferenceError>(failure)) {
    return answer([&](Context& to) { ErrorResponseWithError(to, errors::NewValidationError(*m)); });
  }
  if (auto m = Find<dt::NotAdminError>(failure)) {
    return answer([&](Context& to) { ErrorResponseWithError(to, errors::NewForbiddenError(*m)); });
  }
  if (auto m = Find<dt::TooManyVerifyCodesError>(failure)) {
    // This one is written with its status and message directly, while the branches above wrap the
    // message in a typed error first.
    return answer([&](Context& to) { ErrorResponse(to, 429, *m); });
  }
  // Nothing has been written at this point, so the caller must still answer.
  return false;
}

// Whether TelegramErrorResponse answers the failure below 500.
bool IsBindingRefusal(const std::exception_ptr& failure) {
  // Errors the shared code already counts as refusals come first; the Telegram types are then
  // tested with no context, so this call writes nothing.
  return errors::IsRefusal(failure) || AnswerTelegramRefusal(nullptr, failure);
}

}  // namespace

void TelegramErrorResponse(Context& c, const std::exception_ptr& failure) {
  // Exactly one of the two paths writes the answer: the general envelope is used only when the
  // Telegram table declined the failure.
  if (!AnswerTelegramRefusal(&c, failure)) ErrorResponseWithError(c, failure);
}

// `secrets` may be null, in which case the webhook relies on `webhook_secret` alone. The other
// pointers are used without a check and must be set.
TelegramHandler::TelegramHandler(std::shared_ptr<telegram_app::ServiceDDD> service,
                                 std::shared_ptr<telegram_app::WebhookCommands> commands,
                                 std::shared_ptr<application::setting::SettingProvider> secrets,
                                 std::string webhook_secret, shared::logger::LoggerPtr log)
    : service_(std::move(service)),
      commands_(std::move(commands)),
      secrets_(std::move(secrets)),
      webhook_secret_(std::move(webhook_secret)),
      log_(std::move(log)) {}

// The order of the steps matters: no secret gives 503, a wrong one 401, and the body is not parsed
// until the caller has shown the right secret.
void TelegramHandler::HandleWebhook(Context& c) const {
  std::string secret;
  if (secrets_) secret = secrets_->GetWebhookSecret(c.Ctx());
  // The provider is asked on each request, and the value given at construction steps in only when
  // the provider is absent or returns empty text.
  if (secret.empty()) secret = webhook_secret_;
  // An empty secret has to stop here: an empty header would compare equal to it below, and the
  // request would pass.
  if (secret.empty()) {
    log_->Error("webhook secret not configured, rejecting request for security");
    return ErrorResponse(c, 503, "webhook not configured");
  }
  const std::string received = c.GetHeader("X-Telegram-Bot-Api-Secret-Token");
  // The comparison takes constant time so that the delay does not tell how many leading characters
  // were right.
  if (!shared::utils::ConstantTimeEquals(received, secret)) {
    // The record says only whether a header value came at all; neither the received nor the
    // expected secret is written to the log.
    log_->Warn("webhook secret verification failed", "expected_secret_configured", true, "received_secret_empty",
               received.empty());
    return ErrorResponse(c, 401, "invalid webhook secret");
  }
  telegram_app::Update update;
  try {
    const nlohmann::json body = shared::utils::ParseUntrustedJSON(c.Body());
    // A discarded value is how the JSON library marks failed parsing without an exception.
    // Throwing here sends it down the same path as a failure in ParseUpdate: one record and a 400.
    if (body.is_discarded()) throw shared::errors::Error("body is not JSON or nests too deeply");
    update = telegram_app::ParseUpdate(body);
  } catch (...) {
    log_->Error("failed to parse webhook update", "error", std::current_exception());
    return ErrorResponse(c, 400, "invalid request body");
  }
  // This call stands outside the try block, so a failure while handling a decoded update is not
  // reported as a bad body.
  const telegram_app::WebhookOutcome outcome = commands_->Handle(c.Ctx(), update);
  SuccessResponse(c, outcome.data, outcome.message);
}

namespace {

// Whether a binding route's record is written for a refusal too (the
// administrators' routes write every failure at error) or only for the
// server's faults (a user's: a refusal, no binding to change included, is
// the client's to mend and the request's own record carries it).
enum class BindingRefusals { Recorded, Unrecorded };

// One binding route: the caller's id, then `fn`; a failure is logged with
// the id under `failure_log` and answered by TelegramErrorResponse.
void ForCaller(Context& c, shared::logger::Interface& log, const char* failure_log, BindingRefusals refusals,
               const std::function<void(std::uint64_t)>& fn) {
  Respond(
      c,
      [&] {
        // The id is read before the record is set up, because the record carries it; a failure to
        // find the user therefore never reaches the observer below.
        const std::uint64_t user_id = SignedInUserID(c, log);
        // An unreadable body has its own record, written where it was read.
        const shared::logger::FailureRecord record(&log, shared::logger::Level::Error, failure_log, "user_id", user_id);
        // The observer only decides about logging. The answer to the client comes from
        // TelegramErrorResponse, handed to Respond below.
        errors::Observed([&] { fn(user_id); },
                         [&](const std::exception_ptr& failure) {
                           if (errors::FindError<UnreadableBody>(failure)) return;
                           // Example: a user without a binding gets 404 and no record here, while
                           // the same failure on an administrator's route is logged at error
                           // level.
                           if (refusals == BindingRefusals::Unrecorded && IsBindingRefusal(failure)) return;
                           record(failure);
                         });
      },
      TelegramErrorResponse);
}

// A preferences body that cannot be read: logged as the route says, answered
// 400 "Invalid request body".
template <typename Parse>
auto ReadPreferencesBody(const Context& c, shared::logger::Interface& log, bool warn, const char* message,
                         std::uint64_t user_id, Parse parse) {
  // Any exception from `parse` counts as an unreadable body, so `parse` should do no work beyond
  // reading the text.
  try {
    return parse(c.Body());
  } catch (...) {
    // The user's route warns and names the user; the administrators' route logs at error level
    // without the id.
    if (warn) {
      log.Warn(message, "user_id", user_id, "error", std::current_exception());
    } else {
      log.Error(message, "error", std::current_exception());
    }
    // The original exception is replaced here, so its details survive only in the record just
    // written. ForCaller sees the new type and does not log again.
    throw UnreadableBody();
  }
}

}  // namespace

void TelegramHandler::GetBindingStatus(Context& c) const {
  ForCaller(c, *log_, "failed to get binding status", BindingRefusals::Unrecorded,
            [&](std::uint64_t user_id) { SuccessResponse(c, ToJSON(service_->GetBindingStatus(c.Ctx(), user_id))); });
}

void TelegramHandler::Unbind(Context& c) const {
  ForCaller(c, *log_, "failed to unbind telegram", BindingRefusals::Unrecorded, [&](std::uint64_t user_id) {
    // The success answer follows only if this returns; an exception skips it and goes to
    // ForCaller.
    service_->Unbind(c.Ctx(), user_id);
    SuccessResponse(c, nullptr, "Telegram unbound successfully");
  });
}

void TelegramHandler::UpdatePreferences(Context& c) const {
  ForCaller(c, *log_, "failed to update preferences", BindingRefusals::Unrecorded, [&](std::uint64_t user_id) {
    // The body is read before the service is called, so an unreadable one changes no preference.
    const auto request = ReadPreferencesBody(c, *log_, true, "invalid request body for update preferences", user_id,
                                             &telegram_app::ParseUpdatePreferencesRequest);
    SuccessResponse(c, ToJSON(service_->UpdatePreferences(c.Ctx(), user_id, request)),
                    "Preferences updated successfully");
  });
}

// Both pointers are used without a check by the routes below and must be set.
AdminTelegramHandler::AdminTelegramHandler(std::shared_ptr<telegram_app::AdminServiceDDD> service,
                                           shared::logger::LoggerPtr log)
    : service_(std::move(service)), log_(std::move(log)) {}

void AdminTelegramHandler::GetBindingStatus(Context& c) const {
  // Recorded makes even a missing binding, answered 404, leave an error record.
  ForCaller(c, *log_, "failed to get admin binding status", BindingRefusals::Recorded,
            [&](std::uint64_t user_id) { SuccessResponse(c, ToJSON(service_->GetBindingStatus(c.Ctx(), user_id))); });
}

void AdminTelegramHandler::Unbind(Context& c) const {
  ForCaller(c, *log_, "failed to unbind admin telegram", BindingRefusals::Recorded, [&](std::uint64_t user_id) {
    service_->Unbind(c.Ctx(), user_id);
    SuccessResponse(c, nullptr, "Admin telegram unbound successfully");
  });
}

void AdminTelegramHandler::UpdatePreferences(Context& c) const {
  ForCaller(c, *log_, "failed to update admin preferences", BindingRefusals::Recorded, [&](std::uint64_t user_id) {
    // `false` selects the error level for an unreadable body. ForCaller adds no second record,
    // although this route records refusals.
    const auto prefs = ReadPreferencesBody(c, *log_, false, "failed to parse update preferences request", user_id,
                                           &telegram_app::ParseUpdateAdminPreferencesRequest);
    SuccessResponse(c, ToJSON(service_->UpdatePreferences(c.Ctx(), user_id, prefs)),
                    "Preferences updated successfully");
  });
}

}  // namespace tavok::interfaces::http::handlers
