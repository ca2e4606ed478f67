#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavok::testing {

// A blocking websocket client on 127.0.0.1 for tests (Beast stays in the
// .cpp). Pings from the server are answered only while Read runs, as with
// any Beast client, so a client that never reads never sends a pong.
class WsClient {
 public:
  // Connects and performs the handshake; throws std::runtime_error when the
  // server refuses (the text holds the HTTP status).
  WsClient(std::uint16_t port, const std::string& target);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Text (or binary) message; false when the connection is gone.
  bool Send(std::string_view text, bool binary = false);

  struct Message {
    std::string text;
    bool binary = false;
  };
  // The next data message within the time; nullopt when the connection
  // ended (Closed() is then true) or nothing came in time.
  std::optional<Message> Read(std::chrono::milliseconds within = std::chrono::seconds(5));

  // Whether bytes from the server have arrived unread within the time,
  // without reading them (so without answering a close frame among them).
  bool WaitIncoming(std::chrono::milliseconds within);

  // Whether the connection has ended (the server closed it or a read
  // failed).
  bool Closed() const;
  // Reads until the connection ends; true when it ended within the time.
  bool WaitClosed(std::chrono::milliseconds within);
  // The close code the server sent, 0 when none came.
  int CloseCode() const;

  // Sends a close frame with the code and waits briefly for the answer.
  void Close(int code);
  // Drops the TCP connection without a close frame.
  void Abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavok::testing
