// The document sites over HTTP: the page and its site object, the menu and its name order, the
// pages a docset serves and those it refuses, passcode docsets by cookie, token and passcode,
// the try limit, and a docset on an object store.
#include <string>
#include <vector>

#include "docs_fixture.h"

namespace dravo::test::docs {
namespace {

// Runs a real server and reads its document sites as an anonymous visitor. SetUp lays one file
// tree and saves three docsets over it through the admin endpoint: public, passcode and switched
// off. Tests then fetch pages with GET, reading the JSON embedded in the HTML, and call the JSON
// endpoints under the same alias. Both views come from the same rows, so most cases are checked
// through each. The tree must exist before a docset is saved on one of its folders, and the
// passcode test exhausts the tries last, since after that even the right passcode is refused.
class WikiTest : public DocsTest {
 protected:
  void SetUp() override {
    DocsTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the setup
    // would run on.
    if (IsSkipped()) return;
    Add(Entry{"fr", "root", "R", "folder", "/R"});
    Add(Entry{"p1", "fr", "intro.md", "file", "/R/intro.md", 2});
    // Chapter 10 is added before chapter 2, and its id sorts first as text too, so the expected
    // menu order can come neither from insertion nor from ids.
    Add(Entry{"p10", "fr", "第10章.md", "file", "/R/第10章.md", 2});
    Add(Entry{"p2", "fr", "第2章.md", "file", "/R/第2章.md", 2});
    Add(Entry{"ptxt", "fr", "notes.txt", "file", "/R/notes.txt", 2});
    Add(Entry{"ptrash", "fr", "trashed.md", "file", "/R/trashed.md", 2, 0});
    Add(Entry{"pscript", "fr", "script.md", "file", "/R/script.md", 2});
    // Written after Add so that this text, not the usual "content of ..." line, is what the page
    // serves.
    WriteFile(root_ / "R/script.md", kScript);
    Add(Entry{"ff", "fr", "F", "folder", "/R/F", 2});
    Add(Entry{"fb1", "ff", "b.md", "file", "/R/F/b.md", 3});
    // The doubled ending shows up as plain "a" in the menu; taking off one ".md" would leave
    // "a.md". The content is still found under the full name.
    Add(Entry{"fa1", "ff", "a.md.md", "file", "/R/F/a.md.md", 3});
    Add(Entry{"fsub", "ff", "Sub", "folder", "/R/F/Sub", 3});
    // Two folders below the docset's root, one level more than a docset serves: neither Sub nor
    // this page may appear.
    Add(Entry{"pdeep", "fsub", "deep.md", "file", "/R/F/Sub/deep.md", 4});
    Add(Entry{"pout", "root", "other.md", "file", "/other.md"});
    Add(Entry{"fs", "root", "S", "folder", "/S"});
    Add(Entry{"ps", "fs", "s.md", "file", "/S/s.md", 2});
    Save("guide", "fr", "0", "");
    Save("secret", "fs", "1", "pw");
    Save("off", "fs", "0", "", "0");
  }
  // Saves as the administrator. A failed ASSERT returns from Save alone, but a fatal failure
  // during SetUp makes gtest skip the test body.
  void Save(const std::string& alias, const std::string& root, const std::string& leixing, const std::string& passcode,
            const std::string& status = "1", const std::string& driveid = "1") const {
    const json r = server_->Post("/api/set/savedocs",
                                 {{"title", "Title " + alias}, {"alias", alias}, {"fileid", root}, {"driveid", driveid},
                                  {"description", "About " + alias}, {"status", status}, {"leixing", leixing},
                                  {"passcode", passcode}},
                                 {{"Authorization", "Bearer " + tokens_.at("admin")}})
                       .Json();
    ASSERT_EQ(r["msg"], "添加成功") << alias;
  }
  HttpReply Wiki(const std::string& alias, const std::string& what, const json& body,
                 const std::map<std::string, std::string>& headers = {}) const {
    return server_->Post("/wiki/" + alias + "/" + what, body, headers);
  }
  static json Site(const HttpReply& r) {
    // Parsing without exceptions turns a missing or broken block into a discarded value, so a
    // whole-object comparison fails as an ordinary expectation.
    return json::parse(Between(r.body, "<script type=\"application/json\" id=\"mainjson\">", "</script>"), nullptr, false);
  }
  static std::vector<std::string> Names(const json& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) out.push_back(e["name"]);
    return out;
  }
  // The end tag inside the page would close the script element that carries the site's JSON if it
  // were written there raw.
  static constexpr const char* kScript = "# Page\n\n</script><script>alert(1)</script>\n";
};

// A public site: the menu (two levels, pages without ".md", in the name order), the pages in
// the root folder and the folders directly inside it, and the 404 page for everything else.
TEST_F(WikiTest, PublicSite) {
  // An empty alias, an unknown one and a docset saved with status "0" must be indistinguishable to
  // a visitor.
  for (const std::string path : {"/wiki/", "/wiki/nope", "/wiki/off"}) {
    const auto r = server_->Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_NE(r.body.find("<title>文档不存在</title>"), std::string::npos) << r.body;
    EXPECT_EQ(Site(r), json({{"haserror", true}, {"needlogin", false}})) << path;
  }
  const auto home = server_->Get("/wiki/guide");
  ASSERT_EQ(home.status, 200) << home.body;
  const json site = Site(home);
  EXPECT_EQ(site["haserror"], false);
  EXPECT_EQ(site["title"], "Title guide");
  EXPECT_EQ(site["desc"], "About guide");
  // The folder comes first, and 第2章 precedes 第10章 because the numbers compare by value; as text
  // "1" would sort before "2". notes.txt and the trashed page are absent.
  EXPECT_EQ(Names(site["menulist"]), (std::vector<std::string>{"F", "intro", "script", "第2章", "第10章"}));
  const json folder = site["menulist"][0];
  EXPECT_EQ(folder["type"], "folder");
  EXPECT_EQ(folder["open"], false);
  EXPECT_EQ(Names(folder["children"]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(folder["children"][0]["show"], false);
  EXPECT_EQ(folder["size"], 0);
  EXPECT_FALSE(folder.contains("cover"));
  EXPECT_NE(home.body.find("<li class=\"level-1\"><a href=\"/wiki/guide/p1\" title=\"intro\">intro</a></li>"),
            std::string::npos)
      << home.body;
  EXPECT_NE(home.body.find("<li class=\"level-2\"><a href=\"/wiki/guide/fa1\" title=\"a\">a</a></li>"), std::string::npos);

  const auto page = server_->Get("/wiki/guide/fa1");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>a · Title guide</title>"), std::string::npos) << page.body;
  const json p = Site(page);
  EXPECT_EQ(p["info"], json({{"name", "a"}, {"content", "content of a.md.md"}}));
  EXPECT_EQ(p["menulist"][0]["open"], true);
  // Child 1 is "b", not the requested page "a": show is set for the neighbours in the open folder
  // as well.
  EXPECT_EQ(p["menulist"][0]["children"][1]["show"], true);

  const auto script = server_->Get("/wiki/guide/pscript");
  // The first check wants no raw end tag in the HTML; the second wants the parsed content
  // unchanged, so the text must be escaped, not stripped.
  EXPECT_EQ(script.body.find("</script><script>alert"), std::string::npos);
  EXPECT_EQ(Site(script)["info"]["content"], kScript);

  // One id per reason to refuse: too deep, trashed, outside the root folder, not a ".md" file, a
  // folder, unknown, and a page of another docset. The answers do not tell these apart.
  for (const std::string id : {"pdeep", "ptrash", "pout", "ptxt", "ff", "nosuch", "ps"}) {
    const auto r = server_->Get("/wiki/guide/" + id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(Site(r)["haserror"], true) << id;
    EXPECT_EQ(Wiki("guide", "getinfo", {{"fileid", id}}).Json()["msg"], "文档错误") << id;
    EXPECT_NE(Wiki("guide", "getitem", {{"fileid", id}}).body.find("<p id=\"msg\">获取失败</p>"), std::string::npos) << id;
  }

  const json info = Wiki("guide", "getinfo", {{"fileid", "p1"}}).Json();
  EXPECT_EQ(info["status"], 1);
  EXPECT_EQ(info["msg"], "Success");
  EXPECT_EQ(info["data"]["desc"], "intro · Title guide");
  EXPECT_EQ(info["data"]["fileid"], "p1");
  EXPECT_EQ(Wiki("guide", "getinfo", {{"fileid", "nosuch"}}).Json()["data"]["errmsg"], "获取失败");
  EXPECT_EQ(Wiki("nope", "getinfo", json::object()).Json(),
            json({{"status", -1}, {"msg", "文档不存在"}, {"data", {{"haserror", true}, {"needlogin", false}}}}));
  EXPECT_EQ(Wiki("guide", "getitem", {{"fileid", "p1"}}).Json(),
            json({{"status", 1}, {"msg", "获取成功"}, {"data", {{"name", "intro"}, {"content", "content of intro.md"}}}}));
  // No docset is called "ignored", so success means the alias in the URL decides and the one in
  // the body has no effect.
  const json menus = Wiki("guide", "getmenus", {{"alias", "ignored"}}).Json();
  EXPECT_EQ(menus["msg"], "获取成功");
  EXPECT_EQ(menus["data"][0]["open"], false);
  struct Bad {
    std::string what, msg;
  } bad[] = {{"getinfo", "文档错误"}, {"checklogin", "文档错误"}, {"getmenus", "参数错误"}, {"getitem", "参数错误"}};
  // A number where a string belongs is a 400 even for endpoints that need no fileid. The whole
  // reply is compared, so it must carry no "data".
  for (const auto& b : bad) {
    const auto r = Wiki("guide", b.what, {{"fileid", 5}});
    EXPECT_EQ(r.status, 400) << b.what;
    EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", b.msg}})) << b.what;
  }

  // The footer: the administrator's markup made safe, then the ICP link.
  auto cfg = YAML::LoadFile((server_->home() / "conf/config.yaml").string());
  // The loaded file is changed and written back whole to keep its other settings. The server is
  // not restarted, so the next request has to pick up the new values.
  cfg["copyright"] = "<b>foot</b><script>x()</script>";
  cfg["domain"]["icp"] = "ICP-1";
  YAML::Emitter out;
  out << cfg;
  WriteFile(server_->home() / "conf/config.yaml", out.c_str());
  EXPECT_EQ(Wiki("guide", "getinfo", json::object()).Json()["data"]["copyright"],
            "<b>foot</b> <a href=\"http://beian.miit.gov.cn/\" target=\"_blank\">ICP-1</a>");
}

// A passcode docset opens to its own token (the cookie on pages, "docstoken" in the JSON
// endpoints); pages by JSON take the passcode itself; wrong passcodes are limited.
TEST_F(WikiTest, PasscodeSite) {
  const auto locked = server_->Get("/wiki/secret/ps");
  // A locked page answers 200 with the login form, unlike a missing docset's 404, and must leak
  // neither content nor menu.
  EXPECT_EQ(locked.status, 200);
  EXPECT_NE(locked.body.find("请输入密码登录"), std::string::npos);
  EXPECT_EQ(locked.body.find("content of s.md"), std::string::npos);
  const json ls = Site(locked);
  EXPECT_EQ(ls["needlogin"], true);
  EXPECT_TRUE(ls["menulist"].is_null());
  EXPECT_EQ(Wiki("secret", "getinfo", {{"fileid", "ps"}}).Json()["status"], 2);

  EXPECT_EQ(Wiki("secret", "checklogin", {{"passcode", "nope"}}).Json(), json({{"status", -1}, {"msg", "密码错误"}}));
  const auto login = Wiki("secret", "checklogin", {{"passcode", "pw"}});
  const json lj = login.Json();
  ASSERT_EQ(lj["msg"], "验证成功") << login.body;
  const std::string token = lj["authtoken"];
  EXPECT_EQ(token.size(), 40u);
  // The cookie's path covers every docset, so one docset's token also reaches the others. HttpOnly
  // hides it from scripts, which take the token from "authtoken" in the reply instead.
  EXPECT_EQ(login.Header("Set-Cookie"), "docstoken=" + token + "; Max-Age=3600; Path=/wiki; HttpOnly; SameSite=Lax");

  const std::map<std::string, std::string> cookie = {{"Cookie", "docstoken=" + token}};
  EXPECT_EQ(Wiki("secret", "getmenus", {{"docstoken", token}}).Json()["msg"], "获取成功");
  // The same token has just worked in the body, so this refusal is due only to its being carried
  // in the cookie.
  EXPECT_EQ(Wiki("secret", "getmenus", json::object(), cookie).Json(), json({{"status", -1}, {"msg", "Token error"}}));
  const auto open = server_->Get("/wiki/secret/ps", cookie);
  EXPECT_EQ(Site(open)["info"]["content"], "content of s.md");
  EXPECT_EQ(Site(open)["needlogin"], false);
  EXPECT_EQ(Wiki("secret", "getinfo", {{"fileid", "ps"}, {"docstoken", token}}).Json()["data"]["info"]["name"], "s");

  // Another docset's token counts as none.
  const std::string other = Wiki("guide", "checklogin", json::object()).Json()["authtoken"];
  // This token is genuine, issued by the public docset without a passcode, so the refusal shows
  // that tokens are tied to their docset.
  EXPECT_EQ(Wiki("secret", "getmenus", {{"docstoken", other}}).Json()["msg"], "Token error");
  EXPECT_EQ(Site(server_->Get("/wiki/secret", {{"Cookie", "docstoken=" + other}}))["needlogin"], true);

  EXPECT_EQ(Wiki("secret", "getitem", {{"fileid", "ps"}, {"passcode", "pw"}}).Json()["data"]["content"], "content of s.md");
  // Even a valid token does not replace the passcode here.
  EXPECT_EQ(Wiki("secret", "getitem", {{"fileid", "ps"}, {"docstoken", token}}).Json(),
            json({{"status", 2}, {"msg", "密码错误"}}));

  // The replies are ignored: ten wrong tries are enough to reach the limit, but the exact try that
  // trips it is not checked.
  for (int i = 0; i < 10; ++i) Wiki("secret", "checklogin", {{"passcode", "wrong"}});
  const json tooMany = {{"status", -1}, {"msg", "密码错误次数过多，请10分钟后再试"}};
  // The right passcode is refused too, so the limit is checked ahead of it, and tries made at
  // checklogin also block getitem.
  EXPECT_EQ(Wiki("secret", "checklogin", {{"passcode", "pw"}}).Json(), tooMany);
  EXPECT_EQ(Wiki("secret", "getitem", {{"fileid", "ps"}, {"passcode", "pw"}}).Json(), tooMany);
  EXPECT_EQ(Wiki("guide", "getitem", {{"fileid", "p1"}}).Json()["status"], 1) << "a public docset takes no passcode";
}

// A docset on an object store shows its menu, and no page.
TEST_F(WikiTest, StoreDocset) {
  // The drive row comes first because the entries and the docset below refer to it by id 9.
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity,def) values (9,1,1,'s3 drive','s3',0,0)");
  // The trailing 9 puts the entry on that drive, and false leaves its content off the local disk.
  Add(Entry{"fst", "root", "ST", "folder", "/ST", 1, 1, 0, "", "", 9}, false);
  Add(Entry{"pst", "fst", "cloud.md", "file", "/ST/cloud.md", 2, 1, 0, "", "", 9}, false);
  Save("store", "fst", "0", "", "1", "9");
  // The menu needs only the rows, so it works although no content can be read.
  EXPECT_EQ(Names(Wiki("store", "getmenus", json::object()).Json()["data"]), (std::vector<std::string>{"cloud"}));
  EXPECT_NE(Wiki("store", "getitem", {{"fileid", "pst"}}).body.find("<p id=\"msg\">暂不支持其他策略</p>"), std::string::npos);
  EXPECT_EQ(server_->Get("/wiki/store/pst").status, 404);
  EXPECT_EQ(Wiki("store", "getinfo", {{"fileid", "pst"}}).Json()["data"]["errmsg"], "暂不支持其他策略");
}

}  // namespace
}  // namespace dravo::test::docs
