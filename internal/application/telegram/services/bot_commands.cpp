/*
 * Turns Telegram updates, delivered either by webhook or by long polling, into calls on the user,
 * administrator and mute services, and answers the sender. Message text goes through ParseCommand
 * and then a switch in each handler; the webhook handler also returns an outcome with optional
 * data, while the polling one returns nothing. Button presses from both handlers meet in
 * HandleButton and HandleMute, where a flag and a text table carry the differences between the
 * two. Services are called inside errors::Capture, so a failing call becomes a log entry or a
 * reply to the sender instead of ending the handler.
 */
#include "internal/application/telegram/services/bot_commands.hpp"

#include <utility>
#include <vector>

#include "internal/application/telegram/services/admin_telegram_service.hpp"
#include "internal/application/telegram/services/messages.hpp"
#include "internal/application/telegram/services/user_telegram_service.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::application::telegram {

namespace {

namespace errors = shared::errors;
namespace msg = messages;
using Kind = ParsedCommand::Kind;

// "mute:node:node_x" into its action, type and public id; a fourth part
// stays in the third.
std::vector<std::string> SplitData(const std::string& data) {
  // Fewer than two colons give a shorter vector, which HandleButton rejects: "mute:node" yields
  // two parts. "mute:node:" yields three, the last one empty.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 2) {
    const auto colon = data.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(data.substr(start, colon - start));
    start = colon + 1;
  }
  // After a trailing colon start equals data.size(); substr then returns an empty string and does
  // not throw.
  parts.push_back(data.substr(start));
  return parts;
}

// The answers of the alert buttons; the webhook's are bilingual, the
// polling ones Chinese only.
struct ButtonTexts {
  // Both tables below fill these fields by position, and every field is a string, so a changed
  // order here compiles without complaint and shows the wrong text. Change the struct and both
  // tables together.
  std::string invalid, unknown_action, invalid_request, denied, unknown_type, failed, not_enabled;
  std::string muted_prefix, muted_suffix, unmuted_prefix, unmuted_suffix;
  std::string muted_log, unmuted_log;
};

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The resource name goes between each prefix and its suffix.
const ButtonTexts& WebhookButtons() {
  static const ButtonTexts t{"❌ 无效操作 / Invalid action",
                             "❌ 未知操作 / Unknown action",
                             "❌ 无效请求 / Invalid request",
                             "❌ 无权限操作 / Permission denied",
                             "❌ 未知资源类型 / Unknown resource type",
                             "❌ 操作失败 / Operation failed",
                             "❌ 功能未启用 / Feature not enabled",
                             "✅ 已静默此",
                             "的通知 / Notifications muted",
                             "✅ 已解除静默此",
                             "的通知 / Notifications unmuted",
                             "notification muted via telegram callback",
                             "notification unmuted via telegram callback"};
  return t;
}

// The empty suffixes make the success texts end with the resource name. not_enabled is read only
// in branches that require the webhook flag, so a missing service shows up here as denied or
// failed.
const ButtonTexts& PollingButtons() {
  static const ButtonTexts t{"❌ 无效操作",
                             "❌ 未知操作",
                             "❌ 无效请求",
                             "❌ 无权限操作",
                             "❌ 未知资源类型",
                             "❌ 操作失败",
                             "❌ 操作失败",
                             "✅ 已静默此",
                             "",
                             "✅ 已解除静默",
                             "",
                             "notification muted via telegram callback (polling)",
                             "notification unmuted via telegram callback (polling)"};
  return t;
}

// Answering is best effort: without an Answerer nothing is sent, and a failed call is dropped so
// that it can't change the result of the press. Refusals and failures pass alert as true, a
// completed change passes false.
void Answer(const CommandServices& s, const std::string& id, const std::string& text, bool alert) {
  if (s.Answerer) (void)errors::Capture([&] { s.Answerer->AnswerCallbackQuery(id, text, alert); });
}

