/*
 * Fills a Config record from several sources and keeps the latest one for the process. Load reads
 * a YAML file if there is one, then walks the table built by Fields, which ties dotted keys to
 * members of the record, and takes each value from the mode argument, the environment, the file or
 * the built-in default, in that order. Conversion failures travel as DecodeError and leave Load as
 * errors::Error. The finished record is published under g_mutex, and Get hands it out; a Load that
 * throws leaves the previous record in place. The section methods near the top derive addresses
 * and URLs from fields already loaded.
 */
#include "internal/shared/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <yaml-cpp/yaml.h>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strconv.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::shared::config {

// ------------------------------------------------------------ section methods

std::string ServerConfig::GetAddr() const { return Host + ":" + std::to_string(Port); }

// A configured BaseURL is returned unchanged. Otherwise the URL is built from the bind address,
// and an empty or wildcard host becomes localhost because a client cannot connect to "all
// interfaces" by that name.
std::string ServerConfig::GetBaseURL() const {
  if (!BaseURL.empty()) return BaseURL;
  const std::string host = (Host.empty() || Host == "0.0.0.0") ? "localhost" : Host;
  return "http://" + host + ":" + std::to_string(Port);
}

// Builds the user:password@tcp(host:port)/database form of the Go MySQL driver. The parts are
// joined as they stand, with no escaping.
std::string DatabaseConfig::GetDSN() const {
  return Username + ":" + Password + "@tcp(" + Host + ":" + std::to_string(Port) + ")/" + Database +
         "?charset=utf8mb4&parseTime=True&loc=UTC";
}

// An explicit redirect URL wins. The fallback path begins with a slash, so base_url should come
// without a trailing one, or the result has two.
std::string GoogleOAuthConfig::GetRedirectURL(const std::string& base_url) const {
  if (!RedirectURL.empty()) return RedirectURL;
  return base_url + "/auth/oauth/google/callback";
}

std::string GitHubOAuthConfig::GetRedirectURL(const std::string& base_url) const {
  if (!RedirectURL.empty()) return RedirectURL;
  return base_url + "/auth/oauth/github/callback";
}

std::string RedisConfig::GetAddr() const { return Host + ":" + std::to_string(Port); }

std::string SubscriptionConfig::GetBaseURL(const std::string& server_base_url) const {
  return BaseURL.empty() ? server_base_url : BaseURL;
}

// Both fields must be filled; an email without a password counts as not configured.
bool AdminConfig::IsConfigured() const { return !Email.empty() && !Password.empty(); }

bool TelegramConfig::IsConfigured() const { return !BotToken.empty(); }

std::string TelegramConfig::GetWebhookURL() const { return WebhookURL; }

// Webhook mode needs both the URL and the secret, so a URL set without a secret still means
// polling.
bool TelegramConfig::UsePolling() const { return WebhookURL.empty() || WebhookSecret.empty(); }

// --------------------------------------------------------------------- loading

