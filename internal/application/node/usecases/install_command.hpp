#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavok::application::node {

// Where node agents' install script lives.
inline constexpr std::string_view kNodeInstallScriptURL =
    "https://raw.githubusercontent.com/tavok-inc/videdu/main/scripts/install.sh";

// The answer of both install-script routes; keys in this order.
struct InstallCommandResult {
  std::string InstallCommand;
  std::string UninstallCommand;
  std::string ScriptURL;
  std::string APIURL;
  std::string NodeSID;
  std::string Token;
};

nlohmann::ordered_json ToJSON(const InstallCommandResult& r);

// The API address agents are told to use must be a plain http(s) URL: a
// scheme, a host, and only the characters "A-Za-z0-9-._~:/%@+,=". Throws the
// validation error "API URL must be an http(s) URL without white space or
// shell metacharacters" otherwise, so a link cannot smuggle a command into
// the text an administrator pastes into a root shell.
void ValidateAPIURL(std::string_view api_url);

// One shell word that stands for exactly the given text: single-quoted,
// with every "'" written as '\''.
std::string ShellQuote(std::string_view text);

// The install and uninstall commands for one node. Every value placed in a
// command is shell-quoted.
InstallCommandResult BuildInstallCommand(std::string_view api_url, std::string_view node_sid, std::string_view token);

}  // namespace tavok::application::node