// The mute and unmute buttons. Returns whether the change was made.
bool HandleMute(const shared::Context& ctx, const CommandServices& s, const ButtonTexts& t,
                const TelegramCallbackQuery& q, bool mute, const std::string& type, const std::string& sid,
                bool webhook, shared::logger::Interface& log) {
  // The checks below run in a fixed order, and each one that fails sends a single answer and
  // returns before any mute flag is touched.
  const char* who_log = mute ? "mute callback from non-admin user" : "unmute callback from non-admin user";
  // Only the webhook reports a missing mute service up front. Polling goes on through the
  // permission check and meets the throw inside the Capture below, which ends in the failed text.
  if (webhook && !s.Mute) {
    log.Warn("mute service not configured");
    Answer(s, q.ID, t.not_enabled, true);
    return false;
  }
  // Must come before the permission check, which reads q.From->ID.
  if (!q.From) {
    log.Warn("callback query missing from user");
    Answer(s, q.ID, t.invalid_request, true);
    return false;
  }
  // Polling skips this branch; without the admin service its admin flag stays false and the press
  // is denied.
  if (webhook && !s.Admin) {
    log.Error("admin service not configured, cannot verify permissions");
    Answer(s, q.ID, t.not_enabled, true);
    return false;
  }
  // The presser must hold an administrator binding and still be an
  // administrator now.
  bool admin = false;
  // Fails closed: if the lookup throws, admin keeps its false value and the presser is refused
  // just like someone without a binding.
  if (s.Admin) {
    (void)errors::Capture([&] { admin = s.Admin->GetAdminBindingByTelegramID(ctx, q.From->ID).has_value(); });
  }
  if (!admin) {
    log.Warn(who_log, "telegram_user_id", q.From->ID);
    Answer(s, q.ID, t.denied, true);
    return false;
  }
  // The call below treats everything other than "node" as an agent, so unknown types have to be
  // stopped here.
  if (type != "node" && type != "agent") {
    log.Warn(mute ? "unknown resource type for mute" : "unknown resource type for unmute", "type", type);
    Answer(s, q.ID, t.unknown_type, true);
    return false;
  }
  auto failure = errors::Capture([&] {
    // Thrown inside the Capture so that a missing service takes the same log and answer path as a
    // failed change.
    if (!s.Mute) throw errors::Error("mute service not configured");
    if (type == "node") {
      mute ? s.Mute->MuteNodeNotification(ctx, sid) : s.Mute->UnmuteNodeNotification(ctx, sid);
    } else {
      mute ? s.Mute->MuteAgentNotification(ctx, sid) : s.Mute->UnmuteAgentNotification(ctx, sid);
    }
  });
  if (failure) {
    log.Error(mute ? "failed to mute notification" : "failed to unmute notification", "resource_type", type,
              "resource_sid", sid, "error", failure);
    Answer(s, q.ID, t.failed, true);
    return false;
  }
  // The change is done from here on; nothing below turns the result back into a failure.
  log.Info(mute ? t.muted_log : t.unmuted_log, "resource_type", type, "resource_sid", sid, "telegram_user_id",
           q.From->ID);
  const std::string name = msg::ResourceName(type);
  Answer(s, q.ID, mute ? t.muted_prefix + name + t.muted_suffix : t.unmuted_prefix + name + t.unmuted_suffix, false);
  // Swaps the pressed button for its opposite. After muting node_x the new button carries
  // "unmute:node:node_x", the same three-part form that SplitData reads on the next press.
  if (q.Message && q.Message->Chat && s.Answerer) {
    const auto keyboard = mute ? InlineButton(std::string(msg::kUnmuteButton), "unmute:" + type + ":" + sid)
                               : InlineButton(std::string(msg::kMuteButton), "mute:" + type + ":" + sid);
    // A failed edit is only logged: the flag has already changed, and the message just keeps its
    // old button.
    if (auto edit = errors::Capture(
            [&] { s.Answerer->EditMessageReplyMarkup(q.Message->Chat->ID, q.Message->MessageID, keyboard); })) {
      log.Error(mute ? "failed to update message reply markup after mute"
                     : "failed to update message reply markup after unmute",
                "chat_id", q.Message->Chat->ID, "message_id", q.Message->MessageID, "error", edit);
    }
  }
  return true;
}

