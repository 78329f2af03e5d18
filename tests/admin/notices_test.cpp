// Notices and branding over HTTP: notices published, listed, edited and deleted, seen in the
// sign-in replies; the footer text and links; custom pictures checked by their first bytes and
// served as uploaded.
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "admin_test.h"

namespace dravo::test {
namespace {

using nlohmann::json;

// Shorthands for the notice calls made as the administrator. Save and List leave their reply in
// last_, where the tests read the HTTP status; SignInNotice talks to the server directly, so last_
// should not be read for its result.
class NoticesTest : public AdminTest {
 protected:
  json Save(const json& body) { return Post("/api/zarn/savenotice", body); }
  json List(const json& body) { return Post("/api/zarn/getnoticelist", body); }
  // The notice of a fresh sign-in with the administrator's password, and of a token check.
  json SignInNotice() {
    // Each call signs in as a new device, notice-dev-1, notice-dev-2 and so on, so no sign-in
    // repeats the device of an earlier one.
    static int n = 0;
    json r = server_
                 ->Post("/api/checklogin", {{"username", "admin"},
                                            {"password", Md5("admin123")},
                                            {"deviceid", "notice-dev-" + std::to_string(++n)},
                                            {"devicearch", "linux"},
                                            {"devicename", "pc"}})
                 .Json();
    EXPECT_EQ(r["status"], 1) << r.dump();
    // The check uses the fixture's own token, not the one from the sign-in just made, so a session
    // opened before the notice was published must see it as well.
    json checked = server_->Post("/api/checktoken", json::object(), {{"Authorization", "Bearer " + admin_}}).Json();
    // Reading a missing key of a non-const json object yields null, so with nothing published the
    // two replies agree whether they carry a null notice or none.
    EXPECT_EQ(checked["notice"], r["notice"]);
    return r["notice"];
  }
};

// The newest published notice reaches the sign-in replies; a hidden one never does, and
// publishing it by an edit keeps its author and time.
TEST_F(NoticesTest, PublishedNoticesReachSignIn) {
  EXPECT_TRUE(SignInNotice().is_null());
  ASSERT_EQ(Save({{"title", "Maintenance"}, {"content", "line one\nline two"}, {"status", "1"}})["msg"], "添加成功");
  json n = SignInNotice();
  EXPECT_EQ(n["title"], "Maintenance");
  // The content is stored as plain lines and reaches the client as markup, one paragraph to a
  // line.
  EXPECT_EQ(n["content"], "<p>line one</p><p>line two</p>");

  // An empty id means a new notice, just like a missing one: the reply is the message for adding,
  // not the one for editing.
  ASSERT_EQ(Save({{"id", ""}, {"title", "Draft"}, {"content", "soon"}, {"status", "0"}})["msg"], "添加成功");
  EXPECT_EQ(SignInNotice()["title"], "Maintenance") << "a hidden notice stays out";
  const std::string draft = Sql("select id from dravo_notice where title='Draft'");
  // The early time serves two checks: the edit must keep it, and the notice must still win over
  // Maintenance, whose time is far later. Newest therefore goes by the order of creation, not by
  // addtime.
  Sql("update dravo_notice set addtime=1000 where id=" + draft);
  ASSERT_EQ(Save({{"id", draft}, {"title", "Release"}, {"content", "out now"}, {"status", "1"}})["msg"], "编辑成功");
  n = SignInNotice();
  EXPECT_EQ(n["title"], "Release");
  EXPECT_EQ(n["addtime"], 1000);
  EXPECT_EQ(Sql("select uid||'|'||addtime||'|'||status from dravo_notice where id=" + draft), "1|1000|1");
}

// The list pages newest first with the author's name and filters titles by keywords; refusals
// leave the table as it was.
TEST_F(NoticesTest, ListEditAndDelete) {
  // The rows go straight into the table with the same time, so the order expected below cannot
  // come from addtime. With the needle row added last there are 56.
  for (int i = 1; i <= 55; ++i) {
    Sql("insert into dravo_notice (uid,title,content,addtime,status) values (1,'n" + std::to_string(i) +
        "','c',1,1)");
  }
  Sql("insert into dravo_notice (uid,title,content,addtime,status) values (99,'a needle here','c',1,0)");
  // A limit of 0 falls back to 50 rows and a page of 0 to the first page, so 50 of the 56 rows
  // come back while the total counts them all.
  json all = List({{"limit", 0}, {"page", 0}});
  EXPECT_EQ(all["msg"], "获取成功");
  EXPECT_EQ(all["total"], 56);
  ASSERT_EQ(all["data"].size(), 50u);
  EXPECT_EQ(all["data"][0]["title"], "a needle here");
  EXPECT_FALSE(all["data"][0].contains("username")) << "an author that no longer exists is listed without a name";
  EXPECT_EQ(all["data"][1]["username"], "admin");
  EXPECT_EQ(all["data"][1]["uid"], "1");
  EXPECT_EQ(List({{"limit", 0}, {"page", 1}})["data"], all["data"]);
  // Pages of 20 put rows 41 to 56 on page 3: 16 rows, ending with the oldest, n1.
  json second = List({{"limit", 20}, {"page", 3}});
  ASSERT_EQ(second["data"].size(), 16u);
  EXPECT_EQ(second["data"][15]["title"], "n1");
  json found = List({{"keywords", "needle"}});
  EXPECT_EQ(found["total"], 1);
  ASSERT_EQ(found["data"].size(), 1u);
  // The page must be a number; as text it fails the whole request instead of being converted.
  EXPECT_EQ(List({{"page", "1"}})["msg"], "数据获取失败");

  const std::string count = Sql("select count(*) from dravo_notice");
  // Refusals come in two kinds: a value the handler turns down answers 200 with a message, while a
  // body of the wrong type answers 400.
  struct Case {
    json body;
    const char* msg;
    int http;
  } refusals[] = {
      {{{"title", "t"}, {"content", ""}, {"status", "1"}}, "数据不能有空", 200},
      {{{"title", "t"}, {"content", "c"}}, "数据不能有空", 200},
      {{{"id", "9999"}, {"title", "t"}, {"content", "c"}, {"status", "1"}}, "获取信息失败", 200},
      {{{"id", "x"}, {"title", "t"}, {"content", "c"}, {"status", "1"}}, "获取信息失败", 200},
      {{{"title", "t"}, {"content", "c"}, {"status", 1}}, "绑定数据失败", 400},
  };
  // A missing status counts as an empty one. An id that is not a number gets the same answer as
  // one that matches no row. The status must be text, so the number 1 fails where "1" would pass.
  for (const auto& c : refusals) {
    EXPECT_EQ(Save(c.body)["msg"], c.msg) << c.body.dump();
    EXPECT_EQ(last_.status, c.http) << c.body.dump();
  }
  EXPECT_EQ(Sql("select count(*) from dravo_notice"), count);

  const std::string first = Sql("select min(id) from dravo_notice");
  // The id may be a number or text, and deleting a notice that does not exist still reports
  // success. Only a missing or empty id, or one of another type, is refused.
  EXPECT_EQ(Post("/api/zarn/delnotice", {{"id", std::stoll(first)}})["msg"], "删除成功");
  EXPECT_EQ(Post("/api/zarn/delnotice", {{"id", "99999"}})["msg"], "删除成功");
  EXPECT_EQ(Post("/api/zarn/delnotice", json::object())["msg"], "参数错误");
  EXPECT_EQ(Post("/api/zarn/delnotice", {{"id", ""}})["msg"], "参数错误");
  EXPECT_EQ(Post("/api/zarn/delnotice", {{"id", true}})["msg"], "绑定数据失败");
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(Sql("select count(*) from dravo_notice where id=" + first), "0");
  // Exactly one row is gone, so neither the unknown id nor the refused calls removed anything.
  EXPECT_EQ(Sql("select count(*) from dravo_notice"), std::to_string(std::stoll(count) - 1));
}

// The footer text and links: saved whole, read back by the site page and by every signed-in user.
TEST_F(NoticesTest, FooterTextAndLinks) {
  ASSERT_EQ(Post("/api/zarn/changecopyright", {{"copyright", "© Example"}})["msg"], "保存成功");
  EXPECT_EQ(Post("/api/zarn/changecopyright", {{"copyright", ""}})["msg"], "参数错误");
  // A value of the wrong type gets the same message as an empty one; the 400 status is what tells
  // them apart.
  EXPECT_EQ(Post("/api/zarn/changecopyright", {{"copyright", 5}})["msg"], "参数错误");
  EXPECT_EQ(last_.status, 400);
  json links = json::array({{{"title", "Help"}, {"uri", "https://help.example"}}, {{"title", "Blog"}, {"uri", "/b"}}});
  ASSERT_EQ(Post("/api/zarn/savelinklist", links)["msg"], "保存成功");
  // The body has to be the array itself, even for a single link, and each title has to be text.
  EXPECT_EQ(Post("/api/zarn/savelinklist", {{"title", "x"}})["msg"], "参数错误");
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(Post("/api/zarn/savelinklist", json::array({{{"title", 1}}}))["msg"], "参数错误");

  const std::string user = Token(AddUser("ann", {"1"}));
  json got = PostAs(user, "/api/file/getlinklist", json::object());
  EXPECT_EQ(got["status"], 1);
  // Equality with the list saved first also shows that the two refused saves in between left it
  // alone.
  EXPECT_EQ(got["data"], links);
  json site = Post("/api/zarn/getset", json::object())["data"];
  EXPECT_EQ(site["copyright"], "© Example");
  EXPECT_EQ(site["linklist"], links);
  // An empty array is a valid save that clears the links, and readers then get an empty array, not
  // null.
  ASSERT_EQ(Post("/api/zarn/savelinklist", json::array())["msg"], "保存成功");
  EXPECT_EQ(PostAs(user, "/api/file/getlinklist", json::object())["data"], json::array());
  PostAs(user, "/api/zarn/changecopyright", {{"copyright", "mine"}});
  EXPECT_EQ(last_.status, 403) << "the footer is the administrators'";
}

// Footer text and link lists carry no script: they are reduced on save to a, b, i, em, strong,
// span, br and p, with href (http and https only), title, target and rel, and reduced again on
// output for what was stored before.
TEST_F(NoticesTest, FooterMarkupSanitized) {
  // What is saved must match to the byte, since it is compared with the settings reply and also
  // searched for in the home page.
  struct Case {
    const char* in;
    const char* saved;
  } cases[] = {
      {"<script>fetch('//x/'+localStorage.getItem(\"token\"))</script>© Example", "© Example"},
      {"<b onclick=\"x()\">bold</b> <i>it</i>", "<b>bold</b> <i>it</i>"},
      {"<a href=\"https://e.example/a?b=1&amp;c\" target=\"_blank\" rel=\"noopener\" style=\"x\">e</a>",
       "<a href=\"https://e.example/a?b=1&amp;c\" target=\"_blank\" rel=\"noopener\">e</a>"},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\" jav&#x61;script:alert(1)\" title=t>x</a>", "<a title=\"t\">x</a>"},
      {"<img src=x onerror=alert(1)><svg onload=alert(1)><p>para</p>", "<p>para</p>"},
      {"<span title='a\"b'>s</span><br/><em>e</em><strong>s</strong>", "<span title=\"a&quot;b\">s</span><br><em>e</em><strong>s</strong>"},
      {"a < b & c > d <!-- note --> &copy;", "a &lt; b &amp; c &gt; d  &copy;"},
      {"<style>body{}</style><iframe src=x></iframe>x", "x"},
      {"<scr<script>ipt>alert(1)</script>", "ipt&gt;alert(1)"},
  };
  // Script and style go together with their content, while other unlisted tags and attributes are
  // just dropped. A refused href leaves the link without one. Entities are decoded before the
  // scheme is judged, so jav&#x61;script is caught. In the last case, taking out a tag must not
  // join the text around it into a new script tag; the rest stays as escaped text.
  for (const auto& c : cases) {
    ASSERT_EQ(Post("/api/zarn/changecopyright", {{"copyright", c.in}})["msg"], "保存成功") << c.in;
    EXPECT_EQ(Post("/api/zarn/getset", json::object())["data"]["copyright"], c.saved) << c.in;
    const std::string page = server_->Get("/").body;
    // The page puts a space and the closing div right after the text, so this search also proves
    // that nothing follows the saved markup. It depends on the template's exact spacing.
    EXPECT_NE(page.find(std::string(c.saved) + " </div>"), std::string::npos) << c.in;
  }
  // Titles pass through the same markup filter. A link with a refused address keeps its place with
  // an empty uri, so positions in the list do not shift; the third entry is used again below.
  json links = json::array({{{"title", "<b>Help</b><script>x()</script>"}, {"uri", "https://help.example"}},
                            {{"title", "Bad"}, {"uri", "javascript:alert(1)"}},
                            {{"title", "Site"}, {"uri", "/s/abc"}}});
  ASSERT_EQ(Post("/api/zarn/savelinklist", links)["msg"], "保存成功");
  const json safe = json::array({{{"title", "<b>Help</b>"}, {"uri", "https://help.example"}},
                                 {{"title", "Bad"}, {"uri", ""}},
                                 {{"title", "Site"}, {"uri", "/s/abc"}}});
  EXPECT_EQ(Post("/api/zarn/getset", json::object())["data"]["linklist"], safe);