namespace {

constexpr std::string_view kEnvPrefix = "TAVOK_";
constexpr std::string_view kModeKey = "server.mode";
// Relative to the working directory of the process, and tried in this order, so the nearest
// directory wins.
constexpr const char* kSearchDirs[] = {"./configs", "../configs", "../../configs"};
constexpr const char* kFileName = "config.yaml";

using Target = std::variant<std::string*, std::int64_t*, bool*, std::vector<std::string>*>;

// A key and a pointer into a Config. The pointer does not own anything, so a Field must not
// outlive the record it was built from. The pointer's type decides how text is converted.
struct Field {
  std::string_view key;  // dotted path, lower case, as written in the file
  Target target;
};

// Every key the loader knows, bound to its place in the record. A key missing
// here is neither read from the file nor from the environment.
std::vector<Field> Fields(Config& c) {
  // Keys must be lower case, because FindInFile lowers only the names found in the file before
  // comparing. Integer members must be std::int64_t, since a pointer to another integer type does
  // not fit Target.
  return {
      {"server.host", &c.Server.Host},
      {"server.port", &c.Server.Port},
      {"server.mode", &c.Server.Mode},
      {"server.timezone", &c.Server.Timezone},
      {"server.base_url", &c.Server.BaseURL},
      {"server.allowed_origins", &c.Server.AllowedOrigins},
      {"server.frontend_callback_url", &c.Server.FrontendCallbackURL},
      {"server.trusted_proxies", &c.Server.TrustedProxies},

      {"database.host", &c.Database.Host},
      {"database.port", &c.Database.Port},
      {"database.username", &c.Database.Username},
      {"database.password", &c.Database.Password},
      {"database.database", &c.Database.Database},
      {"database.max_idle_conns", &c.Database.MaxIdleConns},
      {"database.max_open_conns", &c.Database.MaxOpenConns},
      {"database.conn_max_lifetime", &c.Database.ConnMaxLifetime},
      {"database.connect_timeout_seconds", &c.Database.ConnectTimeoutSeconds},
      {"database.read_timeout_seconds", &c.Database.ReadTimeoutSeconds},
      {"database.write_timeout_seconds", &c.Database.WriteTimeoutSeconds},

      {"logger.level", &c.Logger.Level},
      {"logger.format", &c.Logger.Format},
      {"logger.output_path", &c.Logger.OutputPath},

      {"auth.password.bcrypt_cost", &c.Auth.Password.BcryptCost},
      {"auth.token.verification_expires_hours", &c.Auth.Token.VerificationExpiresHours},
      {"auth.token.reset_expires_minutes", &c.Auth.Token.ResetExpiresMinutes},
      {"auth.jwt.secret", &c.Auth.JWT.Secret},
      {"auth.jwt.access_exp_minutes", &c.Auth.JWT.AccessExpMinutes},
      {"auth.jwt.refresh_exp_days", &c.Auth.JWT.RefreshExpDays},
      {"auth.session.default_exp_days", &c.Auth.Session.DefaultExpDays},
      {"auth.session.remember_exp_days", &c.Auth.Session.RememberExpDays},
      {"auth.cookie.domain", &c.Auth.Cookie.Domain},
      {"auth.cookie.path", &c.Auth.Cookie.Path},
      {"auth.cookie.secure", &c.Auth.Cookie.Secure},
      {"auth.cookie.same_site", &c.Auth.Cookie.SameSite},

      {"oauth.google.client_id", &c.OAuth.Google.ClientID},
      {"oauth.google.client_secret", &c.OAuth.Google.ClientSecret},
      {"oauth.google.redirect_url", &c.OAuth.Google.RedirectURL},
      {"oauth.github.client_id", &c.OAuth.GitHub.ClientID},
      {"oauth.github.client_secret", &c.OAuth.GitHub.ClientSecret},
      {"oauth.github.redirect_url", &c.OAuth.GitHub.RedirectURL},

      {"email.smtp_host", &c.Email.SMTPHost},
      {"email.smtp_port", &c.Email.SMTPPort},
      {"email.smtp_user", &c.Email.SMTPUser},
      {"email.smtp_password", &c.Email.SMTPPassword},
      {"email.from_address", &c.Email.FromAddress},
      {"email.from_name", &c.Email.FromName},

      {"redis.host", &c.Redis.Host},
      {"redis.port", &c.Redis.Port},
      {"redis.password", &c.Redis.Password},
      {"redis.db", &c.Redis.DB},

      {"subscription.base_url", &c.Subscription.BaseURL},
      {"subscription.templates_path", &c.Subscription.TemplatesPath},

      {"forward.token_signing_secret", &c.Forward.TokenSigningSecret},

      {"node.credentials.trojan_password_label", &c.Node.Credentials.TrojanPasswordLabel},
      {"node.credentials.shadowsocks_password_label", &c.Node.Credentials.ShadowsocksPasswordLabel},
      {"node.credentials.ss2022_key_label", &c.Node.Credentials.SS2022KeyLabel},

      {"agent_release.github_api_url", &c.AgentRelease.GitHubAPIURL},

      {"admin.email", &c.Admin.Email},
      {"admin.password", &c.Admin.Password},
      {"admin.name", &c.Admin.Name},

      {"telegram.bot_token", &c.Telegram.BotToken},
      {"telegram.webhook_url", &c.Telegram.WebhookURL},
      {"telegram.webhook_secret", &c.Telegram.WebhookSecret},
      {"telegram.api_base_url", &c.Telegram.APIBaseURL},

      {"scheduler.test_slot_seconds", &c.Scheduler.TestSlotSeconds},
      {"testing.hold_takeover_ms", &c.Testing.HoldTakeoverMs},
      {"testing.hold_push_ms", &c.Testing.HoldPushMs},
      {"testing.hold_list_ms", &c.Testing.HoldListMs},
      {"testing.clock_step_after_ms", &c.Testing.ClockStepAfterMs},
      {"testing.redis_clock_step_ms", &c.Testing.RedisClockStepMs},
      {"testing.wall_clock_step_ms", &c.Testing.WallClockStepMs},
  };
}

// A conversion failure; the caller turns it into the unmarshal error.
struct DecodeError {
  std::string message;
};

// Turns "server.base_url" into "TAVOK_SERVER_BASE_URL". Dots and underscores both end up as
// underscores, so two keys that differ only there would share one variable.
std::string EnvName(std::string_view key) {
  std::string name(kEnvPrefix);
  for (char ch : key) {
    if (ch == '.') {
      name += '_';
    } else if (ch >= 'a' && ch <= 'z') {
      name += static_cast<char>(ch - 'a' + 'A');
    } else {
      name += ch;
    }
  }
  return name;
}

// The article is part of the text so that it reads on after "got" in the error messages. Null and
// undefined nodes both come out as "nothing".
std::string_view KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return "a scalar";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "nothing";
  }
}

