/*
 * Checks how errors are built, wrapped and found again. A throwing step runs under Capture, which
 * hands back an exception_ptr; Message then reads the text of the whole chain, while GetAppError,
 * the Is...Error checks and FindError look through the links for an error of a given type. Wrap
 * adds context from inside a catch block, and WrapErrors does the same around a callable, or
 * replaces the failure with a given AppError.
 */
#include "internal/shared/errors/app_error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tavok::shared::errors {
namespace {

TEST(AppError, KindsStatusesAndText) {
  struct Case {
    AppError err;
    std::string type;
    int code;
    std::string text;
  };
  // The text is "type: message", and details follow in brackets only when there are some: the
  // conflict row gives "conflict: taken (email)" and the others end at the message.
  const Case cases[] = {
      {NewValidationError("bad"), "validation_error", 400, "validation_error: bad"},
      {NewUnauthorizedError("no"), "unauthorized", 401, "unauthorized: no"},
      {NewForbiddenError("nope"), "forbidden", 403, "forbidden: nope"},
      {NewNotFoundError("plan not found"), "not_found", 404, "not_found: plan not found"},
      {NewConflictError("taken", "email"), "conflict", 409, "conflict: taken (email)"},
      {NewInternalError("boom"), "internal_error", 500, "internal_error: boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.TypeText(), c.type);
    EXPECT_EQ(c.err.Code(), c.code) << c.type;
    EXPECT_EQ(std::string(c.err.what()), c.text) << c.type;
  }
}

TEST(AppError, FoundThroughWrappedChain) {
  // Wrap gets only the new text, so it must run inside a catch block, where the current exception
  // is the cause. It throws, which is how the outer catch is reached, and the last text added
  // comes first in the message.
  auto err = Capture([] {
    try {
      try {
        throw NewNotFoundError("subscription not found");
      } catch (...) {
        Wrap("failed to get subscription");
      }
    } catch (...) {
      Wrap("failed to update subscription");
    }
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(Message(err),
            "failed to update subscription: failed to get subscription: not_found: subscription not found");
  auto app = GetAppError(err);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->Code(), 404);
  // The AppError found is the original one, so its message carries neither the wrapping texts nor
  // the type.
  EXPECT_EQ(app->Message(), "subscription not found");
  EXPECT_TRUE(IsNotFoundError(err));
  EXPECT_FALSE(IsConflictError(err));
}

TEST(AppError, PlainErrorsHaveNoAppError) {
  auto err = Capture([] { throw Error("connection refused"); });
  EXPECT_FALSE(GetAppError(err).has_value());
  EXPECT_EQ(Message(err), "connection refused");
  // Links made by the standard library are followed too, not only those made by Wrap.
  auto nested = Capture([] {
    try {
      throw NewConflictError("dup");
    } catch (...) {
      std::throw_with_nested(Error("outer"));
    }
  });
  EXPECT_TRUE(IsConflictError(nested));
  // A null exception_ptr is accepted and means that nothing was found.
  EXPECT_FALSE(GetAppError(std::exception_ptr{}).has_value());
}

// The wrapping helper: the step's result passes through; a failure comes
// out as a wrapped error or as the AppError given, with the cause's text
// where "%w" stands and the cause kept for the log.
TEST(AppError, WrapErrorsShapesAStepsFailure) {
  EXPECT_EQ(WrapErrors("failed to count", [] { return 7; }), 7);

  struct Case {
    const char* name;
    std::function<void()> step;
    std::string text;    // what()
    std::string client;  // "<status> <type> <message> (<details>)" of the AppError found; "" when none
    // Asked of the AppError that was found. An inner refusal under a plain wrap is found but has
    // no cause of its own, so that row expects false.
    bool cause_kept;
  } cases[] = {
      {"plain wrap", [] { WrapErrors("failed to save user", [] { throw Error("deadlock"); }); },
       "failed to save user: deadlock", "", false},
      {"plain wrap keeps an inner refusal",
       [] { WrapErrors("failed to logout", [] { throw NewNotFoundError("session not found"); }); },
       "failed to logout: not_found: session not found", "404 not_found session not found ()", false},
      {"refusal with the cause in its message",
       [] {
         // "%w" is filled in before the error is thrown: "invalid email: %w" with the cause "bad
         // format" becomes "invalid email: bad format". The untyped error leaves
         // "validation_error: " out of what(), yet status and type are unchanged.
         WrapErrors(NewUntypedError(ErrorType::Validation, "invalid email: %w"), [] { throw Error("bad format"); });
       },
       "invalid email: bad format", "400 validation_error invalid email: bad format ()", true},
      {"refusal with the cause as details",
       [] { WrapErrors(NewValidationError("invalid name", "%w"), [] { throw Error("too short"); }); },
       "validation_error: invalid name (too short)", "400 validation_error invalid name (too short)", true},
      {"fixed answer", [] { WrapErrors(NewInternalError("logout failed"), [] { throw Error("connection lost"); }); },
       "internal_error: logout failed", "500 internal_error logout failed ()", true},
  };
  for (const auto& c : cases) {
    const std::exception_ptr err = Capture(c.step);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(Message(err), c.text) << c.name;
    const auto app = GetAppError(err);
    // Puts everything taken from the AppError in one string, so one comparison covers status,
    // type, message and details. Empty details still leave "()".
    const std::string client = app ? std::to_string(app->Code()) + " " + std::string(app->TypeText()) + " " +
                                         app->Message() + " (" + app->Details() + ")"
                                   : "";
    EXPECT_EQ(client, c.client) << c.name;
    EXPECT_EQ(app && app->Cause() != nullptr, c.cause_kept) << c.name;
  }
}

TEST(AppError, UntypedErrorsReadAsTheirMessage) {
  // Being untyped changes only the text; the status still follows from the error type.
  const AppError e = NewUntypedError(ErrorType::Unauthorized, "invalid email or password");
  EXPECT_STREQ(e.what(), "invalid email or password");
  EXPECT_EQ(e.Code(), 401);
  EXPECT_TRUE(e.Untyped());
  EXPECT_FALSE(NewUnauthorizedError("x").Untyped());
}

// FindError walks the same chain GetAppError does, for any type.
TEST(AppError, FindErrorFollowsEveryKindOfLink) {
  // A type of its own, so a match can only come from the innermost throw.
  struct Marker : Error {
    using Error::Error;
  };
  // The chain has both kinds of link: the internal error holds its cause, and "middle" is a plain
  // wrap around the Marker. The search must cross both to reach "inner".
  const auto err = Capture(
      [] { WrapErrors(NewInternalError("outer"), [] { WrapErrors("middle", [] { throw Marker("inner"); }); }); });
  const auto found = FindError<Marker>(err);
  ASSERT_TRUE(found);
  EXPECT_STREQ(found->what(), "inner");
  // A type that occurs nowhere in the chain gives an empty result, not an exception.
  EXPECT_FALSE(FindError<std::bad_alloc>(err));
}

}  // namespace
}  // namespace tavok::shared::errors
