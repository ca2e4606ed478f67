#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavok::shared::errors {

// Kinds of application error; each carries the HTTP status it answers with.
enum class ErrorType { Validation, Unauthorized, Forbidden, NotFound, Conflict, Internal };

// Wire text of a kind ("validation_error", "not_found", ...).
std::string_view ToString(ErrorType type);

// The one application error. It carries its own HTTP status so that the
// handler answers with it wherever in a chain of wrapped errors it sits.
class AppError : public std::exception {
 public:
  AppError(ErrorType type, std::string message, int code, std::string details = {});

  ErrorType Type() const { return type_; }
  std::string_view TypeText() const { return ToString(type_); }
  const std::string& Message() const { return message_; }
  int Code() const { return code_; }
  const std::string& Details() const { return details_; }

  // "type: message (details)" or "type: message".
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  ErrorType type_;
  std::string message_;
  int code_;
  std::string details_;
  std::string text_;
};

AppError NewValidationError(std::string message, std::string details = {});
AppError NewUnauthorizedError(std::string message, std::string details = {});
AppError NewForbiddenError(std::string message, std::string details = {});
AppError NewNotFoundError(std::string message, std::string details = {});
AppError NewConflictError(std::string message, std::string details = {});
AppError NewInternalError(std::string message, std::string details = {});

// A plain error: a message naming what failed, no status of its own.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A step's failure wrapped around its cause: what() reads "context: cause",
// and the cause stays reachable for GetAppError.
class WrappedError : public std::runtime_error {
 public:
  WrappedError(const std::string& context, std::exception_ptr cause);
  const std::exception_ptr& Cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Text of any exception, "unknown error" for values that are not exceptions.
std::string Message(const std::exception_ptr& error);

// Throws WrappedError("<context>: <cause text>") around the exception being
// handled. Call from inside a catch block.
[[noreturn]] void Wrap(const std::string& context);

// Same, around a given cause.
[[noreturn]] void Wrap(const std::string& context, std::exception_ptr cause);

// The AppError anywhere in the chain of wrapped causes, or nothing.
std::optional<AppError> GetAppError(const std::exception_ptr& error);
std::optional<AppError> GetAppError(const std::exception& error);

bool IsNotFoundError(const std::exception_ptr& error);
bool IsConflictError(const std::exception_ptr& error);

}  // namespace tavok::shared::errors
