// Many node agents on one server: opens one websocket per token on
// /ws/node-agent, sends a "status" report from each every STATUS_SECONDS
// (spread over the period), reads everything the server sends (Beast
// answers the server's pings while a read is pending), and prints how many
// connections are still open at the end.
//
//   tavok_ws_agents PORT TOKENS_FILE HOLD_SECONDS [STATUS_SECONDS] [THREADS]
//                   [JWT_FILE STREAMS_PER_JWT]
//
// TOKENS_FILE holds one plain node token per line. The connections come
// from SOURCES loopback addresses (127.0.1.1 up, default 64), so that the
// ports of one source address do not run out at tens of thousands of
// agents.
//
// Once every connection is open (or has failed) and SETTLE seconds more
// have passed (the connections' first configuration and subscriber syncs),
// it prints "window-start status_out=N" and, HOLD_SECONDS later,
// "window-end status_out=N": the reports sent in between are what a
// caller that samples the server's CPU time at those two lines divides by.
// It then waits for a line on standard input (the caller has read what it
// measures) before it counts and ends.
// The last line is "opened=N failed=N alive=N closed=N frames_in=N
// status_out=N cpu_s=S", cpu_s being this program's own CPU time. With a
// JWT_FILE (one administrator access token per line), that many GET
// /nodes/events streams are held per token as well, and a further line
// reports the "nodes:status" frames they received: count, per second, and
// the delay from the frame's id (its creation, Unix ms) to its arrival
// (p50, p99, max).
//
// With TRAFFIC=1 in the environment every status report is followed by a
// "traffic" event naming TRAFFIC_ITEMS (default 5) of the subscriptions
// "sub_bench0000001" to "sub_bench0000050", a few bytes each.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/status_report.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::atomic<long> g_opened{0}, g_failed{0}, g_closed{0}, g_frames{0}, g_status{0};

// A status report as an agent sends it (bench/status_report.hpp).
const std::string kStatus(tavok::bench::kStatusReport);

// A node's traffic event: `items` subscriptions of the 50, from `first`.
std::string TrafficEvent(int first, int items) {
  std::string out =
      R"({"type":"event","timestamp":0,"data":{"event_type":"traffic","message":"traffic report","extra":[)";
  for (int i = 0; i < items; ++i) {
    char item[128];
    std::snprintf(item, sizeof(item), R"(%s{"subscription_id":"sub_bench%07d","upload":%d,"download":%d})",
                  i == 0 ? "" : ",", (first + i) % 50 + 1, 1000 + i, 5000 + i);
    out.append(item);
  }
  out.append("]}}");
  return out;
}

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(net::io_context& io, tcp::endpoint ep, net::ip::address source, std::string target,
        std::chrono::milliseconds period, std::chrono::milliseconds first, std::string traffic)
      : ws_(net::make_strand(io)),
        timer_(ws_.get_executor()),
        ep_(ep),
        source_(source),
        target_(std::move(target)),
        period_(period),
        first_(first),
        traffic_(std::move(traffic)) {}

  void Start() {
    // The source address is bound before the connect, its port chosen by the
    // connect (IP_BIND_ADDRESS_NO_PORT), so each source address has the whole
    // ephemeral range towards the server.
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) {
      const int one = 1;
      ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
      socket.bind(tcp::endpoint(source_, 0), ec);
    }
    if (ec) return Fail();
    beast::get_lowest_layer(ws_).async_connect(ep_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Fail();
      self->ws_.async_handshake("127.0.0.1", self->target_, [self](beast::error_code ec2) {
        if (ec2) return self->Fail();
        ++g_opened;
        self->open_ = true;
        self->Read();
        self->Schedule(self->first_);
      });
    });
  }

  bool Open() const { return open_ && !closed_; }

 private:
  void Fail() { ++g_failed; }
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        if (!self->closed_) ++g_closed;
        self->closed_ = true;
        self->timer_.cancel();
        return;
      }
      ++g_frames;
      self->buf_.consume(self->buf_.size());
      self->Read();
    });
  }
  void Schedule(std::chrono::milliseconds in) {
    timer_.expires_after(in);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->ws_.text(true);
      self->ws_.async_write(net::buffer(kStatus), [self](beast::error_code ec2, std::size_t) {
        if (ec2) return;
        ++g_status;
        if (self->traffic_.empty()) return self->Schedule(self->period_);
        self->ws_.async_write(net::buffer(self->traffic_), [self](beast::error_code ec3, std::size_t) {
          if (ec3) return;
          self->Schedule(self->period_);
        });
      });
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  tcp::endpoint ep_;
  net::ip::address source_;
  std::string target_;
  std::chrono::milliseconds period_, first_;
  std::string traffic_;  // empty: status reports only
  std::atomic<bool> open_{false}, closed_{false};
};

