#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/application/telegram/bot_ports.hpp"
#include "internal/application/telegram/dto/bot_update.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::telegram {

class ServiceDDD;
class AdminServiceDDD;
class MuteNotificationUseCase;

// A chat command read from a message text (surrounding white space
// removed; matching exact and case-sensitive).
struct ParsedCommand {
  enum class Kind { Bind, Unbind, Status, Help, AdminBind, AdminUnbind, AdminStatus } kind = Kind::Help;
  std::string code;  // bind and adminbind: the rest of the text, trimmed
};
ParsedCommand ParseCommand(const std::string& text);

// What the webhook answers for one update: "success", "error" or
// "ignored", and sometimes data.
struct WebhookOutcome {
  std::string message;
  nlohmann::ordered_json data;  // null when there is none
};

// The collaborators of both command handlers; only the user facade is
// required (the absence of another has its own replies).
struct CommandServices {
  std::shared_ptr<ServiceDDD> User;
  std::shared_ptr<AdminServiceDDD> Admin;
  std::shared_ptr<MuteNotificationUseCase> Mute;
  std::shared_ptr<BotMessenger> Answerer;  // button answers and keyboard edits
};

// The chat commands and alert buttons delivered by the webhook. Replies go
// to the sender's private chat; their own failures are not reported.
class WebhookCommands {
 public:
  WebhookCommands(CommandServices services, shared::logger::LoggerPtr log);
  WebhookOutcome Handle(const shared::Context& ctx, const Update& update) const;

 private:
  WebhookOutcome Command(const shared::Context& ctx, const TelegramMessage& message) const;
  WebhookOutcome Callback(const shared::Context& ctx, const TelegramCallbackQuery& query) const;
  void Reply(std::int64_t chat, std::string_view text, bool keyboard = false) const;

  CommandServices s_;
  shared::logger::LoggerPtr log_;
};

// The smaller command set of long polling, with the same buttons. Reply
// failures are returned (thrown) for the polling loop to log.
class PollingUpdateHandler : public UpdateHandler {
 public:
  PollingUpdateHandler(CommandServices services, shared::logger::LoggerPtr log);
  void HandleUpdate(const shared::Context& ctx, const Update& update) override;

 private:
  void Callback(const shared::Context& ctx, const TelegramCallbackQuery& query) const;

  CommandServices s_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::telegram
