// Many node agents on one server: opens one websocket per token on
// /ws/node-agent, sends a "status" report from each every STATUS_SECONDS
// (spread over the period), reads everything the server sends (Beast
// answers the server's pings while a read is pending), and after HOLD
// seconds prints how many connections are still open.
//
//   tavok_ws_agents PORT TOKENS_FILE HOLD_SECONDS [STATUS_SECONDS] [THREADS]
//
// TOKENS_FILE holds one plain node token per line. The output is one line:
// "opened=N failed=N alive=N closed=N frames_in=N status_out=N".
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::atomic<long> g_opened{0}, g_failed{0}, g_closed{0}, g_frames{0}, g_status{0};

const std::string kStatus =
    R"({"type":"status","timestamp":0,"data":{"cpu_percent":12.5,"memory_percent":40.25,"disk_percent":50,)"
    R"("uptime_seconds":3600,"tcp_connections":12,"network_rx_rate":1000,"network_tx_rate":2000,)"
    R"("agent_version":"2.1.0","platform":"linux","arch":"amd64"}})";

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(net::io_context& io, tcp::endpoint ep, std::string target, std::chrono::milliseconds period,
        std::chrono::milliseconds first)
      : ws_(net::make_strand(io)),
        timer_(ws_.get_executor()),
        ep_(ep),
        target_(std::move(target)),
        period_(period),
        first_(first) {}

  void Start() {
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
        self->Schedule(self->period_);
      });
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  tcp::endpoint ep_;
  std::string target_;
  std::chrono::milliseconds period_, first_;
  std::atomic<bool> open_{false}, closed_{false};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: tavok_ws_agents PORT TOKENS_FILE HOLD_SECONDS [STATUS_SECONDS] [THREADS]\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int hold = std::atoi(argv[3]);
  const int status_seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const int threads = argc > 5 ? std::atoi(argv[5]) : 2;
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
  for (const auto& t : tokens) {
    agents.push_back(
        std::make_shared<Agent>(io, ep, "/ws/node-agent?token=" + t, period, std::chrono::milliseconds(spread(rng))));
  }
  auto guard = net::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  // Connect in batches, so that the listen backlog is not the figure.
  for (std::size_t i = 0; i < agents.size(); ++i) {
    agents[i]->Start();
    if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  long alive = 0;
  for (const auto& a : agents) alive += a->Open() ? 1 : 0;
  std::cout << "opened=" << g_opened << " failed=" << g_failed << " alive=" << alive << " closed=" << g_closed
            << " frames_in=" << g_frames << " status_out=" << g_status << std::endl;
  std::_Exit(0);
}
