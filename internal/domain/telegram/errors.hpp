#pragma once

#include "internal/shared/errors/app_error.hpp"

namespace tavok::domain::telegram {

// Refusals of the user binding. Plain errors: the HTTP layer answers each
// with its own status, the bot commands with their own texts.
class BindingNotFoundError : public ::tavok::shared::errors::Error {
 public:
  BindingNotFoundError() : Error("telegram binding not found") {}
};
class AlreadyBoundError : public ::tavok::shared::errors::Error {
 public:
  AlreadyBoundError() : Error("user already has telegram binding") {}
};
class TelegramAlreadyUsedError : public ::tavok::shared::errors::Error {
 public:
  TelegramAlreadyUsedError() : Error("telegram account already bound to another user") {}
};
class InvalidVerifyCodeError : public ::tavok::shared::errors::Error {
 public:
  InvalidVerifyCodeError() : Error("invalid verification code") {}
};

// Refusals of the administrator binding.
class AdminBindingNotFoundError : public ::tavok::shared::errors::Error {
 public:
  AdminBindingNotFoundError() : Error("admin telegram binding not found") {}
};
class AdminAlreadyBoundError : public ::tavok::shared::errors::Error {
 public:
  AdminAlreadyBoundError() : Error("admin user already bound to telegram") {}
};
class AdminTelegramAlreadyUsedError : public ::tavok::shared::errors::Error {
 public:
  AdminTelegramAlreadyUsedError() : Error("telegram account already used by another admin") {}
};
class AdminInvalidVerifyCodeError : public ::tavok::shared::errors::Error {
 public:
  AdminInvalidVerifyCodeError() : Error("invalid or expired verify code") {}
};
class NotAdminError : public ::tavok::shared::errors::Error {
 public:
  NotAdminError() : Error("user is not an admin") {}
};

// A preference outside its range; nothing was changed.
class InvalidPreferenceError : public ::tavok::shared::errors::Error {
 public:
  using Error::Error;
};

// Of the bind-code stores: the code is unknown, used or expired.
class VerifyCodeInvalidError : public ::tavok::shared::errors::Error {
 public:
  VerifyCodeInvalidError() : Error("verification code not found or expired") {}
};
// Of the bind-code stores: the user asked for more codes than the window
// allows.
class TooManyVerifyCodesError : public ::tavok::shared::errors::Error {
 public:
  TooManyVerifyCodesError() : Error("too many verification codes requested, please try again later") {}
};

}  // namespace tavok::domain::telegram
