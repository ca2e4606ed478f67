// Delivered links against the real proxy programs Debian ships: for each
// protocol a subscription is seeded with one node (named as operators
// really name them), its link is fetched through /s/:token, the real server
// runs on loopback with the credential the node's agent is given (GET
// /agents/:nodesid/subscriptions with the node's token, or as an agent
// derives it), the real client is configured from the delivered link alone,
// or from the Clash entry alone (the small converters below), and a page
// is fetched through the tunnel. Every wait is bounded and polls for
// readiness; nothing sleeps a fixed time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "internal/shared/utils/crypto.hpp"
#include "tests/support/clash_schema.hpp"
#include "tests/support/process.hpp"
#include "tests/support/socket_io.hpp"
#include "tests/support/subscription_link_fixture.hpp"

namespace tavok::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Under CI on two cores the programs may take a while to come up.
constexpr std::chrono::seconds kReadyTimeout{30};

// The full path of a program (the launcher does not search PATH), or empty.
std::string Program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    if (fs::exists(std::string(dir) + name)) return std::string(dir) + name;
  }
  return {};
}
bool HaveProgram(const std::string& name) { return !Program(name).empty(); }

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitForPort(int port) {
  const auto deadline = Clock::now() + kReadyTimeout;
  while (Clock::now() < deadline) {
    if (const int fd = Connect(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool RecvExactly(int fd, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RecvAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// GET / from 127.0.0.1:target through a SOCKS5 proxy; the whole answer, or
// empty when any step fails.
std::string GetThroughSocks(int socks_port, int target_port) {
  const int fd = Connect(socks_port);
  if (fd < 0) return {};
  std::string reply;
  std::string request{"\x05\x01\x00", 3};
  bool ok = SendAll(fd, request) && RecvExactly(fd, 2, reply) && reply == std::string("\x05\x00", 2);
  if (ok) {
    std::string connect{"\x05\x01\x00\x01\x7f\x00\x00\x01", 8};
    connect.push_back(static_cast<char>((target_port >> 8) & 0xff));
    connect.push_back(static_cast<char>(target_port & 0xff));
    ok = SendAll(fd, connect) && RecvExactly(fd, 10, reply) && reply[1] == 0;
  }
  std::string answer;
  if (ok && SendAll(fd, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) answer = RecvAll(fd);
  ::close(fd);
  return answer;
}

// A page on loopback with a body no proxy could make up.
class LoopbackPage {
 public:
  LoopbackPage() : body_("interop-page-" + shared::utils::SHA256Hex(std::to_string(::getpid())).substr(0, 16)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackPage() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  const std::string& Body() const { return body_; }

 private:
  void Serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      SendAll(c, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_);
      ::close(c);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- the converters: delivered link -> what the real client needs.

struct Link {
  std::string scheme, userinfo, host, fragment;
  int port = 0;
  std::map<std::string, std::string> query;
};

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

Link ParseLink(std::string text) {
  Link link;
  const auto scheme_end = text.find("://");
  link.scheme = text.substr(0, scheme_end);
  text = text.substr(scheme_end + 3);
  if (const auto hash = text.find('#'); hash != std::string::npos) {
    link.fragment = PercentDecode(text.substr(hash + 1));
    text.resize(hash);
  }
  if (const auto q = text.find('?'); q != std::string::npos) {
    std::string query = text.substr(q + 1);
    text.resize(q);
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string pair = query.substr(0, amp);
      const auto eq = pair.find('=');
      link.query[pair.substr(0, eq)] = eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
      query = amp == std::string::npos ? "" : query.substr(amp + 1);
    }
  }
  const auto at = text.rfind('@');
  link.userinfo = PercentDecode(text.substr(0, at));
  const std::string hostport = text.substr(at + 1);
  const auto colon = hostport.rfind(':');
  link.host = hostport.substr(0, colon);
  if (link.host.starts_with('[')) link.host = link.host.substr(1, link.host.size() - 2);
  link.port = std::stoi(hostport.substr(colon + 1));
  return link;
}

// The one link of a delivered base64 list.
std::string OnlyLink(const std::string& body) {
  std::string links = shared::utils::Base64Decode(body);
  EXPECT_EQ(std::string::npos, links.find('\n')) << links;
  return links;
}

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// ---- the suite

class ProxyInteropTest : public SubscriptionLinkTest {
 protected:
  void SetUp() override {
    SubscriptionLinkTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    dir_ = MakeTempDir("interop");
  }
  void TearDown() override {
    servers_.clear();
    SubscriptionLinkTest::TearDown();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Seeds a node plan with one node and a subscription; the node's id.
  std::uint64_t Seed(LinkNode node, const std::string& token) {
    const auto plan = NewPlan();
    node.groups = {NewGroup(plan)};
    const auto id = NewNode(node);
    NewSubscription(plan, token);
    return id;
  }
  // The delivered base64 body's one link.
  std::string LinkOf(const std::string& token) {
    const auto r = Fetch("/s/" + token);
    EXPECT_EQ(200, r.status) << r.body;
    return OnlyLink(r.body);
  }
  std::string DeliveredLink(LinkNode node, const std::string& token) {
    Seed(std::move(node), token);
    return LinkOf(token);
  }
  // The delivered Clash document's one proxy, after the schema check.
  YAML::Node ClashEntryOf(const std::string& token) {
    const auto r = Fetch("/s/" + token + "/clash");
    EXPECT_EQ(200, r.status) << r.body;
    ExpectClashSchemaValid(r.body);
    const YAML::Node proxies = YAML::Load(r.body)["proxies"];
    EXPECT_EQ(1u, proxies.size()) << r.body;
    return proxies[0];
  }

  // What the node's agent is given: the data of GET /agents/:nodesid/<what>
  // through the real route table with the node's own token (seed the node
  // with token_hash SHA256Hex(token)).
  nlohmann::json AgentData(std::uint64_t node_id, const std::string& node_token, const std::string& what) {
    std::string sid;
    {
      shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
      *conn << "SELECT sid FROM nodes WHERE id = " + std::to_string(node_id), soci::into(sid);
    }
    const auto r =
        SendRequest(server_->Port(), "GET", "/agents/" + sid + "/" + what, {}, {{"X-Node-Token", node_token}});
    EXPECT_EQ(200, r.status) << r.body;
    return r.status == 200 ? nlohmann::json::parse(r.body)["data"] : nlohmann::json();
  }

  // The subscriber's password exactly as the node's agent is given it.
  std::string AgentPassword(std::uint64_t node_id, const std::string& node_token) {
    const auto data = AgentData(node_id, node_token, "subscriptions");
    EXPECT_EQ(1u, data.size()) << data.dump();
    return data.empty() ? std::string() : data[0]["password"].get<std::string>();
  }

  Process& Start(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.cwd = dir_;
    servers_.push_back(std::make_unique<Process>(argv, options));
    return *servers_.back();
  }

  // Fetches the page through the client's SOCKS port until it arrives or
  // the time is up (a client may accept before its tunnel is up).
  void ExpectPageThrough(int socks_port, const LoopbackPage& page) {
    ASSERT_TRUE(WaitForPort(socks_port)) << Logs();
    const auto deadline = Clock::now() + kReadyTimeout;
    std::string answer;
    while (Clock::now() < deadline) {
      answer = GetThroughSocks(socks_port, page.Port());
      if (answer.find(page.Body()) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no page through the tunnel; last answer: " << answer << "\n" << Logs();
  }

  std::string Logs() const {
    std::string out;
    for (const auto& p : servers_) out += "--- out:\n" + p->Out() + "\n--- err:\n" + p->Err() + "\n";
    return out;
  }

  std::string dir_;
  std::vector<std::unique_ptr<Process>> servers_;
  LoopbackPage page_;
};

TEST_F(ProxyInteropTest, ShadowsocksAEAD) {
  if (!HaveProgram("ss-server") || !HaveProgram("ss-local")) GTEST_SKIP() << "shadowsocks-libev is not installed";
  const int server_port = FreePort();
  const std::string token = "ssInteropTokenAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  Link link = ParseLink(DeliveredLink({.name = "ss aead",
                                       .protocol = "shadowsocks",
                                       .port = server_port,
                                       .config_columns = "encryption_method",
                                       .config_values = "'chacha20-ietf-poly1305'"},
                                      token));
  ASSERT_EQ("ss", link.scheme);
  ASSERT_EQ(server_port, link.port);
  const std::string userinfo = shared::utils::Base64Decode(link.userinfo);
  const std::string method = userinfo.substr(0, userinfo.find(':'));
  const std::string password = userinfo.substr(userinfo.find(':') + 1);

  // The node's side: the subscriber's password as the agent derives it.
  Start({Program("ss-server"), "-s", "127.0.0.1", "-p", std::to_string(server_port), "-k", CredentialOf(token), "-m",
         "chacha20-ietf-poly1305"});
  ASSERT_TRUE(WaitForPort(server_port)) << Logs();
  const int socks = FreePort();
  Start({Program("ss-local"), "-s", link.host, "-p", std::to_string(link.port), "-l", std::to_string(socks), "-b",
         "127.0.0.1", "-k", password, "-m", method});
  ExpectPageThrough(socks, page_);
}

// ---- Shadowsocks plugins: the node's server runs from its agent's record
// alone, and clients built from the delivered link and from the Clash entry
// reach the page through it.

// The Debian programs of each plugin, server and client side: simple-obfs
// ships obfs-server and obfs-local, the v2ray plugin is one program
// (ss-v2ray-plugin) that serves when its options say "server".
struct PluginPrograms {
  std::string server, client;
  std::string server_opts_extra;  // appended to the record's options
};
std::optional<PluginPrograms> ProgramsOf(const std::string& plugin) {
  if (plugin == "obfs-local" || plugin == "simple-obfs" || plugin == "obfs") {
    return PluginPrograms{"obfs-server", "obfs-local", ""};
  }
  if (plugin == "v2ray-plugin") return PluginPrograms{"ss-v2ray-plugin", "ss-v2ray-plugin", "server"};
  return std::nullopt;
}

std::string JoinOpts(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + ";" + b;
}

// What a SIP003 client runs, from the link's "plugin" parameter
// ("<name>;<options>").
struct ClientPlugin {
  std::string program, opts;
};
ClientPlugin ClientPluginOfLink(const std::string& parameter) {
  const auto semi = parameter.find(';');
  const std::string name = parameter.substr(0, semi);
  const std::string opts = semi == std::string::npos ? "" : parameter.substr(semi + 1);
  const auto programs = ProgramsOf(name);
  return {programs ? programs->client : name, opts};
}

// The same from a Clash entry: Clash's "obfs" is simple-obfs (mode, host),
// its "v2ray-plugin" takes mode, host, path and tls.
ClientPlugin ClientPluginOfClash(const YAML::Node& entry) {
  const std::string plugin = entry["plugin"].as<std::string>();
  const YAML::Node opts = entry["plugin-opts"];
  const auto text = [&](const char* key) { return opts[key] ? opts[key].as<std::string>() : std::string(); };
  if (plugin == "obfs") {
    std::string out = "obfs=" + text("mode");
    if (!text("host").empty()) out += ";obfs-host=" + text("host");
    return {"obfs-local", out};
  }
  std::string out;
  if (!text("host").empty()) out = JoinOpts(out, "host=" + text("host"));
  if (!text("path").empty()) out = JoinOpts(out, "path=" + text("path"));
  if (opts["tls"] && opts["tls"].as<bool>()) out = JoinOpts(out, "tls");
  return {"ss-v2ray-plugin", out};
}

class ShadowsocksPluginInteropTest : public ProxyInteropTest {
 protected:
  void TearDown() override {
    StopServers();
    ProxyInteropTest::TearDown();
  }
  // ss-server and ss-local stop their plugin on SIGTERM; killed outright
  // they would leave it running.
  void StopServers() {
    for (const auto& p : servers_) p->Signal(SIGTERM);
    for (const auto& p : servers_) p->Wait(std::chrono::milliseconds(5000));
    servers_.clear();
  }

  // The password the node's agent is given for the subscription of a link
  // token (the agent's list holds every subscriber of the node).
  std::string SubscriberPassword(std::uint64_t node_id, const std::string& node_token, const std::string& link_token) {
    std::string subscription_sid;
    {
      shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
      *conn << "SELECT sid FROM subscriptions WHERE link_token = '" + link_token + "'", soci::into(subscription_sid);
    }
    const nlohmann::json listed = AgentData(node_id, node_token, "subscriptions");
    for (const auto& s : listed) {
      if (s["subscription_id"] == subscription_sid) return s["password"].get<std::string>();
    }
    ADD_FAILURE() << "the agent is not given " << subscription_sid << ": " << listed.dump();
    return {};
  }

  // Starts ss-server as an agent would from the record: its port, cipher
  // and plugin with the plugin's options, the subscriber's password from
  // the agent's subscriber list.
  void StartServerFromRecord(const nlohmann::json& record, const std::string& password) {
    const std::string plugin = record.value("plugin", "");
    const auto programs = ProgramsOf(plugin);
    ASSERT_TRUE(programs) << "the record names no plugin an agent can run: " << record.dump();
    Start({Program("ss-server"), "-s", "127.0.0.1", "-p", std::to_string(record.at("server_port").get<int>()), "-k",
           password, "-m", record.at("encryption_method").get<std::string>(), "--plugin", Program(programs->server),
           "--plugin-opts", JoinOpts(record.value("plugin_opts", ""), programs->server_opts_extra)});
    ASSERT_TRUE(WaitForPort(record.at("server_port").get<int>())) << Logs();
  }

  void ExpectPageThroughClient(const std::string& host, int port, const std::string& password,
                               const std::string& method, const ClientPlugin& plugin) {
    SCOPED_TRACE(plugin.program + " " + plugin.opts);
    const int socks = FreePort();
    Start({Program("ss-local"), "-s", host, "-p", std::to_string(port), "-l", std::to_string(socks), "-b", "127.0.0.1",
           "-k", password, "-m", method, "--plugin", Program(plugin.program), "--plugin-opts", plugin.opts});
    ExpectPageThrough(socks, page_);
  }
};

TEST_F(ShadowsocksPluginInteropTest, TheRecordRunsTheServerOfThePluginTheClientsAreTold) {
  for (const char* program : {"ss-server", "ss-local", "obfs-server", "obfs-local", "ss-v2ray-plugin"}) {
    if (!HaveProgram(program)) GTEST_SKIP() << program << " is not installed";
  }
  struct Case {
    std::string plugin, opts_json;
  };
  const std::vector<Case> cases = {
      {"obfs-local", R"({"obfs": "http", "obfs-host": "www.example.com"})"},
      {"obfs-local", R"({"obfs": "tls", "obfs-host": "cdn.example.org"})"},
      {"v2ray-plugin", R"({"mode": "websocket", "host": "ws.example.com", "path": "/tunnel"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.opts_json);
    ++n;
    const int server_port = FreePort();
    const std::string token = "ssPluginInteropToken" + std::to_string(n) + std::string(22, 'P');
    const std::string node_token = "ss-plugin-node-token-" + std::to_string(n);
    const auto node = Seed({.name = "ss " + c.plugin + " " + std::to_string(n),
                            .protocol = "shadowsocks",
                            .port = server_port,
                            .token_hash = shared::utils::SHA256Hex(node_token),
                            .config_columns = "encryption_method, plugin, plugin_opts",
                            .config_values = "'chacha20-ietf-poly1305', '" + c.plugin + "', '" + c.opts_json + "'"},
                           token);
    // The agent listens where the links send clients (no port forward in
    // front of it here).
    Exec("UPDATE nodes SET agent_port = subscription_port WHERE id = " + std::to_string(node));

    const nlohmann::json record = AgentData(node, node_token, "config");
    ASSERT_EQ(c.plugin, record.value("plugin", "")) << record.dump();
    ASSERT_EQ(server_port, record.value("server_port", 0)) << record.dump();
    StartServerFromRecord(record, SubscriberPassword(node, node_token, token));
    if (HasFatalFailure()) return;

    Link link = ParseLink(LinkOf(token));
    ASSERT_EQ("ss", link.scheme);
    const std::string userinfo = shared::utils::Base64Decode(link.userinfo);
    const std::string method = userinfo.substr(0, userinfo.find(':'));
    const std::string password = userinfo.substr(userinfo.find(':') + 1);
    ExpectPageThroughClient(link.host, link.port, password, method, ClientPluginOfLink(link.query["plugin"]));

    const YAML::Node entry = ClashEntryOf(token);
    ASSERT_TRUE(entry["plugin"]) << YAML::Dump(entry);
    ExpectPageThroughClient(entry["server"].as<std::string>(), entry["port"].as<int>(),
                            entry["password"].as<std::string>(), entry["cipher"].as<std::string>(),
                            ClientPluginOfClash(entry));
    StopServers();
  }
}

TEST_F(ProxyInteropTest, ShadowsocksAEAD2022IsNotKnownToThePackagedPrograms) {
  // shadowsocks-libev 3.3.5 and v2ray 4.34 predate the 2022 methods: the
  // server refuses the cipher, so there is nothing to run a link against.
  if (!HaveProgram("ss-server")) GTEST_SKIP() << "shadowsocks-libev is not installed";
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(20000);
  const auto r = RunProcess(
      {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(FreePort()), "-k", "x", "-m", "2022-blake3-aes-128-gcm"},
      options);
  if (r.exit_code == 0 || r.timed_out) GTEST_FAIL() << "ss-server now knows 2022 methods: add the round trip";
  GTEST_SKIP() << "no packaged program speaks Shadowsocks 2022";
}

TEST_F(ProxyInteropTest, Trojan) {
  if (!HaveProgram("trojan")) GTEST_SKIP() << "trojan is not installed";
  const fs::path cert = fs::path(dir_) / "cert.pem";
  const fs::path key = fs::path(dir_) / "key.pem";
  const auto made =
      RunProcess({Program("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                  cert.string(), "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
  ASSERT_EQ(0, made.exit_code) << made.err;

  const int server_port = FreePort();
  const std::string token = "trojanInteropTokenBBBBBBBBBBBBBBBBBBBBBBBBB";
  Link link = ParseLink(DeliveredLink({.name = "trojan tcp",
                                       .protocol = "trojan",
                                       .port = server_port,
                                       .config_columns = "transport_protocol, sni, allow_insecure",
                                       .config_values = "'tcp', 'localhost', 0"},
                                      token));
  ASSERT_EQ("trojan", link.scheme);
  ASSERT_EQ("localhost", link.query["sni"]);

  nlohmann::json server{{"run_type", "server"},
                        {"local_addr", "127.0.0.1"},
                        {"local_port", server_port},
                        {"remote_addr", "127.0.0.1"},
                        {"remote_port", page_.Port()},
                        {"password", {CredentialOf(token)}},
                        {"log_level", 1},
                        {"ssl", {{"cert", cert.string()}, {"key", key.string()}}}};
  WriteFile(fs::path(dir_) / "server.json", server.dump());
  Start({Program("trojan"), "-c", (fs::path(dir_) / "server.json").string()});
  ASSERT_TRUE(WaitForPort(server_port)) << Logs();

  // The client trusts the test's own certificate and checks the name the
  // link asks for.
  const int socks = FreePort();
  nlohmann::json client{
      {"run_type", "client"},
      {"local_addr", "127.0.0.1"},
      {"local_port", socks},
      {"remote_addr", link.host},
      {"remote_port", link.port},
      {"password", {link.userinfo}},
      {"log_level", 1},
      {"ssl", {{"verify", true}, {"verify_hostname", true}, {"cert", cert.string()}, {"sni", link.query["sni"]}}}};
  WriteFile(fs::path(dir_) / "client.json", client.dump());
  Start({Program("trojan"), "-c", (fs::path(dir_) / "client.json").string()});
  ExpectPageThrough(socks, page_);
}

// Names as operators type them: the clients below are built from links and
// entries that carry these.
const char* const kHostileNodeNames[] = {
    "vmess #1, = & 100% \xF0\x9F\x9A\x80",
    "vless\nline \xE6\x9D\xB1\xE4\xBA\xAC @:",
    "h2 \xE2\x80\xA8 'q' \"q\"",
};

// v2ray as server and as clients; every outbound is built by the caller
// from what a client is given, and each must carry the page.
class V2RayInteropTest : public ProxyInteropTest {
 protected:
  void RunV2Ray(const nlohmann::json& inbound, const std::vector<nlohmann::json>& outbounds, int server_port) {
    nlohmann::json server{
        {"log", {{"loglevel", "warning"}}}, {"inbounds", {inbound}}, {"outbounds", {{{"protocol", "freedom"}}}}};
    WriteFile(fs::path(dir_) / "server.json", server.dump());
    Start({Program("v2ray"), "-config", (fs::path(dir_) / "server.json").string()});
    ASSERT_TRUE(WaitForPort(server_port)) << Logs();

    int n = 0;
    for (const auto& outbound : outbounds) {
      SCOPED_TRACE(outbound.dump());
      const int socks = FreePort();
      nlohmann::json client{
          {"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", "127.0.0.1"}, {"port", socks}, {"protocol", "socks"}, {"settings", {{"auth", "noauth"}}}}}},
          {"outbounds", {outbound}}};
      const fs::path file = fs::path(dir_) / ("client" + std::to_string(++n) + ".json");
      WriteFile(file, client.dump());
      Start({Program("v2ray"), "-config", file.string()});
      ExpectPageThrough(socks, page_);
    }
  }

  // A self-signed certificate for "localhost" in the test's folder.
  void MakeCertificate() {
    cert_ = (fs::path(dir_) / "cert.pem").string();
    key_ = (fs::path(dir_) / "key.pem").string();
    const auto made =
        RunProcess({Program("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out", cert_,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
    ASSERT_EQ(0, made.exit_code) << made.err;
  }

  std::string cert_, key_;
};

// The v2ray outbound a client builds from a delivered vmess:// link.
nlohmann::json OutboundFromVMessLink(const std::string& link) {
  const auto v = nlohmann::json::parse(shared::utils::Base64Decode(link.substr(8)));
  return {{"protocol", "vmess"},
          {"settings",
           {{"vnext",
             {{{"address", v["add"]},
               {"port", std::stoi(v["port"].get<std::string>())},
               {"users",
                {{{"id", v["id"]}, {"alterId", std::stoi(v["aid"].get<std::string>())}, {"security", v["scy"]}}}}}}}}},
          {"streamSettings", {{"network", v["net"]}}}};
}

// The v2ray outbound a client builds from a delivered vless:// link.
nlohmann::json OutboundFromVLESSLink(Link link) {
  return {{"protocol", "vless"},
          {"settings",
           {{"vnext",
             {{{"address", link.host},
               {"port", link.port},
               {"users", {{{"id", link.userinfo}, {"encryption", "none"}}}}}}}}},
          {"streamSettings", {{"network", link.query["type"]}}}};
}

// The v2ray outbound a client builds from a Clash VMess or VLESS entry:
// Clash's "h2" is v2ray's "http" (HTTP/2) transport.
nlohmann::json OutboundFromClash(const YAML::Node& p) {
  const std::string type = p["type"].as<std::string>();
  nlohmann::json user{{"id", p["uuid"].as<std::string>()}};
  if (type == "vmess") {
    user["alterId"] = p["alterId"].as<int>();
    user["security"] = p["cipher"].as<std::string>();
  } else {
    user["encryption"] = "none";
  }
  const std::string network = p["network"] ? p["network"].as<std::string>() : "tcp";
  nlohmann::json stream{{"network", network == "h2" ? "http" : network}};
  if (p["tls"] && p["tls"].as<bool>()) {
    stream["security"] = "tls";
    stream["tlsSettings"] = {{"serverName", p["sni"] ? p["sni"].as<std::string>() : ""},
                             {"allowInsecure", p["skip-cert-verify"] && p["skip-cert-verify"].as<bool>()}};
  }
  if (network == "h2") {
    const YAML::Node opts = p["h2-opts"];
    stream["httpSettings"] = {{"host", opts["host"].as<std::vector<std::string>>()},
                              {"path", opts["path"].as<std::string>()}};
  }
  return {
      {"protocol", type},
      {"settings",
       {{"vnext", {{{"address", p["server"].as<std::string>()}, {"port", p["port"].as<int>()}, {"users", {user}}}}}}},
      {"streamSettings", stream}};
}

const std::regex kCanonicalUUID("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

// The server holds the 64-hex password its agent is given; the client, from
// the link or the Clash entry alone, holds the canonical UUID of its first
// 16 bytes, and v2ray takes the two for the same user.
TEST_F(V2RayInteropTest, VMess) {
  if (!HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  const int server_port = FreePort();
  const std::string token = "vmessInteropTokenCCCCCCCCCCCCCCCCCCCCCCCCCC";
  const std::string node_token = "vmess-node-token";
  const auto node = Seed({.name = kHostileNodeNames[0],
                          .protocol = "vmess",
                          .port = server_port,
                          .token_hash = shared::utils::SHA256Hex(node_token),
                          .config_columns = "alter_id, security, transport_type, tls",
                          .config_values = "0, 'aes-128-gcm', 'tcp', 0"},
                         token);
  const std::string delivered = LinkOf(token);
  ASSERT_TRUE(delivered.starts_with("vmess://")) << delivered;
  const auto v = nlohmann::json::parse(shared::utils::Base64Decode(delivered.substr(8)));
  ASSERT_EQ("tcp", v["net"]);
  EXPECT_EQ(kHostileNodeNames[0], v["ps"]);
  const YAML::Node entry = ClashEntryOf(token);
  EXPECT_EQ(kHostileNodeNames[0], entry["name"].as<std::string>());

  const std::string password = AgentPassword(node, node_token);
  ASSERT_EQ(64u, password.size());
  EXPECT_TRUE(std::regex_match(v["id"].get<std::string>(), kCanonicalUUID)) << v["id"];
  const nlohmann::json inbound{{"listen", "127.0.0.1"},
                               {"port", server_port},
                               {"protocol", "vmess"},
                               {"settings", {{"clients", {{{"id", password}, {"alterId", 0}}}}}}};
  RunV2Ray(inbound, {OutboundFromVMessLink(delivered), OutboundFromClash(entry)}, server_port);
}

TEST_F(V2RayInteropTest, VLESS) {
  if (!HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  const int server_port = FreePort();
  const std::string token = "vlessInteropTokenDDDDDDDDDDDDDDDDDDDDDDDDDD";
  const std::string node_token = "vless-node-token";
  const auto node = Seed({.name = kHostileNodeNames[1],
                          .protocol = "vless",
                          .port = server_port,
                          .token_hash = shared::utils::SHA256Hex(node_token),
                          .config_columns = "transport_type, security",
                          .config_values = "'tcp', 'none'"},
                         token);
  Link link = ParseLink(LinkOf(token));
  ASSERT_EQ("vless", link.scheme);
  ASSERT_EQ("tcp", link.query["type"]);
  EXPECT_EQ(kHostileNodeNames[1], link.fragment);
  EXPECT_TRUE(std::regex_match(link.userinfo, kCanonicalUUID)) << link.userinfo;
  const YAML::Node entry = ClashEntryOf(token);

  const nlohmann::json inbound{
      {"listen", "127.0.0.1"},
      {"port", server_port},
      {"protocol", "vless"},
      {"settings", {{"decryption", "none"}, {"clients", {{{"id", AgentPassword(node, node_token)}}}}}}};
  RunV2Ray(inbound, {OutboundFromVLESSLink(link), OutboundFromClash(entry)}, server_port);
}

// VMess over HTTP/2 with TLS, the client built from the Clash entry alone:
// "network: h2" with its h2-opts reaches the real HTTP/2 transport.
TEST_F(V2RayInteropTest, VMessOverHTTP2FromTheClashEntry) {
  if (!HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  MakeCertificate();
  if (HasFatalFailure()) return;
  const int server_port = FreePort();
  const std::string token = "vmessH2InteropTokenEEEEEEEEEEEEEEEEEEEEEEEE";
  const std::string node_token = "vmess-h2-node-token";
  const auto node = Seed({.name = kHostileNodeNames[2],
                          .protocol = "vmess",
                          .port = server_port,
                          .token_hash = shared::utils::SHA256Hex(node_token),
                          .config_columns = "alter_id, security, transport_type, host, path, tls, sni, allow_insecure",
                          .config_values = "0, 'auto', 'http', 'localhost', '/h2path', 1, 'localhost', 1"},
                         token);
  const YAML::Node entry = ClashEntryOf(token);
  ASSERT_EQ("h2", entry["network"].as<std::string>());
  EXPECT_EQ(kHostileNodeNames[2], entry["name"].as<std::string>());

  const nlohmann::json inbound{{"listen", "127.0.0.1"},
                               {"port", server_port},
                               {"protocol", "vmess"},
                               {"settings", {{"clients", {{{"id", AgentPassword(node, node_token)}, {"alterId", 0}}}}}},
                               {"streamSettings",
                                {{"network", "http"},
                                 {"security", "tls"},
                                 {"tlsSettings", {{"certificates", {{{"certificateFile", cert_}, {"keyFile", key_}}}}}},
                                 {"httpSettings", {{"host", {"localhost"}}, {"path", "/h2path"}}}}}};
  RunV2Ray(inbound, {OutboundFromClash(entry)}, server_port);
}

}  // namespace
}  // namespace tavok::testing