// Splits and dispatches one button press; nothing for empty data.
// Returns "success", "error" or "ignored".
std::string HandleButton(const shared::Context& ctx, const CommandServices& s, const ButtonTexts& t,
                         const TelegramCallbackQuery& q, bool webhook, shared::logger::Interface& log) {
  // Empty data gets no answer at all, unlike the malformed data below.
  if (q.Data.empty()) return "ignored";
  const auto parts = SplitData(q.Data);
  if (parts.size() != 3) {
    log.Warn("invalid callback data format", "data", ::tavok::shared::utils::Echo(q.Data));
    Answer(s, q.ID, t.invalid, true);
    return "error";
  }
  const std::string& action = parts[0];
  // Checked here because the call below only compares with "mute"; without this, any other word
  // would act as an unmute.
  if (action != "mute" && action != "unmute") {
    log.Warn("unknown callback action", "action", action);
    Answer(s, q.ID, t.unknown_action, true);
    return "error";
  }
  return HandleMute(ctx, s, t, q, action == "mute", parts[1], parts[2], webhook, log) ? "success" : "error";
}

// text must begin with command, which IsCommandWithArgument has established; substr would throw on
// a text shorter than the command.
std::string_view Rest(std::string_view text, std::string_view command) {
  return shared::utils::unicode::TrimSpace(text.substr(command.size()));
}

// The required space keeps "/bindfoo" from passing as "/bind" with an argument, and a tab after
// the command doesn't match either. The size test comes first so that the index stays inside the
// text.
bool IsCommandWithArgument(std::string_view text, std::string_view command) {
  if (text == command) return true;
  return text.size() > command.size() && text.substr(0, command.size()) == command && text[command.size()] == ' ';
}

nlohmann::ordered_json MessageData(std::string_view text) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["message"] = text;
  return j;
}

}  // namespace

// " /bind  ABC " gives Bind with the code "ABC", and a bare "/bind" gives Bind with an empty code,
// which the handlers answer themselves. Commands without an argument must match whole, so "/unbind
// now" falls through to Help, as does ordinary text.
ParsedCommand ParseCommand(const std::string& raw) {
  const std::string_view text = shared::utils::unicode::TrimSpace(raw);
  if (IsCommandWithArgument(text, "/bind")) return {Kind::Bind, std::string(Rest(text, "/bind"))};
  if (text == "/unbind") return {Kind::Unbind, {}};
  if (text == "/status") return {Kind::Status, {}};
  if (text == "/start" || text == "/help") return {Kind::Help, {}};
  if (IsCommandWithArgument(text, "/adminbind")) return {Kind::AdminBind, std::string(Rest(text, "/adminbind"))};
  if (text == "/adminunbind") return {Kind::AdminUnbind, {}};
  if (text == "/adminstatus") return {Kind::AdminStatus, {}};
  return {Kind::Help, {}};
}

WebhookCommands::WebhookCommands(CommandServices services, shared::logger::LoggerPtr log)
    : s_(std::move(services)), log_(std::move(log)) {}

// Failures are dropped so that the returned outcome reflects the command and not the delivery of
// its reply.
void WebhookCommands::Reply(std::int64_t chat, std::string_view text, bool keyboard) const {
  (void)errors::Capture([&] {
    if (keyboard) {
      s_.User->SendBotMessageWithKeyboard(chat, std::string(text));
    } else {
      s_.User->SendBotMessage(chat, std::string(text));
    }
  });
}

// A button press takes precedence over a message. A message without a sender is ignored, since
// there would be no one to bind or reply to.
WebhookOutcome WebhookCommands::Handle(const shared::Context& ctx, const Update& update) const {
  if (update.CallbackQuery) return Callback(ctx, *update.CallbackQuery);
  if (update.Message && update.Message->From) return Command(ctx, *update.Message);
  return {"ignored", nullptr};
}

WebhookOutcome WebhookCommands::Callback(const shared::Context& ctx, const TelegramCallbackQuery& query) const {
  return {HandleButton(ctx, s_, WebhookButtons(), query, true, *log_), nullptr};
}

