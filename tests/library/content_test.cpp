// Library files on local disk over HTTP: the text editor's save in place, and the delivery routes
// (thumbnails, views, downloads) for each grant level, signed links that cannot be turned into
// something else, the view rules, and the share road.
#include <sys/stat.h>

#include "lib_fixture.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

namespace dravo::test::library {
namespace {

namespace fs = std::filesystem;

// The path and query of an absolute link ("http://host:port/x?y" -> "/x?y").
std::string Target(const std::string& link) {
  const auto scheme = link.find("://");
  return scheme == std::string::npos ? link : link.substr(link.find('/', scheme + 3));
}

class LibContentTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    if (IsSkipped()) return;
    AddLib({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
    AddLib({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2});
    AddLib({.file_id = "o1", .parent = "root", .name = "o.txt", .type = "file", .path = "/o.txt"});
    AddLib({.file_id = "b1", .parent = "root", .name = "b.txt", .type = "file", .path = "/b.txt", .libid = 6});
    AddLib({.file_id = "p1", .parent = "d1", .name = "p.png", .type = "file", .path = "/docs/p.png", .deep = 2}, false);
    auto vips = utils::RunProgram({"vips", "black", (LibRoot(5) / "docs/p.png").string(), "400", "300", "--bands", "3"},
                                  std::chrono::seconds(60));
    ASSERT_EQ(vips.exit_code, 0) << "vips could not make a picture: " << vips.err;
    Sql("update dravo_libfiles set size=" + std::to_string(fs::file_size(LibRoot(5) / "docs/p.png")) +
        " where file_id='p1'");
  }
  std::string ServerConfig() const override {
    return "thumb:\n  libvips:\n    enable: true\n    path: vips\n    exts: png,ico\n";
  }
  // The makers write JPEG (built-in) or WebP (vips) under the ".jpg" name.
  static bool IsPicture(const std::string& b) {
    return (b.size() > 3 && b.substr(0, 3) == "\xFF\xD8\xFF") || (b.size() > 12 && b.substr(8, 4) == "WEBP");
  }
  HttpReply GetAs(const std::string& who, const std::string& target) const {
    return server_->Get(target, {{"Authorization", "Bearer " + tokens_.at(who)}});
  }
  // Only `who` holds a grant on library 5, of `level` (0: none).
  void OnlyGrant(int uid, int level) const {
    Sql("delete from dravo_auth_lib");
    if (level > 0) Grant(5, uid, 0, level);
  }
};

// The editor's save writes the text where the file lies, records its hash and byte length, and
// tells every sync folder that holds the file (one notice each); a file in the trash
// may be saved, a folder, another library's file or a caller without the right may not.
TEST_F(LibContentTest, EditorSaveInPlace) {
  Grant(5, 2, 0, 2);
  Grant(5, 3, 0, 3);
  Grant(5, 4, 0, 4);
  auto ws = LibSyncClient("bob", 5, {{"all", ""}, {"docs", "/docs"}, {"o", "/other"}, {"do", "/do"}});
  const std::string text = "新的内容 v2";
  EXPECT_EQ(As("bob", "saveeditor", {{"content", text}, {"fileid", "f1"}, {"libid", "5"}, {"driveid", "x"}}),
            Ok("保存成功"));
  EXPECT_EQ(ReadFile(LibRoot(5) / "docs/a.txt"), text);
  struct stat st{};
  ASSERT_EQ(::stat((LibRoot(5) / "docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  auto row = LibRow("f1");
  EXPECT_EQ(row["content_hash"], utils::Sha1s(text));
  EXPECT_EQ(row["size"], static_cast<long long>(text.size()));  // bytes: each Chinese character counts three
  EXPECT_EQ(row["object"], "");
  auto n = Notices(*ws, 2);
  ASSERT_EQ(n.size(), 2u);
  for (const auto& m : n) {
    EXPECT_EQ(m["message"], "saveeditor");
    EXPECT_EQ(m["data"]["content_hash"], utils::Sha1s(text));
    EXPECT_EQ(m["data"]["size"], static_cast<long long>(text.size()));
    EXPECT_EQ(m["data"]["libid"], 5);
  }
  EXPECT_EQ(Rows("select id from dravo_libfiles where libid=5").size(), 4u);

  Sql("update dravo_libfiles set status=0 where file_id='o1'");
  EXPECT_EQ(As("bob", "saveeditor", {{"content", "x"}, {"fileid", "o1"}, {"libid", "5"}}), Ok("保存成功"));
  EXPECT_EQ(ReadFile(LibRoot(5) / "o.txt"), "x");

  struct Case {
    std::string who;
    json body;
    json want;
  };
  const std::vector<Case> cases = {
      {"bob", {{"content", ""}, {"fileid", "f1"}, {"libid", "5"}}, Fail("参数错误")},
      {"bob", {{"content", "y"}, {"fileid", "d1"}, {"libid", "5"}}, Fail("获取文件信息失败")},
      {"bob", {{"content", "y"}, {"fileid", "b1"}, {"libid", "5"}}, Fail("获取文件信息失败")},
      {"bob", {{"content", "y"}, {"fileid", "f1"}, {"libid", "77"}}, Refused()},
      {"carol", {{"content", "y"}, {"fileid", "f1"}, {"libid", "5"}}, Refused()},
      {"dave", {{"content", "y"}, {"fileid", "f1"}, {"libid", "5"}}, Refused()},
  };
  for (const auto& k : cases) {
    int http = 0;
    EXPECT_EQ(As(k.who, "saveeditor", k.body, &http), k.want) << k.body;
    EXPECT_EQ(http, k.want["status"] == 403 ? 403 : 200) << k.body;
  }
  int http = 0;
  EXPECT_EQ(RawAs("bob", "saveeditor", R"({"content":"y","fileid":"f1","libid":5})", &http), Fail("数据提交错误"));
  EXPECT_EQ(http, 400);
  EXPECT_EQ(ReadFile(LibRoot(5) / "docs/a.txt"), text);
  EXPECT_EQ(ReadFile(LibRoot(6) / "b.txt"), "content of b.txt");
}

// Each grant level: levels 1 to 4 see thumbnails and views, levels 1 to 3 download; the signed
// links deliver the file (a download as an attachment).
TEST_F(LibContentTest, ThumbViewAndDownByGrantLevel) {
  struct Level {
    int level;
    bool read, download;
  };
  for (const Level& l : std::vector<Level>{{1, true, true}, {2, true, true}, {3, true, true}, {4, true, false},
                                           {0, false, false}}) {
    SCOPED_TRACE("level " + std::to_string(l.level));
    OnlyGrant(2, l.level);
    auto thumb = GetAs("bob", "/api/library/thumb/p1");
    auto view = GetAs("bob", "/api/library/view/f1/whatever.name");
    auto down = GetAs("bob", "/api/library/down/f1");
    if (!l.read) {
      EXPECT_EQ(thumb.status, 403);
      EXPECT_EQ(thumb.Json(), Refused());
      EXPECT_EQ(view.status, 403);
    } else {
      ASSERT_EQ(thumb.status, 200) << thumb.body;
      EXPECT_EQ(thumb.Header("Content-Type"), "image/jpeg");
      EXPECT_TRUE(IsPicture(thumb.body));
      ASSERT_EQ(view.status, 302) << view.body;
      const std::string link = Target(view.Header("Location"));
      EXPECT_EQ(link.rfind("/getlibfile/f1/a.txt?", 0), 0u) << link;
      for (const char* key : {"q=", "method=", "sign=", "expires="}) EXPECT_NE(link.find(key), std::string::npos) << key;
      auto content = server_->Get(link);
      EXPECT_EQ(content.status, 200);
      EXPECT_EQ(content.body, "content of a.txt");
      EXPECT_FALSE(content.HasHeader("Content-Disposition"));
    }
    if (!l.download) {
      EXPECT_EQ(down.status, 403);
      EXPECT_EQ(down.Json(), Refused());
    } else {
      ASSERT_EQ(down.status, 302) << down.body;
      const std::string link = Target(down.Header("Location"));
      EXPECT_EQ(link.rfind("/getlibfile/f1?", 0), 0u) << link;
      auto content = server_->Get(link);
      EXPECT_EQ(content.body, "content of a.txt");
      EXPECT_NE(content.Header("Content-Disposition").find("attachment"), std::string::npos);
    }
  }
  // The thumbnail was made once and recorded.
  EXPECT_NE(LibRow("p1")["thumbnail"], "");
  EXPECT_EQ(GetAs("erin", "/api/library/thumb/nope").Json(), Fail("文件不存在"));
  Sql("update dravo_libfiles set thumbnail='unsupport' where file_id='f1'");
  EXPECT_EQ(GetAs("erin", "/api/library/thumb/f1").Json(), Fail("no thumbnail"));
}

// A view link is signed over its whole use: a level-4 member's preview cannot become a download,
// and the link opens no other file.
TEST_F(LibContentTest, TamperedViewLinkIsRefused) {
  OnlyGrant(2, 4);
  auto view = GetAs("bob", "/api/library/view/f1");
  ASSERT_EQ(view.status, 302);
  const std::string link = Target(view.Header("Location"));
  ASSERT_EQ(server_->Get(link).status, 200);
  const json refused = Fail("非法请求");
  EXPECT_EQ(server_->Get(link + "&type=download").Json(), refused);
  std::string other = link;
  other.replace(other.find("f1"), 2, "o1");
  EXPECT_EQ(server_->Get(other).Json(), refused);
  std::string q = link;
  q.replace(q.find("q="), 2, "q=720");
  EXPECT_EQ(server_->Get(q).Json(), refused);
}

// Which views take the 1200-pixel rendition and which the signed link; the office preview.
TEST_F(LibContentTest, ViewRules) {
  auto view = [&](const std::string& id, const std::string& query = "") {
    return GetAs("erin", "/api/library/view/" + id + query);
  };
  EXPECT_EQ(view("p1").status, 302);  // a small png is shown as it is
  Sql("update dravo_libfiles set size=2097152 where file_id='p1'");
  EXPECT_EQ(view("p1").status, 302);
  Sql("update dravo_libfiles set size=2097153 where file_id='p1'");
  auto big = view("p1");
  ASSERT_EQ(big.status, 200) << big.body;
  EXPECT_EQ(big.Header("Content-Type"), "image/jpeg");
  EXPECT_NE(LibRow("p1")["url"], "");
  Sql("update dravo_libfiles set url='unsupport' where file_id='p1'");
  EXPECT_EQ(view("p1").status, 302);
  // The page checks the token itself: it travels as the request had it.
  const std::string token = tokens_.at("erin");
  auto office = view("f1", "?type=office&token=" + token + "&zd=mobile");
  ASSERT_EQ(office.status, 302);
  const std::string to = Target(office.Header("Location"));
  EXPECT_EQ(to.rfind("/officepreview?fileid=f1&file=", 0), 0u) << to;
  EXPECT_NE(to.find("&token=" + token + "&libid=5&v="), std::string::npos) << to;
  EXPECT_NE(to.find("&zd=mobile"), std::string::npos) << to;
  EXPECT_EQ(view("nope").Json(), Fail("文件不存在"));
}

// The share road: a live share of this library holding the file opens thumbnails and views to a
// user without any grant; a passcode share only with the access token its passcode gave this
// browser; downloads still need the right, and a dead share refuses even the owner.
TEST_F(LibContentTest, ShareRoad) {
  Sql("insert into dravo_share (uid,libid,share_id,file_id,linkshare,passcode,endtime) values "
      "(5,5,'open','d1',2,'',0),(5,6,'other','d1',2,'',0),(5,5,'dead','d1',2,'',1),(5,5,'locked','d1',1,'abcde',0)");
  const json refused = Fail("分享文件错误");
  EXPECT_EQ(GetAs("dave", "/api/library/thumb/p1?shareid=open").status, 200);
  EXPECT_EQ(GetAs("dave", "/api/library/view/f1?shareid=open").status, 302);
  EXPECT_EQ(GetAs("dave", "/api/library/view/f1").Json(), Refused());
  for (const char* target : {"/api/library/thumb/o1?shareid=open",     // outside the shared folder
                             "/api/library/thumb/p1?shareid=other",    // a share of another library
                             "/api/library/thumb/p1?shareid=dead",     // ended
                             "/api/library/view/f1?shareid=nope",      // no such share
                             "/api/library/view/f1?shareid=locked"}) {  // passcode not given
    EXPECT_EQ(GetAs("dave", target).Json(), refused) << target;
  }
  auto pass = server_->Post("/api/checksharepasscode",
                            {{"shareid", "locked"}, {"passcode", "abcde"}, {"browsertoken", "browser-1"}})
                  .Json();
  ASSERT_EQ(pass["status"], 1) << pass;
  const std::string token = pass["authtoken"];
  EXPECT_EQ(GetAs("dave", "/api/library/view/f1?shareid=locked&authtoken=browser-1&passcode=" + token).status, 302);
  EXPECT_EQ(GetAs("dave", "/api/library/view/f1?shareid=locked&authtoken=browser-2&passcode=" + token).Json(),
            refused);
  // A trashed file below the shared folder is outside it.
  Sql("update dravo_libfiles set status=0 where file_id='f1'");
  EXPECT_EQ(GetAs("dave", "/api/library/view/f1?shareid=open").Json(), refused);
  EXPECT_EQ(GetAs("erin", "/api/library/view/f1").status, 302);  // the owner still reaches it
  // Downloads: the share adds a condition, never the right.
  EXPECT_EQ(GetAs("dave", "/api/library/down/p1?shareid=open").Json(), Refused());
  EXPECT_EQ(GetAs("erin", "/api/library/down/p1?shareid=dead").Json(), refused);
  EXPECT_EQ(GetAs("erin", "/api/library/down/p1?shareid=open").status, 302);
}

}  // namespace
}  // namespace dravo::test::library
