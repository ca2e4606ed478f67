/*
 * Reads goose-style migration files: it finds them in a directory, orders them by version and
 * splits each text into its up and down statements. CollectMigrations lists the files without
 * opening them; ParseMigration works on text that the caller has already read. The parser is a
 * small state machine fed one line at a time, whose state is the current section, whether a
 * statement block is open, and the statement text gathered so far. Input that does not fit throws
 * an error, and within a section it carries the line number.
 */
#include "internal/infrastructure/migration/goose_parser.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <system_error>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::infrastructure::migration {

namespace {

using shared::errors::Error;

// Returns a view into s, so the result is valid only as long as the text behind s.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// True when the line, without a trailing "-- comment", ends with ";".
bool EndsWithSemicolon(std::string_view line) {
  // Quotes are followed so that ";" or "--" inside a string or a quoted name is not taken for
  // code. In "SELECT 'a -- b'; -- done" the first "--" is skipped, the second ends the code, and
  // the answer is true.
  bool in_quote = false;
  char quote = 0;
  std::size_t end = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_quote) {
      if (c == '\\') {
        // A backslash inside quotes covers the next character, so an escaped quote does not close
        // the string.
        ++i;
      } else if (c == quote) {
        in_quote = false;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      in_quote = true;
      quote = c;
    } else if (c == '-' && i + 1 < line.size() && line[i + 1] == '-' &&
               (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1])))) {
      // A "--" counts as a comment only at the start of the line or after white space; in "SELECT
      // 5--3;" it is part of the expression.
      end = i;
      break;
    }
  }
  const std::string_view code = Trim(line.substr(0, end));
  return !code.empty() && code.back() == ';';
}

// None lasts until the Up annotation; after that the section only moves from Up to Down.
enum class Section { None, Up, Down };

// Good for one text: Run moves the result out and does not reset the state, which is why
// ParseMigration makes a new Parser for each call.
class Parser {
 public:
  ParsedMigration Run(std::string_view text) {
    std::size_t pos = 0;
    // The "<=" hands over the last line even without a newline at its end; text that does end with
    // one gives a final empty line, which is harmless.
    while (pos <= text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = text.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Counted before the line is handled, so that Fail names the current line, starting from 1.
      ++line_no_;
      Line(line);
      pos = nl + 1;
    }
    // Tested before the buffer, because an open block usually leaves text there too and the
    // missing StatementEnd is the more useful message.
    if (in_block_) Fail("missing '-- +goose StatementEnd' for the block begun on line " + std::to_string(block_line_));
    if (!Trim(buffer_).empty()) Fail("unfinished statement at the end of the file (missing ';'?)");
    if (section_ == Section::None) throw Error("no '-- +goose Up' annotation found");
    return std::move(result_);
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw Error("line " + std::to_string(line_no_) + ": " + what);
  }

  // Annotations are looked for first, even inside a block, since StatementEnd must be recognised
  // there. Outside a block, other comment lines and blank lines are dropped, also in the middle of
  // a statement, while inside one they are kept.
  void Line(std::string_view line) {
    const std::string_view trimmed = Trim(line);
    if (trimmed.substr(0, 2) == "--") {
      const std::string_view rest = Trim(trimmed.substr(2));
      if (rest.substr(0, 6) == "+goose") {
        Annotation(Trim(rest.substr(6)));
        return;
      }
      if (!in_block_) return;  // a comment between statements
    }
    if (in_block_) {
      // Within a block ";" ends nothing, so a trigger or procedure body with several statements
      // stays in one piece until StatementEnd.
      buffer_.append(line).push_back('\n');
      return;
    }
    if (trimmed.empty()) return;
    if (section_ == Section::None) Fail("statement before the '-- +goose Up' annotation");
    buffer_.append(line).push_back('\n');
    // Outside a block a statement ends only at a line end, so "A; B;" on one line is kept as a
    // single statement.
    if (EndsWithSemicolon(line)) Flush();
  }

