#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavok::shared::config {

struct ServerConfig {
  std::string Host = "0.0.0.0";
  std::int64_t Port = 8080;
  std::string Mode = "debug";
  std::string Timezone = "Asia/Shanghai";
  std::string BaseURL;
  std::vector<std::string> AllowedOrigins;
  std::string FrontendCallbackURL;
  // Addresses or CIDR networks whose X-Forwarded-For / X-Real-IP headers are
  // believed; empty means the peer address is always the client address.
  std::vector<std::string> TrustedProxies;

  std::string GetAddr() const;     // "host:port"
  std::string GetBaseURL() const;  // base_url, else "http://host:port" (0.0.0.0/empty host → localhost)
};

struct DatabaseConfig {
  std::string Host = "localhost";
  std::int64_t Port = 3306;
  std::string Username = "root";
  std::string Password;
  std::string Database = "tavok_dev";
  std::int64_t MaxIdleConns = 10;
  std::int64_t MaxOpenConns = 100;
  std::int64_t ConnMaxLifetime = 60;  // minutes; 0 = never retired
  // How long opening a connection (up to the server's greeting) and one read
  // from or write to the server may wait, in seconds; a server that stops
  // answering then fails the statement (and the request with 500) instead
  // of holding it. 0 waits for ever (the read and write time-outs of
  // migrations).
  std::int64_t ConnectTimeoutSeconds = 10;
  std::int64_t ReadTimeoutSeconds = 10;
  std::int64_t WriteTimeoutSeconds = 10;

  std::string GetDSN() const;
};

struct LoggerConfig {
  std::string Level = "info";
  std::string Format = "console";
  std::string OutputPath = "stdout";
};

struct PasswordConfig {
  std::int64_t BcryptCost = 12;
};

struct TokenConfig {
  std::int64_t VerificationExpiresHours = 24;
  std::int64_t ResetExpiresMinutes = 30;
};

struct JWTConfig {
  std::string Secret;
  std::int64_t AccessExpMinutes = 15;
  std::int64_t RefreshExpDays = 7;
};

struct SessionConfig {
  std::int64_t DefaultExpDays = 1;
  std::int64_t RememberExpDays = 30;
};

struct CookieConfig {
  std::string Domain;
  std::string Path = "/";
  bool Secure = false;
  std::string SameSite = "Lax";
};

struct AuthConfig {
  PasswordConfig Password;
  TokenConfig Token;
  JWTConfig JWT;
  SessionConfig Session;
  CookieConfig Cookie;
};

struct GoogleOAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;

  std::string GetRedirectURL(const std::string& base_url) const;
};

struct GitHubOAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;

  std::string GetRedirectURL(const std::string& base_url) const;
};

struct OAuthConfig {
  GoogleOAuthConfig Google;
  GitHubOAuthConfig GitHub;
};

struct EmailConfig {
  std::string SMTPHost = "localhost";
  std::int64_t SMTPPort = 1025;
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string FromAddress = "noreply@tavok.local";
  std::string FromName = "Tavok";
};

struct RedisConfig {
  std::string Host = "localhost";
  std::int64_t Port = 6379;
  std::string Password;
  std::int64_t DB = 0;

  std::string GetAddr() const;
};

struct SubscriptionConfig {
  std::string BaseURL;
  std::string TemplatesPath = "./configs/sub";

  std::string GetBaseURL(const std::string& server_base_url) const;
};

struct ForwardConfig {
  std::string TokenSigningSecret;
};

// HMAC labels from which nodes and their agents derive the node's own server
// credentials from its token hash. Agents must be configured with the same
// texts; changing one changes every node's derived credential.
struct NodeCredentialsConfig {
  std::string TrojanPasswordLabel = "tavok-trojan-server-pw";
  std::string ShadowsocksPasswordLabel = "tavok-ss-server-pw";
  std::string SS2022KeyLabel = "tavok-ss2022-srvk";
};

