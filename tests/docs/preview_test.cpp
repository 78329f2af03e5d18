// The preview pages over HTTP: viewer redirects by kind, the signed editor configuration for
// each kind of caller, the phone pages, chat files, and the links and tokens they refuse.
#include <filesystem>
#include <string>

#include "docs_fixture.h"

namespace dravo::test::docs {
namespace {

// The tests ask the preview pages for a file by its id and a link to it, and check the redirect,
// the JSON refusal, the error page or the editor configuration that comes back. SetOffice chooses
// the viewer kind, its address and its secret, and the choice holds until the next call. Link
// signs a personal file's path, Preview puts the link into a page's address, and Page requests it
// as the named user, an empty name standing for no user. EditorConfig then reads the configuration
// out of the page. The address here, followed by the escaped link, is the redirect expected from
// the default viewer.
constexpr const char* kMicrosoft = "https://view.officeapps.live.com/op/embed.aspx?src=";

// Turns the URL-safe alphabet back into standard base64: "-" becomes "+", "_" becomes "/", and "="
// fills the length up to a multiple of four. For example "a" encodes to "YQ" and ends as "YQ==".
// The expected kkfileview address carries the link in this form.
std::string StdB64(const std::string& s) {
  std::string out = drive::jwt::Base64UrlEncode(s);
  for (char& c : out) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (out.size() % 4) out += '=';
  return out;
}

class PreviewTest : public DocsTest {
 protected:
  void SetUp() override {
    DocsTest::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"a.pdf", "b.PDF", "c.docx", "d.csv"}) {
      const std::string id = std::string(1, name[0]);
      Add(Entry{id, "root", name, "file", std::string("/") + name});
    }
    // Rows kept before extensions were lower-cased.
    Sql("update dravo_files set file_extension='PDF' where file_id='b'");
  }
  // Signs the path with both id and name in it, so a link made for one file does not open another.
  std::string Link(const std::string& id, const std::string& name) const { return Signed("/getfile/" + id + "/" + name); }
};

// Each viewer kind redirects (301) as configured; pdf alone (exactly) goes to the link itself;
// an unknown kind answers 200 with nothing; phones get the viewer for office files, the share
// page also shows csv files as a page.
TEST_F(PreviewTest, ViewersByKind) {
  // url is the configured viewer address. A custom viewer gets the escaped link appended to it;
  // with no address set, custom falls back to the same default viewer as an empty type.
  struct Case {
    std::string type, url, id, name, page, zd;
    int status;
    std::string location;  // "" for none; "LINK" stands for the link
  } cases[] = {
      {"", "", "a", "a.pdf", "officepreview", "", 301, "LINK"},
      {"custom", "", "b", "b.PDF", "officepreview", "", 301, "MS"},
      {"", "", "c", "c.docx", "officepreview", "", 301, "MS"},
      {"", "", "d", "d.csv", "officesharepreview", "", 301, "MS"},
      {"custom", "http://viewer.test/?u=", "c", "c.docx", "officepreview", "", 301, "http://viewer.test/?u="},
      {"kkfileview", "http://kk.test", "c", "c.docx", "officepreview", "", 301, "KK"},
      {"kkfileview", "http://kk.test", "a", "a.pdf", "officesharepreview", "", 301, "KK"},
      {"bogus", "", "c", "c.docx", "officepreview", "", 200, ""},
      {"", "", "c", "c.docx", "officepreview", "mobile", 301, "MS"},
      {"", "", "d", "d.csv", "officepreview", "mobile", 301, "MS"},
      {"", "", "d", "d.csv", "officesharepreview", "mobile", 200, ""},
  };
  for (const auto& k : cases) {
    SetOffice(k.type, k.url);
    const std::string link = Link(k.id, k.name);
    // The share page is asked without a user, the other one as admin, since it refuses callers
    // without a token.
    const auto r = Page(Preview(k.page, k.id, link, "&zd=" + k.zd + "&v=abcde"), k.page == "officepreview" ? "admin" : "");
    const std::string what = k.type + " " + k.name + " " + k.page + " " + k.zd;
    ASSERT_EQ(r.status, k.status) << what << " " << r.body;
    std::string want = k.location;
    // The link becomes a parameter of the viewer's address, so it is escaped whole. For KK it is
    // base64 first, and the "+", "/" and "=" of that form need escaping too. An empty location
    // stays empty and matches a reply without the header.
    if (want == "LINK") want = link;
    else if (want == "MS") want = kMicrosoft + dravo::router::QueryEscape(link);
    else if (want == "KK") want = k.url + "/onlinePreview?url=" + dravo::router::QueryEscape(StdB64(link));
    else if (!want.empty()) want += dravo::router::QueryEscape(link);
    EXPECT_EQ(r.Header("Location"), want) << what;
    if (k.status == 200 && k.zd.empty()) { EXPECT_EQ(r.body, "") << what; }
    if (k.status == 200 && !k.zd.empty()) { EXPECT_NE(r.body.find("<title>no</title>"), std::string::npos) << r.body; }
  }
  // The road a user takes: the file view hands out the link and the page redirects to the viewer.
  SetOffice("", "");
  // The token travels in the query here, and the next request sends no header at all, so the
  // address handed out must by itself carry what the page needs to recognise the user.
  auto view = server_->Get("/api/file/view/c?type=office&token=" + tokens_.at("admin"));
  ASSERT_EQ(view.status, 302) << view.body;
  const std::string to = view.Header("Location");
  ASSERT_EQ(to.rfind(Base() + "/officepreview?", 0), 0u) << to;
  auto page = server_->Get(to.substr(Base().size()));
  EXPECT_EQ(page.status, 301) << page.body;
  EXPECT_EQ(page.Header("Location").rfind(kMicrosoft, 0), 0u) << page.Header("Location");
  EXPECT_EQ(Page("/testhash").status, 200);
}

