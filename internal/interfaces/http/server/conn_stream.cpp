#include "internal/interfaces/http/server/conn_stream.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/post.hpp>

#include "internal/interfaces/http/server/session.hpp"

namespace tavok::interfaces::http::server::detail {

bool ConnStream::Write(std::string data) {
  std::lock_guard lock(mu_);
  if (closing_ || gone_) return false;
  if (queue_.size() >= limit_) return false;
  if (data.empty()) return true;  // an empty chunk would end the response
  if (held_ > 0 && held_ + data.size() > byte_limit_) return false;
  if (chunked_) {
    char hex[20];
    auto [end, ec] = std::to_chars(hex, hex + sizeof(hex), data.size(), 16);
    (void)ec;
    std::string framed;
    framed.reserve(data.size() + 24);
    framed.append(hex, end);
    framed.append("\r\n");
    framed.append(data);
    framed.append("\r\n");
    held_ += framed.size();
    queue_.push_back(std::move(framed));
  } else {
    held_ += data.size();
    queue_.push_back(std::move(data));
  }
  ScheduleLocked();
  return true;
}

void ConnStream::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_ || gone_) return;
    closing_ = true;
    if (chunked_) queue_.emplace_back("0\r\n\r\n");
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
  if (now && callback) callback();
}

void ConnStream::TakeBatch(std::vector<std::string>& out, bool& finished) {
  std::lock_guard lock(mu_);
  while (!queue_.empty()) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  finished = false;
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
