#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/interfaces/http/server/conn_stream.hpp"
#include "internal/interfaces/http/server/server_core.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::interfaces::http::server::detail {

namespace bhttp = boost::beast::http;

// One connection. Everything but RunHandler runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& srv, tcp::socket socket);

  ~Session() { srv_.Unregister(this); }

  const net::any_io_executor& Executor() const { return exec_; }

  void Start() { DoRead(); }

  void CloseIfIdle() {
    if (state_ == State::Idle) Close();
  }

  void Close();

  void FlushStream();
  // On the strand, once the stream's writer is closed: what is left to send
  // gets as long as a response's write (and no more than the stall
  // time-out without progress). A peer that has stopped reading (the
  // reason a stream is usually ended) would otherwise keep the connection,
  // and the bytes stuck in it, for as long as it stays.
  void EndStreamWithin() {
    if (state_ != State::Streaming) return;
    stream_end_by_ = Clock::now() + srv_.opts.write_timeout;
    ArmStreamDeadline();
  }

  // For the sweeper (any thread): whether the current phase's deadline has
  // passed. 0 means no deadline.
  bool Expired(std::int64_t now_ns) const {
    std::int64_t d = deadline_ns_.load(std::memory_order_relaxed);
    return d != 0 && d <= now_ns;
  }

  // On the strand: the sweeper saw the deadline pass; the phase may have
  // moved on since.
  void CloseIfExpired();

  static std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

 private:
  void SetDeadline(Clock::time_point at) {
    deadline_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(),
                       std::memory_order_relaxed);
  }
  void ClearDeadline() { deadline_ns_.store(0, std::memory_order_relaxed); }

  enum class State { Idle, Reading, Processing, Writing, Streaming, Closing, Upgraded, Closed };

  void DoRead();

  void BeginRequest();

  void ReadMore();

  void OnRead(beast::error_code ec, std::size_t n);

  void ParseBuffered();

  // A client that announced its body with "Expect: 100-continue" waits for
  // the go-ahead before sending it.
  bool SendContinueIfAsked();

  void AnswerParseError(beast::error_code ec);

  // Answers a request that is not read to its end and closes the connection:
  // whatever follows cannot be told apart from the request's own bytes.
  void Refuse(std::string answer);

  void Dispatch();

  // On a worker thread, or on the strand for chains that never block.
  void RunHandler(std::unique_ptr<Context> owned, shared::Context::Canceller cancel, bool keep_alive, bool on_strand);

  // Head and body go out as two buffers of one gathered write.
  void WriteResponse(std::string head, std::string body, bool close);

  void OnWrite(beast::error_code ec);

  void LingerAndClose();

  void Drain();

  // ---- streams

  // On a worker thread, inside the handler.
  std::shared_ptr<StreamWriter> StartStream(Context& c, const shared::Context::Canceller& cancel);

  void BeginStream(const std::shared_ptr<ConnStream>& writer);

  // Reads (and drops) whatever arrives so that the peer's close is noticed.
  void WatchPeer();

  // A stream's deadline: while a write is under way, the stall time-out
  // from its last progress; once the stream is ended, no later than its
  // end's bound; otherwise none.
  void ArmStreamDeadline();
  // Between the pieces of a write: bytes went out, the peer is reading.
  void StreamProgress();
  // Bytes the socket holds that the peer has not taken yet.
  std::size_t UnsentBytes();

  // ---- upgrade

  void HandOver(const UpgradeFunc& upgrade, const Request& request);

  ServerCore& srv_;
  beast::tcp_stream stream_;
  net::any_io_executor exec_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string peer_ip_;
  std::uint16_t peer_port_ = 0;
  State state_ = State::Idle;
  std::atomic<std::int64_t> deadline_ns_{0};
  bool first_request_ = true;
  bool continue_sent_ = false;
  bool head_checked_ = false;
  Clock::time_point read_deadline_{};
  std::string out_;
  std::string out_body_;
  bool close_after_write_ = false;
  // The request was refused before all of it was read.
  bool linger_after_write_ = false;
  std::array<char, 512> discard_{};
  std::size_t lingered_ = 0;

  std::shared_ptr<ConnStream> stream_writer_;
  std::vector<StreamPiece> batch_;
  std::vector<net::const_buffer> batch_bufs_;
  bool stream_writing_ = false;
  Clock::time_point stream_progress_{};
  Clock::time_point stream_end_by_ = Clock::time_point::max();
  std::size_t stream_unsent_ = 0;  // at the last progress
};

}  // namespace tavok::interfaces::http::server::detail
