// Node changes pushed across server processes: opens one node-agent
// websocket per token, the first half on PORT_A and the rest on PORT_B
// (a "status" every 4 s each, the server's pings answered), then changes
// CHANGES nodes through PORT_A (PUT /nodes/:id with a new agent_port, one
// after the other), alternately a node whose agent is on PORT_A and one
// whose agent is on PORT_B, and times each change from the request's
// start to its "config_sync" reaching the agent. For scale it times GET
// /health on the same connection too.
//
//   tavok_push_bench PORT_A PORT_B TOKENS_FILE SIDS_FILE JWT [CHANGES] [THREADS]
//
// TOKENS_FILE and SIDS_FILE hold a node's plain token and public id per
// line, in the same order. Output: one line per group, "same_process",
// "other_process" (sent to arrived), "answer" (sent to the PUT's answer,
// the part of the delay that is the change itself) and "health": count,
// missing, p50, p99 and max in microseconds.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kStatus =
    R"({"type":"status","timestamp":0,"data":{"cpu_percent":12.5,"memory_percent":40.25,"disk_percent":50,)"
    R"("agent_version":"2.1.0","platform":"linux","arch":"amd64"}})";

std::atomic<long> g_opened{0}, g_failed{0}, g_closed{0};
std::mutex g_mu;
// The port a change set, to when its "config_sync" arrived.
std::map<int, Clock::time_point> g_arrivals;

// The "server_port" of a change notice ("config_sync" with "full_sync":false).
int ChangedPort(const std::string& text) {
  if (text.find("\"type\":\"config_sync\"") == std::string::npos) return 0;
  if (text.find("\"full_sync\":false") == std::string::npos) return 0;
  const auto at = text.find("\"server_port\":");
  if (at == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + 14);
}

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(net::io_context& io, tcp::endpoint ep, std::string target, std::chrono::milliseconds first)
      : ws_(net::make_strand(io)), timer_(ws_.get_executor()), ep_(ep), target_(std::move(target)), first_(first) {}

  void Start() {
    beast::get_lowest_layer(ws_).async_connect(ep_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return void(++g_failed);
      self->ws_.async_handshake("127.0.0.1", self->target_, [self](beast::error_code ec2) {
        if (ec2) return void(++g_failed);
        ++g_opened;
        self->Read();
        self->Schedule(self->first_);
      });
    });
  }

 private:
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        ++g_closed;
        self->timer_.cancel();
        return;
      }
      const auto now = Clock::now();
      const int port = ChangedPort(beast::buffers_to_string(self->buf_.data()));
      self->buf_.consume(self->buf_.size());
      if (port != 0) {
        std::lock_guard lock(g_mu);
        g_arrivals.emplace(port, now);
      }
      self->Read();
    });
  }
  void Schedule(std::chrono::milliseconds in) {
    timer_.expires_after(in);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->ws_.text(true);
      self->ws_.async_write(net::buffer(kStatus), [self](beast::error_code ec2, std::size_t) {
        if (!ec2) self->Schedule(std::chrono::seconds(4));
      });
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  tcp::endpoint ep_;
  std::string target_;
  std::chrono::milliseconds first_;
};

std::vector<std::string> Lines(const char* path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

void Report(const std::string& name, std::vector<long> us, long missing) {
  std::sort(us.begin(), us.end());
  auto at = [&us](double q) { return us.empty() ? 0L : us[static_cast<std::size_t>(q * (us.size() - 1))]; };
  std::cout << name << " count=" << us.size() << " missing=" << missing << " p50_us=" << at(0.5)
            << " p99_us=" << at(0.99) << " max_us=" << (us.empty() ? 0 : us.back()) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: tavok_push_bench PORT_A PORT_B TOKENS_FILE SIDS_FILE JWT [CHANGES] [THREADS]\n";
    return 2;
  }
  const auto port_a = static_cast<unsigned short>(std::atoi(argv[1]));
  const auto port_b = static_cast<unsigned short>(std::atoi(argv[2]));
  const auto tokens = Lines(argv[3]);
  const auto sids = Lines(argv[4]);
  const std::string jwt = argv[5];
  const int changes = argc > 6 ? std::atoi(argv[6]) : 100;
  const int threads = argc > 7 ? std::atoi(argv[7]) : 2;
  const std::size_t half = tokens.size() / 2;

  net::io_context io;
  const auto loopback = net::ip::make_address("127.0.0.1");
  std::mt19937 rng(7);
  std::uniform_int_distribution<long> spread(0, 3999);
  std::vector<std::shared_ptr<Agent>> agents;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    agents.push_back(std::make_shared<Agent>(io, tcp::endpoint(loopback, i < half ? port_a : port_b),
                                             "/ws/node-agent?token=" + tokens[i],
                                             std::chrono::milliseconds(spread(rng))));
  }
  auto guard = net::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (std::size_t i = 0; i < agents.size(); ++i) {
    agents[i]->Start();
    if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < 300 && g_opened + g_failed < static_cast<long>(agents.size()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The full syncs of the connections settle.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::cout << "agents opened=" << g_opened << " failed=" << g_failed << " (" << half << " on A, "
            << tokens.size() - half << " on B)" << std::endl;

  // One keep-alive connection to A for the changes and the /health probes.
  net::io_context client_io;
  beast::tcp_stream http_conn(client_io);
  http_conn.connect(tcp::endpoint(loopback, port_a));
  beast::flat_buffer buf;
  auto call = [&](http::verb verb, const std::string& target, const std::string& body) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + jwt);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    http::write(http_conn, req);
    http::response<http::string_body> res;
    http::read(http_conn, buf, res);
    return res.result_int();
  };

  std::vector<Clock::time_point> sent(changes);
  std::vector<long> answer_us;
  std::vector<bool> same(changes);
  int refused = 0;
  for (int i = 0; i < changes; ++i) {
    // Even changes: a node whose agent is on A (the process changed);
    // odd ones: a node whose agent is on B.
    same[i] = i % 2 == 0;
    const std::size_t node = same[i] ? (i / 2) % half : half + (i / 2) % (tokens.size() - half);
    const int port = 20000 + i;
    sent[i] = Clock::now();
    if (call(http::verb::put, "/nodes/" + sids[node], "{\"agent_port\":" + std::to_string(port) + "}") != 200) {
      ++refused;
    }
    answer_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent[i]).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<long> same_us, other_us;
  long same_missing = 0, other_missing = 0;
  {
    std::lock_guard lock(g_mu);
    for (int i = 0; i < changes; ++i) {
      auto it = g_arrivals.find(20000 + i);
      if (it == g_arrivals.end()) {
        ++(same[i] ? same_missing : other_missing);
        continue;
      }
      (same[i] ? same_us : other_us)
          .push_back(std::chrono::duration_cast<std::chrono::microseconds>(it->second - sent[i]).count());
    }
  }
  std::vector<long> health_us;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    call(http::verb::get, "/health", "");
    health_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  }
  std::cout << "changes=" << changes << " refused=" << refused << std::endl;
  Report("same_process", same_us, same_missing);
  Report("other_process", other_us, other_missing);
  Report("answer", answer_us, 0);
  Report("health", health_us, 0);
  std::_Exit(0);
}
