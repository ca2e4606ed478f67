/*
 * Builds the JSON keyboards sent as Telegram's reply_markup, on top of a helper that makes a
 * button object holding just its text.
 */
#include "internal/application/telegram/bot_ports.hpp"

#include <nlohmann/json.hpp>

namespace tavok::application::telegram {

namespace {

nlohmann::json Button(const std::string& text) {
  nlohmann::json b = nlohmann::json::object();
  b["text"] = text;
  return b;
}

}  // namespace

nlohmann::json DefaultReplyKeyboard() {
  nlohmann::json first = nlohmann::json::array({Button("/status"), Button("/help")});
  nlohmann::json second = nlohmann::json::array({Button("/unbind")});
  nlohmann::json keyboard = nlohmann::json::object();
  keyboard["keyboard"] = nlohmann::json::array({first, second});
  keyboard["resize_keyboard"] = true;
  return keyboard;
}

nlohmann::json InlineButton(const std::string& text, const std::string& callback_data) {
  nlohmann::json button = Button(text);
  button["callback_data"] = callback_data;
  nlohmann::json keyboard = nlohmann::json::object();
  // Telegram takes an array of rows, each an array of buttons, so even one button is wrapped
  // twice; explicit array calls keep the braces from being read as a copy.
  keyboard["inline_keyboard"] = nlohmann::json::array({nlohmann::json::array({button})});
  return keyboard;
}

}  // namespace tavok::application::telegram
