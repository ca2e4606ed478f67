/*
 * Exercises the configuration loader and the small address and URL helpers of its records. A
 * loaded Config is flattened into a map from dotted key to typed value, and Diff compares that map
 * with an expected one, giving an empty string when they agree. One map of non-default values is
 * rendered both as YAML and as environment variables, so both sources are checked against the same
 * data. The fixture tests run inside a scratch directory tree, and nearly all tests hand Load a
 * made-up environment. Load also replaces the shared record that Get returns, so the failure tests
 * load a known record first and check that it stays.
 */
#include "internal/shared/config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::shared::config {
namespace {

namespace fs = std::filesystem;

using Value = std::variant<std::string, std::int64_t, bool, std::vector<std::string>>;
using Flat = std::map<std::string, Value>;
using Env = std::map<std::string, std::string>;

// The whole record by dotted key, so that a test compares every setting at
// once and a mismatch names the key.
Flat Flatten(const Config& c) {
  // A setting must have the same variant type here as in Defaults, because Diff compares type as
  // well as value. A new setting needs a row in both tables: a key found only in Defaults is
  // reported as missing, but one found only here is never compared.
  return {
      {"server.host", c.Server.Host},
      {"server.port", c.Server.Port},
      {"server.mode", c.Server.Mode},
      {"server.timezone", c.Server.Timezone},
      {"server.base_url", c.Server.BaseURL},
      {"server.allowed_origins", c.Server.AllowedOrigins},
      {"server.frontend_callback_url", c.Server.FrontendCallbackURL},
      {"server.trusted_proxies", c.Server.TrustedProxies},
      {"database.host", c.Database.Host},
      {"database.port", c.Database.Port},
      {"database.username", c.Database.Username},
      {"database.password", c.Database.Password},
      {"database.database", c.Database.Database},
      {"database.max_idle_conns", c.Database.MaxIdleConns},
      {"database.max_open_conns", c.Database.MaxOpenConns},
      {"database.conn_max_lifetime", c.Database.ConnMaxLifetime},
      {"database.connect_timeout_seconds", c.Database.ConnectTimeoutSeconds},
      {"database.read_timeout_seconds", c.Database.ReadTimeoutSeconds},
      {"database.write_timeout_seconds", c.Database.WriteTimeoutSeconds},
      {"logger.level", c.Logger.Level},
      {"logger.format", c.Logger.Format},
      {"logger.output_path", c.Logger.OutputPath},
      {"auth.password.bcrypt_cost", c.Auth.Password.BcryptCost},
      {"auth.token.verification_expires_hours", c.Auth.Token.VerificationExpiresHours},
      {"auth.token.reset_expires_minutes", c.Auth.Token.ResetExpiresMinutes},
      {"auth.jwt.secret", c.Auth.JWT.Secret},
      {"auth.jwt.access_exp_minutes", c.Auth.JWT.AccessExpMinutes},
      {"auth.jwt.refresh_exp_days", c.Auth.JWT.RefreshExpDays},
      {"auth.session.default_exp_days", c.Auth.Session.DefaultExpDays},
      {"auth.session.remember_exp_days", c.Auth.Session.RememberExpDays},
      {"auth.cookie.domain", c.Auth.Cookie.Domain},
      {"auth.cookie.path", c.Auth.Cookie.Path},
      {"auth.cookie.secure", c.Auth.Cookie.Secure},
      {"auth.cookie.same_site", c.Auth.Cookie.SameSite},
      {"oauth.google.client_id", c.OAuth.Google.ClientID},
      {"oauth.google.client_secret", c.OAuth.Google.ClientSecret},
      {"oauth.google.redirect_url", c.OAuth.Google.RedirectURL},
      {"oauth.github.client_id", c.OAuth.GitHub.ClientID},
      {"oauth.github.client_secret", c.OAuth.GitHub.ClientSecret},
      {"oauth.github.redirect_url", c.OAuth.GitHub.RedirectURL},
      {"email.smtp_host", c.Email.SMTPHost},
      {"email.smtp_port", c.Email.SMTPPort},
      {"email.smtp_user", c.Email.SMTPUser},
      {"email.smtp_password", c.Email.SMTPPassword},
      {"email.from_address", c.Email.FromAddress},
      {"email.from_name", c.Email.FromName},
      {"redis.host", c.Redis.Host},
      {"redis.port", c.Redis.Port},
      {"redis.password", c.Redis.Password},
      {"redis.db", c.Redis.DB},
      {"subscription.base_url", c.Subscription.BaseURL},
      {"subscription.templates_path", c.Subscription.TemplatesPath},
      {"forward.token_signing_secret", c.Forward.TokenSigningSecret},
      {"node.credentials.trojan_password_label", c.Node.Credentials.TrojanPasswordLabel},
      {"node.credentials.shadowsocks_password_label", c.Node.Credentials.ShadowsocksPasswordLabel},
      {"node.credentials.ss2022_key_label", c.Node.Credentials.SS2022KeyLabel},
      {"agent_release.github_api_url", c.AgentRelease.GitHubAPIURL},
      {"admin.email", c.Admin.Email},
      {"admin.password", c.Admin.Password},
      {"admin.name", c.Admin.Name},
      {"telegram.bot_token", c.Telegram.BotToken},
      {"telegram.webhook_url", c.Telegram.WebhookURL},
      {"telegram.webhook_secret", c.Telegram.WebhookSecret},
      {"telegram.api_base_url", c.Telegram.APIBaseURL},
      {"scheduler.test_slot_seconds", c.Scheduler.TestSlotSeconds},
  };
}

// Renders a value for failure messages and for the conversion test. The quotes keep types apart:
// the text 12345 prints as "12345" and the integer as 12345. The list of a, space-b and an empty
// item prints as ["a", " b", ""].
std::string Show(const Value& v) {
  std::ostringstream out;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The branches must be chosen at compile time, since the list code would not compile for a
        // number. The final else takes whatever is left, so a type added to Value needs a branch
        // of its own if it is not a list of strings.
        if constexpr (std::is_same_v<T, std::string>) {
          out << '"' << x << '"';
        } else if constexpr (std::is_same_v<T, bool>) {
          // Without the words a stream would print booleans as 1 and 0, which look like integers.
          out << (x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out << x;
        } else {
          out << '[';
          // The separator goes before each item but the first, so an empty list prints as [] and
          // no comma trails.
          for (std::size_t i = 0; i < x.size(); ++i) out << (i ? ", " : "") << '"' << x[i] << '"';
          out << ']';
        }
      },
      v);
  return out.str();
}

