// The settings pages over HTTP: secrets never go out, each section saves only its own keys,
// the indexing schedule follows `timecycle`, program paths are names or executables, and
// concurrent saves never lose each other's keys.
#include <sys/stat.h>

#include <thread>

#include "admin_test.h"

namespace dravo::test {
namespace {

using nlohmann::json;

class SettingsTest : public AdminTest {
 protected:
  json Settings() { return Post("/api/set/setting", json::object())["data"]; }
  json SaveSection(const std::string& leixing, const json& params) {
    return Post("/api/set/savesetting", {{"leixing", leixing}, {"params", params}});
  }
  std::string ConfigText() { return ReadFile(server_->home() / "conf/config.yaml"); }
  // Waits until info.log holds `line` at least `count` times; the number found.
  int LogCount(const std::string& line, int count, const char* file = "logs/info.log") {
    int found = 0;
    for (int i = 0; i < 100; ++i) {
      const std::string log = ReadFile(server_->home() / file);
      found = 0;
      for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
      if (found >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }
};

json Custom(const std::string& timecycle) {
  return {{"domain_title", "Drive"},      {"domain_url", "https://drive.example"}, {"domain_keywords", "k"},
          {"domain_description", "d"},    {"domain_icp", "icp"},                   {"timecycle", timecycle},
          {"reguser", "1"},               {"office_view_type", "onlyoffice"},      {"office_view_url", "https://ds"},
          {"office_view_token", "ds-key"}, {"tmppath", "/tmp/dravo-tmp"},          {"thumbpath", "/tmp/dravo-thumb"},
          {"librarypath", "/tmp/dravo-lib"}, {"backgroundpath", ""},               {"chatenable", true},
          {"chattype", 1.9}};
}

json Smtp(const std::string& pass) {
  return {{"host", "smtp.example"}, {"port", "465"}, {"user", "u"}, {"email", "a@example"}, {"name", "n"},
          {"pass", pass}};
}

json Gpt(const std::string& key) {
  return {{"enable", true}, {"api_url", "https://llm"}, {"model", "m"}, {"proxy", ""}, {"api_key", key},
          {"max_tokens", 512.0}, {"temperature", 0.7}, {"top_p", 1}, {"frequency_penalty", 0},
          {"presence_penalty", 0.5}};
}

// Every secret of the file goes out empty; a secret saved comes back empty, stays in the file, and
// an empty one in a later save keeps it. Numbers lose their fraction where they are integers.
TEST_F(SettingsTest, SecretsWriteOnlyAndSectionsSaved) {
  const std::string secret = "p;a's\"s\\w";
  ASSERT_EQ(SaveSection("smtp", Smtp(secret))["msg"], "保存成功");
  ASSERT_EQ(SaveSection("custom", Custom("close"))["msg"], "保存成功");
  ASSERT_EQ(SaveSection("chatgpt", Gpt("sk-live"))["msg"], "保存成功");
  ASSERT_EQ(SaveSection("aria2", {{"rpcurl", "http://aria"}, {"tmp_dir", "/tmp/a"}, {"interval", "3"},
                                  {"token", "aria-token"}})["msg"],
            "保存成功");

  json s = Settings();
  ASSERT_EQ(last_.Json()["msg"], "获取成功");
  for (const auto& ptr : {"/passwordkey", "/smtp/pass", "/office/token", "/chat/gpt/api_key", "/aria2/token",
                          "/mysql/password", "/redis/password", "/auth_admin_user", "/alipay/privatekey",
                          "/workwx/secret", "/yipay/key", "/ldap/adminpw", "/thirdapp/keysecret"}) {
    EXPECT_EQ(s[json::json_pointer(ptr)], "") << ptr;
  }
  EXPECT_EQ(s["smtp"]["host"], "smtp.example");
  EXPECT_EQ(s["domain"]["url"], "https://drive.example");
  EXPECT_EQ(s["chat"]["type"], 1);
  EXPECT_EQ(s["chat"]["enable"], true);
  EXPECT_EQ(s["chat"]["chatgpt"], true);
  EXPECT_EQ(s["chat"]["gpt"]["max_tokens"], 512);
  EXPECT_EQ(s["chat"]["gpt"]["temperature"], 0.7);
  EXPECT_EQ(s["aria2"]["options"], "{}");
  EXPECT_EQ(s["aria2"]["timeout"], "5");
  EXPECT_EQ(s["token_expire"], 24) << "the read defaults are written by the first save";

  std::string file = ConfigText();
  for (const auto& kept : {std::string("sk-live"), std::string("aria-token"), std::string("ds-key"),
                           server_->passwordkey()}) {
    EXPECT_NE(file.find(kept), std::string::npos) << kept;
  }
  ASSERT_EQ(SaveSection("smtp", Smtp(""))["msg"], "保存成功");
  ASSERT_EQ(SaveSection("custom", Custom("close"))["msg"], "保存成功");
  EXPECT_EQ(Settings()["smtp"]["pass"], "");
  // The stored password survives, quotes and backslash included, as the YAML reader reads it back.
  file = ConfigText();
  EXPECT_NE(file.find("smtp.example"), std::string::npos);
  EXPECT_TRUE(file.find("p;a's") != std::string::npos) << file;
  EXPECT_NE(file.find("ds-key"), std::string::npos);

  // chatgpt's switch is its own: saving it off leaves chat.enable on.
  json off = Gpt("");
  off["enable"] = false;
  ASSERT_EQ(SaveSection("chatgpt", off)["msg"], "保存成功");
  s = Settings();
  EXPECT_EQ(s["chat"]["chatgpt"], false);
  EXPECT_EQ(s["chat"]["enable"], true);
  EXPECT_NE(ConfigText().find("sk-live"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat((server_->home() / "conf/config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Refusals name the fault and leave the file as it was.
TEST_F(SettingsTest, SaveRefusals) {
  ASSERT_EQ(SaveSection("smtp", Smtp("kept"))["msg"], "保存成功");
  const std::string before = ConfigText();
  json no_pass = Smtp("x");
  no_pass.erase("pass");
  json bad_bool = Custom("close");
  bad_bool["chatenable"] = "yes";
  json bad_number = Gpt("k");
  bad_number["max_tokens"] = "512";
  struct Case {
    json body;
    const char* msg;
  } cases[] = {
      {{{"params", Smtp("x")}}, "参数错误"},
      {{{"leixing", "smtp"}}, "参数错误"},
      {{{"leixing", ""}, {"params", Smtp("x")}}, "参数错误"},
      {{{"leixing", 3}, {"params", Smtp("x")}}, "参数错误"},
      {{{"leixing", "mail"}, {"params", Smtp("x")}}, "参数错误"},
      {{{"leixing", "smtp"}, {"params", "host"}}, "参数错误"},
      {{{"leixing", "smtp"}, {"params", no_pass}}, "参数错误"},
      {{{"leixing", "custom"}, {"params", bad_bool}}, "参数错误"},
      {{{"leixing", "chatgpt"}, {"params", bad_number}}, "参数错误"},
      {{{"leixing", "thumb"}, {"params", "vips"}}, "保存失败"},
      {{{"leixing", "thumb"}, {"params", {{"libvips", {{"enable", "yes"}}}}}}, "保存失败"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/api/set/savesetting", c.body)["msg"], c.msg) << c.body.dump();
    EXPECT_EQ(last_.status, 200);
  }
  EXPECT_EQ(PostRaw("/api/set/savesetting", "[1]")["msg"], "参数错误");
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(ConfigText(), before);
}

// Programs named by the thumbnail settings are run by the server: only a bare program name or the
// absolute path of an existing executable is taken, never arguments or shell text.
TEST_F(SettingsTest, ThumbnailProgramPaths) {
  auto thumb = [](const std::string& vips, const std::string& ffmpeg) {
    return json{{"libvips", {{"enable", true}, {"path", vips}, {"exts", "png,jpg"}}},
                {"ffmpeg", {{"enable", true}, {"transcode", false}, {"path", ffmpeg}, {"exts", "mp4"}, {"seek", "2"}}},
                {"office", {{"enable", false}, {"path", "https://ds"}, {"exts", "docx"}}}};
  };
  ASSERT_EQ(SaveSection("thumb", thumb("/bin/sh", "ffmpeg"))["msg"], "保存成功");
  json s = Settings()["thumb"];
  EXPECT_EQ(s["libvips"]["path"], "/bin/sh");
  EXPECT_EQ(s["ffmpeg"]["seek"], "2");
  EXPECT_EQ(s["office"]["path"], "https://ds");

  const std::string file = ConfigText();
  for (const char* bad : {"vips; touch /tmp/owned", "vips --help", "$(id)", "`id`", "vips|sh", "/bin/sh -c id",
                          "/nonexistent/vips", "/etc/passwd", "/tmp", "bin/vips", "../vips", "-vips", "vips\n"}) {
    EXPECT_EQ(SaveSection("thumb", thumb(bad, "ffmpeg"))["msg"], "参数错误") << bad;
    EXPECT_EQ(SaveSection("thumb", thumb("vips", bad))["msg"], "参数错误") << bad;
  }
  EXPECT_EQ(ConfigText(), file);

  // The whole section is replaced: an absent tool reads back with its default path.
  ASSERT_EQ(SaveSection("thumb", {{"libvips", {{"enable", true}}}})["msg"], "保存成功");
  s = Settings()["thumb"];
  EXPECT_EQ(s["libvips"]["path"], "vips");
  EXPECT_EQ(s["ffmpeg"]["enable"], false);
  EXPECT_EQ(s["ffmpeg"]["path"], "ffmpeg");
}

// A changed `timecycle` restarts the indexing schedule, an unchanged one leaves it, "close" stops it.
TEST_F(SettingsTest, TimecycleReschedulesIndexing) {
  const std::string started = "文件扫描计划任务启动成功:0 3 * * *";
  ASSERT_EQ(SaveSection("custom", Custom("0 3 * * *"))["msg"], "保存成功");
  EXPECT_EQ(LogCount(started, 1), 1);
  const int stops = LogCount("文件扫描计划任务关闭", 0);
  ASSERT_EQ(SaveSection("custom", Custom("0 3 * * *"))["msg"], "保存成功");
  ASSERT_EQ(SaveSection("custom", Custom("close"))["msg"], "保存成功");
  EXPECT_EQ(LogCount("文件扫描计划任务关闭", stops + 1), stops + 1);
  EXPECT_EQ(LogCount(started, 2), 1) << "the unchanged save did not restart the schedule";
}

// A `timecycle` that is no schedule is saved, logged as an error and schedules nothing.
TEST_F(SettingsTest, UnreadableTimecycleSchedulesNothing) {
  ASSERT_EQ(SaveSection("custom", Custom("@every 5x"))["msg"], "保存成功");
  EXPECT_EQ(LogCount("文件扫描计划任务启动失败: 无法识别的周期 @every 5x", 1, "logs/error.log"), 1);
  EXPECT_EQ(LogCount("文件扫描计划任务启动成功:@every 5x", 0), 0);
}

// The site page: defaults of a fresh install, the 0 → 72 and 0 → 80 rules, the e-mail shaped
// storage path refused, and the anti-hotlink rules saved.
TEST_F(SettingsTest, SitePageAndReferer) {
  json r = Post("/api/zarn/getset", json::object());
  EXPECT_EQ(r["msg"], "获取成功");
  EXPECT_EQ(r["diypic"], json({{"loginlogo", false}, {"logobig", false}, {"logomin", false}, {"favicon", false}}));
  EXPECT_EQ(r["data"]["storage_path"], "id");

  json site = {{"storage_path", "name"}, {"token_expire", 0}, {"fee_sharing", true}, {"share_scale", 0},
               {"canbuyrongliang", true}, {"canbuyvip", false}, {"changepasstype", 2}};
  ASSERT_EQ(Post("/api/zarn/saveset", site)["msg"], "保存成功");
  json d = Post("/api/zarn/getset", json::object())["data"];
  EXPECT_EQ(d["token_expire"], 72);
  EXPECT_EQ(d["share_scale"], 80);
  EXPECT_EQ(d["storage_path"], "name");
  EXPECT_EQ(d["fee_sharing"], true);
  EXPECT_EQ(d["changepasstype"], 2);

  const std::string before = ConfigText();
  site["storage_path"] = "someone@example.org";
  EXPECT_EQ(Post("/api/zarn/saveset", site)["msg"], "参数错误");
  site["storage_path"] = "id";
  site["token_expire"] = "24";
  EXPECT_EQ(Post("/api/zarn/saveset", site)["msg"], "绑定数据失败");
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(Post("/api/zarn/savereferer", {{"referers", "a.example"}})["msg"], "绑定数据失败");
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(ConfigText(), before);

  ASSERT_EQ(Post("/api/zarn/savereferer",
                 {{"open", true}, {"referers", {"a.example", "b.example:8080"}}, {"canempty", false}})["msg"],
            "保存成功");
  d = Post("/api/zarn/getset", json::object())["data"];
  EXPECT_EQ(d["referer"], json({{"open", true}, {"referers", {"a.example", "b.example:8080"}}, {"canempty", false}}));
  EXPECT_EQ(d["token_expire"], 72) << "the referer save keeps the other keys";
  EXPECT_EQ(Settings()["referer"]["referers"], json({"a.example", "b.example:8080"}));
}

// Saves of different keys running at once all land: each save reads and writes under one lock.
TEST_F(SettingsTest, ConcurrentSavesKeepEachOthersKeys) {
  constexpr int kRounds = 15;
  auto run = [&](auto&& save) {
    return std::thread([&, save] {
      for (int i = 0; i < kRounds; ++i) save(i);
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(run([&](int i) {
    server_->Post("/api/zarn/changecopyright", {{"copyright", "c-" + std::to_string(i)}},
                  {{"Authorization", "Bearer " + admin_}});
  }));
  threads.push_back(run([&](int i) {
    server_->Post("/api/zarn/savelinklist", json::array({{{"title", "t-" + std::to_string(i)}, {"uri", "/u"}}}),
                  {{"Authorization", "Bearer " + admin_}});
  }));
  threads.push_back(run([&](int i) {
    server_->Post("/api/zarn/savereferer", {{"open", true}, {"referers", {"r-" + std::to_string(i)}}},
                  {{"Authorization", "Bearer " + admin_}});
  }));
  for (auto& t : threads) t.join();
  json d = Post("/api/zarn/getset", json::object())["data"];
  const std::string last = std::to_string(kRounds - 1);
  EXPECT_EQ(d["copyright"], "c-" + last);
  EXPECT_EQ(d["linklist"], json::array({{{"title", "t-" + last}, {"uri", "/u"}}}));
  EXPECT_EQ(d["referer"]["referers"], json({"r-" + last}));
  for (const auto& entry : std::filesystem::directory_iterator(server_->home() / "conf")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace dravo::test
