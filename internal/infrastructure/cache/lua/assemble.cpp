// Puts each traffic script together as Redis will receive it, at build
// time: the keys' constants its code mentions (traffic_keys.hpp), the
// pieces of lib/ it needs with the pieces those need, in the library's
// order, and its own lines. A need that names no piece, or a piece that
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

// The text without its comments ("--" to the end of a line), where the
// constants a script uses are looked for.
std::string Code(std::string_view text) {
  std::string out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.append(line.substr(0, line.find("--"))).append("\n");
  return out;
}

bool Mentions(std::string_view text, std::string_view name) {
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const bool starts = at == 0 || !word(text[at - 1]);
    const bool ends = at + name.size() == text.size() || !word(text[at + name.size()]);
    if (starts && ends) return true;
  }
  return false;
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
    std::string out;
    const std::string code = Code(body);
    for (const auto& [name, value] : tavok::infrastructure::cache::TrafficLuaConstants()) {
      if (value.find_first_of("'\\\n") != std::string::npos) {
        throw std::runtime_error("the constant " + name + " holds a character a Lua string would need escaped");
      }
      if (Mentions(code, name)) out.append("local ").append(name).append(" = '").append(value).append("'\n");
    }
    return out + body;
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
