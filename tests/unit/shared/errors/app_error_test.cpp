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

std::exception_ptr Capture(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(AppError, FoundThroughWrappedChain) {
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
  EXPECT_EQ(app->Message(), "subscription not found");
  EXPECT_TRUE(IsNotFoundError(err));
  EXPECT_FALSE(IsConflictError(err));
}

TEST(AppError, PlainErrorsHaveNoAppError) {
  auto err = Capture([] { throw Error("connection refused"); });
  EXPECT_FALSE(GetAppError(err).has_value());
  EXPECT_EQ(Message(err), "connection refused");
  auto nested = Capture([] {
    try {
      throw NewConflictError("dup");
    } catch (...) {
      std::throw_with_nested(Error("outer"));
    }
  });
  EXPECT_TRUE(IsConflictError(nested));
  EXPECT_FALSE(GetAppError(std::exception_ptr{}).has_value());
}

}  // namespace
}  // namespace tavok::shared::errors
