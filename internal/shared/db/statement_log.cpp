#include "internal/shared/db/statement_log.hpp"
#include "internal/shared/utils/strings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tavok::shared::db {

namespace {

// Catalogue probes that connection set-up tools issue; they say nothing about
// the application's own work.
bool IsNoise(std::string_view statement) {
  const std::string lower = utils::ToLowerASCII(statement);
  return lower.find("information_schema.schemata") != std::string::npos ||
         lower.find("select version()") != std::string::npos;
}

// The word right before position `quote`, skipping blanks and a colon.
std::string WordBefore(std::string_view s, std::size_t quote) {
  std::size_t end = quote;
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == ':')) --end;
  std::size_t begin = end;
  while (begin > 0 && std::isalpha(static_cast<unsigned char>(s[begin - 1]))) --begin;
  return utils::ToLowerASCII(s.substr(begin, end - begin));
}

// Words after which MySQL quotes a name, not a value.
bool NamesAnIdentifier(const std::string& word) {
  static constexpr std::array<std::string_view, 13> kWords = {"table",      "column",   "key", "database", "index",
                                                              "constraint", "field",    "in",  "schema",   "function",
                                                              "procedure",  "variable", "user"};
  return std::find(kWords.begin(), kWords.end(), word) != kWords.end();
}

// MySQL does not escape quotes inside a quoted value, so the closing quote is
// the first one that is followed by what comes after a value in its messages.
std::size_t ClosingQuote(std::string_view s, std::size_t open) {
  static constexpr std::array<std::string_view, 9> kFollowers = {" for ", " at ", " in ", " is ", " to ",
                                                                 ")",     ",",    ".",    " ("};
  std::size_t last = std::string_view::npos;
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] != '\'') continue;
    last = i;
    const std::string_view rest = s.substr(i + 1);
    if (rest.empty()) return i;
    for (const auto f : kFollowers) {
      if (rest.substr(0, f.size()) == f) return i;
    }
  }
  return last;
}

}  // namespace

StatementLog::StatementLog(logger::LoggerPtr log, std::chrono::nanoseconds slow_threshold)
    : log_(std::move(log)), slow_threshold_(slow_threshold) {}

void StatementLog::Record(std::string_view statement, std::chrono::nanoseconds elapsed,
                          const std::string* error) const {
  if (!log_) return;
  if (error != nullptr) {
    if (!log_->Enabled(logger::Level::Error) || IsNoise(statement)) return;
    log_->Error("database error", "details", statement, "error", RedactErrorValues(*error), "elapsed", elapsed);
  } else if (elapsed > slow_threshold_) {
    if (!log_->Enabled(logger::Level::Warn) || IsNoise(statement)) return;
    log_->Warn("slow query", "details", statement, "elapsed", elapsed);
  } else {
    if (!log_->Enabled(logger::Level::Debug) || IsNoise(statement)) return;
    log_->Debug("database query", "details", statement, "elapsed", elapsed);
  }
}

std::string RedactErrorValues(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t open = message.find('\'', i);
    if (open == std::string_view::npos) {
      out.append(message.substr(i));
      break;
    }
    out.append(message.substr(i, open - i));
    if (open > 0 && std::isalnum(static_cast<unsigned char>(message[open - 1]))) {
      out.push_back('\'');  // an apostrophe inside a word ("doesn't")
      i = open + 1;
      continue;
    }
    if (NamesAnIdentifier(WordBefore(message, open))) {
      const std::size_t close = message.find('\'', open + 1);
      if (close == std::string_view::npos) {
        out.append(message.substr(open));
        break;
      }
      out.append(message.substr(open, close - open + 1));
      i = close + 1;
      continue;
    }
    const std::size_t close = ClosingQuote(message, open);
    out.append("'?'");
    if (close == std::string_view::npos) break;  // unterminated: drop the rest
    i = close + 1;
  }
  return out;
}

}  // namespace tavok::shared::db