// Only this site's valid signed link for the very file counts, and only a token whose device row
// exists and whose user is active.
TEST_F(PreviewTest, RefusedLinksAndTokens) {
  AddLib(LibEntry{"l1", "root", "rep.docx", "file", "/rep.docx"});
  std::string forged = Link("c", "c.docx");
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  std::string foreign = Link("c", "c.docx");
  // Leaves the rest of the link intact, so nothing but the host can cause the refusal.
  foreign.replace(0, Base().size(), "http://elsewhere.test");
  // The "%3D" case adds one padding character to a link that is otherwise right, and that is
  // enough to refuse it. The id "zz" comes with a link for c yet gives the file error, so the file
  // is looked up before the link is judged. In the last case the link is valid, but l1 is in
  // library 5, not 6.
  struct Case {
    std::string target, who, msg;
  } cases[] = {
      {Preview("officepreview", "c", forged), "admin", "链接错误"},
      {Preview("officepreview", "c", Link("a", "a.pdf")), "admin", "链接错误"},
      {Preview("officepreview", "c", Expired("/getfile/c/c.docx")), "admin", "链接错误"},
      {Preview("officepreview", "c", foreign), "admin", "链接错误"},
      {Preview("officepreview", "c", Signed("/getlibfile/c/c.docx")), "admin", "链接错误"},
      {"/officepreview?fileid=c&file=" + B64(Link("c", "c.docx")) + "%3D", "admin", "链接错误"},
      {Preview("officesharepreview", "c", forged), "", "链接错误"},
      {Preview("officesharepreview", "l1", Signed("/getfile/l1/rep.docx"), "&libid=5"), "", "链接错误"},
      {Preview("officepreview", "c", Link("c", "c.docx")), "", "没有权限"},
      {"/officepreview?file=" + B64(Link("c", "c.docx")), "admin", "参数错误"},
      {Preview("officepreview", "zz", Link("c", "c.docx")), "admin", "文件错误"},
      {Preview("officepreview", "l1", Signed("/getlibfile/l1/rep.docx"), "&libid=6"), "admin", "文件错误"},
  };
  for (const auto& k : cases) {
    const auto r = Page(k.target, k.who);
    EXPECT_EQ(r.status, 200) << k.target;
    EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", k.msg}})) << k.target << " " << r.body;
  }
  const std::string ok = Preview("officepreview", "c", Link("c", "c.docx"));
  // The same address works first, so dave's refusal after it can come only from the deleted
  // device.
  ASSERT_EQ(Page(ok, "dave").status, 301);
  server_->DeleteDevice(tokens_.at("dave"), "dave-dev");
  EXPECT_EQ(Page(ok, "dave").Json()["msg"], "没有权限") << "a revoked device";
  Sql("update dravo_users set status=0 where id=3");
  EXPECT_EQ(Page(ok, "carol").Json()["msg"], "没有权限") << "a disabled account";
  auto expired_token = server_->MakeToken("2", "bob-dev", -10);
  EXPECT_EQ(server_->Get(ok, {{"Authorization", "Bearer " + expired_token}}).Json()["msg"], "没有权限");
}