// Parts are neither trimmed nor dropped when empty: "a,,b" gives "a", "", "b", and "a," gives "a",
// "".
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  // Without this check an empty text would give a list with one empty string instead of an empty
  // list.
  if (text.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// Stores a text value into the field, converting it to the field's type.
// `origin` names where the text came from, for the error message.
void AssignText(const Field& field, const std::string& text, std::string_view origin) {
  // Throws on every call, so the dereference that follows a failed parse below is never reached.
  auto fail = [&](std::string_view type) {
    std::string message =
        "cannot parse '" + std::string(field.key) + "' as " + std::string(type) + ": \"" + text + "\"";
    if (!origin.empty()) message += " (from " + std::string(origin) + ")";
    throw DecodeError{std::move(message)};
  };
  // The branch is picked at compile time from the pointer type. The last else serves the string
  // list, so a new alternative in Target needs its own branch before it.
  std::visit(
      [&](auto* target) {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *target = text;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          const auto value = utils::TryParseInt(text);
          if (!value) fail("int");
          *target = *value;
        } else if constexpr (std::is_same_v<T, bool>) {
          const auto value = utils::TryParseBool(text);
          if (!value) fail("bool");
          *target = *value;
        } else {
          *target = SplitCommas(text);
        }
      },
      field.target);
}

// Stores a value of the file into the field. Scalars are taken as their text,
// whatever type YAML would give them, so `password: 12345` is "12345".
void AssignNode(const Field& field, const YAML::Node& node) {
  if (node.IsScalar()) {
    // A value from the file passes no origin, which leaves the "(from ...)" part out of the
    // message.
    AssignText(field, node.Scalar(), {});
    return;
  }
  // Null when the field is not a list. Otherwise it points at the pointer held in the variant,
  // hence the double dereference when storing.
  auto* list = std::get_if<std::vector<std::string>*>(&field.target);
  if (list == nullptr || !node.IsSequence()) {
    throw DecodeError{"'" + std::string(field.key) + "' expected " +
                      (list != nullptr ? "a sequence or a scalar" : "a scalar") + ", got " +
                      std::string(KindName(node))};
  }
  // Collected apart from the field, so a bad item throws before the target is touched.
  std::vector<std::string> values;
  values.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    const YAML::Node item = node[i];
    // A null item keeps its place as an empty string; it is not skipped as a null value under a
    // key is.
    if (item.IsNull()) {
      values.emplace_back();
    } else if (item.IsScalar()) {
      values.push_back(item.Scalar());
    } else {
      throw DecodeError{"'" + std::string(field.key) + "[" + std::to_string(i) + "]' expected a scalar, got " +
                        std::string(KindName(item))};
    }
  }
  **list = std::move(values);
}

// The value the file holds for a dotted key, or nothing. Keys match without
// regard to case; when a mapping holds the same name twice (say "Server" and
// "server"), both are read and the later entry wins key by key. A null value
// counts as absent, so the key keeps its default.
std::optional<YAML::Node> FindInFile(const YAML::Node& root, std::string_view key) {
  // The mappings that match the path so far. With "Server: {port: 1}" followed by "server: {port:
  // 2}", looking up "server.port" first keeps both mappings, then finds 1 and 2 and returns 2. If
  // the second mapping had no port, the result would be 1.
  std::vector<YAML::Node> parents{root};
  std::string path;
  while (true) {
    const std::size_t dot = key.find('.');
    const std::string_view segment = key.substr(0, dot);
    if (!path.empty()) path += '.';
    path += segment;
    const bool leaf = dot == std::string_view::npos;

    std::vector<YAML::Node> matches;
    for (const YAML::Node& parent : parents) {
      for (auto it = parent.begin(); it != parent.end(); ++it) {
        if (!it->first.IsScalar() || utils::ToLowerASCII(it->first.Scalar()) != segment) continue;
        const YAML::Node child = it->second;  // the iterator yields a proxy; keep a handle
        // Tested before the mapping check, so a section header with nothing under it is treated as
        // absent, not as an error. A null duplicate also does not hide an earlier value.
        if (child.IsNull()) continue;
        // A section that is not a mapping is an error: "server: 5" fails on the first "server."
        // key looked up in the file, and path names the level where it went wrong.
        if (!leaf && !child.IsMap()) {
          throw DecodeError{"'" + path + "' expected a mapping, got " + std::string(KindName(child))};
        }
        matches.push_back(child);
      }
    }
    if (matches.empty()) return std::nullopt;
    if (leaf) return matches.back();
    parents = std::move(matches);
    // Reached only when a dot was found, so dot + 1 stays within the key.
    key.remove_prefix(dot + 1);
  }
}

