#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tavok::shared::errors {

// Kinds of application error; each carries the HTTP status it answers with.
enum class ErrorType { Validation, Unauthorized, Forbidden, NotFound, Conflict, Internal };

// Wire text of a kind ("validation_error", "not_found", ...).
std::string_view ToString(ErrorType type);

// The HTTP status of a kind (400, 401, 403, 404, 409, 500).
int StatusOf(ErrorType type);

// The one application error: every refusal a client may see is one. It
// carries its own HTTP status, so the answer is right wherever in a chain of
// wrapped errors it sits (see Respond in interfaces/http/response.hpp).
class AppError : public std::exception {
 public:
  AppError(ErrorType type, std::string message, int code, std::string details = {});

  ErrorType Type() const { return type_; }
  std::string_view TypeText() const { return ToString(type_); }
  const std::string& Message() const { return message_; }
  int Code() const { return code_; }
  const std::string& Details() const { return details_; }

  // Untyped errors are told in plain words: the envelope shows them as
  // {"type": "error", "message": ...}, the form of the binding layer and of
  // the sign-in routes, and their text is the message alone.
  bool Untyped() const { return untyped_; }

  // What went wrong underneath, for the log only (WrapErrors keeps it);
  // null when the error is the whole story.
  const std::exception_ptr& Cause() const { return cause_; }
  AppError WithCause(std::exception_ptr cause) const;

  // "type: message (details)" or "type: message"; the message alone when
  // untyped.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  friend AppError NewUntypedError(ErrorType type, std::string message);

  ErrorType type_;
  std::string message_;
  int code_;
  std::string details_;
  std::string text_;
  bool untyped_ = false;
  std::exception_ptr cause_;
};

AppError NewValidationError(std::string message, std::string details = {});
AppError NewUnauthorizedError(std::string message, std::string details = {});
AppError NewForbiddenError(std::string message, std::string details = {});
AppError NewNotFoundError(std::string message, std::string details = {});
AppError NewConflictError(std::string message, std::string details = {});
AppError NewInternalError(std::string message, std::string details = {});
// A refusal told in plain words (AppError::Untyped), with the status of its
// kind: NewUntypedError(ErrorType::Unauthorized, "invalid email or password").
AppError NewUntypedError(ErrorType type, std::string message);

// A plain error: a message naming what failed, no status of its own.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A step's failure wrapped around its cause: what() reads "context: cause"
// ("context" alone without a cause), and the cause stays reachable for
// GetAppError.
class WrappedError : public std::runtime_error {
 public:
  WrappedError(const std::string& context, std::exception_ptr cause);
  const std::exception_ptr& Cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Text of any exception, "unknown error" for values that are not exceptions.
std::string Message(const std::exception_ptr& error);

// Text for the log: Message, followed by " (cause: ...)" when the error is
// an AppError that hides a cause from the client.
std::string LogText(const std::exception_ptr& error);

// Throws WrappedError("<context>: <cause text>") around the exception being
// handled. Call from inside a catch block.
[[noreturn]] void Wrap(const std::string& context);

// Same, around a given cause.
[[noreturn]] void Wrap(const std::string& context, std::exception_ptr cause);

// Throws `as` for the given cause: "%w" in its message or details becomes
// the cause's text, and the cause is kept (AppError::Cause).
[[noreturn]] void ThrowAs(const AppError& as, std::exception_ptr cause);

// Runs one step and returns what it returns; whatever it throws comes out
// wrapped. Wrap only where the words help a client or an operator.
//
//   auto user = WrapErrors("failed to get user", [&] { return users.GetByID(ctx, id); });
//     "failed to get user: <cause>", the cause reachable: an AppError inside
//     still decides the answer, anything else answers 500.
//   auto email = WrapErrors(NewUntypedError(ErrorType::Validation, "invalid email: %w"),
//                           [&] { return NewEmail(text); });
//     a refusal the client reads: the given AppError, "%w" replaced by the
//     cause's text; without "%w" the cause only reaches the log.
template <typename Fn>
decltype(auto) WrapErrors(std::string_view context, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    Wrap(std::string(context));
  }
}

// Same, and the failure is first handed to `record` (a logger::OnFailure,
// for a step whose failure has a record of its own where it happens).
template <typename Fn, typename Record>
decltype(auto) WrapErrors(std::string_view context, Fn&& fn, const Record& record) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    record(std::current_exception());
    Wrap(std::string(context));
  }
}

// Runs fn; a failure is handed to `record` and goes on unchanged.
template <typename Fn, typename Record>
decltype(auto) Observed(Fn&& fn, const Record& record) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    record(std::current_exception());
    throw;
  }
}

template <typename Fn>
decltype(auto) WrapErrors(const AppError& as, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    ThrowAs(as, std::current_exception());
  }
}

// Same, and the failure is first handed to `record`.
template <typename Fn, typename Record>
decltype(auto) WrapErrors(const AppError& as, Fn&& fn, const Record& record) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    record(std::current_exception());
    ThrowAs(as, std::current_exception());
  }
}

// Runs fn and hands back what it threw, or null: for steps whose failure
// is only logged and must not fail the caller.
//   if (auto failure = Capture([&] { mail.Send(...); }))
//     log->Warn("failed to send mail", "error", failure);
template <typename Fn>
std::exception_ptr Capture(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The first E in the error's chain (the error itself, then the causes of
// WrappedError, AppError and std::nested_exception), copied; nothing when
// there is none.
template <typename E>
std::optional<E> FindError(const std::exception_ptr& error);

// The outermost AppError in the chain of wrapped causes, or nothing.
std::optional<AppError> GetAppError(const std::exception_ptr& error);
std::optional<AppError> GetAppError(const std::exception& error);

bool IsNotFoundError(const std::exception_ptr& error);
bool IsConflictError(const std::exception_ptr& error);
// Whether the failure is a refusal its caller is answered with (an AppError
// below 500: a client's mistake, a conflict it may retry, something gone),
// not a fault of the server: recorded as a warning, never as an error.
bool IsRefusal(const std::exception_ptr& error);

// A step's record kept for the server's faults: a refusal (IsRefusal) is
// the client's to mend and the request's own record carries it, at
// warning, so the step writes nothing for it.
//   Observed(fn, UnlessRefused(logger::OnFailure(log, "failed to get traffic overview")));
template <typename Record>
class UnlessRefused {
 public:
  explicit UnlessRefused(const Record& record) : record_(record) {}
  void operator()(const std::exception_ptr& failure) const {
    if (!IsRefusal(failure)) record_(failure);
  }

 private:
  Record record_;
};

// The next error in the chain after `error` (see FindError); null at the
// end.
std::exception_ptr CauseOf(const std::exception_ptr& error);

template <typename E>
std::optional<E> FindError(const std::exception_ptr& error) {
  std::exception_ptr at = error;
  for (int depth = 0; at && depth <= 64; ++depth) {
    try {
      std::rethrow_exception(at);
    } catch (const E& found) {
      return found;
    } catch (...) {
    }
    at = CauseOf(at);
  }
  return std::nullopt;
}

// Runs fn; a failure with an E anywhere in its chain becomes `as`, the
// refusal a client reads (the failure stays its cause, for the log); any
// other failure passes unchanged. For a store's typed error that a use case
// answers as its own check would have:
//   OnError<domain::user::EmailInUseError>(NewConflictError("email already in use", email),
//                                          [&] { users.Update(ctx, *user); });
template <typename E, typename Fn>
decltype(auto) OnError(const AppError& as, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (FindError<E>(failure)) throw as.WithCause(failure);
    throw;
  }
}

}  // namespace tavok::shared::errors