// The editor configuration: editing for the owner, for library grants of level 1 and 2, the
// owner of the library and a super administrator; read-only for everyone else and on the share
// page; signed with office.token over the object without "token".
TEST_F(PreviewTest, EditorConfigurations) {
  SetOffice("onlyoffice", "http://ds.test", "office-secret");
  const std::string link = Link("c", "c.docx");
  // A valid link is enough for bob to open the page, though only to read.
  struct Personal {
    std::string who, id;
    bool edit;
  } personal[] = {{"admin", "1", true}, {"bob", "2", false}};
  for (const auto& p : personal) {
    const auto r = Page(Preview("officepreview", "c", link), p.who);
    ASSERT_EQ(r.status, 200) << r.body;
    // The configured address is escaped for an HTML attribute, so its slashes appear as entities
    // while the fixed path after it stays plain.
    EXPECT_NE(r.body.find("src=\"http:&#x2F;&#x2F;ds.test/web-apps/apps/api/documents/api.js\""), std::string::npos)
        << r.body.substr(0, 700);
    const json cfg = EditorConfig(r);
    ASSERT_TRUE(cfg.is_object()) << r.body;
    EXPECT_TRUE(SignedWith(cfg, "office-secret")) << cfg.dump();
    EXPECT_EQ(cfg["document"]["url"], link);
    EXPECT_EQ(cfg["document"]["title"], "c.docx");
    EXPECT_EQ(cfg["document"]["fileType"], "docx");
    EXPECT_EQ(cfg["document"]["key"].get<std::string>().rfind("1000.", 0), 0u) << cfg["document"]["key"];
    // Compares the whole object, so an added or dropped permission fails as well as a changed one.
    EXPECT_EQ(cfg["document"]["permissions"],
              json({{"comment", false}, {"download", false}, {"edit", p.edit}, {"fillForms", false},
                    {"modifyContentControl", false}, {"modifyFilter", false}, {"print", true}, {"review", false}}));
    EXPECT_EQ(cfg["editorConfig"]["mode"], p.edit ? "edit" : "view") << p.who;
    EXPECT_EQ(cfg["editorConfig"]["customization"]["forcesave"], p.edit);
    // libid stays in the address when empty, and the callback is present for the read-only user
    // too; mode, forcesave and the edit permission are what differ.
    EXPECT_EQ(cfg["editorConfig"]["callbackUrl"], Base() + "/api/callback/onlyofficesave?fileid=c&libid=");
    EXPECT_EQ(cfg["editorConfig"]["user"], json({{"id", p.id}, {"name", p.who}}));
    EXPECT_EQ(cfg["editorConfig"]["lang"], "zh-CN");
    EXPECT_EQ(cfg["width"], "100%");
  }

  // The share page has no user, so a fixed one stands in, and the key is the bare file id rather
  // than the form checked above. Without a callback address the editor has nowhere to send a save.
  const auto share = Page(Preview("officesharepreview", "c", link));
  const json s = EditorConfig(share);
  ASSERT_TRUE(s.is_object()) << share.body;
  EXPECT_TRUE(SignedWith(s, "office-secret"));
  EXPECT_EQ(s["document"]["key"], "c");
  EXPECT_EQ(s["document"]["permissions"]["edit"], false);
  EXPECT_EQ(s["editorConfig"]["mode"], "view");
  EXPECT_FALSE(s["editorConfig"].contains("callbackUrl"));
  EXPECT_FALSE(s["editorConfig"]["customization"].contains("forcesave"));
  EXPECT_EQ(s["editorConfig"]["user"], json({{"id", "0"}, {"name", "分享用户"}}));

  AddLib(LibEntry{"l1", "root", "rep.docx", "file", "/rep.docx"});
  Grant(5, 2, 0, 1);
  Grant(5, 3, 0, 2);
  Grant(5, 4, 0, 3);
  Grant(5, 6, 0, 4);
  // Library files are signed under their own path; a /getfile link for the same id is refused.
  const std::string lib_link = Signed("/getlibfile/l1/rep.docx");
  struct Level {
    std::string who;
    bool edit;
  } levels[] = {{"admin", true}, {"erin", true}, {"bob", true}, {"carol", true}, {"dave", false}, {"frank", false}};
  for (const auto& l : levels) {
    const json cfg = EditorConfig(Page(Preview("officepreview", "l1", lib_link, "&libid=5"), l.who));
    ASSERT_TRUE(cfg.is_object()) << l.who;
    EXPECT_EQ(cfg["editorConfig"]["mode"], l.edit ? "edit" : "view") << l.who;
    EXPECT_EQ(cfg["document"]["permissions"]["edit"], l.edit) << l.who;
    EXPECT_EQ(cfg["editorConfig"]["callbackUrl"], Base() + "/api/callback/onlyofficesave?fileid=l1&libid=5");
  }

  // The road a library member takes: the library view hands out the link.
  auto view = server_->Get("/api/library/view/l1?type=office&token=" + tokens_.at("bob"));
  ASSERT_EQ(view.status, 302) << view.body;
  const json via = EditorConfig(server_->Get(view.Header("Location").substr(Base().size())));
  ASSERT_TRUE(via.is_object());
  EXPECT_EQ(via["editorConfig"]["mode"], "edit");

  // Without a secret nothing is signed; a name that closes the script element stays text.
  SetOffice("onlyoffice", "http://ds.test", "");
  // The name in the row differs from the one in the link, so the title checked below comes from
  // the row.
  Add(Entry{"x", "root", "x</script><b>y.docx", "file", "/x.docx"});
  const auto r = Page(Preview("officepreview", "x", Link("x", "x.docx")), "admin");
  // The page must not hold the raw closing tag, yet the parsed configuration gives the name back
  // unchanged: it is escaped, not stripped.
  EXPECT_EQ(r.body.find("</script><b>"), std::string::npos) << r.body;
  const json cfg = EditorConfig(r);
  ASSERT_TRUE(cfg.is_object()) << r.body;
  EXPECT_FALSE(cfg.contains("token"));
  EXPECT_EQ(cfg["document"]["title"], "x</script><b>y.docx");
}

