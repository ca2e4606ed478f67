#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/telegram/bot_ports.hpp"
#include "internal/shared/config/config.hpp"

namespace tavok::infrastructure::services {
class HttpClient;
}

namespace tavok::infrastructure::telegram {

struct BotCommand {
  std::string Command;  // without the slash
  std::string Description;
};

// The bot's command list, as published with setMyCommands.
const std::vector<BotCommand>& DefaultBotCommands();

// The deep-link address of a bot user name: "https://t.me/<name>", empty
// for an empty name.
std::string BotLinkFor(const std::string& username);

// The one client of the Telegram Bot API for one bot token. Every call goes
// to "<api base URL>/bot<token>/<method>" and is decoded as {"ok",
// "description", "result"} whatever the HTTP status. Failures throw, in the
// order of the steps: "failed to marshal request body: ...", "failed to
// send request: <transport failure>" (never the address: it holds the
// token), "failed to decode response: ...", "telegram API error:
// <description>". Nothing is retried. Immutable after construction, so safe
// for concurrent use; every call but the long poll shares one HTTP client
// with a 30 s time-out.
class BotService : public application::telegram::BotMessenger {
 public:
  // Builds the client; with a token, asks getMe for the bot's user name at
  // once (a failure leaves it empty), so construction may block for one
  // request time-out.
  explicit BotService(shared::config::TelegramConfig config);
  ~BotService() override;

  void SetWebhook(const std::string& url) const;
  void DeleteWebhook() const;
  void SetMyCommands(const std::vector<BotCommand>& commands) const;
  void SetMyCommandsForChat(std::int64_t chat_id, const std::vector<BotCommand>& commands) const;
  // A long poll bounded by the caller's context and by timeout + 10 s; an
  // offset of 0 or less is not sent.
  std::vector<application::telegram::Update> GetUpdatesWithContext(const shared::Context& ctx, std::int64_t offset,
                                                                   int timeout_seconds) const;
  std::vector<application::telegram::Update> GetUpdates(std::int64_t offset, int timeout_seconds) const;

  void SendMessage(std::int64_t chat_id, const std::string& text) override;
  void SendMessagePlain(std::int64_t chat_id, const std::string& text) const;
  void SendMessageMarkdown(std::int64_t chat_id, const std::string& text) override;
  void SendMessageWithKeyboard(std::int64_t chat_id, const std::string& text, const nlohmann::json& keyboard) override;
  void SendMessageWithInlineKeyboard(std::int64_t chat_id, const std::string& text,
                                     const nlohmann::json& keyboard) override;
  void EditMessageText(std::int64_t chat_id, std::int64_t message_id, const std::string& text) const;
  void EditMessageWithInlineKeyboard(std::int64_t chat_id, std::int64_t message_id, const std::string& text,
                                     const nlohmann::json& keyboard) override;
  void EditMessageReplyMarkup(std::int64_t chat_id, std::int64_t message_id, const nlohmann::json& keyboard) override;
  void AnswerCallbackQuery(const std::string& callback_query_id, const std::string& text, bool show_alert) override;

  const std::string& GetBotUsername() const { return bot_username_; }
  std::string GetBotLink() const { return BotLinkFor(bot_username_); }
  const shared::config::TelegramConfig& Config() const { return config_; }

 private:
  void MakeRequest(const std::string& method, const nlohmann::json* body) const;
  void FetchBotUsername();

  shared::config::TelegramConfig config_;
  std::string base_url_;
  std::unique_ptr<services::HttpClient> http_;
  std::string bot_username_;
};

}  // namespace tavok::infrastructure::telegram
