/*
 * Turns a Telegram update's JSON into an Update, working from the outer record inwards:
 * ParseUpdate hands messages to ReadMessage, which hands their sender to ReadUser. An absent or
 * null part stays empty or keeps its default. A part of the wrong type throws, so the caller never
 * receives a half-read update.
 */
#include "internal/application/telegram/dto/bot_update.hpp"

#include <nlohmann/json.hpp>

namespace tavok::application::telegram {

namespace {

using nlohmann::json;

// Leaves `out` untouched when the key is missing or null, so the struct's initial value stands;
// get_to throws on a mismatched type.
template <typename T>
void Read(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

std::optional<TelegramUser> ReadUser(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  // find on a non-object returns end(), so without this check a text here would pass as a user
  // with ID 0 and empty names.
  if (!it->is_object()) throw json::type_error::create(302, std::string(key) + " must be an object", &*it);
  TelegramUser u;
  Read(*it, "id", u.ID);
  Read(*it, "is_bot", u.IsBot);
  Read(*it, "first_name", u.FirstName);
  Read(*it, "last_name", u.LastName);
  Read(*it, "username", u.Username);
  return u;
}

std::optional<TelegramMessage> ReadMessage(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw json::type_error::create(302, std::string(key) + " must be an object", &*it);
  TelegramMessage m;
  Read(*it, "message_id", m.MessageID);
  m.From = ReadUser(*it, "from");
  if (auto c = it->find("chat"); c != it->end() && !c->is_null()) {
    if (!c->is_object()) throw json::type_error::create(302, "chat must be an object", &*c);
    TelegramChat chat;
    Read(*c, "id", chat.ID);
    Read(*c, "type", chat.Type);
    m.Chat = chat;
  }
  Read(*it, "date", m.Date);
  Read(*it, "text", m.Text);
  return m;
}

}  // namespace

Update ParseUpdate(const json& j) {
  if (!j.is_object()) throw json::type_error::create(302, "update must be an object", &j);
  Update u;
  Read(j, "update_id", u.UpdateID);
  u.Message = ReadMessage(j, "message");
  if (auto it = j.find("callback_query"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw json::type_error::create(302, "callback_query must be an object", &*it);
    TelegramCallbackQuery q;
    Read(*it, "id", q.ID);
    q.From = ReadUser(*it, "from");
    // The message that carried the pressed button; its text and chat are separate from the
    // button's `data`.
    q.Message = ReadMessage(*it, "message");
    Read(*it, "data", q.Data);
    u.CallbackQuery = q;
  }
  return u;
}

}  // namespace tavok::application::telegram
