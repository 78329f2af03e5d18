// The all-files browser over HTTP: listings across every drive or library, and previews that
// redirect to signed links or to the office preview page.
#include <chrono>

#include "admin_test.h"
#include "drive/auth/auth.h"
#include "router/context.h"

namespace dravo::test {
namespace {

using nlohmann::json;

// Seeds file rows for two users and entries of a library straight into the database, then checks
// what the listing and preview routes answer for them. Expected ids and orders follow from the
// rows SetUp inserts. The preview tests take the Location header apart and verify its signature
// with the server's own key. B64UrlDecode serves the office preview, whose redirect carries the
// signed link in base64url; it answers an empty string on a character outside the alphabet,
// padding '=' included.
std::string B64UrlDecode(const std::string& in) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int bits = 0;
  unsigned buf = 0;
  for (char ch : in) {
    auto at = abc.find(ch);
    if (at == std::string::npos) return "";
    // Old bits are not cleared; they shift out at the top, and the mask below keeps the 8 wanted.
    // For "TQ", 19 and 16 give 1232 with 12 bits held; shifting by 4 leaves 77, the letter M, and
    // the last 4 bits are dropped.
    buf = (buf << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  return out;
}

class AllFilesTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    ann_ = AddUser("ann", {"1"});
    bob_ = AddUser("bob", {"1"});
    const std::string a = std::to_string(ann_), b = std::to_string(bob_);
    // Under root, entries 10, 11, 12 and 15 are live and 13 is trashed with status 0; 14 lies
    // inside folder 'da'. The name of 15 holds %, ? and #, which would break a link if left
    // unescaped.
    Sql("insert into dravo_files (id,uid,drive_id,file_id,p_file_id,name,type,status,size,category,file_extension) values "
        "(10," + a + ",2,'fa','root','alpha.txt','file',1,5,'doc','txt'),"
        "(11," + a + ",2,'da','root','docs','folder',1,0,'',''),"
        "(12," + b + ",3,'fb','root','beta.txt','file',1,9,'doc','txt'),"
        "(13," + b + ",3,'tb','root','gone.txt','file',0,1,'doc','txt'),"
        "(14," + a + ",2,'in','da','inner.png','file',1,3,'images','png'),"
        "(15," + b + ",3,'odd','root','a%b?c#d.txt','file',1,1,'doc','txt')");
    Sql("insert into dravo_library (id,name,path,ployid,type) values (5,'team-lib','/srv/lib',1,'local')");
    // Entry 22 points at library 9, which has no row in dravo_library, and entry 21 is trashed.
    Sql("insert into dravo_libfiles (id,libid,uid,file_id,p_file_id,name,type,status) values "
        "(20,5," + a + ",'l1','root','report.doc','file',1),"
        "(21,5," + a + ",'l2','root','old report.doc','file',0),"
        "(22,9," + a + ",'l3','root','orphan report.doc','file',1),"
        "(23,5," + a + ",'l4','root','team notes','file',1)");
  }
  std::vector<std::string> Ids(const json& r) {
    std::vector<std::string> out;
    for (const auto& f : r["data"]) out.push_back(f["file_id"]);
    return out;
  }
  long long ann_ = 0, bob_ = 0;
};

// Personal listings cover every user's live entries of a folder, folders first; library
// listings keep trashed entries and match a keyword against the entry's own name only.
TEST_F(AllFilesTest, Listings) {
  // By default folders come first, then higher ids: 11, 15, 12, 10. Ordering by uid is ignored, or
  // ann's fa would precede bob's files. Page 0 with limit 0 still returns all four rows, and
  // folder da leads even by descending size, though its size is 0. Asking for library 5 also
  // returns l3 of library 9, and "team" finds just l4, although l1 sits in team-lib.
  struct Case {
    json body;
    std::vector<std::string> ids;
  } cases[] = {
      {{{"p_file_id", "root"}}, {"da", "odd", "fb", "fa"}},
      {{{"p_file_id", "root"}, {"page", 0}, {"limit", 0}, {"order_by", "name"}, {"order_direction", "ascend"}},
       {"da", "odd", "fa", "fb"}},
      {{{"p_file_id", "root"}, {"order_by", "size"}, {"order_direction", "descend"}, {"page", 1}, {"limit", 2}},
       {"da", "fb"}},
      {{{"p_file_id", "root"}, {"order_by", "uid"}, {"order_direction", "ascend"}}, {"da", "odd", "fb", "fa"}},
      {{{"p_file_id", "root"}, {"keywords", "eta"}}, {"fb"}},
      {{{"p_file_id", "da"}, {"libid", "0"}}, {"in"}},
      {{{"p_file_id", "root"}, {"libid", "5"}, {"keywords", "report"}}, {"l3", "l2", "l1"}},
      {{{"p_file_id", "root"}, {"libid", "5"}, {"keywords", "team"}}, {"l4"}},
  };
  for (const auto& c : cases) {
    json r = Post("/api/set/allfilelist", c.body);
    EXPECT_EQ(r["msg"], "获取成功") << c.body.dump();
    EXPECT_FALSE(r.contains("total"));
    EXPECT_EQ(Ids(r), c.ids) << c.body.dump();
  }
  json lib = Post("/api/set/allfilelist", {{"p_file_id", "root"}, {"libid", "5"}, {"keywords", "report"}});
  EXPECT_EQ(lib["data"][2]["libname"], "team-lib");
  EXPECT_FALSE(lib["data"][0].contains("libname")) << "an entry whose library is gone has no name";
  json personal = Post("/api/set/allfilelist", {{"p_file_id", "root"}, {"keywords", "alpha"}});
  // The drive id arrives as text although it was inserted as a number, while size stays a number.
  EXPECT_EQ(personal["data"][0]["drive_id"], "2");
  EXPECT_EQ(personal["data"][0]["size"], 5);

  // A numeric p_file_id does not bind, and this route reports that with status 200 and a message,
  // not with 400.
  Post("/api/set/allfilelist", {{"p_file_id", 5}});
  EXPECT_EQ(last_.status, 200);
  EXPECT_EQ(last_.Json()["msg"], "数据获取失败");
}

// A preview redirects to a 900-second signed link of the entry (names escaped as one path
// segment), or with "type" "office" to the office share preview carrying that link.
TEST_F(AllFilesTest, Previews) {
  drive::auth::Auth signer{server_->passwordkey()};
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->port());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  struct Case {
    std::string target;
    std::string path;  // decoded path of the signed link
  } cases[] = {
      {"/api/set/preview/fa", "/getfile/fa/alpha.txt"},
      {"/api/set/preview/odd", "/getfile/odd/a%b?c#d.txt"},
      {"/api/set/preview/in?libid=0", "/getfile/in/inner.png"},
      {"/api/set/preview/l1?libid=5", "/getlibfile/l1/report.doc"},
  };
  for (const auto& c : cases) {
    HttpReply r = server_->Get(c.target, {{"Authorization", "Bearer " + admin_}});
    ASSERT_EQ(r.status, 302) << c.target << " " << r.body;
    const std::string loc = r.Header("Location");
    ASSERT_EQ(loc.rfind(base, 0), 0u) << loc;
    const std::string rel = loc.substr(base.size());
    // Cutting at the first '?' works because a '?' in a name is escaped; for "odd" an unescaped
    // one would end the path at a%b.
    const std::string raw_path = rel.substr(0, rel.find('?'));
    auto query = dravo::router::ParseQuery(rel.substr(rel.find('?') + 1));
    std::string sign, expires;
    for (const auto& [k, v] : query) {
      if (k == "sign") sign = v;
      if (k == "expires") expires = v;
    }
    EXPECT_EQ(dravo::router::PathUnescape(raw_path), c.path) << loc;
    // The signature covers the decoded path, so c.path is passed here and not raw_path.
    EXPECT_EQ(signer.Check(c.path, sign, expires), std::nullopt) << loc;
    EXPECT_NEAR(std::stoll(expires), now + 900, 5);
  }