// Lists every key whose value differs, or nothing when the records agree.
std::string Diff(const Flat& want, const Flat& got) {
  std::string out;
  // The walk is over the expected map alone, so a key that exists only in got goes unreported.
  // Keys come out in sorted order, because Flat is a std::map.
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      // Missing keys get their own message, since there is no second value to show; the else
      // branch may then dereference the iterator.
      out += key + ": missing\n";
    } else if (it->second != value) {
      out += key + ": want " + Show(value) + ", got " + Show(it->second) + "\n";
    }
  }
  return out;
}

// The built-in defaults as the key table gives them.
Flat Defaults() {
  using S = std::string;
  using L = std::vector<std::string>;
  // The explicit types pick the variant alternative. Variants holding different alternatives are
  // unequal, so the integer 10 and the text "10" would count as a mismatch in Diff.
  return {
      {"server.host", S("0.0.0.0")},
      {"server.port", std::int64_t{8080}},
      {"server.mode", S("debug")},
      {"server.timezone", S("Asia/Shanghai")},
      {"server.base_url", S()},
      {"server.allowed_origins", L()},
      {"server.frontend_callback_url", S()},
      {"server.trusted_proxies", L()},
      {"database.host", S("localhost")},
      {"database.port", std::int64_t{3306}},
      {"database.username", S("root")},
      {"database.password", S()},
      {"database.database", S("tavok_dev")},
      {"database.max_idle_conns", std::int64_t{10}},
      {"database.max_open_conns", std::int64_t{100}},
      {"database.conn_max_lifetime", std::int64_t{60}},
      {"database.connect_timeout_seconds", std::int64_t{10}},
      {"database.read_timeout_seconds", std::int64_t{10}},
      {"database.write_timeout_seconds", std::int64_t{10}},
      {"logger.level", S("info")},
      {"logger.format", S("console")},
      {"logger.output_path", S("stdout")},
      {"auth.password.bcrypt_cost", std::int64_t{12}},
      {"auth.token.verification_expires_hours", std::int64_t{24}},
      {"auth.token.reset_expires_minutes", std::int64_t{30}},
      {"auth.jwt.secret", S()},
      {"auth.jwt.access_exp_minutes", std::int64_t{15}},
      {"auth.jwt.refresh_exp_days", std::int64_t{7}},
      {"auth.session.default_exp_days", std::int64_t{1}},
      {"auth.session.remember_exp_days", std::int64_t{30}},
      {"auth.cookie.domain", S()},
      {"auth.cookie.path", S("/")},
      {"auth.cookie.secure", false},
      {"auth.cookie.same_site", S("Lax")},
      {"oauth.google.client_id", S()},
      {"oauth.google.client_secret", S()},
      {"oauth.google.redirect_url", S()},
      {"oauth.github.client_id", S()},
      {"oauth.github.client_secret", S()},
      {"oauth.github.redirect_url", S()},
      {"email.smtp_host", S("localhost")},
      {"email.smtp_port", std::int64_t{1025}},
      {"email.smtp_user", S()},
      {"email.smtp_password", S()},
      {"email.from_address", S("noreply@tavok.local")},
      {"email.from_name", S("Tavok")},
      {"redis.host", S("localhost")},
      {"redis.port", std::int64_t{6379}},
      {"redis.password", S()},
      {"redis.db", std::int64_t{0}},
      {"subscription.base_url", S()},
      {"subscription.templates_path", S("./configs/sub")},
      {"forward.token_signing_secret", S()},
      {"node.credentials.trojan_password_label", S("tavok-trojan-server-pw")},
      {"node.credentials.shadowsocks_password_label", S("tavok-ss-server-pw")},
      {"node.credentials.ss2022_key_label", S("tavok-ss2022-srvk")},
      {"agent_release.github_api_url", S("https://api.github.com")},
      {"admin.email", S()},
      {"admin.password", S()},
      {"admin.name", S("Admin")},
      {"telegram.bot_token", S()},
      {"telegram.webhook_url", S()},
      {"telegram.webhook_secret", S()},
      {"telegram.api_base_url", S("https://api.telegram.org")},
      {"scheduler.test_slot_seconds", std::int64_t{0}},
  };
}

