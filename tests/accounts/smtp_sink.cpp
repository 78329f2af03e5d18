/*
 * Receives mail over SMTP on a loopback port and keeps it in memory for tests to inspect. An
 * acceptor thread starts one Serve thread per connection; Serve stores each finished mail in
 * mails_ and wakes those blocked in WaitFor. mu_ guards mails_ and sessions_, while stop_ ends the
 * polling loops, which look at it at least every 200 ms when idle. A test reads count() before it
 * triggers a mail and passes that number as `after`, so earlier mails cannot match.
 */
#include "smtp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

namespace dravo::test {
namespace {

// `bits` is the number of pending bits minus 8, so a byte is ready once it reaches 0. For "TWE=",
// T gives -2, W gives 4 and emits "M", E gives 2 and emits "a". Line breaks and "=" are not in the
// alphabet and are skipped.
std::string B64Decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto pos = chars.find(c);
    if (pos == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// "=3D" becomes "=", and "=" at a line end is a soft break that vanishes together with the break.
// An "=" that fits neither form is copied unchanged.
std::string QpDecode(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '=' && i + 2 < in.size() + 1) {
      if (i + 1 < in.size() && (in[i + 1] == '\r' || in[i + 1] == '\n')) {
        i += (in[i + 1] == '\r' && i + 2 < in.size() && in[i + 2] == '\n') ? 2 : 1;
        continue;
      }
      if (i + 2 < in.size() && isxdigit(static_cast<unsigned char>(in[i + 1])) &&
          isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// Bytes after the first line stay in `buf` for the next call, so a client may send several
// commands at once. Returns false when the peer closes, on a receive error or once `stop` is set.
bool ReadLine(int fd, std::string& buf, std::string& line, const std::atomic<bool>& stop) {
  for (;;) {
    auto pos = buf.find("\r\n");
    if (pos != std::string::npos) {
      line = buf.substr(0, pos);
      buf.erase(0, pos + 2);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 200);
    if (stop) return false;
    if (r <= 0) continue;
    char tmp[4096];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end the
// whole test process.
void Send(int fd, const std::string& s) {
  std::string line = s + "\r\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

}  // namespace

std::string SunkMail::Decoded() const {
  // Decode each MIME part by its transfer encoding; a single-part mail is one part.
  std::string out;
  std::string text = data;
  size_t start = 0;
  while (start < text.size()) {
    size_t hdr_end = text.find("\r\n\r\n", start);
    if (hdr_end == std::string::npos) {
      out += text.substr(start);
      break;
    }
    std::string headers = text.substr(start, hdr_end - start);
    size_t body_start = hdr_end + 4;
    size_t next = text.find("\r\n--", body_start);
    std::string body =
        text.substr(body_start, next == std::string::npos ? std::string::npos : next - body_start);
    // Header names and encodings are case-insensitive, so the search uses an upper-case copy while
    // the output keeps the original text.
    std::string uh = Upper(headers);
    out += headers + "\r\n\r\n";
    if (uh.find("CONTENT-TRANSFER-ENCODING: BASE64") != std::string::npos) {
      out += B64Decode(body);
    } else if (uh.find("CONTENT-TRANSFER-ENCODING: QUOTED-PRINTABLE") != std::string::npos) {
      out += QpDecode(body);
    } else {
      out += body;
    }
    if (next == std::string::npos) break;
    // next + 2 steps over the line break before "--", so this finds the end of the boundary line
    // and the next part starts after it.
    size_t eol = text.find("\r\n", next + 2);
    if (eol == std::string::npos) break;
    out += "\r\n";
    start = eol + 2;
  }
  return out;
}

SmtpSink::SmtpSink() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back for port().
  addr.sin_port = 0;
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen(listen_fd_, 16);
  // Started last, when the socket is listening and port_ is set.
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      sessions_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

// The acceptor is joined first so that no session can be added afterwards. Sessions are joined
// without holding mu_, because a Serve thread may need it to store a mail; joining under the lock
// could deadlock.
SmtpSink::~SmtpSink() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions.swap(sessions_);
  }
  for (auto& t : sessions) t.join();
  close(listen_fd_);
}

void SmtpSink::Serve(int fd) {
  std::string buf, line;
  SunkMail mail;
  Send(fd, "220 sink.localhost ESMTP");
  while (ReadLine(fd, buf, line, stop_)) {
    // "MAIL FROM:<a@b>" gives "MAIL"; a line without a space is taken whole.
    std::string cmd = Upper(line.substr(0, line.find(' ')));
    if (cmd == "EHLO") {
      Send(fd, "250-sink.localhost");
      Send(fd, "250-AUTH PLAIN LOGIN");
      Send(fd, "250 OK");
    } else if (cmd == "HELO") {
      Send(fd, "250 sink.localhost");
    } else if (cmd == "AUTH") {
      std::string rest = Upper(line.size() > 5 ? line.substr(5) : "");
      if (rest.rfind("LOGIN", 0) == 0) {
        // "AUTH LOGIN" alone leaves 5 characters here, so the user name is asked for; a longer
        // line already carries it. The replies are read only to keep the dialogue in step, and
        // their content is ignored.
        if (rest.size() <= 6) {
          Send(fd, "334 VXNlcm5hbWU6");
          if (!ReadLine(fd, buf, line, stop_)) break;
        }
        Send(fd, "334 UGFzc3dvcmQ6");
        if (!ReadLine(fd, buf, line, stop_)) break;
      } else if (rest == "PLAIN") {
        Send(fd, "334 ");
        if (!ReadLine(fd, buf, line, stop_)) break;
      }
      Send(fd, "235 2.7.0 Authentication successful");
    } else if (cmd == "MAIL") {
      // Several mails can share a session; this drops the recipients of the previous one.
      mail = SunkMail{};
      Send(fd, "250 OK");
    } else if (cmd == "RCPT") {
      // "RCPT TO:<a@b>" yields "a@b"; without brackets, everything after the 8 characters of "RCPT
      // TO:" is kept.
      auto a = line.find('<'), b = line.find('>');
      mail.rcpt.push_back(a != std::string::npos && b != std::string::npos ? line.substr(a + 1, b - a - 1)
                                                                           : line.substr(8));
      Send(fd, "250 OK");
    } else if (cmd == "DATA") {
      Send(fd, "354 End data with <CR><LF>.<CR><LF>");
      std::string data;
      bool ok = false;
      while (ReadLine(fd, buf, line, stop_)) {
        // The end test comes before the dot removal: a client sends a text line "." as "..", which
        // must become data and not end the mail.
        if (line == ".") {
          ok = true;
          break;
        }
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        data += line + "\r\n";
      }
      // A connection lost in the middle of DATA stores nothing.
      if (!ok) break;
      mail.data = data;
      {
        // Stored before the 250 reply, so a client that has seen the reply can rely on count()
        // including its mail.
        std::lock_guard<std::mutex> lock(mu_);
        mails_.push_back(mail);
      }
      cv_.notify_all();
      Send(fd, "250 OK queued");
    } else if (cmd == "QUIT") {
      Send(fd, "221 Bye");
      break;
    } else {
      Send(fd, "250 OK");
    }
  }
  close(fd);
}

size_t SmtpSink::count() {
  std::lock_guard<std::mutex> lock(mu_);
  return mails_.size();
}

bool SmtpSink::WaitFor(const std::string& rcpt, size_t after, SunkMail& out,
                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // Searches from the newest mail back to index `after`: with 5 mails and after = 2 it looks at
    // 4, 3 and 2. The predicate also runs before the first wait, so a mail already there returns
    // at once. `out` is unchanged on timeout.
    for (size_t i = mails_.size(); i > after; --i) {
      const auto& m = mails_[i - 1];
      if (std::find(m.rcpt.begin(), m.rcpt.end(), rcpt) != m.rcpt.end()) {
        out = m;
        return true;
      }
    }
    return false;
  });
}

// Decoding comes first, since the text may be sent as base64 or quoted-printable. Only the newest
// matching mail is examined; if it holds no code, the result is empty.
std::string SmtpSink::WaitForCode(const std::string& rcpt, size_t after) {
  SunkMail m;
  if (!WaitFor(rcpt, after, m)) return {};
  std::string text = m.Decoded();
  // The code follows "为：" in every verification text.
  static const std::regex re("为：([0-9]{6})");
  std::smatch sm;
  if (std::regex_search(text, sm, re)) return sm[1];
  return {};
}

}  // namespace dravo::test