  // The token travels in the query here, not in a header, and is expected again in the redirect.
  HttpReply office = server_->Get("/api/set/preview/l1?libid=5&type=office&token=" + admin_);
  ASSERT_EQ(office.status, 302) << office.body;
  const std::string loc = office.Header("Location");
  const std::string head = base + "/officesharepreview?fileid=l1&file=";
  ASSERT_EQ(loc.rfind(head, 0), 0u) << loc;
  auto query = dravo::router::ParseQuery(loc.substr(loc.find('?') + 1));
  // The parameters are checked by position: fileid, file, token, libid, v.
  ASSERT_EQ(query.size(), 5u);
  EXPECT_EQ(query[2], (std::pair<std::string, std::string>{"token", admin_}));
  EXPECT_EQ(query[3], (std::pair<std::string, std::string>{"libid", "5"}));
  EXPECT_EQ(query[4].first, "v");
  EXPECT_EQ(query[4].second.size(), 5u);
  const std::string link = B64UrlDecode(query[1].second);
  EXPECT_EQ(link.rfind(base + "/getlibfile/l1/report.doc?expires=", 0), 0u) << link;

  // A failed preview answers 200 with a message in place of a redirect, and the text differs
  // between personal and library entries.
  struct Refusal {
    std::string target;
    const char* msg;
  } refusals[] = {{"/api/set/preview/nope", "文件不存在"}, {"/api/set/preview/nope?libid=5", "获取文件失败"}};
  for (const auto& c : refusals) {
    HttpReply r = server_->Get(c.target, {{"Authorization", "Bearer " + admin_}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Json()["msg"], c.msg) << c.target;
  }
}

// A delegated administrator opens files with the preview rule, which covers the path values of
// the route, and is refused without it.
TEST_F(AllFilesTest, DelegatedPreview) {
  long long g = AddGroup("viewers", 0);
  // Rule 96 alone opens the listing; the preview also needs 95.
  Post("/api/set/setaccess", {{"gid", std::to_string(g)}, {"rules", {"96"}}});
  long long dan = AddUser("dan", {std::to_string(g)});
  const std::string token = Token(dan);
  EXPECT_EQ(PostAs(token, "/api/set/allfilelist", {{"p_file_id", "root"}})["data"].size(), 4u);
  EXPECT_EQ(server_->Get("/api/set/preview/fb", {{"Authorization", "Bearer " + token}}).status, 403);
  // A grant replaces the stored list, so 96 is sent again. The token issued earlier gains the
  // right without being renewed.
  Post("/api/set/setaccess", {{"gid", std::to_string(g)}, {"rules", {"96", "95"}}});
  EXPECT_EQ(server_->Get("/api/set/preview/fb", {{"Authorization", "Bearer " + token}}).status, 302);
}

}  // namespace
}  // namespace dravo::test
