/*
 * Carries a streamed response from writers on any thread to the session's strand, which drains it
 * in batches. mu_ guards the queue and the flags; writing_ marks a flush as posted or running, so
 * a second one is not started. Close lets queued pieces go out first, PeerGone discards them, and
 * both end in Fire, which runs the close callback at most once.
 */
#include "internal/interfaces/http/server/conn_stream.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/post.hpp>

#include "internal/interfaces/http/server/session.hpp"

namespace tavok::interfaces::http::server::detail {

namespace {

constexpr std::string_view kChunkEnd = "\r\n";

// Chunk sizes go out in hexadecimal: 26 bytes give "1a\r\n".
std::string ChunkSizeLine(std::size_t size) {
  char hex[20];
  auto [end, ec] = std::to_chars(hex, hex + sizeof(hex), size, 16);
  (void)ec;
  std::string line(hex, end);
  line.append("\r\n");
  return line;
}

}  // namespace

bool ConnStream::Write(std::string data) {
  if (data.empty()) return !Closed();  // an empty chunk would end the response
  if (!chunked_) return Queue(StreamPiece{std::move(data), nullptr, {}});
  std::string framed = ChunkSizeLine(data.size());
  framed.reserve(framed.size() + data.size() + kChunkEnd.size());
  framed.append(data).append(kChunkEnd);
  return Queue(StreamPiece{std::move(framed), nullptr, {}});
}

bool ConnStream::Write(std::shared_ptr<const std::string> data) {
  if (!data || data->empty()) return !Closed();
  if (!chunked_) return Queue(StreamPiece{{}, std::move(data), {}});
  std::string head = ChunkSizeLine(data->size());
  return Queue(StreamPiece{std::move(head), std::move(data), kChunkEnd});
}

bool ConnStream::Queue(StreamPiece piece) {
  const std::size_t size = piece.Size();
  std::lock_guard lock(mu_);
  if (closing_ || gone_) return false;
  if (queue_.size() >= limit_) return false;
  // With nothing held, a piece of any size is taken; otherwise the sum must fit. At a limit of
  // 100, 150 passes when held_ is 0, but 41 is refused when it is 60.
  if (held_ > 0 && held_ + size > byte_limit_) return false;
  held_ += size;
  queue_.push_back(std::move(piece));
  ScheduleLocked();
  return true;
}

void ConnStream::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_ || gone_) return;
    closing_ = true;
    // The terminating chunk skips both limits, so a full queue can still be ended properly.
    if (chunked_) queue_.push_back(StreamPiece{"0\r\n\r\n", nullptr, {}});
    ScheduleLocked();
  }
  if (auto s = session_.lock()) net::post(s->Executor(), [s] { s->EndStreamWithin(); });
  Fire();
}

void ConnStream::OnClose(std::function<void()> callback) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    if (fired_) {
      now = true;
    } else {
      on_close_ = std::move(callback);
    }
  }
  // Run outside the lock, since the callback may call back into this stream.
  if (now && callback) callback();
}

void ConnStream::TakeBatch(std::vector<StreamPiece>& out, bool& finished) {
  std::lock_guard lock(mu_);
  while (!queue_.empty()) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  finished = false;
  // Only an empty batch ends the flush, so the strand must ask again after writing the last
  // pieces.
  if (out.empty()) {
    writing_ = false;
    finished = closing_;
  }
}

void ConnStream::PeerGone() {
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    queue_.clear();
  }
  cancel_();
  Fire();
}

void ConnStream::ScheduleLocked() {
  if (writing_ || gone_) return;
  auto s = session_.lock();
  if (!s) {
    gone_ = true;
    return;
  }
  writing_ = true;
  net::post(s->Executor(), [s] { s->FlushStream(); });
}

void ConnStream::Fire() {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    cb = std::move(on_close_);
  }
  if (cb) cb();
}

}  // namespace tavok::interfaces::http::server::detail
