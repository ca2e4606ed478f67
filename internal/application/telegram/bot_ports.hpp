#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/telegram/dto/bot_update.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::telegram {

// A message that did not reach Telegram because no bot runs. Senders count
// it as a failed send, so that nothing is recorded as delivered.
class BotNotRunningError : public shared::errors::Error {
 public:
  BotNotRunningError() : Error("telegram bot is not running: message not delivered") {}
};

// What the system sends through the bot. Every send throws on failure
// (BotNotRunningError when no bot runs); chat ids are Telegram user ids for
// private chats. Texts go out with parse mode HTML unless the name says
// otherwise; keyboards are sent unchanged as reply_markup.
class BotMessenger {
 public:
  virtual ~BotMessenger() = default;

  virtual void SendMessage(std::int64_t chat_id, const std::string& text) = 0;
  virtual void SendMessageMarkdown(std::int64_t chat_id, const std::string& text) = 0;
  virtual void SendMessageWithKeyboard(std::int64_t chat_id, const std::string& text,
                                       const nlohmann::json& keyboard) = 0;
  virtual void SendMessageWithInlineKeyboard(std::int64_t chat_id, const std::string& text,
                                             const nlohmann::json& keyboard) = 0;
  virtual void AnswerCallbackQuery(const std::string& callback_query_id, const std::string& text, bool show_alert) = 0;
  // A null keyboard removes the message's keyboard.
  virtual void EditMessageReplyMarkup(std::int64_t chat_id, std::int64_t message_id,
                                      const nlohmann::json& keyboard) = 0;
  virtual void EditMessageWithInlineKeyboard(std::int64_t chat_id, std::int64_t message_id, const std::string& text,
                                             const nlohmann::json& keyboard) = 0;
};

// Whether a bot runs at this moment (the manager holds a client).
class BotStatus {
 public:
  virtual ~BotStatus() = default;
  virtual bool IsBotRunning() const = 0;
};

// The bot's public deep link, empty while unknown.
class BotLinkProvider {
 public:
  virtual ~BotLinkProvider() = default;
  virtual std::string GetBotLink() const = 0;
};

// Receives the updates long polling fetches, one after another.
class UpdateHandler {
 public:
  virtual ~UpdateHandler() = default;
  virtual void HandleUpdate(const shared::Context& ctx, const Update& update) = 0;
};

// The reply keyboard under the user commands: "/status" and "/help", then
// "/unbind".
nlohmann::json DefaultReplyKeyboard();

// One row holding one button.
nlohmann::json InlineButton(const std::string& text, const std::string& callback_data);

}  // namespace tavok::application::telegram
