// Puts each traffic script together as Redis will receive it, at build
// time: the pieces of lib/ it needs with the pieces those need, in the
// library's order, and its own lines, with the keys' constants
// (traffic_keys.hpp) written into the code as their values. A need that names no piece, or a piece that
// needs one that comes after it, fails the build.
//
//   tavok_traffic_lua OUT_DIR LIB_DIR --pieces NAME... --scripts FILE...
//
// writes OUT_DIR/<file name> for each script. A piece is lib/<name>.lua; its
// first line names what it needs ("--: needs <piece>..."), as a script's
// does, unless it needs nothing.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infrastructure/cache/traffic_keys.hpp"

namespace {

namespace fs = std::filesystem;

struct Piece {
  std::string name;
  std::vector<std::string> needs;
  std::string text;
};

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The needs a first line names, and the text after it; a text without
// such a line needs nothing.
std::vector<std::string> Needs(const std::string& text, std::string* rest) {
  constexpr std::string_view kTag = "--: needs";
  const auto end = text.find('\n');
  const std::string_view first = std::string_view(text).substr(0, end);
  std::vector<std::string> needs;
  if (first.substr(0, kTag.size()) != kTag) {
    if (rest) *rest = text;
    return needs;
  }
  std::istringstream words{std::string(first.substr(kTag.size()))};
  for (std::string w; words >> w;) needs.push_back(w);
  if (rest) *rest = end == std::string::npos ? std::string() : text.substr(end + 1);
  return needs;
}

// The end of a long bracket ("[[", "[=[", ...) opening at `at`, past its
// close; npos when `at` opens none.
std::size_t LongBracketEnd(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '[') return std::string_view::npos;
  std::size_t level = at + 1;
  while (level < text.size() && text[level] == '=') ++level;
  if (level >= text.size() || text[level] != '[') return std::string_view::npos;
  const std::string close = "]" + std::string(level - at - 1, '=') + "]";
  const auto end = text.find(close, level + 1);
  if (end == std::string_view::npos) throw std::runtime_error("a long string or comment is never closed");
  return end + close.size();
}

// The code with each constant written in as its Lua string. Redis runs a
// script's top level on every call, making each of its functions anew, and
// a local that a function uses is one more upvalue to find and close every
// time; a literal costs nothing. Strings and comments are copied as they
// are, and so is a name that is a field (`t.NAME`) or assigned.
std::string InlineConstants(std::string_view text, const std::map<std::string, std::string, std::less<>>& constants) {
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t end = i + 1;
    const std::size_t bracket = c == '[' ? LongBracketEnd(text, i) : std::string_view::npos;
    if (c == '-' && text.substr(i, 2) == "--") {
      end = LongBracketEnd(text, i + 2);
      if (end == std::string_view::npos) end = std::min(text.find('\n', i), text.size());
    } else if (c == '\'' || c == '"') {
      while (end < text.size() && text[end] != c) end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) throw std::runtime_error("a string is never closed");
      ++end;
    } else if (bracket != std::string_view::npos) {
      end = bracket;
    } else if (word(c) && !std::isdigit(static_cast<unsigned char>(c))) {
      while (end < text.size() && word(text[end])) ++end;
      const std::string_view name = text.substr(i, end - i);
      const bool field = (i >= 1 && (text[i - 1] == ':' || text[i - 1] == '.')) && !(i >= 2 && text[i - 2] == '.');
      auto next = text.find_first_not_of(" \t", end);
      const bool assigned = next != std::string_view::npos && text[next] == '=' && text.substr(next, 2) != "==";
      const auto it = constants.find(name);
      if (it != constants.end() && !field && !assigned) {
        out.append("'").append(it->second).append("'");
        i = end;
        continue;
      }
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (end < text.size() && (word(text[end]) || text[end] == '.')) ++end;
    }
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

class Library {
 public:
  Library(const fs::path& dir, const std::vector<std::string>& order) {
    for (const auto& name : order) {
      Piece piece{name, {}, {}};
      piece.needs = Needs(Read(dir / (name + ".lua")), &piece.text);
      for (const auto& need : piece.needs) {
        if (!at_.count(need)) {
          throw std::runtime_error("lib/" + name + ".lua needs " + need +
                                   ", which is no piece of lib/ listed before it");
        }
      }
      at_[name] = pieces_.size();
      pieces_.push_back(std::move(piece));
    }
  }

  // The script as Redis receives it.
  std::string Assemble(const std::string& file, const std::string& own) const {
    std::set<std::size_t> wanted;
    std::vector<std::string> todo = Needs(own, nullptr);
    while (!todo.empty()) {
      const std::string name = todo.back();
      todo.pop_back();
      const auto it = at_.find(name);
      if (it == at_.end()) throw std::runtime_error(file + " needs " + name + ", which is no piece of lib/");
      if (!wanted.insert(it->second).second) continue;
      const auto& needs = pieces_[it->second].needs;
      todo.insert(todo.end(), needs.begin(), needs.end());
    }
    std::string body;
    for (const std::size_t i : wanted) body.append(pieces_[i].text).append("\n");
    body.append(own);
    std::map<std::string, std::string, std::less<>> constants;
    for (auto& [name, value] : tavok::infrastructure::cache::TrafficLuaConstants()) {
      if (value.find_first_of("'\\\n") != std::string::npos) {
        throw std::runtime_error("the constant " + name + " holds a character a Lua string would need escaped");
      }
      constants.emplace(std::move(name), std::move(value));
    }
    return InlineConstants(body, constants);
  }

 private:
  std::vector<Piece> pieces_;
  std::map<std::string, std::size_t> at_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3 || args[2] != "--pieces") {
      throw std::runtime_error("usage: tavok_traffic_lua OUT_DIR LIB_DIR --pieces NAME... --scripts FILE...");
    }
    const fs::path out_dir = args[0];
    std::vector<std::string> pieces, scripts;
    std::vector<std::string>* into = &pieces;
    for (std::size_t i = 3; i < args.size(); ++i) {
      if (args[i] == "--scripts") {
        into = &scripts;
      } else {
        into->push_back(args[i]);
      }
    }
    const Library library(args[1], pieces);
    fs::create_directories(out_dir);
    for (const auto& script : scripts) {
      const fs::path path = script;
      const std::string file = path.filename().string();
      const std::string text = library.Assemble(file, Read(path));
      std::ofstream(out_dir / file, std::ios::binary) << text;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavok_traffic_lua: " << e.what() << "\n";
    return 1;
  }
}