  void Annotation(std::string_view command) {
    if (::tavok::shared::utils::EqualFoldASCII(command, "Up")) {
      // Runs before section_ changes, so leftover text is reported and not carried into the next
      // section.
      EndOfSection();
      if (section_ != Section::None) Fail("'-- +goose Up' must come first and only once");
      section_ = Section::Up;
    } else if (::tavok::shared::utils::EqualFoldASCII(command, "Down")) {
      EndOfSection();
      if (section_ == Section::None) Fail("'-- +goose Down' before '-- +goose Up'");
      if (section_ == Section::Down) Fail("second '-- +goose Down' annotation");
      section_ = Section::Down;
    } else if (::tavok::shared::utils::EqualFoldASCII(command, "StatementBegin")) {
      if (section_ == Section::None) Fail("'-- +goose StatementBegin' before '-- +goose Up'");
      if (in_block_) Fail("'-- +goose StatementBegin' inside a block begun on line " + std::to_string(block_line_));
      // Text left from before would otherwise be joined to the block's statement.
      if (!Trim(buffer_).empty()) Fail("unfinished statement before '-- +goose StatementBegin' (missing ';'?)");
      in_block_ = true;
      block_line_ = line_no_;
    } else if (::tavok::shared::utils::EqualFoldASCII(command, "StatementEnd")) {
      if (!in_block_) Fail("'-- +goose StatementEnd' without '-- +goose StatementBegin'");
      in_block_ = false;
      Flush();
    } else if (::tavok::shared::utils::EqualFoldASCII(command, "NO TRANSACTION")) {
      // Applies to the whole file, up and down alike, wherever the line stands.
      result_.use_transaction = false;
    }
    // Anything else (ENVSUB ON/OFF, ...) changes nothing here.
  }

  void EndOfSection() {
    if (in_block_) Fail("section annotation inside a block begun on line " + std::to_string(block_line_));
    if (!Trim(buffer_).empty()) Fail("unfinished statement before the section annotation (missing ';'?)");
  }

  // Callers have made sure a section is open, so anything other than Up means Down. The statement
  // is a view into buffer_, so the clear has to come last. An empty block adds nothing.
  void Flush() {
    const std::string_view statement = Trim(buffer_);
    if (!statement.empty()) {
      (section_ == Section::Up ? result_.up : result_.down).emplace_back(statement);
    }
    buffer_.clear();
  }

  ParsedMigration result_;
  Section section_ = Section::None;
  bool in_block_ = false;
  // Remembered for error messages only: the line of the StatementBegin that is still open.
  std::size_t block_line_ = 0;
  std::size_t line_no_ = 0;
  std::string buffer_;
};

}  // namespace

ParsedMigration ParseMigration(std::string_view text) { return Parser().Run(text); }

// Reads the digits before the first "_": "000001_create_users_table.sql" gives 1.
std::int64_t VersionFromFileName(std::string_view file_name) {
  const std::size_t sep = file_name.find('_');
  if (sep == std::string_view::npos || sep == 0) {
    throw Error("no version number followed by '_' in migration file name " + std::string(file_name));
  }
  std::int64_t version = 0;
  const auto digits = file_name.substr(0, sep);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // Three ways to fail: no number or one too large for 64 bits (ec), characters left over as in
  // "12a_x.sql" (end), and zero or a negative number.
  if (ec != std::errc() || end != digits.data() + digits.size() || version <= 0) {
    throw Error("invalid version number in migration file name " + std::string(file_name));
  }
  return version;
}

std::vector<MigrationFile> CollectMigrations(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // With ec passed in, a path that cannot be examined gives false instead of a filesystem
  // exception, and so ends in the same error.
  if (!fs::is_directory(dir, ec)) throw Error(dir + " directory does not exist");
  // Keyed by version, which both sorts by number and finds duplicates; by name, "10_b.sql" would
  // come before "9_a.sql".
  std::map<std::int64_t, MigrationFile> by_version;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Subdirectories are not searched and other files are ignored, but an ".sql" file without a
    // valid version stops the whole collection with an error.
    if (!entry.is_regular_file() || entry.path().extension() != ".sql") continue;
    MigrationFile file;
    file.file_name = entry.path().filename().string();
    file.path = entry.path().string();
    file.version = VersionFromFileName(file.file_name);
    auto [it, inserted] = by_version.emplace(file.version, file);
    // Versions are compared as numbers, so "1_a.sql" and "001_b.sql" clash. Their order would be
    // undefined, so neither is chosen.
    if (!inserted) {
      throw Error("duplicate migration version " + std::to_string(file.version) + ": " + it->second.file_name +
                  " and " + file.file_name);
    }
  }
  std::vector<MigrationFile> out;
  out.reserve(by_version.size());
  for (auto& [version, file] : by_version) out.push_back(std::move(file));
  return out;
}

}  // namespace tavok::infrastructure::migration
