/*
 * Turns a template text into a tree of nodes and renders that tree against JSON data. Parsing
 * makes three passes: it splits the source at the delimiters, trims white space beside marked
 * actions, then tokenises each action and nests the blocks. Rendering walks the tree recursively,
 * resolves what an action names to a pointer into the data or the tree, and appends the result to
 * one output string. Along this path a null pointer means a missing key, as distinct from a JSON
 * null. The tree owns copies of its texts and rendering only reads it.
 */
#include "internal/shared/services/texttemplate/text_template.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::shared::services::texttemplate {

namespace {

using nlohmann::json;
using ::tavok::shared::errors::Error;
namespace utils = ::tavok::shared::utils;

// These four compare ASCII ranges directly, so they ignore the locale and accept negative char
// values, which the cctype functions do not. Bytes above 0x7F match none of them, so a name cannot
// contain non-ASCII letters.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// One node of the tree, and also its root, whose body is the top level of the template. The kind
// decides which fields count: Text uses text, Action uses operand, and the block kinds use
// operand, body and alt.
struct Template::Node {
  // What an action names: a key chain from "." or from "$", or a literal.
  // Declared here, not in the anonymous namespace: a member of this type
  // may not have a type of internal linkage.
  struct Operand {
    // Dot starts from the current value, Root from the whole data, and Literal carries its own
    // value. With no fields, Dot and Root mean the starting value itself.
    enum class Kind { Dot, Root, Literal };
    Kind kind = Kind::Dot;
    // Keys in lookup order: ".user.name" gives "user", then "name".
    std::vector<std::string> fields;
    nlohmann::json literal;
    std::string source;  // as written, for error texts
  };

  enum class Kind { Text, Action, If, Range, With };
  Kind kind = Kind::Text;
  // For an action this is the line of its opening "{{", even when the action spans several lines.
  // Execution errors report it.
  int line = 0;
  std::string text;
  Operand operand;
  std::vector<std::unique_ptr<Node>> body;
  std::vector<std::unique_ptr<Node>> alt;  // the {{else}} part
};

namespace {

using Node = Template::Node;
using Operand = Node::Operand;
using NodeList = std::vector<std::unique_ptr<Node>>;

// One piece of the source: literal text, an action's inside, or a comment.
struct Item {
  enum class Kind { Text, Action, Comment };
  Kind kind;
  // For an action, the inside without delimiters and trim markers. It stays empty for a comment,
  // whose content is dropped while lexing.
  std::string text;
  int line;
  // The trim flags are recorded while lexing and applied later, because the text to the right of
  // an action is not yet an item when its marker is read.
  bool trim_left = false;
  bool trim_right = false;
};

class ParseError {
 public:
  ParseError(const std::string& name, int line, const std::string& message)
      : text_("template: " + name + ":" + std::to_string(line) + ": " + message) {}
  [[noreturn]] void Throw() const { throw SyntaxError(text_); }

 private:
  std::string text_;
};

// Good for one run: items_ only grows and the line counter only moves forward. The source is held
// as a view, so it must outlive the parser; the nodes get their own copies.
class Parser {
 public:
  Parser(std::string name, std::string_view text) : name_(std::move(name)), text_(text) {}

  // The order matters: Build moves the texts out of the items and skips those that trimming has
  // emptied, so the trims must be done by then.
  std::unique_ptr<Node> Run() {
    Lex();
    ApplyTrims();
    return Build();
  }

 private:
  // Being noreturn lets functions such as FindClose, ParseNumber and ParseOperand end in a failure
  // without returning a value.
  [[noreturn]] void Fail(int line, const std::string& message) const { ParseError(name_, line, message).Throw(); }

  // Counts newlines onward from where the last call stopped, so line numbers cost one scan of the
  // source in total. Positions must therefore never decrease between calls; an earlier one would
  // get the line of the later one. In a text of "a", newline, "b", position 0 gives 1 and position
  // 2 gives 2.
  int LineAt(std::size_t pos) {
    for (; line_pos_ < pos && line_pos_ < text_.size(); ++line_pos_) {
      if (text_[line_pos_] == '\n') ++line_;
    }
    return line_;
  }

