/*
 * Checks the helpers for archives, files, storage signing and mail by their visible effects: bytes
 * and modes on disk, signature text, and the SMTP dialogue a client produces. The Unzip tests
 * build their archives with libzip through MakeZip, extract them into a temporary folder, and
 * inspect what landed there or what must not exist. The sending tests run against SmtpSink, whose
 * thread answers one client and keeps a transcript under a mutex. The signing tests recompute the
 * expected value from its parts, so each also spells out the exact string that is signed.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "drive/mail/mail.h"
#include "drive/upyun/upyun.h"
#include "settings/config.h"
#include "support/support.h"
#include "utils/files.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace utils = dravo::utils;
namespace upyun = dravo::drive::upyun;
namespace mail = dravo::drive::mail;
namespace settings = dravo::settings;
namespace utils = dravo::utils;
namespace fs = std::filesystem;
using dravo::test::ReadFile;
using dravo::test::TempDir;
using dravo::test::WriteFile;

namespace {

// One archive member; a trailing slash in the name makes it a folder, whose content is then
// ignored.
struct Entry {
  std::string name;
  std::string content;
  uint32_t mode = 0100644;  // unix mode stored in the entry
};

// The ASSERT macros here return from this helper only, so after a failed build the calling test
// still runs on and its later checks fail as well.
void MakeZip(const std::string& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    // The empty check comes first because back() on an empty string is undefined.
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the buffer with the caller and libzip does not copy it, so the entries
      // must stay alive until zip_close reads them.
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    // Zip keeps the Unix mode in the upper 16 bits of the external attributes: 0104755 is 0x89ED,
    // stored as 0x89ED0000. The file type bits travel with it, which is how a test can make a
    // symlink entry.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  // libzip writes the archive only at this point, so errors in reading sources or creating the
  // file surface here.
  ASSERT_EQ(zip_close(za), 0);
}

// A good archive extracts with its folders; modes lose set-id and execute bits.
TEST(Unzip, ExtractsEntriesWithSafeModes) {
  TempDir dir("dravo-unzip");
  const std::string zip = dir.str() + "/a.zip";
  MakeZip(zip, {{"docs/", "", 040755},
                {"docs/readme.txt", "hello"},
                {"deep/er/file.bin", std::string(3000000, 'z')},
                {"tool.sh", "#!/bin/sh", 0104755}});
  const std::string dest = dir.str() + "/out";
  // A longer file is already in place: overwriting it without truncation would leave "helloder,
  // longer text" instead of "hello".
  WriteFile(dest + "/docs/readme.txt", "an older, longer text");
  auto err = utils::Unzip(zip, dest);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(ReadFile(dest + "/docs/readme.txt"), "hello");
  EXPECT_EQ(fs::file_size(dest + "/deep/er/file.bin"), 3000000u);
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/tool.sh").c_str(), &st), 0);
  // The mask 07111 covers set-uid, set-gid, sticky and the three execute bits; the stored 04755
  // would leave 04111 here if it were applied unchanged.
  EXPECT_EQ(st.st_mode & 07111, 0u);
  // A missing archive comes back as an error value, not as an exception.
  EXPECT_TRUE(utils::Unzip(dir.str() + "/missing.zip", dest).has_value());
}

// One reader or several write the same files, and the digests reported are those of the files
// as written (a content hash that is not the content's would hand the wrong bytes to an instant
// upload of the same hash).
TEST(Unzip, SeveralReadersWriteTheSameFilesAndDigests) {
  TempDir dir("dravo-unzip-readers");
  const std::string zip = dir.str() + "/a.zip";
  std::vector<Entry> entries = {{"docs/", "", 040755}, {"docs/empty.txt", ""}, {"big/of/one.bin", std::string(3000000, 'q')}};
  // Sizes run from 0 to 39 * 97 = 3783 bytes. Letters repeat after 26 files but lengths do not, so
  // a digest or body given to the wrong one of these files shows up.
  for (int i = 0; i < 40; ++i) entries.push_back({"docs/n" + std::to_string(i) + ".txt", std::string(i * 97, 'a' + i % 26)});
  MakeZip(zip, entries);
  for (const unsigned workers : {1u, 3u}) {
    // Each worker count gets its own folder, so files left by the first run cannot satisfy the
    // checks of the second.
    const std::string dest = dir.str() + "/out" + std::to_string(workers);
    utils::UnzipLimits limits;
    limits.workers = workers;
    utils::UnzipDigests digests;
    auto err = utils::Unzip(zip, dest, limits, &digests);
    ASSERT_FALSE(err) << *err;
    // Folders get no digest: 43 entries, one of them a folder, give 42.
    EXPECT_EQ(digests.size(), entries.size() - 1) << workers;
    for (const auto& e : entries) {
      if (e.name.back() == '/') continue;
      EXPECT_EQ(ReadFile(dest + "/" + e.name), e.content) << workers << " " << e.name;
      // The expected digest is computed again from the file on disk, under the entry's name as the
      // archive spells it.
      EXPECT_EQ(digests[e.name], utils::FileSha1(dest + "/" + e.name)) << workers << " " << e.name;
    }
  }
}

// Entries that would land outside the destination refuse the whole archive; nothing is written.
TEST(Unzip, RefusesEscapes) {
  // Each bad entry is one way out of the destination. For the symlink the content is the link's
  // target, and the type bits 0120000 in the mode make it a link.
  struct Case {
    const char* what;
    Entry entry;
  } cases[] = {
      {"parent", {"../evil.txt", "x"}},
      {"nested parent", {"a/../../evil.txt", "x"}},
      {"absolute", {"/tmp/dravo-evil.txt", "x"}},
      {"backslash", {"..\\evil.txt", "x"}},
      {"symlink", {"link", "/etc/passwd", 0120777}},
  };
  for (const auto& tc : cases) {
    TempDir dir("dravo-unzip-bad");
    const std::string zip = dir.str() + "/bad.zip";
    // The harmless entry goes first, so an extractor that checked entries one at a time while
    // writing would leave first.txt behind.
    MakeZip(zip, {{"first.txt", "ok"}, tc.entry});
    const std::string dest = dir.str() + "/out";
    // With the folder present, "out/../evil.txt" resolves to evil.txt beside it, which is where
    // the check below looks.
    fs::create_directories(dest);
    EXPECT_TRUE(utils::Unzip(zip, dest).has_value()) << tc.what;
    EXPECT_FALSE(fs::exists(dest + "/first.txt")) << tc.what;  // checked before anything is written
    EXPECT_FALSE(fs::exists(dir.str() + "/evil.txt")) << tc.what;
    // is_symlink looks at the link itself, whereas exists would follow it to its target.
    EXPECT_FALSE(fs::is_symlink(dest + "/link")) << tc.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/dravo-evil.txt"));
}

// Archives past the size or entry limit are refused before anything is written; a limit that the
// archive meets exactly extracts it.
TEST(Unzip, LimitsCheckedBeforeWriting) {
  TempDir dir("dravo-unzip-limits");
  const std::string zip = dir.str() + "/bomb.zip";
  MakeZip(zip, {{"a.txt", "ok"}, {"zeros.bin", std::string(4000000, '\0')}});
  // Four million zeros pack to under 100000 bytes, so the limits below can only be about the
  // unpacked size.
  ASSERT_LT(fs::file_size(zip), 100000u);
  struct Case {
    uint64_t max_bytes, max_entries;
    // The contents total 2 + 4000000 = 4000002 bytes in two entries: the first case is one byte
    // short, the second one entry short, and the third meets both limits exactly.
    bool ok;
  } cases[] = {{4000001, 10, false}, {4000002, 1, false}, {4000002, 2, true}};
  for (const auto& tc : cases) {
    // Both limits are in the name because the last two cases share max_bytes and would otherwise
    // share a folder.
    const std::string dest = dir.str() + "/out" + std::to_string(tc.max_bytes) + "_" + std::to_string(tc.max_entries);
    utils::UnzipLimits limits;
    limits.max_bytes = tc.max_bytes;
    limits.max_entries = tc.max_entries;
    auto err = utils::Unzip(zip, dest, limits);
    EXPECT_EQ(!err, tc.ok) << tc.max_bytes << " " << tc.max_entries;
    EXPECT_EQ(fs::exists(dest + "/a.txt"), tc.ok);
  }
}

TEST(FileHelpers, CopyMkdirExistWrite) {
  TempDir dir("dravo-files");
  const std::string src = dir.str() + "/src", dst = dir.str() + "/dst";
  WriteFile(src, "short");
  WriteFile(dst, "a much longer previous content");
  // Starts at a value no copy can report, so the 5 below must have been set by CopyFile.
  int64_t copied = -1;
  EXPECT_FALSE(utils::CopyFile(dst, src, &copied));
  EXPECT_EQ(copied, 5);
  EXPECT_EQ(ReadFile(dst), "short");
  EXPECT_TRUE(utils::CopyFile(dst, dir.str() + "/none").has_value());

  const std::string nested = dir.str() + "/a/b/c";
  EXPECT_FALSE(utils::MkdirWithCreatePath(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_FALSE(utils::MkdirWithCreatePath(nested));  // all there already
  // An optional error equals a string only when it holds one, so this checks both that the call
  // failed and its message.
  EXPECT_EQ(utils::MkdirWithCreatePath(""), "fullpath mistake");
  EXPECT_TRUE(utils::MkdirWithCreatePath(src + "/sub").has_value());  // a file is in the way

  utils::Error err;
  EXPECT_TRUE(utils::PathExists(nested, &err));
  EXPECT_FALSE(utils::PathExists(dir.str() + "/missing", &err));
  // A path that is absent is an ordinary answer: PathExists returns false and leaves err unset.
  EXPECT_FALSE(err);
  EXPECT_TRUE(utils::PathExist(src));
  EXPECT_FALSE(utils::FileExist(dir.str() + "/missing"));

  EXPECT_FALSE(utils::WriteFileWithCreatePath(dir.str() + "/x/y/z.txt", "one"));
  EXPECT_EQ(ReadFile(dir.str() + "/x/y/z.txt"), "one");
  EXPECT_FALSE(utils::WriteFileWithCreatePath(dir.str() + "/p/q/r.txt", "two"));
  EXPECT_EQ(ReadFile(dir.str() + "/p/q/r.txt"), "two");
  struct stat st {};
  ASSERT_EQ(::stat((dir.str() + "/p/q/r.txt").c_str(), &st), 0);
  // The mask 0133 is owner execute plus group and other write and execute, so the permissions may
  // be 0644 at most.
  EXPECT_EQ(st.st_mode & 0133, 0u);
  std::string text;
  EXPECT_FALSE(utils::ReadFile(dir.str() + "/p/q/r.txt", text));
  EXPECT_EQ(text, "two");
  EXPECT_FALSE(utils::GetExecPath().empty());
}

// Upyun: the published REST signature and the "_upt" token.
TEST(Upyun, SignaturesAndDates) {
  using namespace std::chrono;
  const auto t = system_clock::from_time_t(1797221106);  // 2026-12-14 04:05:06 UTC, a Monday
  EXPECT_EQ(upyun::MakeRFC1123Date(t), "Mon, 14 Dec 2026 04:05:06 GMT");
  EXPECT_EQ(upyun::MakeRFC1123Date(system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");

  const std::string key = utils::Md5("password");
  const std::string date = "Wed, 09 Nov 2016 14:26:58 GMT";
  const std::string sign = upyun::UpyunSign("operator", key, "PUT", "/bucket/a.txt", date, "", "");
  // The signed text is method, path and date joined by "&"; the two empty arguments add no
  // separators. The key is the MD5 of the password, not the password itself.
  const std::string mac = utils::HmacSha1(key, "PUT&/bucket/a.txt&" + date);
  unsigned char b64[64];
  // The MAC is 20 raw bytes, which encode to 28 characters.
  int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(mac.data()), 20);
  EXPECT_EQ(sign, "UPYUN operator:" + std::string(reinterpret_cast<char*>(b64), n));

  const int64_t before = std::time(nullptr);
  const std::string upt = upyun::GetUpyunTokenSign("secret", "dir/a.jpg", 900);
  // Eight signature characters followed by a ten-digit expiry time.
  ASSERT_EQ(upt.size(), 18u);
  const int64_t end = std::stoll(upt.substr(8));
  EXPECT_GE(end, before + 900);
  // One second of slack, for a clock that ticks between reading it here and inside the call.
  EXPECT_LE(end, before + 901);
  // The signature is characters 12 to 19 of the MD5 hex text, and the path is signed with a
  // leading slash that the caller did not pass.
  EXPECT_EQ(upt.substr(0, 8), utils::Md5("secret&" + upt.substr(8) + "&/dir/a.jpg").substr(12, 8));
}

TEST(Mail, Templates) {
  const std::string tail = "，如不是您亲自操作请忽略。请妥善保管，有效期十分钟。感谢您的支持！";
  EXPECT_EQ(mail::MailTemplate("forget", "123456", "Site"), "您正在通过邮箱找回密码，验证码为：123456" + tail);
  EXPECT_EQ(mail::MailTemplate("reg", "1", "Site"),
            "感谢注册Site <br> 本次验证码为：1，请妥善保管，有效期为十分钟。<br>感谢您的注册");
  EXPECT_EQ(mail::MailTemplate("yanzheng", "http://l", "S"),
            "感谢您注册S,请点击下方链接验证您的邮箱账号。<br/><a href='http://l' target='_blank'>http://l</a>");
  EXPECT_EQ(mail::MailTemplate("setbank", "9", ""), "您正在修改提现账户，验证码为：9" + tail);
  // An unknown kind yields an empty text.
  EXPECT_EQ(mail::MailTemplate("other", "9", "S"), "");
}

// A one-connection SMTP server on loopback that records what the client sends.
class SmtpSink {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket
  // listens before the constructor returns, so a client can connect at once.
  explicit SmtpSink(bool offer_auth) : offer_auth_(offer_auth) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    // Started in the body, after all members are initialised, since Serve uses the mutex and
    // transcript declared after thread_.
    thread_ = std::thread([this] { Serve(); });
  }
  // On Linux the shutdown wakes a thread still blocked in accept, so a test whose client never
  // connects can also finish. The join is required because destroying a joinable std::thread ends
  // the process.
  ~SmtpSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy under the lock, as the serving thread may still be appending.
  std::string transcript() {
    std::lock_guard lock(mu_);
    return transcript_;
  }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
    // kill the test program.
    auto send = [&](const std::string& s) { ::send(c, s.data(), s.size(), MSG_NOSIGNAL); };
    send("220 sink ESMTP\r\n");
    std::string buf;
    bool in_data = false;
    bool awaiting_credentials = false;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      {
        std::lock_guard lock(mu_);
        // Recorded before any reply is sent, so whatever the client has had answered is already in
        // the transcript.
        transcript_.append(chunk, static_cast<size_t>(n));
      }
      // TCP keeps no line boundaries: one chunk may hold several commands or half of one. Complete
      // ones are consumed here and the rest waits in buf for the next recv.
      for (;;) {
        if (in_data) {
          auto end = buf.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          // Drops the message together with its five-byte end mark, keeping any command that
          // follows it.
          buf.erase(0, end + 5);
          in_data = false;
          send("250 queued\r\n");
          continue;
        }
        auto eol = buf.find("\r\n");
        if (eol == std::string::npos) break;
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        std::string verb = line.substr(0, 4);
        if (verb == "EHLO") {
          // "250-" announces a further line and "250 " ends the reply. STARTTLS is offered in
          // neither form.
          send(offer_auth_ ? "250-sink\r\n250 AUTH PLAIN\r\n" : "250 sink\r\n");
        } else if (line == "AUTH PLAIN") {
          // The client sent the command without credentials, so its next line is taken as the
          // credentials, whatever it holds. A client that puts them on the AUTH line gets 235
          // directly.
          awaiting_credentials = true;
          send("334 \r\n");
        } else if (verb == "AUTH" || awaiting_credentials) {
          awaiting_credentials = false;
          send("235 ok\r\n");
        } else if (verb == "DATA") {
          in_data = true;
          send("354 go\r\n");
        } else if (verb == "QUIT") {
          send("221 bye\r\n");
          ::close(c);
          return;
        } else {
          send("250 ok\r\n");
        }
      }
    }
    ::close(c);
  }

  bool offer_auth_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  // Guards transcript_, the one member both threads touch while the server runs; offer_auth_ is
  // set before the thread starts and then only read.
  std::mutex mu_;
  std::string transcript_;
};

// A plain server without STARTTLS: the mail goes through with login, sender name and HTML body.
TEST(Mail, SendsThroughPlainSmtp) {
  SmtpSink sink(true);
  settings::SmtpConfig smtp;
  smtp.host = "127.0.0.1";
  smtp.port = std::to_string(sink.port());
  smtp.user = "robot@example.com";
  smtp.pass = "pw";
  smtp.name = "站点";
  auto err = mail::SendMail(smtp, "user@example.com", "验证码", "<b>123456</b>");
  ASSERT_FALSE(err) << *err;
  const std::string t = sink.transcript();
  EXPECT_NE(t.find("AUTH PLAIN"), std::string::npos) << t;
  EXPECT_NE(t.find("MAIL FROM:<robot@example.com>"), std::string::npos) << t;
  EXPECT_NE(t.find("RCPT TO:<user@example.com>"), std::string::npos) << t;
  EXPECT_NE(t.find("Content-Type: text/html; charset=UTF-8"), std::string::npos);
  // The encoded word is Base64 of the name's six UTF-8 bytes, E7 AB 99 E7 82 B9.
  EXPECT_NE(t.find("From: =?UTF-8?B?56uZ54K5?= <robot@example.com>"), std::string::npos) << t;
  char b64[64];
  // The 13 body bytes encode to 20 characters, short enough to stand unbroken on one line of the
  // message.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), reinterpret_cast<const unsigned char*>("<b>123456</b>"), 13);
  EXPECT_NE(t.find(std::string(b64, n)), std::string::npos);
}

// Failures come back as errors: a refused connection, a bad port, a header-breaking address.
TEST(Mail, ReportsFailures) {
  settings::SmtpConfig smtp;
  smtp.host = "127.0.0.1";
  smtp.port = std::to_string(dravo::test::FreePort());
  EXPECT_TRUE(mail::SendMail(smtp, "a@b.c", "s", "b").has_value());
  smtp.port = "x";
  EXPECT_TRUE(mail::SendMail(smtp, "a@b.c", "s", "b").has_value());
  // This server accepts connections and answers 250 to commands it does not know, so the error
  // below is not a refused connection.
  SmtpSink sink(false);
  smtp.port = std::to_string(sink.port());
  EXPECT_TRUE(mail::SendMail(smtp, "a@b.c>\r\nBcc: x@y.z", "s", "b").has_value());
}

}  // namespace
