// The yardstick for the HTTP layer: the least a Beast server can do to answer
// GET /health with the same body and content type as tavok — async
// keep-alive connections on a few io threads, no routing, no middleware, no
// worker hand-off, no logging.
//
//   tavok_minimal_beast_server PORT [THREADS]
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

const std::string kBody = R"({"status":"healthy","service":"tavok"})";

// Each pending read or write holds a shared_ptr to its session, so a connection lives as long as
// an operation is outstanding and is freed once a handler returns without starting another. Read
// and Answer alternate, so one request is in hand at a time.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}

  void Start() { Read(); }

 private:
  void Read() {
    // Clears the last request's fields and body before parsing into it again; buffer_ is kept, as
    // it may already hold the start of a pipelined request.
    req_ = {};
    http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      self->Answer();
    });
  }

  void Answer() {
    res_ = {};
    res_.version(req_.version());
    // Set after the version, which decides whether keep-alive is the default or needs a Connection
    // header.
    res_.keep_alive(req_.keep_alive());
    if (req_.method() == http::verb::get && req_.target() == "/health") {
      res_.result(http::status::ok);
      res_.set(http::field::content_type, "application/json; charset=utf-8");
      res_.body() = kBody;
    } else {
      res_.result(http::status::not_found);
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = "404 page not found";
    }
    // Needs the final body: it sets Content-Length (38 for kBody), by which a keep-alive client
    // finds the response's end.
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->res_.keep_alive()) {
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      self->Read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

void Accept(tcp::acceptor& acceptor, net::io_context& ioc) {
  // The accepted socket gets its own strand, so one session's handlers never overlap, whichever
  // thread runs them.
  acceptor.async_accept(net::make_strand(ioc), [&acceptor, &ioc](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session>(std::move(socket))->Start();
    }
    // Re-armed after a failed accept too, or one error would end accepting.
    if (acceptor.is_open()) Accept(acceptor, ioc);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " PORT [THREADS]\n";
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  // hardware_concurrency may return 0, hence the floor of 1; 8 cores give 4 threads.
  int threads = argc > 2 ? std::atoi(argv[2]) : std::max(1u, std::thread::hardware_concurrency() / 2);

  net::io_context ioc(threads);
  tcp::acceptor acceptor(net::make_strand(ioc), tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  Accept(acceptor, ioc);

  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { ioc.stop(); });

  std::vector<std::thread> pool;
  // Starts at 1 because the main thread also runs the context: 4 threads means 3 here.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
