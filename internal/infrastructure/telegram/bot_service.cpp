/*
 * Turns bot operations into JSON requests to the Telegram Bot API and its answers into values or
 * exceptions. Post builds a request, Send performs it and Decode opens the answer's envelope.
 * MakeRequest chains the three for calls whose result is not needed, while the getMe and
 * getUpdates paths run the steps themselves because they read the result. The constructor fixes
 * the base address and, given a token, looks up the user name; the later methods just read those
 * members.
 */
#include "internal/infrastructure/telegram/bot_service.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/services/http_client.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::telegram {

namespace {

namespace errors = shared::errors;
using nlohmann::json;

constexpr std::chrono::seconds kRequestTimeout{30};
// The long poll's client waits this much beyond the poll itself.
constexpr std::chrono::seconds kLongPollSlack{10};
constexpr const char* kDeepLinkBase = "https://t.me/";

// Drops all trailing slashes so that appending "/bot" leaves one separator: "base//" becomes
// "base", and a string of slashes alone becomes empty.
std::string TrimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

services::HttpRequest Post(const std::string& url, const json* body) {
  services::HttpRequest req;
  req.Method = "POST";
  req.URL = url;
  if (body != nullptr) {
    try {
      // dump() throws on a string that is not valid UTF-8, so a message text with broken bytes
      // fails here, before anything is sent.
      req.Body = body->dump();
    } catch (...) {
      errors::Wrap("failed to marshal request body");
    }
    req.Headers.push_back({"Content-Type", "application/json"});
  }
  return req;
}

services::HttpResponse Send(const services::HttpClient& http, const shared::Context& ctx,
                            const services::HttpRequest& req) {
  try {
    return http.Do(ctx, req);
  } catch (...) {
    errors::Wrap("failed to send request");
  }
}

// The envelope every method answers with; "result" is returned.
json Decode(const services::HttpResponse& res) {
  json body;
  try {
    body = json::parse(res.Body);
    if (!body.is_object()) throw errors::Error("response is not a JSON object");
  } catch (...) {
    errors::Wrap("failed to decode response");
  }
  // A JSON object without a boolean "ok", such as {"error": "x"}, did not come in the API's
  // envelope and counts as a decoding failure, not as a refusal by the API.
  const auto ok = body.find("ok");
  if (ok == body.end() || !ok->is_boolean()) {
    // No exception is being handled at this point, so the cause is passed explicitly instead of
    // being picked up from a catch block.
    errors::Wrap("failed to decode response", std::make_exception_ptr(errors::Error("missing ok")));
  }
  if (!ok->get<bool>()) {
    std::string description;
    if (auto d = body.find("description"); d != body.end() && d->is_string()) description = d->get<std::string>();
    throw errors::Error("telegram API error: " + description);
  }
  auto result = body.find("result");
  // A missing "result" becomes a JSON null, so callers that read it check its type first.
  return result == body.end() ? json() : *result;
}

json CommandsJSON(const std::vector<BotCommand>& commands) {
  // Starting from an explicit array makes an empty command list go out as [] and not as null.
  json list = json::array();
  for (const BotCommand& c : commands) list.push_back({{"command", c.Command}, {"description", c.Description}});
  return list;
}

}  // namespace

const std::vector<BotCommand>& DefaultBotCommands() {
  static const std::vector<BotCommand> commands = {
      {"bind", "绑定账户 / Link account"},
      {"status", "查看状态 / View status"},
      {"unbind", "解绑账户 / Unlink account"},
      {"adminbind", "绑定管理员 / Link admin"},
      {"adminstatus", "管理员状态 / Admin status"},
      {"adminunbind", "解绑管理员 / Unlink admin"},
      {"help", "显示帮助 / Show help"},
  };
  return commands;
}

std::string BotLinkFor(const std::string& username) {
  if (username.empty()) return {};
  return kDeepLinkBase + username;
}

// base_url_ is built from config_, not from the moved-from parameter; this relies on config_ being
// declared before base_url_ in the class.
BotService::BotService(shared::config::TelegramConfig config)
    : config_(std::move(config)),
      base_url_(TrimSlash(config_.APIBaseURL) + "/bot" + config_.BotToken),
      http_(std::make_unique<services::HttpClient>(services::HttpClientOptions{
          std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout), {}, 16 * 1024 * 1024, false})) {
  // The failure is dropped so that a bot can be built while the API is out of reach; an empty user
  // name is the one trace, and TestConnection relies on it.
  if (!config_.BotToken.empty()) {
    (void)errors::Capture([&] { FetchBotUsername(); });
  }
}

// Defined here, where HttpClient is a complete type; the header just declares it, and unique_ptr
// needs the full type to delete it.
BotService::~BotService() = default;

void BotService::MakeRequest(const std::string& method, const json* body) const {
  const services::HttpRequest req = Post(base_url_ + "/" + method, body);
  // The result is discarded, but Decode must still run: it is what turns an "ok": false answer
  // into an exception.
  Decode(Send(*http_, shared::Context::Background(), req));
}

void BotService::FetchBotUsername() {
  services::HttpRequest req;
  req.URL = base_url_ + "/getMe";
  const json result = Decode(Send(*http_, shared::Context::Background(), req));
  if (result.is_object()) {
    if (auto u = result.find("username"); u != result.end() && u->is_string()) bot_username_ = u->get<std::string>();
  }
}