WebhookOutcome WebhookCommands::Command(const shared::Context& ctx, const TelegramMessage& message) const {
  // In Telegram a private chat has the same id as its user, so this one value is both the reply
  // address and the user id given to the services. A command typed in a group is therefore
  // answered privately.
  const std::int64_t chat = message.From->ID;
  const std::string& username = message.From->Username;
  const ParsedCommand cmd = ParseCommand(message.Text);
  switch (cmd.kind) {
    case Kind::Bind: {
      if (cmd.code.empty()) {
        Reply(chat, msg::kBindMissingCode);
        return {"error", MessageData("missing code")};
      }
      TelegramBindingResponse bound;
      // The captured failure tests true when the call threw; bound is filled only on success and
      // becomes the outcome's data below.
      if (auto failure = errors::Capture([&] { bound = s_.User->BindFromWebhook(ctx, chat, username, cmd.code); })) {
        log_->Error("failed to bind telegram from webhook", "telegram_user_id", chat, "error", failure);
        Reply(chat, msg::kBindFailed);
        return {"error", MessageData("binding failed")};
      }
      Reply(chat, msg::kBindSucceeded, true);
      nlohmann::ordered_json data;
      to_json(data, bound);
      return {"success", data};
    }
    case Kind::Unbind:
      if (auto failure = errors::Capture([&] { s_.User->UnbindByTelegramID(ctx, chat); })) {
        log_->Error("failed to unbind telegram from webhook", "telegram_user_id", chat, "error", failure);
        Reply(chat, msg::kUnbindFailed);
        return {"error", MessageData("unbind failed")};
      }
      Reply(chat, msg::kUnbound);
      return {"success", nullptr};
    case Kind::Status: {
      BindingStatusResponse status;
      if (auto failure = errors::Capture([&] { status = s_.User->GetBindingStatusByTelegramID(ctx, chat); })) {
        log_->Error("failed to get binding status from webhook", "telegram_user_id", chat, "error", failure);
        Reply(chat, msg::kStatusFailed);
        return {"error", nullptr};
      }
      // Both are tested because the binding is dereferenced to show its notification settings.
      if (status.IsBound && status.Binding) {
        const auto& b = *status.Binding;
        Reply(chat,
              msg::BuildStatusConnectedMessage(b.NotifyExpiring, b.ExpiringDays, b.NotifyTraffic, b.TrafficThreshold));
      } else {
        Reply(chat, msg::kNotConnected);
      }
      return {"success", nullptr};
    }
    case Kind::AdminBind:
      // The service is checked before the code, so without it even a bare "/adminbind" gets the
      // not-enabled reply.
      if (!s_.Admin) {
        Reply(chat, msg::kAdminNotEnabled);
        return {"error", MessageData("admin service not configured")};
      }
      if (cmd.code.empty()) {
        Reply(chat, msg::kAdminBindMissingCode);
        return {"error", MessageData("missing code")};
      }
      // The argument order differs from the user service: here the code comes before the Telegram
      // id and username.
      if (auto failure = errors::Capture([&] { s_.Admin->BindFromWebhook(ctx, cmd.code, chat, username); })) {
        log_->Error("failed to bind admin telegram from webhook", "telegram_user_id", chat, "error", failure);
        Reply(chat, msg::kAdminBindFailed);
        return {"error", MessageData("binding failed")};
      }
      Reply(chat, msg::kAdminBound);
      return {"success", nullptr};
    case Kind::AdminUnbind:
      if (!s_.Admin) {
        Reply(chat, msg::kAdminNotEnabledShort);
        return {"error", MessageData("admin service not configured")};
      }
      if (auto failure = errors::Capture([&] { s_.Admin->UnbindByTelegramID(ctx, chat); })) {
        log_->Error("failed to unbind admin telegram from webhook", "telegram_user_id", chat, "error", failure);
        Reply(chat, msg::kAdminUnbindFailed);
        return {"error", MessageData("unbind failed")};
      }
      Reply(chat, msg::kAdminUnbound);
      return {"success", nullptr};
    case Kind::AdminStatus: {
      if (!s_.Admin) {
        Reply(chat, msg::kAdminNotEnabledShort);
        return {"error", MessageData("admin service not configured")};
      }
      // A failed lookup leaves bound false, so the sender is told there is no binding and the
      // outcome is still "success".
      bool bound = false;
      (void)errors::Capture([&] { bound = s_.Admin->GetBindingByTelegramID(ctx, chat).has_value(); });
      Reply(chat, bound ? msg::kAdminStatusBound : msg::kAdminNotBound);
      return {"success", nullptr};
    }
    // Every other case returns, so only Help reaches the reply after the switch.
    case Kind::Help:
      break;
  }
  Reply(chat, msg::kWebhookHelp, true);
  return {"success", nullptr};
}