  // Closing "}}" of an action whose inside starts at `from`, honouring
  // quoted texts; npos-free: fails on an unclosed action.
  std::size_t FindClose(std::size_t from, int line) const {
    // A "}}" inside quotes does not close the action: for {{"}}"}} the search starts at 2, jumps
    // over the quoted part and returns 6.
    for (std::size_t q = from; q < text_.size(); ++q) {
      const char c = text_[q];
      if (c == '"' || c == '`' || c == '\'') {
        const char quote = c;
        // A backslash hides the next character, so an escaped quote does not end the text.
        // Back-quoted text has no escapes and may span lines; in the other two kinds a line break
        // fails, even after a backslash.
        for (++q; q < text_.size() && text_[q] != quote; ++q) {
          if (quote != '`' && text_[q] == '\\') ++q;
          if (quote != '`' && q < text_.size() && text_[q] == '\n') Fail(line, "unterminated quoted string");
        }
        if (q >= text_.size()) Fail(line, "unterminated quoted string");
        continue;
      }
      if (c == '}' && q + 1 < text_.size() && text_[q + 1] == '}') return q;
    }
    Fail(line, "unclosed action");
  }

  void Lex() {
    std::size_t pos = 0;
    while (pos < text_.size()) {
      const std::size_t open = text_.find("{{", pos);
      if (open == std::string_view::npos) {
        items_.push_back({Item::Kind::Text, std::string(text_.substr(pos)), LineAt(pos)});
        return;
      }
      if (open > pos) items_.push_back({Item::Kind::Text, std::string(text_.substr(pos, open - pos)), LineAt(pos)});
      const int line = LineAt(open);
      std::size_t p = open + 2;
      Item item{Item::Kind::Action, "", line};
      // The minus is a marker only when white space follows, so {{-3}} stays a negative number
      // while {{- 3}} trims and prints 3.
      if (p + 1 < text_.size() && text_[p] == '-' && IsSpace(text_[p + 1])) {
        item.trim_left = true;
        p += 2;
      }
      if (text_.substr(p).starts_with("/*")) {
        const std::size_t end = text_.find("*/", p + 2);
        if (end == std::string_view::npos) Fail(line, "unclosed comment");
        std::size_t q = end + 2;
        // The closing form here is exactly one white space character plus "-}}", four characters
        // in all, hence the bound of q + 3 and the step of 4.
        if (q + 3 < text_.size() && IsSpace(text_[q]) && text_.substr(q + 1).starts_with("-}}")) {
          item.trim_right = true;
          q += 4;
        } else if (text_.substr(q).starts_with("}}")) {
          q += 2;
        } else {
          Fail(line, "comment ends before closing delimiter");
        }
        item.kind = Item::Kind::Comment;
        items_.push_back(std::move(item));
        pos = q;
        continue;
      }
      const std::size_t close = FindClose(p, line);
      std::size_t end = close;
      // Only end moves back over the marker; close still points at "}}" and sets where lexing
      // resumes. For {{.a -}} the stored text is ".a". The p + 2 bound keeps end from passing the
      // start.
      if (end >= p + 2 && text_[end - 1] == '-' && IsSpace(text_[end - 2])) {
        item.trim_right = true;
        end -= 2;
      }
      item.text = std::string(text_.substr(p, end - p));
      items_.push_back(std::move(item));
      pos = close + 2;
    }
  }

