#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dravo::test {

// One mail as the sink received it: the envelope recipients and the DATA text.
struct SunkMail {
  std::vector<std::string> rcpt;
  std::string data;
  // The DATA text with base64 and quoted-printable parts decoded (headers kept as they are).
  std::string Decoded() const;
};

// A small SMTP server on 127.0.0.1 that accepts every login and every mail and keeps them.
// It offers AUTH PLAIN LOGIN and no STARTTLS.
class SmtpSink {
 public:
  SmtpSink();
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int port() const { return port_; }
  // Waits for a mail to `rcpt` that arrived after `after` mails had been received in all.
  bool WaitFor(const std::string& rcpt, size_t after, SunkMail& out,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t count();
  // The six-digit code of the newest mail to `rcpt` received after `after` mails; empty when
  // none arrives in time.
  std::string WaitForCode(const std::string& rcpt, size_t after);

 private:
  void Serve(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SunkMail> mails_;
};

}  // namespace dravo::test