PollingUpdateHandler::PollingUpdateHandler(CommandServices services, shared::logger::LoggerPtr log)
    : s_(std::move(services)), log_(std::move(log)) {}

void PollingUpdateHandler::Callback(const shared::Context& ctx, const TelegramCallbackQuery& query) const {
  (void)HandleButton(ctx, s_, PollingButtons(), query, false, *log_);
}

void PollingUpdateHandler::HandleUpdate(const shared::Context& ctx, const Update& update) {
  if (update.CallbackQuery) {
    Callback(ctx, *update.CallbackQuery);
    return;
  }
  if (!update.Message || !update.Message->From) return;
  const std::int64_t chat = update.Message->From->ID;
  const std::string& username = update.Message->From->Username;
  const ParsedCommand cmd = ParseCommand(update.Message->Text);
  // Not wrapped in Capture, so a failed send leaves HandleUpdate as an exception. A binding made
  // just before it stays made.
  const auto reply = [&](std::string_view text, bool keyboard = false) {
    if (keyboard) {
      s_.User->SendBotMessageWithKeyboard(chat, std::string(text));
    } else {
      s_.User->SendBotMessage(chat, std::string(text));
    }
  };
  switch (cmd.kind) {
    case Kind::Bind:
      if (cmd.code.empty()) return reply(msg::kBindMissingCode);
      if (auto failure = errors::Capture([&] { s_.User->BindFromWebhook(ctx, chat, username, cmd.code); })) {
        log_->Error("failed to bind telegram from polling", "telegram_user_id", chat, "error", failure);
        return reply(msg::kBindFailed);
      }
      return reply(msg::kBindSucceeded, true);
    case Kind::Unbind:
      if (auto failure = errors::Capture([&] { s_.User->UnbindByTelegramID(ctx, chat); })) {
        log_->Error("failed to unbind telegram from polling", "telegram_user_id", chat, "error", failure);
        return reply(msg::kUnbindFailed);
      }
      return reply(msg::kUnbound);
    case Kind::Status: {
      // Only the flag is kept; unlike the webhook, this reply doesn't list the notification
      // settings.
      bool bound = false;
      if (auto failure = errors::Capture([&] { bound = s_.User->GetBindingStatusByTelegramID(ctx, chat).IsBound; })) {
        log_->Error("failed to get binding status from polling", "telegram_user_id", chat, "error", failure);
        return reply(msg::kStatusFailed);
      }
      return reply(bound ? msg::kPollingStatusBound : msg::kNotConnected);
    }
    case Kind::AdminBind:
      if (cmd.code.empty()) return reply(msg::kAdminBindMissingCode);
      // A missing admin service is thrown inside the Capture, so it is logged and answered like
      // any failed binding.
      if (auto failure = errors::Capture([&] {
            if (!s_.Admin) throw errors::Error("admin service not configured");
            s_.Admin->BindFromWebhook(ctx, cmd.code, chat, username);
          })) {
        log_->Error("failed to bind admin telegram from polling", "telegram_user_id", chat, "error", failure);
        return reply(msg::kPollingAdminBindFailed);
      }
      return reply(msg::kPollingAdminBound, true);
    // Takes AdminUnbind and AdminStatus along with Help, so "/adminstatus" gets the help text when
    // it arrives by polling.
    default:
      return reply(msg::kPollingHelp, true);
  }
}

}  // namespace tavok::application::telegram