  // Stored before saves were sanitized: the output is.
  const auto conf = server_->home() / "conf/config.yaml";
  // The settings file is changed under the running server with no restart, so the checks below
  // also rely on the server picking up the new content by itself.
  std::string yaml;
  {
    std::ifstream in(conf);
    yaml.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The dot does not match a line break, so each replacement stays within its line. The leading
  // line break ties the first pattern to a key at the start of a line, leaving indented keys
  // alone.
  yaml = std::regex_replace(yaml, std::regex("\ncopyright: .*"), "\ncopyright: \"<script>alert(1)</script>old\"");
  yaml = std::regex_replace(yaml, std::regex("uri: /s/abc"), "uri: \"javascript:alert(2)\"");
  // A pattern that matches nothing returns the text unchanged, so this makes sure that the script
  // really is in the file before the pages are checked.
  ASSERT_NE(yaml.find("<script>alert(1)</script>old"), std::string::npos) << yaml;
  {
    // The inner scope closes the stream, which flushes the file before the next request reads it.
    std::ofstream out(conf, std::ios::trunc);
    out << yaml;
  }
  for (const std::string path : {"/", "/s/abc"}) {
    const std::string page = server_->Get(path).body;
    EXPECT_EQ(page.find("alert(1)"), std::string::npos) << path;
    EXPECT_NE(page.find(">old </div>"), std::string::npos) << path;
  }
  EXPECT_EQ(Post("/api/zarn/getset", json::object())["data"]["copyright"], "old");
  const std::string user = Token(AddUser("bea", {"1"}));
  // The third link was stored with a site path and now holds a script address in the file; the
  // user's list must give it out blank, with its title kept.
  EXPECT_EQ(PostAs(user, "/api/file/getlinklist", json::object())["data"][2], (json{{"title", "Site"}, {"uri", ""}}));
}

// The eight signature bytes of a PNG followed by any text. It is no real picture, which is enough
// because only the first bytes are examined, and the tail tells one upload from another.
std::string Png(const std::string& tail) { return std::string("\x89PNG\r\n\x1a\n", 8) + tail; }

// Custom pictures: stored under their fixed names when their first bytes are a picture's, served
// with nosniff, reported by the site page; anything else is refused and nothing is stored.
TEST_F(NoticesTest, CustomPictures) {
  // Builds the multipart body by hand so that parts can be left out: an empty leixing drops that
  // field, and with_file false drops the file. Every file claims to be image/png and carries a
  // name with parent folders, so neither the declared type nor the name may decide what is
  // accepted or where it is stored.
  auto upload = [&](const std::string& leixing, const std::string& content, bool with_file = true) {
    std::string body;
    if (!leixing.empty()) {
      body += "--B0\r\nContent-Disposition: form-data; name=\"leixing\"\r\n\r\n" + leixing + "\r\n";
    }
    if (with_file) {
      body += "--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../evil.html\"\r\n"
              "Content-Type: image/png\r\n\r\n" +
              content + "\r\n";
    }
    body += "--B0--\r\n";
    last_ = server_->Request("POST", "/api/zarn/uploaddiypic", body,
                             {{"Content-Type", "multipart/form-data; boundary=B0"}, {"Authorization", "Bearer " + admin_}});
    return last_.Json()["msg"];
  };
  const auto assets = server_->home() / "assets";
  // Which formats pass depends on the picture: icon bytes are refused for logomin here and
  // accepted for favicon below. The length 4 is given because the string would otherwise end at
  // its first zero byte. A good picture with an unknown or missing leixing fails on the type
  // instead.
  struct Case {
    std::string leixing, content;
    const char* msg;
  } cases[] = {
      {"logobig", "<html><script>alert(1)</script></html>", "文件错误"},
      {"logobig", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>x</script></svg>", "文件错误"},
      {"logomin", std::string("\x00\x00\x01\x00", 4) + "icon", "文件错误"},
      {"logomin", "", "文件错误"},
      {"banner", Png("x"), "上传类型错误"},
      {"", Png("x"), "上传类型错误"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload(c.leixing, c.content), c.msg) << c.leixing << " " << c.content;
  EXPECT_EQ(upload("logobig", "", false), "文件错误");
  // The names checked are the ones a successful upload would have used, so a refusal that came
  // only after writing would be noticed.
  EXPECT_FALSE(std::filesystem::exists(assets / "logobig.png"));
  EXPECT_FALSE(std::filesystem::exists(assets / "logomin.png"));
  EXPECT_FALSE(std::filesystem::exists(server_->home() / "evil.html"));

  // The second upload must replace the first; the body served below is compared with the second.
  ASSERT_EQ(upload("logomin", Png("first")), "上传成功");
  ASSERT_EQ(upload("logomin", Png("second")), "上传成功");
  ASSERT_EQ(upload("loginlogo", std::string("\xff\xd8\xff\xe0", 4) + "jpeg"), "上传成功");
  ASSERT_EQ(upload("favicon", std::string("\x00\x00\x01\x00", 4) + "icon"), "上传成功");
  // Searching backwards from position 0 can match only at the start, so this asks whether a name
  // begins with .diypic.
  for (const auto& entry : std::filesystem::directory_iterator(assets)) {
    EXPECT_NE(entry.path().filename().string().rfind(".diypic", 0), 0u) << "no upload left behind: " << entry.path();
  }

  auto served = server_->Get("/static/logomin.png");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, Png("second"));
  EXPECT_EQ(served.Header("Content-Type"), "image/png");
  EXPECT_EQ(served.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(server_->Get("/static/favicon.ico").Header("X-Content-Type-Options"), "nosniff");
  // The flags stand beside data in the reply, not inside it. logobig stays false because each of
  // its uploads was refused.
  json diypic = Post("/api/zarn/getset", json::object())["diypic"];
  EXPECT_EQ(diypic, json({{"loginlogo", true}, {"logobig", false}, {"logomin", true}, {"favicon", true}}));
}

// A failed statement answers the handler's own message; its cause goes to the error log once,
// with the place the failure was raised, and never into the reply.
TEST_F(NoticesTest, FailureCauseLoggedOnceNeverSent) {
  // Dropping the table makes the following statements fail in the engine itself, with SQLite's own
  // wording as the cause to look for.
  Sql("drop table dravo_notice");
  const std::string cause = "no such table: dravo_notice";
  // The reply is compared whole, so an added field with details would fail the test as well.
  json listed = List({{"page", 1}, {"limit", 10}});
  EXPECT_EQ(listed, json({{"status", -1}, {"msg", "数据获取失败"}}));
  EXPECT_EQ(last_.status, 200);
  EXPECT_EQ(last_.body.find(cause), std::string::npos) << last_.body;
  json deleted = Post("/api/zarn/delnotice", {{"id", "1"}});
  EXPECT_EQ(deleted, json({{"status", -1}, {"msg", "删除失败"}}));
  EXPECT_EQ(last_.body.find(cause), std::string::npos) << last_.body;

  // The log keeps the order of the requests: once the second failure is there, every line of the
  // first is too.
  const std::filesystem::path log_path = server_->home() / "logs/error.log";
  std::string log;
  // The log is polled because a line may reach the file after the reply is sent. The wait is at
  // most 200 rounds of 50 ms, about 10 seconds, and ends early once the second failure appears.
  for (int i = 0; i < 200 && log.find("删除失败: " + cause) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = ReadFile(log_path);
  }
  ASSERT_NE(log.find("删除失败: " + cause), std::string::npos) << log;
  std::vector<std::string> lines;
  // Splits the log into lines; a last line without a line break runs to the end of the text. The
  // next start then lies past the end, which stops the loop.
  for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    // Both failures share the same cause, so lines with the delete message are left out and what
    // remains belongs to the list request. One line means that the cause was not logged again on
    // its way up.
    if (line.find(cause) != std::string::npos && line.find("删除失败") == std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find("[Error]"), std::string::npos) << lines[0];
  // The line must name the source file where the failure was raised, followed by a colon, and the
  // handler's message must stand before the cause.
  EXPECT_NE(lines[0].find("notices.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("数据获取失败: "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace dravo::test