struct NodeConfig {
  NodeCredentialsConfig Credentials;
};

// Where the agents' releases are looked up: GitHub's REST API, or a mirror
// or stand-in that answers the same requests.
struct AgentReleaseConfig {
  std::string GitHubAPIURL = "https://api.github.com";
};

struct AdminConfig {
  std::string Email;
  std::string Password;
  std::string Name = "Admin";

  bool IsConfigured() const;
};

struct TelegramConfig {
  std::string BotToken;
  std::string WebhookURL;
  std::string WebhookSecret;
  // Where the Bot API is reached; a loopback stand-in in tests.
  std::string APIBaseURL = "https://api.telegram.org";

  bool IsConfigured() const;
  std::string GetWebhookURL() const;
  // Long polling unless there is a webhook address and a secret: the
  // webhook refuses every update that carries no secret.
  bool UsePolling() const;
};

// Tests only, never set in production: test_slot_seconds > 0 gives every
// once-per-slot scheduled job (roll-ups, clean-up, reminders, summaries,
// offline check, subscription starts) a slot every that many seconds, and
// shortens the claims that share them between server processes (and the
// Telegram poller's) to two such intervals, so that a test drives slots in
// seconds.
struct SchedulerConfig {
  std::int64_t TestSlotSeconds = 0;
};

// Tests only, never set in production: hold_takeover_ms delays each agent
// registration's takeover notice (and its online callback), so that a test
// makes two server processes take one agent at once; hold_push_ms holds
// the first change of each subscription that a process tells the agents of
// (its forward rules' switch and its push) until a later change of it has
// been pushed there, at most that long, so that a test makes the pushes of
// two changes run the other way round; hold_list_ms holds each whole list a
// process sends an agent (a node's subscribers, a forward agent's full
// sync) between its read and its send until a push to that agent has been
// sent there (a forward agent's pushes wait on the lane its full sync
// holds), and each subscriber push sent to a node whose list is on its way
// until that list has gone, at most that long, so that a test stores a
// change between a list's read and its send.
// clock_step_after_ms after the start, once, the process meets the clock
// steps that follow: redis_clock_step_ms leaves its reading of Redis's clock
// that far behind (what a step forward of the clock of Redis's host leaves
// until it is read again; a step back when negative), and wall_clock_step_ms
// steps its business clock (this host's wall clock as the process reads it).
struct TestingConfig {
  std::int64_t HoldTakeoverMs = 0;
  std::int64_t HoldPushMs = 0;
  std::int64_t HoldListMs = 0;
  std::int64_t ClockStepAfterMs = 0;
  std::int64_t RedisClockStepMs = 0;
  std::int64_t WallClockStepMs = 0;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  LoggerConfig Logger;
  AuthConfig Auth;
  OAuthConfig OAuth;
  EmailConfig Email;
  RedisConfig Redis;
  SubscriptionConfig Subscription;
  ForwardConfig Forward;
  NodeConfig Node;
  AgentReleaseConfig AgentRelease;
  AdminConfig Admin;
  TelegramConfig Telegram;
  SchedulerConfig Scheduler;
  TestingConfig Testing;
};

// Loads the configuration from the file, TAVOK_* environment variables and the
// built-in defaults, stores it process-wide and returns it. The commands may
// adjust the returned record (server.mode) before any other task starts.
// env_name: the calling command's environment name; config_path: --config.
// Throws "failed to read config file: ..." or "failed to unmarshal config: ...".
std::shared_ptr<Config> Load(const std::string& env_name, const std::string& config_path);

// Reads one environment variable: its value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Load with the environment read through lookup_env instead of the process
// environment, so that callers (tests) need not change the real one.
std::shared_ptr<Config> Load(const std::string& env_name, const std::string& config_path, const EnvLookup& lookup_env);

// The record stored by the last Load, or null before any Load.
std::shared_ptr<const Config> Get();

}  // namespace tavok::shared::config