// Phones get markdown as a rendered page; a library file, a drive not on local disk, a file too
// large or a row leading outside the drive get the error page.
TEST_F(PreviewTest, PhonePages) {
  Add(Entry{"m", "root", "guide.md.md", "file", "/guide.md.md"});
  // The first heading has no ASCII letters or digits, so its id is "heading"; the second Intro
  // becomes "intro-1". The front matter and the table cells must leave no trace of their marked
  // strings in the page.
  WriteFile(root_ / "guide.md.md",
            "---\ntitle: secret-meta\n---\n# 第一章\n\n## Intro\n\n## Intro\n\n| x | y |\n|---|---|\n"
            "| <script>alert(1)</script> | <img src=x onerror=alert(2)> |\n"
            "| [j](javascript:alert(3)) | [d](data:text/html;base64,PHNjcmlwdD4=) |\n");
  for (const char* page : {"officepreview", "officesharepreview"}) {
    const auto r = Page(Preview(page, "m", Link("m", "guide.md.md"), "&zd=mobile"), "admin");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("<title>guide</title>"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("secret-meta"), std::string::npos);
    EXPECT_NE(r.body.find("<h1 id=\"heading\">第一章</h1>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<h2 id=\"intro-1\">Intro</h2>"), std::string::npos);
    EXPECT_NE(r.body.find("<a href=\"#intro-1\">Intro</a>"), std::string::npos);
    for (const char* bad : {"<script>alert", "onerror", "javascript:", "data:text/html"}) {
      EXPECT_EQ(r.body.find(bad), std::string::npos) << bad;
    }
  }

  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity,def) values (9,1,1,'s3 drive','s3',0,0)");
  Add(Entry{"s", "root", "s.md", "file", "/s.md", 1, 1, 0, "", "", 9}, false);
  AddLib(LibEntry{"lm", "root", "lib.md", "file", "/lib.md"});
  // The path climbs out of the drive folder to a file that really exists, so a page that followed
  // it would show its text.
  Add(Entry{"o", "root", "o.md", "file", "/../outside.md"}, false);
  WriteFile(root_.parent_path() / "outside.md", "TOP-SECRET");
  Add(Entry{"big", "root", "big.md", "file", "/big.md"}, false);
  // 8 << 20 is 8388608, so the file has 8388609 bytes, one more than 8 MiB.
  WriteFile(root_ / "big.md", std::string((8 << 20) + 1, 'a'));
  struct Case {
    std::string target, msg;
  } cases[] = {
      {Preview("officepreview", "s", Link("s", "s.md"), "&zd=mobile"), "暂不支持其他策略"},
      {Preview("officepreview", "lm", Signed("/getlibfile/lm/lib.md"), "&libid=5&zd=mobile"), "获取存储空间失败"},
      {Preview("officepreview", "big", Link("big", "big.md"), "&zd=mobile"), "文件过大"},
  };
  for (const auto& k : cases) {
    const auto r = Page(k.target, "admin");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<p id=\"msg\">" + k.msg + "</p>"), std::string::npos) << k.target << " " << r.body;
  }
  const auto outside = Page(Preview("officepreview", "o", Link("o", "o.md"), "&zd=mobile"), "admin");
  EXPECT_EQ(outside.status, 200);
  EXPECT_EQ(outside.body.find("TOP-SECRET"), std::string::npos) << outside.body;
  EXPECT_NE(outside.body.find("<p id=\"msg\">"), std::string::npos) << outside.body;
}

