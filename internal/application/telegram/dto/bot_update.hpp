#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavok::application::telegram {

// The parts of a Bot API update the bot reads; the webhook and long polling
// deliver the same record. Absent optional parts stay empty.
struct TelegramUser {
  std::int64_t ID = 0;
  bool IsBot = false;
  std::string FirstName;
  std::string LastName;
  std::string Username;
};

struct TelegramChat {
  std::int64_t ID = 0;
  std::string Type;
};

struct TelegramMessage {
  std::int64_t MessageID = 0;
  std::optional<TelegramUser> From;
  std::optional<TelegramChat> Chat;
  std::int64_t Date = 0;
  std::string Text;
};

struct TelegramCallbackQuery {
  std::string ID;
  std::optional<TelegramUser> From;
  std::optional<TelegramMessage> Message;
  std::string Data;
};

struct Update {
  std::int64_t UpdateID = 0;
  std::optional<TelegramMessage> Message;
  std::optional<TelegramCallbackQuery> CallbackQuery;
};

// Reads an update; throws nlohmann's error when a present part has the
// wrong type (a text where a number belongs).
Update ParseUpdate(const nlohmann::json& j);

}  // namespace tavok::application::telegram
