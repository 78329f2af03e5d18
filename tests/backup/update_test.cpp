// The update checks and the self-update against an HTTPS stand-in of the update service (its
// certificate issued by a test authority that the server trusts through SSL_CERT_FILE), with the
// service manager as a stand-in `systemctl` that records its calls.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "admin/admin_test.h"
#include "https_standin.h"
#include "zip_util.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// What the stand-in answers and what it saw.
struct Service {
  std::mutex mu;
  int check_status = 200;
  std::string check_body = R"({"status":1,"version":"2.7.0","data":"notes","msg":"有新版本"})";
  std::string package;
  std::string digest;
  std::chrono::milliseconds package_delay{0};
  std::vector<StubRequest> seen;
};

class UpdateTest : public AdminTest {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<HttpsStandin>([this](const StubRequest& r) {
      StubReply out;
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard lock(service_.mu);
        service_.seen.push_back(r);
        if (r.uri.rfind("/api/check", 0) == 0) {
          out.status = service_.check_status;
          out.body = service_.check_body;
        } else if (r.uri.rfind("/gotodownload?", 0) == 0 && r.uri.find("sha256=1") != std::string::npos) {
          out.body = service_.digest + "  dravo.zip\n";
        } else if (r.uri.rfind("/gotodownload?", 0) == 0) {
          out.body = service_.package;
          delay = service_.package_delay;
        } else {
          out.status = 404;
        }
      }
      std::this_thread::sleep_for(delay);
      return out;
    });
    bin_ = std::make_unique<TempDir>("dravo-bin");
    calls_ = bin_->path() / "calls.txt";
    WriteFile(bin_->path() / "systemctl", "#!/bin/sh\necho \"$@\" >> '" + calls_.string() + "'\nexit 0\n");
    ::chmod((bin_->path() / "systemctl").c_str(), 0755);
    const char* path = std::getenv("PATH");
    DravoServer::Options opts;
    opts.install = true;
    opts.env = {"SSL_CERT_FILE=" + standin_->ca_file().string(),
                "PATH=" + bin_->path().string() + ":" + (path ? path : "/usr/bin:/bin")};
    server_ = std::make_unique<DravoServer>(opts);
    admin_ = server_->AdminToken();
    // The setting is read afresh from the file on every use; the file holds the key with its
    // default from the first start on.
    const auto conf = server_->home() / "conf/config.yaml";
    std::string text = ReadFile(conf);
    const std::string standard = "url: https://update.dravonet.com";
    const auto at = text.find(standard);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, standard.size(), "url: " + standin_->base());
    WriteFile(conf, text);
  }

  // Waits until the server wrote `text` on its standard output.
  bool WaitOutput(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (server_->Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The program folder: every path below it with its content, logs left out.
  std::map<std::string, std::string> Folder() {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(server_->home()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), server_->home()).string();
      if (rel.rfind("logs", 0) == 0 || rel.rfind("data", 0) == 0 || rel.rfind("std", 0) == 0) continue;
      out[rel] = it->is_regular_file() ? ReadFile(it->path()) : "<dir>";
    }
    return out;
  }
  // A package with the program (a script that runs the built executable), a file beside it and
  // settings that must never land in conf/.
  static std::string Package() {
    TempDir d;
    WriteZip(d.path() / "p.zip", {{"dravo", "#!/bin/sh\nexec '" + std::string(DRAVO_BINARY_DIR) + "/dravo' \"$@\"\n"},
                                  {"extra/readme.txt", "new files"},
                                  {"conf/config.yaml", "passwordkey: stolen\n"},
                                  {"data/dravo.db", "overwritten"}});
    return ReadFile(d.path() / "p.zip");
  }

  Service service_;
  std::unique_ptr<HttpsStandin> standin_;
  std::unique_ptr<TempDir> bin_;
  fs::path calls_;
};

// The two checks send the running version and pass the service's reply through; failures of the
// service answer status 0 with their own messages.
TEST_F(UpdateTest, ChecksPassTheServiceReplyThrough) {
  json r = Post("/api/file/checkupdate", json::object());
  EXPECT_EQ(r, json({{"status", 1}, {"msg", "有新版本"}, {"data", "notes"}, {"version", "2.7.0"}})) << last_.body;
  r = Post("/api/file/checkappupdate", json::object());
  EXPECT_EQ(r, json({{"status", 1}, {"msg", "有新版本"}, {"data", "notes"}, {"newversion", "2.7.0"}})) << last_.body;
  {
    std::lock_guard lock(service_.mu);
    ASSERT_EQ(service_.seen.size(), 2u);
    EXPECT_EQ(service_.seen[0].uri, "/api/checkserveupdate");
    EXPECT_EQ(json::parse(service_.seen[0].body), json({{"version", "2.6.1"}}));
    EXPECT_EQ(service_.seen[0].headers["Content-Type"], "application/json;charset=UTF-8");
    EXPECT_EQ(service_.seen[1].uri, "/api/checkappupdate");
    EXPECT_EQ(json::parse(service_.seen[1].body), json({{"version", "2.6.1"}, {"os", 128}}));
  }
  struct Case {
    int status;
    std::string body;
    std::string msg;
  } cases[] = {{500, "{}", "获取失败2"}, {200, "<html>", "获取失败3"}, {200, R"({"status":"1"})", "获取失败3"}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(service_.mu);
      service_.check_status = c.status;
      service_.check_body = c.body;
    }
    for (const char* path : {"/api/file/checkupdate", "/api/file/checkappupdate"}) {
      r = Post(path, json::object());
      EXPECT_EQ(r, json({{"status", 0}, {"msg", c.msg}})) << path << " " << c.body;
    }
  }
}

