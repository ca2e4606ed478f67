#include "internal/shared/utils/json_text.hpp"

#include <nlohmann/json.hpp>

#include "internal/shared/utils/escape.hpp"

namespace tavok::shared::utils {

namespace {

template <typename Json>
void Write(std::string& out, const Json& value) {
  if (value.is_string()) {
    AppendEscaped(out, value.template get_ref<const std::string&>(), kJSONForPages);
  } else if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      AppendEscaped(out, it.key(), kJSONForPages);
      out.push_back(':');
      Write(out, it.value());
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      Write(out, element);
    }
    out.push_back(']');
  } else {
    out += value.dump();  // numbers, booleans, null
  }
}

template <typename Json>
void WriteIndented(std::string& out, const Json& value, int indent, int depth) {
  const auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
  };
  if (value.is_object() && !value.empty()) {
    out.push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      AppendEscaped(out, it.key(), kJSONForPages);
      out += ": ";
      WriteIndented(out, it.value(), indent, depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else if (value.is_array() && !value.empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      WriteIndented(out, element, indent, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else {
    Write(out, value);
  }
}

}  // namespace

std::string DumpJSONIndented(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  WriteIndented(out, value, indent, 0);
  return out;
}

std::string DumpJSON(const nlohmann::ordered_json& value) {
  std::string out;
  Write(out, value);
  return out;
}

std::string DumpJSON(const nlohmann::json& value) {
  std::string out;
  Write(out, value);
  return out;
}

bool NestsDeeperThan(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

nlohmann::json ParseUntrustedJSON(std::string_view text) {
  if (NestsDeeperThan(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace tavok::shared::utils
