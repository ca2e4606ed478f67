/*
 * Runs a scripted SMTP server on a background thread and takes apart the mail it captures. The
 * constructor binds the socket and starts the thread in Run, which accepts a client and hands it
 * to Serve; Serve reads lines through LineReader, answers each command and appends to messages_
 * and commands_. Those two vectors are shared with the test's thread and guarded by mu_, while the
 * other members are set before the thread starts. The destructor wakes Run through a pipe and
 * joins it before closing the descriptors. ParseMail, DecodeQuotedPrintable and FindLink keep no
 * state and work on the data text of a captured message.
 */
#include "tests/support/smtp_sink.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/strings.hpp"
#include "tests/support/socket_io.hpp"

namespace tavok::testing {

namespace {

// Applies to each wait for more bytes, not to a whole line or session, so a client that keeps
// sending pieces is not cut off.
constexpr int kReadTimeoutMs = 5000;

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         shared::utils::ToLowerASCII(s.substr(0, prefix.size())) == shared::utils::ToLowerASCII(prefix);
}

// Line-oriented reads over a blocking socket with a time-out per read.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // A line without its CRLF (or LF); nullopt when the peer closed or went
  // silent.
  std::optional<std::string> Read() {
    // One recv may bring several lines or part of one. Whole lines are served from buf_ first, and
    // the socket is polled only when no newline is buffered, so commands sent together are
    // answered one by one.
    for (;;) {
      const std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kReadTimeoutMs) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// "<a@b> SIZE=10" -> "a@b".
std::string AngleAddress(std::string_view arg) {
  // For "FROM:<a@b> SIZE=10", open is 5 and close is 9, so three characters from index 6 give
  // "a@b". An empty "<>" gives "", and an argument without both brackets comes back whole.
  const std::size_t open = arg.find('<');
  const std::size_t close = arg.find('>', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(arg);
  return std::string(arg.substr(open + 1, close - open - 1));
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::map<std::string, std::string> ParseHeaders(std::string_view block) {
  std::map<std::string, std::string> out;
  std::string name;
  std::string value;
  // Stores the header gathered so far. It runs when the next header starts and once after the
  // loop, because folded lines may still extend the value; a name already stored keeps its first
  // value.
  const auto flush = [&] {
    if (!name.empty() && out.find(name) == out.end()) out[name] = Trim(value);
    name.clear();
    value.clear();
  };
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find("\r\n", pos);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) continue;
    // Tested before flush, since a folded line belongs to the header still open: "Subject: a"
    // followed by " b" becomes "a b".
    if (line.front() == ' ' || line.front() == '\t') {
      value += " " + Trim(line);  // folded continuation
      continue;
    }
    flush();
    const std::size_t colon = line.find(':');
    // The flush above left name empty, so a line without a colon is dropped, along with any folded
    // lines after it.
    if (colon == std::string_view::npos) continue;
    name = shared::utils::ToLowerASCII(Trim(line.substr(0, colon)));
    value = std::string(line.substr(colon + 1));
  }
  flush();
  return out;
}

// The boundary parameter of a multipart Content-Type, quotes removed.
std::string BoundaryOf(const std::string& content_type) {
  const std::string lower = shared::utils::ToLowerASCII(content_type);
  const std::size_t at = lower.find("boundary=");
  if (at == std::string::npos) return {};
  // The offset is found in the lower-cased copy but the value is cut from the original, because
  // boundaries are case-sensitive. 9 is the length of "boundary=".
  std::string b = content_type.substr(at + 9);
  if (!b.empty() && b.front() == '"') {
    b.erase(0, 1);
    b = b.substr(0, b.find('"'));
  } else {
    b = b.substr(0, b.find(';'));
  }
  return Trim(b);
}

}  // namespace

SmtpSink::SmtpSink(SmtpSinkOptions options, std::string bind_address) : options_(options) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("smtp sink: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  // The destructor does not run when a constructor throws, so each failure path from here on
  // closes the listener itself.
  if (::inet_pton(AF_INET, bind_address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("smtp sink: cannot listen on " + bind_address);
  }
  // Binding to port 0 lets the system choose, so the real port has to be read back from the
  // socket.
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(wake_pipe_) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("smtp sink: pipe failed");
  }
  // Started last: Run uses the listener and the pipe at once.
  thread_ = std::thread([this] { Run(); });
}

SmtpSink::~SmtpSink() {
  // The byte ends Run's endless poll. A session in progress is finished first, so the join can
  // wait until that client quits, closes or stays silent for the read time-out.
  const char x = 'x';
  (void)!::write(wake_pipe_[1], &x, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::vector<ReceivedMail> SmtpSink::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<std::string> SmtpSink::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

bool SmtpSink::SawCommand(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  return std::any_of(commands_.begin(), commands_.end(),
                     [&](const std::string& c) { return StartsWithNoCase(c, prefix); });
}

void SmtpSink::Run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a stop wins over a client still waiting to be accepted.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    Serve(fd);
    ::close(fd);
  }
}

void SmtpSink::Serve(int fd) {
  LineReader in(fd);
  const auto reply = [fd](std::string_view text) { return SendAll(fd, std::string(text) + "\r\n"); };
  // Called only for lines read as commands. Answers to an AUTH challenge and the lines of a DATA
  // text are read elsewhere and do not reach commands_.
  const auto record = [this](const std::string& line) {
    std::lock_guard lock(mu_);
    commands_.push_back(line);
  };

  ReceivedMail current;
  std::optional<SmtpCredentials> auth;
  if (!reply("220 sink.test ESMTP ready")) return;
  while (auto line = in.Read()) {
    record(*line);
    // With no space in the line, find gives npos and substr takes the whole line as the verb.
    // "MAIL FROM:<a@b>" splits into "MAIL" and "FROM:<a@b>".
    const std::string upper = shared::utils::ToUpperASCII(line->substr(0, line->find(' ')));
    const std::string arg = line->find(' ') == std::string::npos ? "" : Trim(line->substr(line->find(' ') + 1));

    if (upper == "EHLO") {
      if (options_.reject_ehlo) {
        reply("502 5.5.1 EHLO not supported");
        continue;
      }
      std::vector<std::string> caps = {"sink.test greets you", "8BITMIME", "SIZE 10485760"};
      if (options_.advertise_auth) caps.push_back("AUTH PLAIN LOGIN");
      if (options_.advertise_starttls) caps.push_back("STARTTLS");
      // A multi-line reply has "250-" on each line but the last, which has "250 "; that space
      // tells the client the list is over.
      for (std::size_t i = 0; i < caps.size(); ++i) {
        reply(std::string("250") + (i + 1 == caps.size() ? " " : "-") + caps[i]);
      }
    } else if (upper == "HELO") {
      reply("250 sink.test");
    } else if (upper == "STARTTLS") {
      if (options_.starttls_reply == 220) {
        reply("220 2.0.0 Ready to start TLS");
        return;  // no TLS here: the handshake fails on the client's side
      }
      reply(std::to_string(options_.starttls_reply) + " 4.7.0 TLS not available");
    } else if (upper == "AUTH") {
      const std::string mech = shared::utils::ToLowerASCII(arg.substr(0, arg.find(' ')));
      std::string initial = arg.find(' ') == std::string::npos ? "" : Trim(arg.substr(arg.find(' ') + 1));
      // A response that cannot be decoded throws before auth is assigned, so the client gets 501,
      // the session goes on and auth keeps its earlier value.
      try {
        if (mech == "plain") {
          if (initial.empty()) {
            reply("334 ");
            auto l = in.Read();
            if (!l) return;
            initial = *l;
          }
          const std::string decoded = shared::utils::Base64Decode(initial);
          // PLAIN is an optional identity, NUL, user name, NUL, password. For NUL "user" NUL "pw",
          // a is 0 and b is 5, giving "user" and "pw"; text before the first NUL is ignored.
          const std::size_t a = decoded.find('\0');
          const std::size_t b = decoded.find('\0', a + 1);
          if (a == std::string::npos || b == std::string::npos) throw std::runtime_error("bad PLAIN");
          auth = SmtpCredentials{"PLAIN", decoded.substr(a + 1, b - a - 1), decoded.substr(b + 1)};
        } else if (mech == "login") {
          // A user name sent along with the AUTH command takes the place of the first challenge;
          // the password is asked for in either case.
          if (initial.empty()) {
            reply("334 VXNlcm5hbWU6");
            auto u = in.Read();
            if (!u) return;
            initial = *u;
          }
          reply("334 UGFzc3dvcmQ6");
          auto p = in.Read();
          if (!p) return;
          auth = SmtpCredentials{"LOGIN", shared::utils::Base64Decode(initial), shared::utils::Base64Decode(*p)};
        } else {
          reply("504 5.5.4 Unrecognized authentication type");
          continue;
        }
        reply("235 2.7.0 Authentication successful");
      } catch (const std::exception&) {
        reply("501 5.5.2 Cannot decode response");
      }
    } else if (upper == "MAIL") {
      // Starts a fresh envelope but leaves auth alone, so several mails sent after one login all
      // carry its credentials.
      current = ReceivedMail{};
      current.mail_from = AngleAddress(arg);
      reply("250 2.1.0 OK");
    } else if (upper == "RCPT") {
      current.rcpt_to.push_back(AngleAddress(arg));
      reply("250 2.1.5 OK");
    } else if (upper == "DATA") {
      reply("354 End data with <CR><LF>.<CR><LF>");
      std::string data;
      bool ended = false;
      while (auto l = in.Read()) {
        // Compared before the dot is removed below; otherwise a text line "." sent as ".." would
        // end the message early.
        if (*l == ".") {
          ended = true;
          break;
        }
        // RFC 5321 4.5.2: a leading dot was doubled by the client.
        if (!l->empty() && l->front() == '.') l->erase(0, 1);
        data += *l + "\r\n";
      }
      // A client that vanishes in the middle of the text leaves no message behind.
      if (!ended) return;
      current.data = std::move(data);
      current.auth = auth;
      {
        // Stored before the 250 goes out, so a client that has seen the reply will find the mail
        // in Messages().
        std::lock_guard lock(mu_);
        messages_.push_back(current);
      }
      reply("250 2.0.0 OK: queued");
    } else if (upper == "RSET") {
      current = ReceivedMail{};
      reply("250 2.0.0 OK");
    } else if (upper == "NOOP") {
      reply("250 2.0.0 OK");
    } else if (upper == "QUIT") {
      reply("221 2.0.0 Bye");
      return;
    } else {
      reply("502 5.5.2 Error: command not recognized");
    }
  }
}

// Turns "=3D" into 3 * 16 + 13 = 61, the character "=". An "=" before CRLF or a bare LF joins the
// two lines, and any other "=", including one at the very end, throws.
std::string DecodeQuotedPrintable(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
      continue;
    }
    if (text.substr(i + 1, 2) == "\r\n") {
      i += 2;  // soft line break
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      i += 1;
    } else if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      throw std::runtime_error("bad quoted-printable escape");
    }
  }
  return out;
}

