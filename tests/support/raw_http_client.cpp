/*
 * Sends HTTP requests over a plain socket and splits the server's bytes into responses. Fill is
 * the one place that adds to buffer_; ReadLine and ReadExact take from its front and leave the
 * rest, so bytes that arrive early serve the next read, even the next response on the same
 * connection. ReadHead must come before ReadChunk, and ReadResponse calls them in the order the
 * framing asks for. SendRequest does a whole exchange on a connection that closes when it returns.
 */
#include "tests/support/raw_http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/socket_io.hpp"

namespace tavok::testing {

namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsFold(k, name)) return v;
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsFold(k, name)) return true;
  }
  return false;
}

RawHttpConnection::RawHttpConnection(std::uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close can overwrite errno, so it is saved first. The socket must be closed by hand, as the
    // destructor does not run when the constructor throws.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect: ") + std::strerror(err));
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SetTimeout(timeout_);
}

RawHttpConnection::~RawHttpConnection() { Close(); }

void RawHttpConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawHttpConnection::SetTimeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. The limit holds for each recv or send call, and the kernel
  // takes zero as no limit.
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool RawHttpConnection::Send(std::string_view bytes) { return SendAll(fd_, bytes); }

// True when bytes were added, false when the server closed or reset the connection. A time-out
// throws instead, so callers cannot mistake silence for the end of a body.
bool RawHttpConnection::Fill() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw std::runtime_error("timed out waiting for the server");
    return false;  // reset
  }
}

std::string RawHttpConnection::ReadLine() {
  for (;;) {
    std::size_t eol = buffer_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 2);
      return line;
    }
    if (!Fill()) throw std::runtime_error("connection closed in the middle of a line");
  }
}

std::string RawHttpConnection::ReadExact(std::size_t n) {
  while (buffer_.size() < n) {
    if (!Fill()) throw std::runtime_error("connection closed in the middle of a body");
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

HttpResponse RawHttpConnection::ReadHead() {
  HttpResponse r;
  std::string status_line = ReadLine();
  // The shortest accepted line, such as HTTP/1.1 200, has 12 characters, with the status code at
  // offsets 9 to 11.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
    throw std::runtime_error("not a status line: " + status_line);
  }
  r.status = std::stoi(status_line.substr(9, 3));
  for (;;) {
    std::string line = ReadLine();
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("not a header line: " + line);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  r.chunked = EqualsFold(r.Header("Transfer-Encoding"), "chunked");
  return r;
}

std::optional<std::string> RawHttpConnection::ReadChunk() {
  std::string size_line = ReadLine();
  // The size is hexadecimal, so 1a means 26 bytes. stoul stops at the first other character, which
  // skips a chunk extension after a semicolon.
  std::size_t size = std::stoul(size_line, nullptr, 16);
  if (size == 0) {
    ReadLine();  // the empty line after the last chunk
    return std::nullopt;
  }
  std::string data = ReadExact(size);
  if (!ReadLine().empty()) throw std::runtime_error("chunk not followed by CRLF");
  return data;
}

HttpResponse RawHttpConnection::ReadResponse(bool head_request) {
  HttpResponse r = ReadHead();
  // 100 is an interim answer, so the final one is read next. Other 1xx answers are returned
  // without a body, and bytes already read past the head stay in buffer_.
  if (r.status == 100) return ReadResponse(head_request);
  if (head_request || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
  if (r.chunked) {
    while (auto chunk = ReadChunk()) r.body += *chunk;
  } else if (r.HasHeader("Content-Length")) {
    r.body = ReadExact(std::stoul(r.Header("Content-Length")));
  } else {
    // With neither framing header, the body ends at the close. Bytes that came in with the head
    // are already in buffer_ and become its start.
    while (Fill()) {
    }
    r.body = std::move(buffer_);
    buffer_.clear();
  }
  return r;
}

bool RawHttpConnection::WaitClosed(std::chrono::milliseconds within) {
  SetTimeout(within);
  auto deadline = std::chrono::steady_clock::now() + within;
  char buf[4096];
  bool closed = false;
  // The deadline is checked between reads too, since a server that keeps sending would never let
  // recv time out. buffer_ is left alone: only newly received bytes are dropped.
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n > 0) continue;
    if (n == 0) {
      closed = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    closed = true;  // reset
    break;
  }
  SetTimeout(timeout_);
  return closed;
}

std::string BuildRequest(std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  // An empty POST, PUT or PATCH still gets Content-Length: 0, which tells the server that no body
  // follows; a GET without a body gets no such header.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

HttpResponse SendRequest(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::chrono::milliseconds timeout) {
  RawHttpConnection conn(port, timeout);
  if (!conn.Send(BuildRequest(method, target, body, headers))) throw std::runtime_error("send failed");
  return conn.ReadResponse(method == "HEAD");
}

}  // namespace tavok::testing