void BotService::SetWebhook(const std::string& url) const {
  json body = {{"url", url}};
  if (!config_.WebhookSecret.empty()) body["secret_token"] = config_.WebhookSecret;
  MakeRequest("setWebhook", &body);
}

void BotService::DeleteWebhook() const { MakeRequest("deleteWebhook", nullptr); }

void BotService::SetMyCommands(const std::vector<BotCommand>& commands) const {
  const json body = {{"commands", CommandsJSON(commands)}};
  MakeRequest("setMyCommands", &body);
}

void BotService::SetMyCommandsForChat(std::int64_t chat_id, const std::vector<BotCommand>& commands) const {
  const json body = {{"commands", CommandsJSON(commands)}, {"scope", {{"type", "chat"}, {"chat_id", chat_id}}}};
  MakeRequest("setMyCommands", &body);
}

std::vector<application::telegram::Update> BotService::GetUpdatesWithContext(const shared::Context& ctx,
                                                                             std::int64_t offset,
                                                                             int timeout_seconds) const {
  json body = {{"timeout", timeout_seconds}};
  if (offset > 0) body["offset"] = offset;
  services::HttpRequest req = Post(base_url_ + "/getUpdates", &body);
  // A 30 s poll gets 40,000 ms. Under the shared client's 30 s limit, an empty answer sent at the
  // end of the poll could be cut off as a transport failure.
  req.Timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(timeout_seconds) + kLongPollSlack);
  const json result = Decode(Send(*http_, ctx, req));
  std::vector<application::telegram::Update> updates;
  try {
    if (!result.is_array()) throw errors::Error("result is not a list");
    for (const json& u : result) updates.push_back(application::telegram::ParseUpdate(u));
  } catch (...) {
    errors::Wrap("failed to decode response");
  }
  return updates;
}

std::vector<application::telegram::Update> BotService::GetUpdates(std::int64_t offset, int timeout_seconds) const {
  return GetUpdatesWithContext(shared::Context::Background(), offset, timeout_seconds);
}

void BotService::SendMessage(std::int64_t chat_id, const std::string& text) {
  // Telegram parses the text as HTML, so callers must escape <, > and & in inserted values; markup
  // it cannot parse is refused and throws.
  const json body = {{"chat_id", chat_id}, {"text", text}, {"parse_mode", "HTML"}};
  MakeRequest("sendMessage", &body);
}

void BotService::SendMessagePlain(std::int64_t chat_id, const std::string& text) const {
  const json body = {{"chat_id", chat_id}, {"text", text}};
  MakeRequest("sendMessage", &body);
}

void BotService::SendMessageMarkdown(std::int64_t chat_id, const std::string& text) {
  const json body = {{"chat_id", chat_id}, {"text", text}, {"parse_mode", "Markdown"}};
  MakeRequest("sendMessage", &body);
}

void BotService::SendMessageWithKeyboard(std::int64_t chat_id, const std::string& text, const json& keyboard) {
  const json body = {{"chat_id", chat_id}, {"text", text}, {"parse_mode", "HTML"}, {"reply_markup", keyboard}};
  MakeRequest("sendMessage", &body);
}

void BotService::SendMessageWithInlineKeyboard(std::int64_t chat_id, const std::string& text, const json& keyboard) {
  SendMessageWithKeyboard(chat_id, text, keyboard);
}

// No "reply_markup" is sent, and Telegram then removes an inline keyboard the message had; use
// EditMessageWithInlineKeyboard to keep one.
void BotService::EditMessageText(std::int64_t chat_id, std::int64_t message_id, const std::string& text) const {
  const json body = {{"chat_id", chat_id}, {"message_id", message_id}, {"text", text}, {"parse_mode", "HTML"}};
  MakeRequest("editMessageText", &body);
}

void BotService::EditMessageWithInlineKeyboard(std::int64_t chat_id, std::int64_t message_id, const std::string& text,
                                               const json& keyboard) {
  const json body = {{"chat_id", chat_id},
                     {"message_id", message_id},
                     {"text", text},
                     {"parse_mode", "HTML"},
                     {"reply_markup", keyboard}};
  MakeRequest("editMessageText", &body);
}

void BotService::EditMessageReplyMarkup(std::int64_t chat_id, std::int64_t message_id, const json& keyboard) {
  json body = {{"chat_id", chat_id}, {"message_id", message_id}};
  // A null keyboard leaves the field out, which is how Telegram is told to remove the buttons.
  if (!keyboard.is_null()) body["reply_markup"] = keyboard;
  MakeRequest("editMessageReplyMarkup", &body);
}

void BotService::AnswerCallbackQuery(const std::string& callback_query_id, const std::string& text, bool show_alert) {
  json body = {{"callback_query_id", callback_query_id}};
  // Without a text the answer merely ends the waiting state of the pressed button; nothing is
  // shown to the user.
  if (!text.empty()) body["text"] = text;
  if (show_alert) body["show_alert"] = true;
  MakeRequest("answerCallbackQuery", &body);
}

}  // namespace tavok::infrastructure::telegram