// A value for every key that differs from its default, so that a key the
// loader fails to bind shows up as a default in the result.
Flat NonDefaults() {
  Flat out;
  // Integer keys count up from here in sorted key order, so auth.jwt.access_exp_minutes gets 7001
  // and auth.jwt.refresh_exp_days 7002. The numbers are distinct, so two swapped integer fields
  // show up. The 19 integer keys end at 7019, which stays clear of the defaults, the largest being
  // 8080.
  std::int64_t n = 7001;
  for (const auto& [key, def] : Defaults()) {
    std::visit(
        [&](const auto& d) {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // The key is part of the value, so text that lands in the wrong field tells where it
            // came from: redis.host becomes "v-redis.host".
            out[key] = "v-" + key;
          } else if constexpr (std::is_same_v<T, bool>) {
            out[key] = !d;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out[key] = n++;
          } else {
            // Two items make the environment form contain a comma, which exercises the splitting
            // in the loader. Neither item holds a comma itself, or it would come back as more than
            // two.
            out[key] = std::vector<std::string>{"a-" + key, "b-" + key};
          }
        },
        def);
  }
  return out;
}

// Gives the variable name the loader is expected to read: server.base_url becomes
// TAVOK_SERVER_BASE_URL. Dots and underscores both end up as underscores, so the name cannot be
// turned back into the key, and two keys that differ only there would share one variable.
std::string EnvNameOf(const std::string& key) {
  std::string name = "TAVOK_";
  for (char ch : utils::ToUpperASCII(key)) name += ch == '.' ? '_' : ch;
  return name;
}

// The record as environment variables: lists comma-joined, booleans as words.
Env AsEnv(const Flat& flat) {
  // Meant for values whose text is not empty. An empty string or list would give an empty
  // variable, which the loader treats as unset, so the file or the default would show through.
  // NonDefaults produces no such value.
  Env env;
  for (const auto& [key, value] : flat) {
    std::string text;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            text = x;
          } else if constexpr (std::is_same_v<T, bool>) {
            text = x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            text = std::to_string(x);
          } else {
            // Items are joined without any escaping, so the round trip holds only for items free
            // of commas.
            for (std::size_t i = 0; i < x.size(); ++i) text += (i ? "," : "") + x[i];
          }
        },
        value);
    env[EnvNameOf(key)] = text;
  }
  return env;
}

// The record as a YAML document nested by section.
std::string AsYaml(const Flat& flat) {
  // A fresh node is null and turns into a mapping at the first keyed assignment below. Indexing
  // with a new section name creates that section, so no section has to be set up beforehand.
  YAML::Node root;
  for (const auto& [key, value] : flat) {
    std::vector<std::string> parts;
    std::stringstream ss(key);
    // Splits at the dots: auth.jwt.secret gives auth, jwt and secret.
    for (std::string part; std::getline(ss, part, '.');) parts.push_back(part);
    std::visit(
        [&](const auto& x) {
          // Keys must have two or three parts. A single part would be indexed past the end here,
          // and a fourth part would be dropped, putting the value under the wrong name.
          if (parts.size() == 2) {
            root[parts[0]][parts[1]] = x;
          } else {
            root[parts[0]][parts[1]][parts[2]] = x;
          }
        },
        value);
  }
  YAML::Emitter out;
  out << root;
  // The pointer belongs to the emitter, which dies on return; the std::string result copies the
  // text before that.
  return out.c_str();
}

