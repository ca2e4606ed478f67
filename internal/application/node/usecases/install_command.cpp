/*
 * Checks the API address agents will use and puts together the shell commands that install or
 * remove a node agent. BuildInstallCommand does not check the address itself, so ValidateAPIURL
 * has to run before it; quoting then keeps each value a single shell word.
 */
#include "internal/application/node/usecases/install_command.hpp"

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::node {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale. "?", "#", "&" and brackets are
// refused, so an address with a query string does not pass.
bool URLChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '%':
    case '@':
    case '+':
    case ',':
    case '=':
      return true;
    default:
      return false;
  }
}

bool HasPrefixFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json ToJSON(const InstallCommandResult& r) {
  return nlohmann::ordered_json{{"install_command", r.InstallCommand},
                                {"uninstall_command", r.UninstallCommand},
                                {"script_url", r.ScriptURL},
                                {"api_url", r.APIURL},
                                {"node_sid", r.NodeSID},
                                {"token", r.Token}};
}

void ValidateAPIURL(std::string_view api_url) {
  std::size_t rest = 0;
  if (HasPrefixFold(api_url, "https://")) {
    rest = 8;
  } else if (HasPrefixFold(api_url, "http://")) {
    rest = 7;
  }
  bool ok = rest != 0 && rest < api_url.size() && api_url[rest] != '/';
  for (char c : api_url) ok = ok && URLChar(c);
  if (!ok) {
    throw shared::errors::NewValidationError(
        "API URL must be an http(s) URL without white space or shell metacharacters");
  }
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted shell word cannot contain its own quote, so the word is closed, an escaped
      // quote added and the word reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

InstallCommandResult BuildInstallCommand(std::string_view api_url, std::string_view node_sid, std::string_view token) {
  InstallCommandResult r;
  r.ScriptURL = std::string(kNodeInstallScriptURL);
  r.APIURL = std::string(api_url);
  r.NodeSID = std::string(node_sid);
  r.Token = std::string(token);
  const std::string credential = r.NodeSID + ":" + r.Token;
  r.InstallCommand = "curl -fsSL " + ShellQuote(r.ScriptURL) + " | sudo bash -s -- --api-url " + ShellQuote(r.APIURL) +
                     " --node " + ShellQuote(credential);
  r.UninstallCommand = "curl -fsSL " + ShellQuote(r.ScriptURL) + " | sudo bash -s -- uninstall";
  return r;
}

}  // namespace tavok::application::node
