/*
 * Builds the application's errors and takes them apart again once they are wrapped in one another.
 * One switch gives a kind its wire text and status; the factories use it to fill an AppError,
 * whose what() text is put together at construction. Wrap and ThrowAs throw a new error that keeps
 * the caught one as its cause. CauseOf goes one step down such a chain, FindError in the header
 * repeats that step, and the yes-or-no checks at the end judge the AppError it finds first. An
 * exception_ptr shows its object only when rethrown, hence the try blocks that throw at once.
 */
#include "internal/shared/errors/app_error.hpp"

#include <utility>

namespace tavok::shared::errors {

namespace {

// Each kind's wire text and status, in one place.
struct Kind {
  std::string_view text;
  int status;
};

// Internal leaves the switch for the last return, so a value outside the enumerators also answers
// 500. A new kind needs a case here, or it goes out as internal_error.
Kind KindOf(ErrorType type) {
  switch (type) {
    case ErrorType::Validation:
      return {"validation_error", 400};
    case ErrorType::Unauthorized:
      return {"unauthorized", 401};
    case ErrorType::Forbidden:
      return {"forbidden", 403};
    case ErrorType::NotFound:
      return {"not_found", 404};
    case ErrorType::Conflict:
      return {"conflict", 409};
    case ErrorType::Internal:
      break;
  }
  return {"internal_error", 500};
}

}  // namespace

std::string_view ToString(ErrorType type) { return KindOf(type).text; }

int StatusOf(ErrorType type) { return KindOf(type).status; }

// The body reads the members because the parameters have been moved from. NotFound with "no user"
// and details "id 7" gives "not_found: no user (id 7)".
AppError::AppError(ErrorType type, std::string message, int code, std::string details)
    : type_(type), message_(std::move(message)), code_(code), details_(std::move(details)) {
  text_ = std::string(ToString(type_)) + ": " + message_;
  if (!details_.empty()) text_ += " (" + details_ + ")";
}

// The text stays as it was, so what() does not reveal the cause.
AppError AppError::WithCause(std::exception_ptr cause) const {
  AppError out = *this;
  out.cause_ = std::move(cause);
  return out;
}

AppError NewUntypedError(ErrorType type, std::string message) {
  AppError error(type, std::move(message), StatusOf(type));
  error.untyped_ = true;
  // Replaces the "type: message" text the constructor has just composed.
  error.text_ = error.message_;
  return error;
}

AppError NewValidationError(std::string message, std::string details) {
  return AppError(ErrorType::Validation, std::move(message), StatusOf(ErrorType::Validation), std::move(details));
}
AppError NewUnauthorizedError(std::string message, std::string details) {
  return AppError(ErrorType::Unauthorized, std::move(message), StatusOf(ErrorType::Unauthorized), std::move(details));
}
AppError NewForbiddenError(std::string message, std::string details) {
  return AppError(ErrorType::Forbidden, std::move(message), StatusOf(ErrorType::Forbidden), std::move(details));
}
AppError NewNotFoundError(std::string message, std::string details) {
  return AppError(ErrorType::NotFound, std::move(message), StatusOf(ErrorType::NotFound), std::move(details));
}
AppError NewConflictError(std::string message, std::string details) {
  return AppError(ErrorType::Conflict, std::move(message), StatusOf(ErrorType::Conflict), std::move(details));
}
AppError NewInternalError(std::string message, std::string details) {
  return AppError(ErrorType::Internal, std::move(message), StatusOf(ErrorType::Internal), std::move(details));
}

// The base is initialised before cause_, so Message still sees the pointer before it is moved
// away.
WrappedError::WrappedError(const std::string& context, std::exception_ptr cause)
    : std::runtime_error(cause ? context + ": " + Message(cause) : context), cause_(std::move(cause)) {}

std::string Message(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string LogText(const std::exception_ptr& error) {
  std::string text = Message(error);
  try {
    if (error) std::rethrow_exception(error);
  } catch (const AppError& app) {
    // Recursion spells out an AppError under an AppError as nested "(cause: ...)" parts. A
    // WrappedError needs none of this, as its own text already ends with its cause's.
    if (app.Cause()) text += " (cause: " + LogText(app.Cause()) + ")";
  } catch (...) {
  }
  return text;
}

void Wrap(const std::string& context) { Wrap(context, std::current_exception()); }

void Wrap(const std::string& context, std::exception_ptr cause) { throw WrappedError(context, std::move(cause)); }

namespace {

void ReplaceCauseMark(std::string& text, const std::string& cause) {
  static constexpr std::string_view kMark = "%w";
  const auto at = text.find(kMark);
  // The first mark alone is replaced, and the inserted text is not searched again, so a "%w"
  // inside the cause's words stays as it is.
  if (at != std::string::npos) text.replace(at, kMark.size(), cause);
}

// The cause of one link of the chain, from the error object itself.
std::exception_ptr CauseOfError(const std::exception& error) {
  if (const auto* wrapped = dynamic_cast<const WrappedError*>(&error)) return wrapped->Cause();
  if (const auto* app = dynamic_cast<const AppError*>(&error)) return app->Cause();
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) return nested->nested_ptr();
  return nullptr;
}

}  // namespace

void ThrowAs(const AppError& as, std::exception_ptr cause) {
  // Read before the cause is moved into the result at the end.
  const std::string cause_text = Message(cause);
  std::string message = as.Message();
  std::string details = as.Details();
  ReplaceCauseMark(message, cause_text);
  ReplaceCauseMark(details, cause_text);
  // Built anew rather than edited, because what() is composed at construction and must contain the
  // replaced words. The untyped form takes its status from the kind and carries no details.
  AppError out = as.Untyped() ? NewUntypedError(as.Type(), std::move(message))
                              : AppError(as.Type(), std::move(message), as.Code(), std::move(details));
  throw out.WithCause(std::move(cause));
}

std::exception_ptr CauseOf(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return CauseOfError(e);
  } catch (...) {
    return nullptr;
  }
}

std::optional<AppError> GetAppError(const std::exception_ptr& error) { return FindError<AppError>(error); }

std::optional<AppError> GetAppError(const std::exception& error) {
  // The object itself is tested first, since there is no exception_ptr to it here; the search then
  // goes on from its cause.
  if (const auto* app = dynamic_cast<const AppError*>(&error)) return *app;
  return FindError<AppError>(CauseOfError(error));
}

bool IsNotFoundError(const std::exception_ptr& error) {
  auto app = GetAppError(error);
  // The outermost AppError decides: a not-found error beneath an Internal one does not count.
  return app && app->Type() == ErrorType::NotFound;
}

bool IsRefusal(const std::exception_ptr& error) {
  auto app = GetAppError(error);
  return app && app->Code() < 500;
}

bool IsConflictError(const std::exception_ptr& error) {
  auto app = GetAppError(error);
  return app && app->Type() == ErrorType::Conflict;
}

}  // namespace tavok::shared::errors