// Wraps a map as the environment that Load reads, so a test neither depends on nor changes the
// real variables. The closure owns its map and stays valid after the argument is gone.
EnvLookup Lookup(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    // Unset and set-but-empty are kept apart here: an absent name gives nullopt, an empty variable
    // gives an empty string. Treating both as unset is thus left to the loader, and the ranking
    // test checks that it does.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Works inside a scratch tree tmp/a/b, so that the search of ./configs,
// ../configs and ../../configs only ever sees files the test wrote.
class ConfigTest : public ::testing::Test {
 protected:
  // Builds the scratch tree and moves the process into it, since the loader's search paths are
  // relative to the working directory. That directory belongs to the whole process, so these tests
  // cannot run side by side on threads of one process.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavok-config-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; afterwards
    // pattern holds the real directory name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    work_ = root_ / "a" / "b";
    fs::create_directories(work_);
    // Must be read before the move below, or TearDown would have no way back.
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
  }

  // Leaves the tree before deleting it, so the process is not left in a directory that no longer
  // exists. The error code form keeps a failed clean-up from throwing out of TearDown.
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Writes `content` to `rel` (relative to the scratch root) and returns its path.
  std::string Write(const fs::path& rel, const std::string& content) {
    // The path must be relative: joining an absolute one would discard the scratch root and write
    // outside the tree.
    const fs::path path = root_ / rel;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on file before a
    // Load that follows. Opening truncates, which lets the table tests reuse case.yaml for one
    // case after another.
    std::ofstream(path) << content;
    return path.string();
  }

  // Top of the scratch tree. The working directory sits two levels below it, which makes
  // ../../configs resolve to root_/configs, still inside the tree.
  fs::path root_;
  fs::path work_;
  fs::path old_cwd_;
};

TEST_F(ConfigTest, NoFileAndNoEnvironmentGivesTheDefaults) {
  const auto cfg = Load("", "", Lookup({}));
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(Diff(Defaults(), Flatten(*cfg)), "");
  EXPECT_EQ(cfg->Server.GetBaseURL(), "http://localhost:8080");
}

// Every key round-trips through each source; a key the loader does not bind,
// or binds under a wrong name or into a wrong field, keeps its default here.
TEST_F(ConfigTest, EveryKeyIsReadFromTheFileAndFromTheEnvironment) {
  const Flat want = NonDefaults();

  const std::string path = Write("given.yaml", AsYaml(want));
  EXPECT_EQ(Diff(want, Flatten(*Load("", path, Lookup({})))), "") << "from file:\n" << AsYaml(want);

  // With no path given Load searches for a file, but the scratch tree has no configs directory, so
  // the environment is the only source besides the defaults.
  EXPECT_EQ(Diff(want, Flatten(*Load("", "", Lookup(AsEnv(want))))), "") << "from environment";
}

TEST_F(ConfigTest, FileIsFoundByTheSearchInOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path under root, port
    std::int64_t want_port;
  };
  // Each file carries its own port, so the port that comes back tells which file was read; 8080 is
  // the built-in default and means none was. The two cases with a pair of files settle the order,
  // nearest directory first.
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, 8080},
      {"./configs", {{"a/b/configs/config.yaml", "1001"}}, 1001},
      {"../configs", {{"a/configs/config.yaml", "1002"}}, 1002},
      {"../../configs", {{"configs/config.yaml", "1003"}}, 1003},
      {"./configs before ../configs", {{"a/b/configs/config.yaml", "1001"}, {"a/configs/config.yaml", "1002"}}, 1001},
      {"../configs before ../../configs", {{"a/configs/config.yaml", "1002"}, {"configs/config.yaml", "1003"}}, 1002},
      {"other names in configs are not read", {{"a/b/configs/config.yml", "1004"}}, 8080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one scratch tree, so a file left by an earlier case would be found by a
    // later one.
    for (const char* dir : {"a/b/configs", "a/configs", "configs"}) fs::remove_all(root_ / dir);
    for (const auto& [rel, port] : c.files) Write(rel, "server:\n  port: " + port + "\n");
    EXPECT_EQ(Load("", "", Lookup({}))->Server.Port, c.want_port);
  }
}

TEST_F(ConfigTest, ExplicitPathIsReadAsYamlWhateverItsName) {
  // A decoy the search would find. Getting 1005 rather than 1001 shows that an explicit path
  // replaces the search, and the .conf ending shows that the format is not taken from the file
  // name.
  Write("a/b/configs/config.yaml", "server:\n  port: 1001\n");
  const std::string path = Write("settings.conf", "server:\n  port: 1005\n");
  EXPECT_EQ(Load("", path, Lookup({}))->Server.Port, 1005);
}

