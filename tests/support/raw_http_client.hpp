#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavok::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // The first header of that name (compared without case); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A plain TCP connection to 127.0.0.1 that speaks just enough HTTP/1.1 to
// test a server byte for byte: requests are written as given, responses are
// read by their framing (Content-Length, chunked, or up to the close).
// Failures (time-outs, early close) throw std::runtime_error.
class RawHttpConnection {
 public:
  explicit RawHttpConnection(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~RawHttpConnection();
  RawHttpConnection(const RawHttpConnection&) = delete;
  RawHttpConnection& operator=(const RawHttpConnection&) = delete;

  // False when the server has closed the connection.
  bool Send(std::string_view bytes);

  // A whole response. For an answer to HEAD pass head_request, as the body
  // its Content-Length announces is never sent.
  HttpResponse ReadResponse(bool head_request = false);
  // Status line and headers only (then read the body with ReadChunk).
  HttpResponse ReadHead();
  // The next chunk of a chunked body; nullopt for the last (empty) chunk.
  std::optional<std::string> ReadChunk();

  // Exactly n bytes of whatever the server sends next.
  std::string ReadExact(std::size_t n);

  // Reads and drops data until the server closes; false when it has not
  // closed within the time.
  bool WaitClosed(std::chrono::milliseconds within);

  void Close();
  int Fd() const { return fd_; }

 private:
  bool Fill();
  std::string ReadLine();
  void SetTimeout(std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::string buffer_;
  std::chrono::milliseconds timeout_;
};

// "METHOD target HTTP/1.1" with Host, the given headers and, for a body, its
// Content-Length.
std::string BuildRequest(std::string_view method, std::string_view target, std::string_view body = {},
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

// One request on a connection of its own; the answer must come within the
// time.
HttpResponse SendRequest(std::uint16_t port, std::string_view method, std::string_view target,
                         std::string_view body = {},
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tavok::testing
