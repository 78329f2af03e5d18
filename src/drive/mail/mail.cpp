/*
 * Builds an HTML mail as MIME text and sends it with libcurl's SMTP client, which pulls the text
 * through ReadPayload piece by piece. The longer SendMail checks the addresses and settings before
 * it opens anything and returns nullopt on success, else an error text; the shorter one reads the
 * smtp settings anew on each call. MailTemplate stands apart: it only turns a kind and a value
 * into HTML that can serve as the body.
 */
#include "drive/mail/mail.h"

#include <curl/curl.h>

#include <cstring>
#include <ctime>

#include <openssl/evp.h>

namespace dravo::drive::mail {
namespace {

// The ten minutes are wording only; nothing in this code enforces them.
constexpr const char* kTail = "，如不是您亲自操作请忽略。请妥善保管，有效期十分钟。感谢您的支持！";

std::string Base64(std::string_view s) {
  // The extra byte takes the NUL that the encoder appends, and the resize cuts it off again: 5
  // bytes need 4 * 2 + 1 = 9, of which 8 remain.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An RFC 2047 encoded word, so any text is safe inside a header.
std::string EncodedWord(std::string_view s) { return "=?UTF-8?B?" + Base64(s) + "?="; }

// A line break in a raw header value would end that header and turn the rest into another one.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string Rfc2822Date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Fixed English names, as the mail format demands, whatever the process locale. The time is UTC
  // to match the "+0000", and tm_year counts from 1900, so 125 prints as 2025.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

struct Payload {
  std::string data;
  size_t pos = 0;
};

// Copies what fits and moves `pos` on; returning 0 tells curl that the mail is complete. With
// 20000 bytes and room for 16384, the calls return 16384, 3616 and 0.
size_t ReadPayload(char* out, size_t size, size_t nmemb, void* userp) {
  auto* p = static_cast<Payload*>(userp);
  size_t n = std::min(size * nmemb, p->data.size() - p->pos);
  std::memcpy(out, p->data.data() + p->pos, n);
  p->pos += n;
  return n;
}

}  // namespace

utils::Error SendMail(const settings::SmtpConfig& smtp, const std::string& to, const std::string& subject,
                      const std::string& html) {
  // The subject is not tested, because it reaches the header only as Base64.
  if (HasLineBreak(to) || HasLineBreak(smtp.user) || HasLineBreak(smtp.name) || to.empty()) {
    return std::string("invalid mail address");
  }
  if (smtp.host.empty()) return std::string("smtp host is not set");
  // atoi gives 0 for an empty or non-numeric text, which the range test then rejects.
  int port = std::atoi(smtp.port.c_str());
  if (port <= 0 || port > 65535) return std::string("invalid smtp port: " + smtp.port);

  // The body travels in Base64 lines of 76 characters (no line of the HTML can break the framing).
  std::string body64 = Base64(html);
  // 100 bytes of HTML make 136 Base64 characters, sent as one line of 76 and one of 60.
  std::string body;
  for (size_t i = 0; i < body64.size(); i += 76) body += body64.substr(i, 76) + "\r\n";
  Payload payload;
  payload.data = "Date: " + Rfc2822Date() + "\r\n" +
                 "From: " + (smtp.name.empty() ? "" : EncodedWord(smtp.name) + " ") + "<" + smtp.user + ">\r\n" +
                 "To: <" + to + ">\r\n" +
                 "Subject: " + EncodedWord(subject) + "\r\n" +
                 "MIME-Version: 1.0\r\n"
                 "Content-Type: text/html; charset=UTF-8\r\n"
                 "Content-Transfer-Encoding: base64\r\n"
                 "\r\n" + body;

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::string("cannot start the mail client");
  // Port 465 speaks TLS from the first byte. On other ports CURLUSESSL_TRY upgrades with STARTTLS
  // if the server offers it and goes on without it otherwise.
  const bool implicit_tls = port == 465;
  const std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + smtp.host + ":" +
                          std::to_string(port);
  const std::string from = "<" + smtp.user + ">";
  const std::string rcpt = "<" + to + ">";
  curl_slist* rcpts = curl_slist_append(nullptr, rcpt.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  if (!implicit_tls) curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  // Without a user name no login is attempted.
  if (!smtp.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, smtp.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, smtp.pass.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  // curl copies option strings but keeps only the pointers to this list and to `payload`, so both
  // must live until curl_easy_perform returns.
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpts);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadPayload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &payload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  // The 60 seconds cover the whole transfer, including the 15 allowed for connecting.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Keeps curl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(rcpts);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
  return std::nullopt;
}

utils::Error SendMail(const std::string& to, const std::string& subject, const std::string& html) {
  return SendMail(settings::GetConfig().smtp, to, subject, html);
}

std::string MailTemplate(const std::string& kind, const std::string& value, const std::string& site_title) {
  if (kind == "reg") {
    return "感谢注册" + site_title + " <br> 本次验证码为：" + value + "，请妥善保管，有效期为十分钟。<br>感谢您的注册";
  }
  if (kind == "forget") return "您正在通过邮箱找回密码，验证码为：" + value + kTail;
  if (kind == "changepass") return "您正在通过邮箱修改密码，验证码为：" + value + kTail;
  if (kind == "changeemail") return "您正在修改您的登录邮箱，验证码为：" + value + kTail;
  if (kind == "bangding") return "您正在使用第三方登录绑定邮箱，验证码为：" + value + kTail;
  // Here `value` is a link, used both as the target and as the visible text.
  if (kind == "yanzheng") {
    return "感谢您注册" + site_title + ",请点击下方链接验证您的邮箱账号。<br/><a href='" + value +
           "' target='_blank'>" + value + "</a>";
  }
  if (kind == "setbank") return "您正在修改提现账户，验证码为：" + value + kTail;
  // An unknown kind gives an empty text, not an error.
  return "";
}

std::string MailTemplate(const std::string& kind, const std::string& value) {
  // Only these two kinds show the site title, so the settings are read for them alone. A new kind
  // that uses the title must be added to this test, or its title comes out empty.
  if (kind != "reg" && kind != "yanzheng") return MailTemplate(kind, value, "");
  return MailTemplate(kind, value, settings::GetConfig().domain.title);
}

}  // namespace dravo::drive::mail
