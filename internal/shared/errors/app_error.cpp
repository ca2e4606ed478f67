#include "internal/shared/errors/app_error.hpp"

#include <utility>

namespace tavok::shared::errors {

std::string_view ToString(ErrorType type) {
  switch (type) {
    case ErrorType::Validation:
      return "validation_error";
    case ErrorType::Unauthorized:
      return "unauthorized";
    case ErrorType::Forbidden:
      return "forbidden";
    case ErrorType::NotFound:
      return "not_found";
    case ErrorType::Conflict:
      return "conflict";
    case ErrorType::Internal:
      return "internal_error";
  }
  return "internal_error";
}

AppError::AppError(ErrorType type, std::string message, int code, std::string details)
    : type_(type), message_(std::move(message)), code_(code), details_(std::move(details)) {
  text_ = std::string(ToString(type_)) + ": " + message_;
  if (!details_.empty()) text_ += " (" + details_ + ")";
}

AppError NewValidationError(std::string message, std::string details) {
  return AppError(ErrorType::Validation, std::move(message), 400, std::move(details));
}
AppError NewUnauthorizedError(std::string message, std::string details) {
  return AppError(ErrorType::Unauthorized, std::move(message), 401, std::move(details));
}
AppError NewForbiddenError(std::string message, std::string details) {
  return AppError(ErrorType::Forbidden, std::move(message), 403, std::move(details));
}
AppError NewNotFoundError(std::string message, std::string details) {
  return AppError(ErrorType::NotFound, std::move(message), 404, std::move(details));
}
AppError NewConflictError(std::string message, std::string details) {
  return AppError(ErrorType::Conflict, std::move(message), 409, std::move(details));
}
AppError NewInternalError(std::string message, std::string details) {
  return AppError(ErrorType::Internal, std::move(message), 500, std::move(details));
}

WrappedError::WrappedError(const std::string& context, std::exception_ptr cause)
    : std::runtime_error(context + ": " + Message(cause)), cause_(std::move(cause)) {}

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

void Wrap(const std::string& context) { Wrap(context, std::current_exception()); }

void Wrap(const std::string& context, std::exception_ptr cause) { throw WrappedError(context, std::move(cause)); }

namespace {

std::optional<AppError> Find(const std::exception& error, int depth);

std::optional<AppError> FindIn(const std::exception_ptr& error, int depth) {
  if (!error || depth > 64) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return Find(e, depth);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<AppError> Find(const std::exception& error, int depth) {
  if (const auto* app = dynamic_cast<const AppError*>(&error)) return *app;
  if (const auto* wrapped = dynamic_cast<const WrappedError*>(&error)) {
    return FindIn(wrapped->Cause(), depth + 1);
  }
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
    return FindIn(nested->nested_ptr(), depth + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<AppError> GetAppError(const std::exception_ptr& error) { return FindIn(error, 0); }
std::optional<AppError> GetAppError(const std::exception& error) { return Find(error, 0); }

bool IsNotFoundError(const std::exception_ptr& error) {
  auto app = GetAppError(error);
  return app && app->Type() == ErrorType::NotFound;
}

bool IsConflictError(const std::exception_ptr& error) {
  auto app = GetAppError(error);
  return app && app->Type() == ErrorType::Conflict;
}

}  // namespace tavok::shared::errors