  // Looking at direct neighbours is enough, because Lex stores the text between two actions as a
  // single item. Comments trim like actions do. A text trimmed to nothing stays in the list until
  // Build skips it.
  void ApplyTrims() {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].kind == Item::Kind::Text) continue;
      if (items_[i].trim_left && i > 0 && items_[i - 1].kind == Item::Kind::Text) {
        std::string& t = items_[i - 1].text;
        while (!t.empty() && IsSpace(t.back())) t.pop_back();
      }
      if (items_[i].trim_right && i + 1 < items_.size() && items_[i + 1].kind == Item::Kind::Text) {
        std::string& t = items_[i + 1].text;
        std::size_t n = 0;
        while (n < t.size() && IsSpace(t[n])) ++n;
        t.erase(0, n);
      }
    }
  }

  // Word covers keywords, true, false, nil and unknown names, while Field and Root hold a whole
  // chain such as ".a.b". No valid action contains Punct; it exists so that errors can quote the
  // sign.
  struct Token {
    enum class Kind { Word, Field, Root, String, Number, Punct };
    Kind kind;
    std::string text;  // as written
    json value;        // String and Number
  };

  // Expects the text with both its quotes. A character constant comes back as decimal digits: 'a'
  // gives "97", which Tokenize turns into a number.
  std::string Unquote(std::string_view quoted, int line) const {
    std::string out;
    const char quote = quoted.front();
    const std::string_view body = quoted.substr(1, quoted.size() - 2);
    if (quote == '`') return std::string(body);
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '\\') {
        out += body[i];
        continue;
      }
      if (++i >= body.size()) Fail(line, "unterminated quoted string");
      switch (body[i]) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
        case '"':
        case '\'':
          out += body[i];
          break;
        default:
          Fail(line, std::string("invalid escape \\") + body[i] + " in quoted string");
      }
    }
    if (quote == '\'') {
      // A character constant prints as its number.
      if (out.size() != 1) Fail(line, "malformed character constant: " + utils::Echo(quoted));
      return std::to_string(static_cast<unsigned char>(out[0]));
    }
    return out;
  }

  // Only splits, leaving the check of what may follow what to Build and ParseOperand. White space
  // separates tokens but is not required: "if.x" gives the word "if" and the field ".x".
  std::vector<Token> Tokenize(std::string_view s, int line) const {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (IsSpace(c)) {
        ++i;
        continue;
      }
      const std::size_t start = i;
      if (c == '"' || c == '`' || c == '\'') {
        // FindClose has already walked over the same quotes, so the closing one is known to be
        // there.
        for (++i; i < s.size() && s[i] != c; ++i) {
          if (c != '`' && s[i] == '\\') ++i;
        }
        ++i;
        const std::string_view quoted = s.substr(start, i - start);
        const std::string text = Unquote(quoted, line);
        if (c == '\'') {
          tokens.push_back({Token::Kind::Number, std::string(quoted), json(std::stoll(text))});
        } else {
          tokens.push_back({Token::Kind::String, std::string(quoted), json(text)});
        }
        continue;
      }
      // A dot before a digit starts a number such as .5, any other dot a key chain. The chain is
      // taken unchecked: ".a..b" becomes one token here and is refused in ParseOperand.
      if (c == '.' && !(i + 1 < s.size() && IsDigit(s[i + 1]))) {
        for (++i; i < s.size() && (IsIdentChar(s[i]) || s[i] == '.'); ++i) {
        }
        tokens.push_back({Token::Kind::Field, std::string(s.substr(start, i - start)), nullptr});
        continue;
      }
      if (c == '$') {
        for (++i; i < s.size() && (IsIdentChar(s[i]) || s[i] == '.'); ++i) {
        }
        const std::string text(s.substr(start, i - start));
        // Only "$" alone or followed by a dot is known. For "$x.y" the error names "$x", the part
        // before the first dot.
        if (text != "$" && !text.starts_with("$.")) {
          Fail(line, "undefined variable \"" + utils::Echo(text.substr(0, text.find('.'))) + "\"");
        }
        tokens.push_back({Token::Kind::Root, text, nullptr});
        continue;
      }
      if (IsDigit(c) || ((c == '-' || c == '+' || c == '.') && i + 1 < s.size() && IsDigit(s[i + 1]))) {
        // Letters and underscores are swallowed too, so "12abc" stays one token and fails as a
        // number instead of splitting in two. A sign continues the number only after e or E:
        // "1e+06" is one token, "1+2" is two.
        for (++i; i < s.size() && (IsIdentChar(s[i]) || s[i] == '.' ||
                                   ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E')));
             ++i) {
        }
        const std::string text(s.substr(start, i - start));
        tokens.push_back({Token::Kind::Number, text, ParseNumber(text, line)});
        continue;
      }
      if (IsIdentStart(c)) {
        for (++i; i < s.size() && IsIdentChar(s[i]); ++i) {
        }
        tokens.push_back({Token::Kind::Word, std::string(s.substr(start, i - start)), nullptr});
        continue;
      }
      if (c == '|' || c == '(' || c == ')' || c == ',' || c == '=' ||
          (c == ':' && i + 1 < s.size() && s[i + 1] == '=')) {
        i += (c == ':') ? 2 : 1;
        tokens.push_back({Token::Kind::Punct, std::string(s.substr(start, i - start)), nullptr});
        continue;
      }
      Fail(line, std::string("unexpected \"") + c + "\" in command");
    }
    return tokens;
  }

  json ParseNumber(const std::string& text, int line) const {
    // A dot or exponent selects double, anything else a signed 64-bit integer.
    const bool is_float = text.find_first_of(".eE") != std::string::npos && !text.starts_with("0x");
    if (!is_float) {
      std::int64_t value = 0;
      std::string_view digits = text;
      // from_chars accepts a leading minus but not a plus, so the plus is removed first.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The whole text must be consumed and must fit: "12abc" stops at "a" and 9223372036854775808
      // is out of range, so both fail.
      if (ec == std::errc() && ptr == digits.data() + digits.size()) return json(value);
      Fail(line, "bad number syntax: \"" + utils::Echo(text) + "\"");
    }
    double value = 0;
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && ptr == digits.data() + digits.size() && std::isfinite(value)) return json(value);
    Fail(line, "bad number syntax: \"" + utils::Echo(text) + "\"");
  }

  // The single value of an action, from tokens[first] on.
  Operand ParseOperand(const std::vector<Token>& tokens, std::size_t first, int line, const std::string& what) const {
    // The value is expected at index 0 in a plain action, 1 after if, range or with, and 2 after
    // "else if". The name in what serves only the error texts.
    if (first >= tokens.size()) Fail(line, "missing value for " + what);
    const Token& t = tokens[first];
    // Tested before the check for extra tokens, so {{upper .name}} reports the unknown function
    // rather than a stray ".name".
    if (t.kind == Token::Kind::Word && t.text != "true" && t.text != "false" && t.text != "nil") {
      Fail(line, "function \"" + utils::Echo(t.text) + "\" not defined");
    }
    if (first + 1 < tokens.size()) {
      const Token& extra = tokens[first + 1];
      if (extra.kind == Token::Kind::Word) Fail(line, "function \"" + utils::Echo(extra.text) + "\" not defined");
      Fail(line, "unexpected \"" + utils::Echo(extra.text) + "\" in " + what + ": one value per action");
    }
    Operand op;
    op.source = t.text;
    switch (t.kind) {
      case Token::Kind::Field:
      case Token::Kind::Root: {
        op.kind = t.kind == Token::Kind::Field ? Operand::Kind::Dot : Operand::Kind::Root;
        // Drops the leading "." or "$"; for a bare one nothing is left and fields stays empty.
        // Each round then takes the part up to the next dot and leaves that dot in front: "$.a.b"
        // becomes ".a.b", yields "a", becomes ".b" and yields "b".
        std::string_view rest = std::string_view(t.text).substr(1);
        while (!rest.empty()) {
          if (rest.front() == '.') rest.remove_prefix(1);
          const std::size_t dot = rest.find('.');
          const std::string_view field = rest.substr(0, dot);
          // An empty part comes from a doubled or trailing dot, as in ".a..b", ".a." or "$.". A
          // part that starts with a digit fails as well.
          if (field.empty() || !IsIdentStart(field.front()))
            Fail(line, "bad field name in \"" + utils::Echo(t.text) + "\"");
          op.fields.emplace_back(field);
          rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
        }
        return op;
      }
      case Token::Kind::String:
      case Token::Kind::Number:
        op.kind = Operand::Kind::Literal;
        op.literal = t.value;
        return op;
      case Token::Kind::Word:
        if (t.text == "true" || t.text == "false") {
          op.kind = Operand::Kind::Literal;
          op.literal = t.text == "true";
          return op;
        }
        if (t.text == "nil") Fail(line, "nil is not a command");
        Fail(line, "function \"" + utils::Echo(t.text) + "\" not defined");
      case Token::Kind::Punct:
        break;
    }
    Fail(line, "unexpected \"" + utils::Echo(t.text) + "\" in " + what);
  }

  // An open block. The node is owned by its parent's list through unique_ptr, so its address stays
  // valid when that list grows.
  struct Frame {
    Node* node;
    bool in_else = false;
    bool chained = false;  // opened by "else if": closed by the same end
  };

  // Picks where the next node goes: the alt or body of the innermost open block, or the top level
  // when none is open.
  NodeList& Current(NodeList& root, std::vector<Frame>& stack) const {
    if (stack.empty()) return root;
    return stack.back().in_else ? stack.back().node->alt : stack.back().node->body;
  }

  // Nests the flat items with an explicit stack of open blocks: if, range and with push a frame,
  // else switches the top frame to alt, and end pops. It moves the texts out of items_, so it can
  // run only once.
  std::unique_ptr<Node> Build() {
    auto root = std::make_unique<Node>();
    NodeList& top = root->body;
    std::vector<Frame> stack;
    for (Item& item : items_) {
      if (item.kind == Item::Kind::Comment) continue;
      if (item.kind == Item::Kind::Text) {
        if (item.text.empty()) continue;
        auto node = std::make_unique<Node>();
        node->kind = Node::Kind::Text;
        node->line = item.line;
        node->text = std::move(item.text);
        Current(top, stack).push_back(std::move(node));
        continue;
      }
      const int line = item.line;
      const std::vector<Token> tokens = Tokenize(item.text, line);
      if (tokens.empty()) Fail(line, "missing value for command");
      // Only a Word can be a keyword, so {{"end"}} remains a literal. The conditional yields a
      // temporary string, which the reference keeps alive for the rest of the iteration.
      const std::string& word = tokens[0].kind == Token::Kind::Word ? tokens[0].text : std::string();
      if (word == "if" || word == "range" || word == "with") {
        auto node = std::make_unique<Node>();
        node->kind = word == "if" ? Node::Kind::If : word == "range" ? Node::Kind::Range : Node::Kind::With;
        node->line = line;
        node->operand = ParseOperand(tokens, 1, line, word);
        Node* raw = node.get();
        Current(top, stack).push_back(std::move(node));
        stack.push_back({raw});
      } else if (word == "else") {
        if (stack.empty()) Fail(line, "unexpected {{else}}");
        Frame& frame = stack.back();
        if (frame.in_else) Fail(line, "expected end; found {{else}}");
        frame.in_else = true;
        if (tokens.size() > 1) {
          if (!(tokens[1].kind == Token::Kind::Word && tokens[1].text == "if") || frame.node->kind != Node::Kind::If) {
            Fail(line, "unexpected \"" + utils::Echo(tokens[1].text) + "\" in else");
          }
          // An "else if" becomes an If nested in the alt list of the block before it, with a frame
          // of its own. The push below may reallocate the stack, so the frame reference must not
          // be used after it.
          auto node = std::make_unique<Node>();
          node->kind = Node::Kind::If;
          node->line = line;
          node->operand = ParseOperand(tokens, 2, line, "if");
          Node* raw = node.get();
          frame.node->alt.push_back(std::move(node));
          stack.push_back({raw, false, true});
        }
      } else if (word == "end") {
        // One end closes a whole chain: after if, else if, else, the stack holds the opening frame
        // and a chained one, and both go. A chained frame always has an unchained one beneath it,
        // so popping the chain cannot empty the stack.
        if (tokens.size() > 1) Fail(line, "unexpected \"" + utils::Echo(tokens[1].text) + "\" in end");
        if (stack.empty()) Fail(line, "unexpected {{end}}");
        while (stack.back().chained) stack.pop_back();
        stack.pop_back();
      } else if (word == "define" || word == "template" || word == "block" || word == "break" || word == "continue") {
        Fail(line, "{{" + utils::Echo(word) + "}} is not supported");
      } else {
        auto node = std::make_unique<Node>();
        node->kind = Node::Kind::Action;
        node->line = line;
        node->operand = ParseOperand(tokens, 0, line, "command");
        Current(top, stack).push_back(std::move(node));
      }
    }
    // The line reported is that of the end of the source, not the one where the open block began.
    if (!stack.empty()) Fail(LineAt(text_.size()), "unexpected EOF");
    return root;
  }

  std::string name_;
  std::string_view text_;
  std::vector<Item> items_;
  std::size_t line_pos_ = 0;
  int line_ = 1;
};

