#include "internal/shared/utils/json_text.hpp"

#include <nlohmann/json.hpp>

namespace tavok::shared::utils {

namespace {

bool IsLineSeparator(const std::string& text, std::size_t i) {
  return text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
         (text[i + 2] == '\xA8' || text[i + 2] == '\xA9');
}

}  // namespace

void EscapeJSONForHTML(std::string& text) {
  std::size_t extra = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<' || c == '>' || c == '&') {
      extra += 5;
    } else if (IsLineSeparator(text, i)) {
      extra += 3;
    }
  }
  if (extra == 0) return;
  std::string out;
  out.reserve(text.size() + extra);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (IsLineSeparator(text, i)) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  text = std::move(out);
}

std::string DumpJSON(const nlohmann::ordered_json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  EscapeJSONForHTML(text);
  return text;
}

std::string DumpJSON(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  EscapeJSONForHTML(text);
  return text;
}

}  // namespace tavok::shared::utils