ParsedMail ParseMail(const std::string& data) {
  ParsedMail mail;
  const std::size_t split = data.find("\r\n\r\n");
  if (split == std::string::npos) throw std::runtime_error("message has no end of header");
  // The slice keeps the CRLF that ends the last header line; the body starts after the blank line,
  // four characters past split.
  mail.headers = ParseHeaders(std::string_view(data).substr(0, split + 2));
  mail.body = data.substr(split + 4);

  // Indexing the map adds an empty "content-type" entry when the header is absent, and the mail is
  // then returned as single-part.
  const std::string boundary = BoundaryOf(mail.headers["content-type"]);
  if (boundary.empty()) return mail;
  const std::string delim = "--" + boundary;
  std::size_t pos = mail.body.find(delim);
  if (pos == std::string::npos) throw std::runtime_error("multipart body without its first boundary");
  // At the top of each round pos is at the start of a delimiter. With delimiter "--b" at 0, pos
  // moves to 3, the CRLF is found there, and the part begins at 5.
  for (;;) {
    pos += delim.size();
    if (mail.body.compare(pos, 2, "--") == 0) return mail;  // closing boundary
    pos = mail.body.find("\r\n", pos);
    if (pos == std::string::npos) break;
    pos += 2;
    // The CRLF before a delimiter belongs to the delimiter, so it is left out of the part's body;
    // adding 2 to next later puts pos on the dashes.
    const std::size_t next = mail.body.find("\r\n" + delim, pos);
    if (next == std::string::npos) break;
    const std::string part = mail.body.substr(pos, next - pos);
    const std::size_t hend = part.find("\r\n\r\n");
    if (hend == std::string::npos) throw std::runtime_error("part has no end of header");
    MimePart p;
    p.headers = ParseHeaders(std::string_view(part).substr(0, hend + 2));
    const std::string raw = part.substr(hend + 4);
    const std::string enc = shared::utils::ToLowerASCII(p.headers["content-transfer-encoding"]);
    if (enc == "quoted-printable") {
      p.body = DecodeQuotedPrintable(raw);
    } else if (enc == "base64") {
      // Encoded text is wrapped over lines, so the line breaks are taken out before decoding.
      std::string compact;
      for (char c : raw) {
        if (c != '\r' && c != '\n') compact += c;
      }
      p.body = shared::utils::Base64Decode(compact);
    } else {
      p.body = raw;
    }
    mail.parts.push_back(std::move(p));
    pos = next + 2;
  }
  // Reached from both breaks: a delimiter line with no line end, or a part with no delimiter after
  // it.
  throw std::runtime_error("multipart body without its closing boundary");
}

std::string FindLink(std::string_view text, std::string_view prefix) {
  const std::size_t at = text.find(prefix);
  if (at == std::string_view::npos) return {};
  std::size_t end = at;
  // The cast matters because isspace is undefined for negative values, which bytes above 127 can
  // be as plain char. A link with no terminator runs to the end of the text.
  while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end])) == 0 && text[end] != '"' &&
         text[end] != '<' && text[end] != '\'') {
    ++end;
  }
  return std::string(text.substr(at, end - at));
}

}  // namespace tavok::testing