// Reads until end of file and reports failures with the system's error text. Opening a directory
// can succeed on Linux, in which case the failure comes from the read instead.
std::string ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw errors::Error("open " + path + ": " + std::error_code(errno, std::generic_category()).message());
  }
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw errors::Error("read " + path + ": " + std::error_code(err, std::generic_category()).message());
    }
    // A read may return fewer bytes than the buffer holds, so only the n bytes received are
    // appended.
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Reads and parses the configuration file. An empty file is an empty mapping.
YAML::Node ReadConfigFile(const std::string& path) {
  // Read errors, parser errors and the top-level check below share this handler and so carry the
  // same prefix.
  try {
    const std::string content = ReadWholeFile(path);
    YAML::Node root = YAML::Load(content);
    // A file holding only comments also loads as null. Returning an empty mapping lets the lookups
    // run and find nothing, which leaves the defaults.
    if (root.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (!root.IsMap()) {
      throw errors::Error(path + ": the top level is " + std::string(KindName(root)) + ", not a mapping");
    }
    return root;
  } catch (const std::exception& e) {
    throw errors::Error(std::string("failed to read config file: ") + e.what());
  }
}

// The first ./configs, ../configs, ../../configs that holds config.yaml.
std::optional<std::string> SearchConfigFile() {
  for (const char* dir : kSearchDirs) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / kFileName;
    std::error_code ec;
    // The error_code form does not throw for a missing or unreadable directory, so the search
    // moves on to the next one. Symbolic links are followed.
    const auto status = std::filesystem::status(candidate, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

// Keeps unset (nullopt) apart from set but empty (""); Load then treats both as not given.
std::optional<std::string> LookupProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Guards the g_config pointer, not the contents of the record it points to.
std::shared_mutex g_mutex;
std::shared_ptr<Config> g_config;

}  // namespace

std::shared_ptr<Config> Load(const std::string& env_name, const std::string& config_path) {
  return Load(env_name, config_path, LookupProcessEnv);
}

// For "server.port" the order is TAVOK_SERVER_PORT, then the file, then the default. For
// "server.mode" env_name comes before these, unless it is empty or "default".
std::shared_ptr<Config> Load(const std::string& env_name, const std::string& config_path, const EnvLookup& lookup_env) {
  std::optional<YAML::Node> file;
  // A path given explicitly must be readable; a failure throws and the search directories are not
  // tried. When no path is given and the search finds nothing, loading goes on without a file.
  if (!config_path.empty()) {
    file = ReadConfigFile(config_path);
  } else if (const auto found = SearchConfigFile()) {
    file = ReadConfigFile(*found);
  }

  const bool mode_set = !env_name.empty() && env_name != "default";

  // Fields start at their built-in defaults; each source, highest rank first,
  // either supplies the value or leaves the next one to.
  auto config = std::make_shared<Config>();
  try {
    for (const Field& field : Fields(*config)) {
      if (mode_set && field.key == kModeKey) {
        AssignText(field, env_name, {});
        continue;
      }
      const std::string env_var = EnvName(field.key);
      // An empty variable counts as unset, so the environment cannot blank out a value from the
      // file. A null lookup skips the environment altogether.
      if (auto value = lookup_env ? lookup_env(env_var) : std::nullopt; value && !value->empty()) {
        AssignText(field, *value, env_var);
        // The file's entry for this key is not looked at, so a malformed value there goes
        // unreported while the variable is set.
        continue;
      }
      if (file) {
        // A quoted empty string in the file is a scalar, not null: it replaces a string default
        // with "", and clears a list.
        if (const auto node = FindInFile(*file, field.key)) AssignNode(field, *node);
      }
    }
  } catch (const DecodeError& e) {
    throw errors::Error("failed to unmarshal config: " + e.message);
  }

  {
    // Published only once every field is filled, so Get never returns a half-loaded record. The
    // lock is held just for the pointer assignment.
    std::unique_lock lock(g_mutex);
    g_config = config;
  }
  return config;
}

// Null until the first successful Load. The returned pointer keeps its record alive even after a
// later Load replaces it, so a caller that wants new settings must call Get again.
std::shared_ptr<const Config> Get() {
  std::shared_lock lock(g_mutex);
  return g_config;
}

}  // namespace tavok::shared::config
