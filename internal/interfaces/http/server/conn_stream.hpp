#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::interfaces::http::server::detail {

class Session;

// One write as it goes out: bytes of its own, or bytes shared with other
// streams (kept by reference, never copied), with the chunk framing of an
// HTTP/1.1 response around them.
struct StreamPiece {
  std::string head;  // the chunk's size line, or the whole of an own write
  std::shared_ptr<const std::string> shared;
  std::string_view tail;  // the chunk's end

  std::size_t Size() const { return head.size() + (shared ? shared->size() : 0) + tail.size(); }
};

// The writer behind Context::Stream: a bounded queue drained by the
// connection's strand. Writers on any thread only queue and, when no flush
// is under way, post one through the session. It keeps nothing of the
// server's I/O loop itself (no executor copy): the last owner may drop it on
// any thread, the server's end included.
class ConnStream final : public StreamWriter {
 public:
  ConnStream(std::weak_ptr<Session> session, std::size_t limit, std::size_t byte_limit, bool chunked,
             shared::Context::Canceller cancel)
      : session_(std::move(session)),
        limit_(limit),
        byte_limit_(byte_limit),
        chunked_(chunked),
        cancel_(std::move(cancel)) {}

  bool Write(std::string data) override;
  bool Write(std::shared_ptr<const std::string> data) override;

  void Close() override;

  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closing_ || gone_;
  }

  void OnClose(std::function<void()> callback) override;

  // The header block goes first; the first flush is started by the session.
  void Prime(std::string head) {
    std::lock_guard lock(mu_);
    queue_.push_front(StreamPiece{std::move(head), nullptr, {}});
    writing_ = true;
  }

  // On the strand: a batch of `bytes` has been written.
  void Sent(std::size_t bytes) {
    std::lock_guard lock(mu_);
    held_ -= std::min(held_, bytes);
  }

  // On the strand: everything queued so far. `finished` is set when nothing
  // is left and the writer was closed; the flush then ends.
  void TakeBatch(std::vector<StreamPiece>& out, bool& finished);

  // The peer went away or the connection failed. The request's context is
  // cancelled before the close callback runs, so the callback sees it so.
  void PeerGone();

 private:
  bool Queue(StreamPiece piece);

  void ScheduleLocked();

  void Fire();

  std::weak_ptr<Session> session_;
  std::size_t limit_;
  std::size_t byte_limit_;
  bool chunked_;
  shared::Context::Canceller cancel_;

  mutable std::mutex mu_;
  std::deque<StreamPiece> queue_;
  std::size_t held_ = 0;  // bytes queued or being written (the head aside)
  bool closing_ = false;
  bool gone_ = false;
  bool writing_ = false;
  bool fired_ = false;
  std::function<void()> on_close_;
};

}  // namespace tavok::interfaces::http::server::detail