// A package whose digest matches the published one is unpacked beside the program, conf/ and
// data/ left alone, and the service manager restarts the service; a second request meanwhile
// starts no second download.
TEST_F(UpdateTest, InstallsAVerifiedPackageAndRestarts) {
  {
    std::lock_guard lock(service_.mu);
    service_.package = Package();
    service_.digest = Sha256Hex(service_.package);
    service_.package_delay = std::chrono::milliseconds(1500);
  }
  const std::string config = ReadFile(server_->home() / "conf/config.yaml");
  EXPECT_EQ(Post("/api/set/downloadupdate", {{"version", "2.7.0"}})["msg"], "更新已添加后台下载，请稍后...");
  EXPECT_EQ(Post("/api/set/downloadupdate", {{"version", "2.7.0"}})["msg"], "更新下载中，请稍后");
  ASSERT_TRUE(WaitOutput("下载成功")) << server_->Output();
  EXPECT_EQ(ReadFile(calls_), "restart Dravonet.service\n") << server_->Output() << ReadFile(server_->home() / "stderr.txt");
  struct stat st {};
  ASSERT_EQ(::stat((server_->home() / "dravo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadFile(server_->home() / "extra/readme.txt"), "new files");
  EXPECT_EQ(ReadFile(server_->home() / "conf/config.yaml"), config);
  EXPECT_NE(ReadFile(server_->home() / "data/dravo.db"), "overwritten");
  EXPECT_FALSE(fs::exists(server_->home() / "dravo_zarn_linux_2.7.0.zip"));
  EXPECT_FALSE(fs::exists(server_->home() / "updatetmp"));
  std::lock_guard lock(service_.mu);
  bool asked = false;
  for (const auto& r : service_.seen)
    asked |= r.uri == "/gotodownload?leixing=serve&zd=linux&bb=amd64&v=1632149343";
  EXPECT_TRUE(asked);
}

// A package that does not match the published digest is deleted unopened: the program folder
// stays as it was and nothing is restarted.
TEST_F(UpdateTest, RefusesATamperedPackage) {
  {
    std::lock_guard lock(service_.mu);
    service_.package = Package();
    service_.digest = Sha256Hex("the package as published");
  }
  const auto before = Folder();
  EXPECT_EQ(Post("/api/set/downloadupdate", {{"version", "2.7.0"}})["msg"], "更新已添加后台下载，请稍后...");
  ASSERT_TRUE(WaitOutput("校验更新文件失败")) << server_->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Folder(), before);
  EXPECT_FALSE(fs::exists(calls_));
}

// The version to install: required, a plain version, not the running one; a package already
// downloaded is not fetched again.
TEST_F(UpdateTest, DownloadRequests) {
  struct Case {
    json body;
    json reply;
  } cases[] = {
      {{{"version", ""}}, {{"status", 0}, {"msg", "参数失败"}}},
      {json::object(), {{"status", 0}, {"msg", "参数失败"}}},
      {{{"version", "../../conf/x"}}, {{"status", 0}, {"msg", "参数失败"}}},
      {{{"version", "2.6.1"}}, {{"status", 1}, {"msg", "系统已更新完成，请刷新页面"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Post("/api/set/downloadupdate", c.body), c.reply) << c.body.dump();
  EXPECT_EQ(PostRaw("/api/set/downloadupdate", "{\"version\":3}"), json({{"status", 0}, {"msg", "参数失败"}}));
  EXPECT_EQ(last_.status, 400);
  WriteFile(server_->home() / "dravo_zarn_linux_2.8.0.zip", "x");
  EXPECT_EQ(Post("/api/set/downloadupdate", {{"version", "2.8.0"}})["msg"], "更新已下载，请稍后刷新页面");
  std::lock_guard lock(service_.mu);
  EXPECT_TRUE(service_.seen.empty());
}

}  // namespace
}  // namespace dravo::test