// A chat file opens for the parties of a one-to-one message and the members of a group, and
// only into this site.
TEST_F(PreviewTest, ChatPages) {
  // bob (2) and carol (3) are both the parties of message 10 and the members of group 7; dave is
  // in neither.
  Sql("insert into dravo_chat_group (id,uid,title,addtime) values (7,2,'g',0);"
      "insert into dravo_chat_group_user (groupid,uid,addtime) values (7,2,0),(7,3,0);"
      "insert into dravo_chat_message (id,uid,friendid,fromuid,touid,msgtype,filename,extension) values "
      "(10,2,3,2,3,'file','r.docx','docx');"
      "insert into dravo_chat_group_message (id,groupid,uid,msgtype,filename,extension) values (20,7,2,'file','g.xlsx','xlsx')");
  // This link is not made by Signed: for chat files the page checks that it leads into this site,
  // and access follows from the message and the caller.
  const std::string link = Base() + "/api/chat/file/10?token=t";
  auto chat = [&](const std::string& msgid, const std::string& groupid, const std::string& l, const std::string& who) {
    return Page("/chatofficepreview?msgid=" + msgid + "&groupid=" + groupid + "&file=" + B64(l), who);
  };
  // An empty groupid means a one-to-one message. The last case names a group that message 20 is
  // not in, so bob is refused though he wrote it.
  struct Case {
    std::string msgid, groupid, who;
    bool shown;
  } cases[] = {
      {"10", "", "bob", true},   {"10", "", "carol", true}, {"10", "", "dave", false},
      {"20", "7", "carol", true}, {"20", "7", "dave", false}, {"20", "8", "bob", false},
  };
  for (const auto& k : cases) {
    const auto r = chat(k.msgid, k.groupid, link, k.who);
    if (k.shown) {
      EXPECT_EQ(r.status, 301) << k.msgid << " " << k.who << " " << r.body;
      EXPECT_EQ(r.Header("Location"), kMicrosoft + dravo::router::QueryEscape(link));
    } else {
      EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", "文件错误"}})) << k.msgid << " " << k.who;
    }
  }
  // bob may see message 10, so the foreign host alone causes this refusal.
  EXPECT_EQ(chat("10", "", "http://elsewhere.test/x.docx", "bob").Json()["msg"], "链接错误");
  EXPECT_EQ(chat("10", "", link, "").Json()["msg"], "没有权限");

  SetOffice("onlyoffice", "http://ds.test", "office-secret");
  const json cfg = EditorConfig(chat("10", "", link, "bob"));
  ASSERT_TRUE(cfg.is_object());
  EXPECT_TRUE(SignedWith(cfg, "office-secret"));
  EXPECT_EQ(cfg["document"]["key"], "102");
  EXPECT_EQ(cfg["document"]["title"], "r.docx");
  // Unlike on the file pages above, download is allowed for a chat file.
  EXPECT_EQ(cfg["document"]["permissions"]["download"], true);
  EXPECT_EQ(cfg["document"]["permissions"]["edit"], false);
  EXPECT_EQ(cfg["editorConfig"]["mode"], "view");
  EXPECT_FALSE(cfg["editorConfig"].contains("callbackUrl"));
  EXPECT_EQ(cfg["editorConfig"]["user"], json({{"id", "2"}, {"name", "bob"}}));
}

}  // namespace
}  // namespace dravo::test::docs