TEST_F(ConfigTest, SourcesRankModeThenEnvironmentThenFileThenDefault) {
  struct Case {
    std::string name;
    std::string file;
    Env env;
    std::string env_name;
    std::int64_t want_port;
    std::string want_mode;
  };
  const std::string file = "server:\n  port: 8081\n  mode: file-mode\n";
  // The environment name affects the mode alone. With mode file-mode in the file, env-mode in the
  // variable and the name "production", the mode is production while the port remains 8081 from
  // the file. An empty name and the word "default" both leave the mode to the other sources.
  const std::vector<Case> cases = {
      {"file over default", file, {}, "", 8081, "file-mode"},
      {"environment over file",
       file,
       {{"TAVOK_SERVER_PORT", "9090"}, {"TAVOK_SERVER_MODE", "env-mode"}},
       "",
       9090,
       "env-mode"},
      {"empty variable counts as unset",
       file,
       {{"TAVOK_SERVER_PORT", ""}, {"TAVOK_SERVER_MODE", ""}},
       "",
       8081,
       "file-mode"},
      {"environment name over everything", file, {{"TAVOK_SERVER_MODE", "env-mode"}}, "production", 8081, "production"},
      {"environment name over file", file, {}, "test", 8081, "test"},
      {"environment name over default", "", {}, "development", 8080, "development"},
      {"\"default\" keeps the environment variable",
       file,
       {{"TAVOK_SERVER_MODE", "env-mode"}},
       "default",
       8081,
       "env-mode"},
      {"\"default\" keeps the file", file, {}, "default", 8081, "file-mode"},
      {"empty name keeps the default", "", {}, "", 8080, "debug"},
      {"\"default\" keeps the default", "", {}, "default", 8080, "debug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without file text still pass a path, to an empty file, which sets nothing.
    const std::string path = Write("case.yaml", c.file);
    const auto cfg = Load(c.env_name, path, Lookup(c.env));
    EXPECT_EQ(cfg->Server.Port, c.want_port);
    EXPECT_EQ(cfg->Server.Mode, c.want_mode);
  }
}

// Case varies at section, nested section and key level, and unknown entries appear both inside a
// known section and at the top, as scalars and as nested values, since none of these may stop the
// load.
TEST_F(ConfigTest, FileKeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  const std::string path = Write("mixed.yaml", R"(
SERVER:
  Port: 9000
  HOST: 127.0.0.1
  Allowed_Origins: [https://a.example]
  no_such_key: 1
Auth:
  JWT:
    Secret: s3cret
  Cookie:
    SECURE: true
OAuth:
  GitHub:
    Client_ID: gh-id
Unknown_Section:
  whatever: [1, {x: 2}]
plain_unknown: 5
)");
  const auto cfg = Load("", path, Lookup({}));
  EXPECT_EQ(cfg->Server.Port, 9000);
  EXPECT_EQ(cfg->Server.Host, "127.0.0.1");
  EXPECT_EQ(cfg->Server.AllowedOrigins, std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(cfg->Auth.JWT.Secret, "s3cret");
  EXPECT_TRUE(cfg->Auth.Cookie.Secure);
  EXPECT_EQ(cfg->OAuth.GitHub.ClientID, "gh-id");
  EXPECT_EQ(cfg->Server.GetBaseURL(), "http://127.0.0.1:9000");
}

// Merging goes key by key, and a later section does not replace the earlier one whole. Port 1
// survives from the first block, while host, named in both, ends as h2.
TEST_F(ConfigTest, SectionNamedTwiceInDifferentCaseIsMergedLaterWins) {
  const std::string path = Write("twice.yaml", "server:\n  port: 1\n  host: h1\nServer:\n  host: h2\n");
  const auto cfg = Load("", path, Lookup({}));
  EXPECT_EQ(cfg->Server.Port, 1);
  EXPECT_EQ(cfg->Server.Host, "h2");
}

TEST_F(ConfigTest, NullKeepsTheDefaultAndEmptyTextIsAValue) {
  // A key with nothing after it, a tilde and the word null are all YAML nulls, and so is the bare
  // redis section. Quoted empty text is different: it replaces the default sender name "Tavok".
  const std::string path = Write("nulls.yaml", R"(
server:
  port:
  host: ~
  allowed_origins: null
email:
  from_name: ""
redis:
)");
  const auto cfg = Load("", path, Lookup({}));
  EXPECT_EQ(cfg->Server.Port, 8080);
  EXPECT_EQ(cfg->Server.Host, "0.0.0.0");
  EXPECT_TRUE(cfg->Server.AllowedOrigins.empty());
  EXPECT_EQ(cfg->Email.FromName, "");
  EXPECT_EQ(cfg->Redis.Port, 6379);

  // A document holding only a comment parses to null and is accepted as having no settings, unlike
  // a top-level scalar or sequence, which is an error.
  const auto from_empty = Load("", Write("empty.yaml", "# nothing but a comment\n"), Lookup({}));
  EXPECT_EQ(Diff(Defaults(), Flatten(*from_empty)), "") << "empty file";
}

TEST_F(ConfigTest, ValuesAreConvertedWeaklyToTheKeyType) {
  struct Case {
    std::string name;
    std::string file;  // YAML document, or empty
    Env env;
    std::string key;
    Value want;
  };
  using S = std::string;
  using L = std::vector<std::string>;
  // String keys take the scalar as written, so 0012 does not become 12. In a list each comma ends
  // an item: "a, b," gives three items, the last one empty, while wholly empty text gives no items
  // at all. The int64 case is the largest that fits; one more fails in the next test.
  std::vector<Case> cases = {
      {"quoted integer text", "server:\n  port: \"9000\"\n", {}, "server.port", std::int64_t{9000}},
      {"integer with plus sign", "", {{"TAVOK_REDIS_DB", "+3"}}, "redis.db", std::int64_t{3}},
      {"negative integer",
       "",
       {{"TAVOK_DATABASE_CONN_MAX_LIFETIME", "-1"}},
       "database.conn_max_lifetime",
       std::int64_t{-1}},
      {"largest int64", "redis:\n  db: 9223372036854775807\n", {}, "redis.db", std::int64_t{9223372036854775807}},
      {"number for a string key", "database:\n  password: 12345\n", {}, "database.password", S("12345")},
      {"leading zeros kept in a string key", "database:\n  password: 0012\n", {}, "database.password", S("0012")},
      {"boolean word for a string key", "admin:\n  name: true\n", {}, "admin.name", S("true")},
      {"environment list split at commas",
       "",
       {{"TAVOK_SERVER_ALLOWED_ORIGINS", "https://a.example,https://b.example"}},
       "server.allowed_origins",
       L{"https://a.example", "https://b.example"}},
      {"list items are not trimmed",
       "",
       {{"TAVOK_SERVER_ALLOWED_ORIGINS", "a, b,"}},
       "server.allowed_origins",
       L{"a", " b", ""}},
      {"one item without comma",
       "",
       {{"TAVOK_SERVER_TRUSTED_PROXIES", "10.0.0.0/8"}},
       "server.trusted_proxies",
       L{"10.0.0.0/8"}},
      {"text list in the file is split too",
       "server:\n  trusted_proxies: \"127.0.0.1,10.0.0.0/8\"\n",
       {},
       "server.trusted_proxies",
       L{"127.0.0.1", "10.0.0.0/8"}},
      {"empty text list in the file", "server:\n  allowed_origins: \"\"\n", {}, "server.allowed_origins", L{}},
      {"sequence items taken as text",
       "server:\n  allowed_origins: [1, true, x]\n",
       {},
       "server.allowed_origins",
       L{"1", "true", "x"}},
      {"environment list replaces the file list",
       "server:\n  allowed_origins: [f]\n",
       {{"TAVOK_SERVER_ALLOWED_ORIGINS", "e"}},
       "server.allowed_origins",
       L{"e"}},
  };
  // Each word is tried from both sources. The default is false, so a word that was ignored would
  // fail the case.
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    cases.push_back(
        {std::string("env true word ") + word, "", {{"TAVOK_AUTH_COOKIE_SECURE", word}}, "auth.cookie.secure", true});
    cases.push_back({std::string("file true word ") + word,
                     std::string("auth:\n  cookie:\n    secure: ") + word + "\n",
                     {},
                     "auth.cookie.secure",
                     true});
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The file says true, so a word that failed to read as false would show.
    cases.push_back({std::string("env false word ") + word,
                     "auth:\n  cookie:\n    secure: true\n",
                     {{"TAVOK_AUTH_COOKIE_SECURE", word}},
                     "auth.cookie.secure",
                     false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty path makes Load search, which finds nothing here: case.yaml lies at the scratch
    // root, outside the searched configs directories.
    const std::string path = c.file.empty() ? "" : Write("case.yaml", c.file);
    std::shared_ptr<Config> cfg;
    // cfg is declared outside because the macro puts its statement in a block of its own. The
    // check is fatal, since cfg would be null in the dereference below.
    ASSERT_NO_THROW(cfg = Load("", path, Lookup(c.env)));
    const Flat got = Flatten(*cfg);
    // Comparing the rendered text still catches a wrong type, thanks to the quotes Show adds, and
    // prints both values readably on failure.
    EXPECT_EQ(Show(got.at(c.key)), Show(c.want));
  }
}

TEST_F(ConfigTest, UnconvertibleValueFailsAndStoresNothing) {
  struct Case {
    std::string name;
    std::string file;
    Env env;
    std::string must_mention;
  };
  // Errors from the file must name the dotted key, or the section when its shape is wrong. The bad
  // integers from the environment must name the variable, whereas the boolean one is looked up by
  // its dotted key. The out-of-range value is one above the int64 maximum.
  const std::vector<Case> cases = {
      {"text for an integer", "server:\n  port: abc\n", {}, "server.port"},
      {"fraction for an integer", "server:\n  port: 80.5\n", {}, "server.port"},
      {"integer out of range", "redis:\n  db: 9223372036854775808\n", {}, "redis.db"},
      {"empty text for an integer", "server:\n  port: \"\"\n", {}, "server.port"},
      {"integer text with spaces", "", {{"TAVOK_SERVER_PORT", " 9090"}}, "TAVOK_SERVER_PORT"},
      {"bad integer in the environment", "", {{"TAVOK_DATABASE_PORT", "33o6"}}, "TAVOK_DATABASE_PORT"},
      {"yes is not a boolean word", "auth:\n  cookie:\n    secure: yes\n", {}, "auth.cookie.secure"},
      {"on is not a boolean word", "", {{"TAVOK_AUTH_COOKIE_SECURE", "on"}}, "auth.cookie.secure"},
      {"mapping for a string", "server:\n  host: {a: b}\n", {}, "server.host"},
      {"sequence for an integer", "server:\n  port: [1]\n", {}, "server.port"},
      {"mapping for a list", "server:\n  allowed_origins: {a: b}\n", {}, "server.allowed_origins"},
      {"nested list item", "server:\n  allowed_origins: [[a]]\n", {}, "server.allowed_origins"},
      {"scalar for a section", "server: 5\n", {}, "server"},
      {"sequence for a nested section", "auth:\n  jwt: [1]\n", {}, "auth.jwt"},
  };
  // Puts a known record in place. The check after each case compares pointers, so even an equal
  // but newly stored record would fail it.
  const auto before = Load("", "", Lookup({}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.file.empty() ? "" : Write("case.yaml", c.file);
    try {
      Load("", path, Lookup(c.env));
      ADD_FAILURE() << "no error";
    } catch (const errors::Error& e) {
      const std::string text = e.what();
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(text.rfind("failed to unmarshal config: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.must_mention), std::string::npos) << text;
    }
    EXPECT_EQ(Get(), before);
  }
}

TEST_F(ConfigTest, UnreadableOrMalformedFileFailsAndStoresNothing) {
  struct Case {
    std::string name;
    std::string config_path;  // passed as --config; empty: the search
    std::string must_mention;
  };
  const std::string missing = (root_ / "nope" / "config.yaml").string();
  const std::string malformed = Write("malformed.yaml", "server:\n  port: [8080\n");
  const std::string bad_indent = Write("indent.yaml", "server:\n  port: 1\n host: x\n");
  const std::string top_list = Write("list.yaml", "- server\n- port\n");
  const std::string top_scalar = Write("scalar.yaml", "just text\n");
  fs::create_directories(root_ / "dir.yaml");
  // An empty must_mention is found in any text, so the two syntax errors are checked for the
  // prefix alone and the parser's wording is not pinned down.
  const std::vector<Case> cases = {
      {"missing --config file", missing, missing},
      {"unclosed flow sequence", malformed, ""},
      {"bad indentation", bad_indent, ""},
      {"top level is a sequence", top_list, "mapping"},
      {"top level is a scalar", top_scalar, "mapping"},
      {"--config names a directory", (root_ / "dir.yaml").string(), "dir.yaml"},
  };
  const auto before = Load("", "", Lookup({}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Load("production", c.config_path, Lookup({}));
      ADD_FAILURE() << "no error";
    } catch (const errors::Error& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("failed to read config file: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.must_mention), std::string::npos) << text;
    }
    EXPECT_EQ(Get(), before);
  }

  // A file the search finds is read like a given one: a broken one is an
  // error, not a reason to fall back on the defaults.
  SCOPED_TRACE("malformed file found by the search");
  // This is ../../configs as seen from the working directory. It is written only now because the
  // plain Load at the top of the test would have found it and thrown.
  Write("configs/config.yaml", "server: [\n");
  EXPECT_THROW(Load("", "", Lookup({})), errors::Error);
}

TEST_F(ConfigTest, GetReturnsTheRecordOfTheLastLoad) {
  const auto first = Load("", "", Lookup({}));
  EXPECT_EQ(Get(), first);
  const auto second = Load("production", "", Lookup({}));
  // first is still held, so its memory cannot be reused and different pointers prove that a second
  // record was made.
  EXPECT_NE(second, first);
  EXPECT_EQ(Get(), second);
  EXPECT_EQ(Get()->Server.Mode, "production");
  // The commands rewrite the mode on the returned record; readers of Get see it.
  second->Server.Mode = "release";
  EXPECT_EQ(Get()->Server.Mode, "release");
}

TEST_F(ConfigTest, PlainLoadReadsTheProcessEnvironment) {
  ASSERT_EQ(::setenv("TAVOK_REDIS_PORT", "6390", 1), 0);
  std::shared_ptr<Config> cfg;
  // Not a fatal check, so that the variable is removed even when Load throws; otherwise it would
  // leak into later tests that read the real environment.
  EXPECT_NO_THROW(cfg = Load("", ""));
  ::unsetenv("TAVOK_REDIS_PORT");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->Redis.Port, 6390);
}

// The shipped example must list every key with its default and no secrets, so
// that an operator copying it changes nothing they did not mean to change.
TEST(ConfigExampleTest, ExampleFileHoldsEveryKeyAtItsDefault) {
  const std::string path = std::string(TAVOK_SOURCE_DIR) + "/configs/config.yaml";
  const auto cfg = Load("", path, Lookup({}));
  EXPECT_EQ(Diff(Defaults(), Flatten(*cfg)), "");

  // Equal values do not prove that a key is written down, because an absent key yields the same
  // default. The raw document is therefore searched for each key as well.
  const YAML::Node root = YAML::LoadFile(path);
  for (const auto& [key, value] : Defaults()) {
    // Steps are appended rather than assigned to one variable: a yaml-cpp node is a handle, and
    // assigning to it would alter the document being walked.
    std::vector<YAML::Node> nodes{root};
    std::stringstream ss(key);
    for (std::string part; std::getline(ss, part, '.');) {
      YAML::Node next = nodes.back()[part];
      nodes.push_back(next);
    }
    EXPECT_TRUE(nodes.back().IsDefined()) << key << " is not in the example";
  }
}

TEST(ConfigMethodsTest, AddressesAndUrls) {
  ServerConfig server;
  struct ServerCase {
    std::string host;
    std::int64_t port;
    std::string base_url;
    std::string want_addr;
    std::string want_base;
  };
  const std::vector<ServerCase> server_cases = {
      {"0.0.0.0", 8080, "", "0.0.0.0:8080", "http://localhost:8080"},
      {"", 8080, "", ":8080", "http://localhost:8080"},
      {"127.0.0.1", 9000, "", "127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"127.0.0.1", 9000, "https://api.example/", "127.0.0.1:9000", "https://api.example/"},
  };
  for (const auto& c : server_cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port) + " " + c.base_url);
    server.Host = c.host;
    server.Port = c.port;
    server.BaseURL = c.base_url;
    EXPECT_EQ(server.GetAddr(), c.want_addr);
    EXPECT_EQ(server.GetBaseURL(), c.want_base);
  }

  DatabaseConfig db;
  db.Username = "u";
  db.Password = "p@ss";
  db.Host = "db.local";
  db.Port = 3307;
  db.Database = "tavok";
  EXPECT_EQ(db.GetDSN(), "u:p@ss@tcp(db.local:3307)/tavok?charset=utf8mb4&parseTime=True&loc=UTC");

  RedisConfig redis;
  redis.Host = "r.local";
  redis.Port = 6380;
  EXPECT_EQ(redis.GetAddr(), "r.local:6380");

  GoogleOAuthConfig google;
  GitHubOAuthConfig github;
  // The callback path is appended to the base as it stands, which is why a base ending in a slash
  // gives two. A redirect URL set on the record wins over the base, as the later checks show.
  EXPECT_EQ(google.GetRedirectURL("https://x.example/"), "https://x.example//auth/oauth/google/callback");
  EXPECT_EQ(github.GetRedirectURL("https://x.example"), "https://x.example/auth/oauth/github/callback");
  google.RedirectURL = "https://g.example/cb";
  github.RedirectURL = "https://h.example/cb";
  EXPECT_EQ(google.GetRedirectURL("https://x.example"), "https://g.example/cb");
  EXPECT_EQ(github.GetRedirectURL("https://x.example"), "https://h.example/cb");

  SubscriptionConfig sub;
  // The argument is a fallback, used only while the record has no base URL of its own.
  EXPECT_EQ(sub.GetBaseURL("http://localhost:8080"), "http://localhost:8080");
  sub.BaseURL = "https://sub.example";
  EXPECT_EQ(sub.GetBaseURL("http://localhost:8080"), "https://sub.example");

  struct AdminCase {
    std::string email, password;
    bool want;
  };
  // Email and password are both required; either one alone leaves the admin unconfigured.
  for (const auto& c :
       std::vector<AdminCase>{{"", "", false}, {"a@x", "", false}, {"", "pw", false}, {"a@x", "pw", true}}) {
    AdminConfig admin;
    admin.Email = c.email;
    admin.Password = c.password;
    EXPECT_EQ(admin.IsConfigured(), c.want) << "email=" << c.email << " password=" << c.password;
  }

  TelegramConfig tg;
  EXPECT_FALSE(tg.IsConfigured());
  // Polling is reported even without a token, so it does not tell whether the bot is configured;
  // IsConfigured answers that. Only a webhook URL together with a secret, as set below, switches
  // polling off.
  EXPECT_TRUE(tg.UsePolling());
  tg.BotToken = "123:abc";
  tg.WebhookURL = "https://api.example/telegram/webhook";
  EXPECT_TRUE(tg.IsConfigured());
  EXPECT_TRUE(tg.UsePolling()) << "a webhook without a secret could accept no update";
  tg.WebhookSecret = "s3cret";
  EXPECT_FALSE(tg.UsePolling());
  EXPECT_EQ(tg.GetWebhookURL(), "https://api.example/telegram/webhook");
}

}  // namespace
}  // namespace tavok::shared::config