// ---------------------------------------------------------------- execution

// The shortest digits that read back as the same double, in %e form when
// the decimal exponent is below -4 or at least 6 ("1e+06", "2.5e-05"), else
// in plain decimal form ("123456", "0.0001"): the form templates written for
// other engines of this language expect.
std::string FormatFloat(double v) {
  // Scientific form without a precision already gives the shortest digits; the rest only
  // rearranges them. For 2.5 the buffer holds "2.5e+00", split into digits "25" and exponent 0.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string sign;
  if (sci.starts_with('-')) {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int abs_exp = exp < 0 ? -exp : exp;
    out += exp < 0 ? "e-" : "e+";
    // The exponent has at least two digits, so 1000000 gives "1e+06".
    if (abs_exp < 10) out += "0";
    return out + std::to_string(abs_exp);
  }
  // For 0.0001 the digits are "1" and the exponent is -4, so three zeros go between "0." and the
  // 1.
  if (exp < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  // The number of digits before the decimal point. 1500 has digits "15" and exponent 3, so point
  // is 4 and two zeros are appended; 12.5 has digits "125" and exponent 1, so the split comes
  // after two digits.
  const auto point = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= point) return sign + digits + std::string(point - digits.size(), '0');
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

// Appends to out and calls itself for elements. Those are passed by address, never as a null
// pointer, so a null inside a list prints as a JSON null and not as a missing value.
void Print(const json* value, std::string& out) {
  if (value == nullptr) {
    out += "<no value>";
    return;
  }
  switch (value->type()) {
    case json::value_t::null:
      out += "<nil>";
      return;
    case json::value_t::string:
      out += value->get_ref<const std::string&>();
      return;
    case json::value_t::boolean:
      out += value->get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      out += std::to_string(value->get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      out += std::to_string(value->get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      out += FormatFloat(value->get<double>());
      return;
    case json::value_t::array: {
      out += "[";
      bool first = true;
      for (const json& element : *value) {
        if (!first) out += " ";
        first = false;
        Print(&element, out);
      }
      out += "]";
      return;
    }
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      // The keys come out sorted because nlohmann::json keeps objects in an ordered map by
      // default.
      for (const auto& [key, element] : value->items()) {
        if (!first) out += " ";
        first = false;
        out += key + ":";
        Print(&element, out);
      }
      out += "]";
      return;
    }
    default:
      return;
  }
}

// Strings are judged by length alone, so "0" and "false" count as true.
bool Truth(const json* value) {
  if (value == nullptr) return false;
  switch (value->type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return value->get<bool>();
    case json::value_t::number_integer:
      return value->get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return value->get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return value->get<double>() != 0;
    case json::value_t::string:
      return !value->get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !value->empty();
    default:
      return false;
  }
}

// Used only in the error for a key looked up in something that is not an object. Eval deals with
// null and objects before calling it.
std::string TypeName(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "[]interface {}";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "int";
    case json::value_t::number_float:
      return "float64";
    default:
      return value.type_name();
  }
}

// Keeps references to the name and the data, so it must not outlive them; Execute creates one per
// call. The current "." travels as a parameter, so leaving a block restores the outer value by
// itself.
class Executor {
 public:
  Executor(const std::string& name, const json& root) : name_(name), root_(root) {}

  void Walk(const NodeList& list, const json* dot, std::string& out) const {
    for (const auto& node : list) Walk(*node, dot, out);
  }

 private:
  // Throws Error rather than SyntaxError, so a caller can tell a failed run from a text that did
  // not parse.
  [[noreturn]] void Fail(const Node& node, const std::string& message) const {
    throw Error("template: " + name_ + ":" + std::to_string(node.line) + ": executing \"" + name_ + "\" at <" +
                utils::Echo(node.operand.source) + ">: " + message);
  }

  // Returns a pointer into the data or, for a literal, into the node; nothing is copied, so it
  // lives only as long as its source.
  const json* Eval(const Node& node, const json* dot) const {
    const Operand& op = node.operand;
    if (op.kind == Operand::Kind::Literal) return &op.literal;
    const json* current = op.kind == Operand::Kind::Root ? &root_ : dot;
    for (const std::string& field : op.fields) {
      // A missing key is tolerated only at the end of the chain. With empty data {{.a}} yields a
      // null pointer, but {{.a.b}} fails here when it reaches "b".
      if (current == nullptr || current->is_null())
        Fail(node, "nil pointer evaluating interface {}." + utils::Echo(field));
      if (!current->is_object())
        Fail(node, "can't evaluate field " + utils::Echo(field) + " in type " + TypeName(*current));
      const auto it = current->find(field);
      current = it == current->end() ? nullptr : &*it;
    }
    return current;
  }

  void Walk(const Node& node, const json* dot, std::string& out) const {
    switch (node.kind) {
      case Node::Kind::Text:
        out += node.text;
        return;
      case Node::Kind::Action:
        Print(Eval(node, dot), out);
        return;
      case Node::Kind::If:
        Walk(Truth(Eval(node, dot)) ? node.body : node.alt, dot, out);
        return;
      case Node::Kind::With: {
        const json* value = Eval(node, dot);
        // Only the body sees the new "."; the else part keeps the outer one, as the tested value
        // is missing or empty there.
        if (Truth(value)) {
          Walk(node.body, value, out);
        } else {
          Walk(node.alt, dot, out);
        }
        return;
      }
      case Node::Kind::Range: {
        const json* value = Eval(node, dot);
        // Missing and null act like an empty list. Other values that are not lists or objects fail
        // below, even "" and false, which a condition would just treat as not true.
        if (value == nullptr || value->is_null()) {
          Walk(node.alt, dot, out);
          return;
        }
        if (!value->is_array() && !value->is_object()) {
          std::string text;
          Print(value, text);
          Fail(node, "range can't iterate over " + utils::Echo(text));
        }
        if (value->empty()) {
          Walk(node.alt, dot, out);
          return;
        }
        // For an object this visits the values in key order, and the body has no access to the
        // keys. "$" still means the whole data inside the loop.
        for (const json& element : *value) Walk(node.body, &element, out);
        return;
      }
    }
  }

  const std::string& name_;
  const json& root_;
};

}  // namespace

// The parser gets a copy of the name, which leaves the original to be moved into the result. The
// shared_ptr is made here, where Node is complete, and takes over a deleter that can destroy it.
Template Template::Parse(std::string name, std::string_view text) {
  std::unique_ptr<Node> root = Parser(name, text).Run();
  return Template(std::move(name), std::shared_ptr<const Node>(std::move(root)));
}

// The output is local, so when an action fails midway the exception leaves the caller with no
// partial text.
std::string Template::Execute(const json& data) const {
  std::string out;
  Executor(name_, data).Walk(root_->body, &data, out);
  return out;
}

}  // namespace tavok::shared::services::texttemplate