// One administrator event stream; records the delay of every
// "nodes:status" frame.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(net::io_context& io, tcp::endpoint ep, std::string jwt)
      : socket_(net::make_strand(io)), ep_(ep), jwt_(std::move(jwt)) {}

  void Start() {
    socket_.async_connect(ep_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->request_ = "GET /nodes/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + self->jwt_ +
                       "\r\nAccept: text/event-stream\r\n\r\n";
      net::async_write(self->socket_, net::buffer(self->request_), [self](beast::error_code ec2, std::size_t) {
        if (!ec2) self->Read();
      });
    });
  }

  static std::vector<long>& Delays() {
    static std::vector<long> d;
    return d;
  }
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }

 private:
  void Read() {
    socket_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return;
      self->text_.append(self->chunk_.data(), n);
      self->Scan();
      self->Read();
    });
  }
  // Frames are "id: <ms>-<seq>\nevent: <type>\ndata: ...\n\n".
  void Scan() {
    for (;;) {
      const auto end = text_.find("\n\n");
      if (end == std::string::npos) break;
      const std::string frame = text_.substr(0, end);
      text_.erase(0, end + 2);
      const auto id = frame.find("id: ");
      if (id == std::string::npos || frame.find("event: nodes:status") == std::string::npos) continue;
      const long sent = std::atol(frame.c_str() + id + 4);
      const long now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      std::lock_guard lock(Mu());
      Delays().push_back(now - sent);
    }
  }

  tcp::socket socket_;
  tcp::endpoint ep_;
  std::string jwt_, request_, text_;
  std::array<char, 16384> chunk_{};
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

double OwnCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: tavok_ws_agents PORT TOKENS_FILE HOLD_SECONDS [STATUS_SECONDS] [THREADS]"
                 " [JWT_FILE STREAMS_PER_JWT]\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int hold = std::atoi(argv[3]);
  const int status_seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const int threads = argc > 5 ? std::atoi(argv[5]) : 2;
  const int sources = std::max(1, EnvInt("SOURCES", 64));
  const int settle = EnvInt("SETTLE", 10);
  const int connect_wait = EnvInt("CONNECT_WAIT", 300);
  const bool traffic = EnvInt("TRAFFIC", 0) == 1;
  const int traffic_items = std::clamp(EnvInt("TRAFFIC_ITEMS", 5), 1, 50);
  std::vector<std::string> jwts;
  const int per_jwt = argc > 7 ? std::atoi(argv[7]) : 0;
  if (argc > 7) {
    std::ifstream jin(argv[6]);
    for (std::string line; std::getline(jin, line);) {
      if (!line.empty()) jwts.push_back(line);
    }
  }
  std::vector<std::string> tokens;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) tokens.push_back(line);
  }

  net::io_context io;
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  const std::chrono::milliseconds period(status_seconds * 1000);
  std::mt19937 rng(7);
  std::uniform_int_distribution<long> spread(0, period.count() - 1);
  std::vector<std::shared_ptr<Agent>> agents;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // 127.0.1.1, 127.0.1.2, ...: any 127/8 address reaches the loopback.
    const auto s = static_cast<unsigned>(i % static_cast<std::size_t>(sources));
    const net::ip::address_v4 source((127U << 24) | (1U << 8) | (s + 1));
    agents.push_back(std::make_shared<Agent>(
        io, ep, source, "/ws/node-agent?token=" + tokens[i], period, std::chrono::milliseconds(spread(rng)),
        traffic ? TrafficEvent(static_cast<int>(i % 50), traffic_items) : std::string()));
  }
  auto guard = net::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  // Connect in batches, so that the listen backlog is not the figure.
  for (std::size_t i = 0; i < agents.size(); ++i) {
    agents[i]->Start();
    if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::shared_ptr<Stream>> streams;
  for (const auto& jwt : jwts) {
    for (int i = 0; i < per_jwt; ++i) {
      streams.push_back(std::make_shared<Stream>(io, ep, jwt));
      streams.back()->Start();
    }
  }
  // Every connection settled one way or the other, or no progress for the
  // wait allowed.
  const auto want = static_cast<long>(agents.size());
  auto last_progress = std::chrono::steady_clock::now();
  long last = -1;
  while (g_opened + g_failed < want) {
    const long now_done = g_opened + g_failed;
    if (now_done != last) {
      last = now_done;
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(connect_wait)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  {
    // The streams' figures cover the window too.
    std::lock_guard lock(Stream::Mu());
    Stream::Delays().clear();
  }
  std::cout << "window-start status_out=" << g_status << std::endl;
  const auto window_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  std::cout << "window-end status_out=" << g_status << std::endl;
  // The caller reads what it measures while this program still runs; a
  // line (or the end) on standard input lets it finish.
  std::string go;
  std::getline(std::cin, go);
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
  long alive = 0;
  for (const auto& a : agents) alive += a->Open() ? 1 : 0;
  std::cout << "opened=" << g_opened << " failed=" << g_failed << " alive=" << alive << " closed=" << g_closed
            << " frames_in=" << g_frames << " status_out=" << g_status << " cpu_s=" << OwnCPUSeconds() << std::endl;
  if (!streams.empty()) {
    std::vector<long> d;
    {
      std::lock_guard lock(Stream::Mu());
      d = Stream::Delays();
    }
    std::sort(d.begin(), d.end());
    auto at = [&d](double q) { return d.empty() ? 0L : d[static_cast<std::size_t>(q * (d.size() - 1))]; };
    std::cout << "streams=" << streams.size() << " status_frames=" << d.size()
              << " frames_per_s=" << static_cast<long>(static_cast<double>(d.size()) / std::max(1.0, window))
              << " delay_ms_p50=" << at(0.5) << " delay_ms_p99=" << at(0.99)
              << " delay_ms_max=" << (d.empty() ? 0 : d.back()) << std::endl;
  }
  std::_Exit(0);
}
