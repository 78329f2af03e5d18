// The document server's save callback on a local drive and a local library: only callbacks whose
// token verifies with office.token are taken (none without a configured secret), statuses 2 and 6
// fetch the edited document from the configured document server only, within the drive's
// capacity, and replace the file whole (library files only for users with the right to save
// edits); every other status is acknowledged without a fetch.
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "office_key.h"
#include "support/moto_bucket.h"
#include "support/stub_http_server.h"
#include "tree_fixture.h"

namespace dravo::test::files {
namespace {

namespace fs = std::filesystem;

std::string Hex(const unsigned char* d, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

std::string Sha1Hex(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return Hex(d, sizeof d);
}

std::string B64Url(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63], a[v & 63]};
  }
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += {a[v >> 18 & 63], a[v >> 12 & 63]};
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63]};
  }
  return out;
}

// A JSON Web Token as the document server signs it.
std::string Sign(const json& claims, const std::string& key, const std::string& alg = "HS256") {
  const std::string head = B64Url(json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." + B64Url(claims.dump());
  const EVP_MD* md = alg == "HS512" ? EVP_sha512() : alg == "HS384" ? EVP_sha384() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(head.data()), head.size(),
       out, &len);
  return head + "." + B64Url(std::string(reinterpret_cast<char*>(out), len));
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr const char* kSecret = "shared-office-secret";

class OfficeTest : public TreeTest {
 protected:
  OfficeTest()
      : docs_([this](const StubRequest& r) {
          ++fetches_;
          std::lock_guard<std::mutex> lock(mu_);
          StubReply reply;
          if (r.uri == "/cache/edited.docx") {
            reply.body = document_;
          } else if (r.uri == "/cache/chunked.docx") {
            const std::string doc = document_;
            reply.body_writer = [doc](std::ostream& out) { out << doc; };
          } else {
            reply.status = 404;
          }
          return reply;
        }) {}

  std::string ServerConfig() const override {
    return "office:\n  view_type: onlyoffice\n  token: \"" + secret_ + "\"\n  view_url: " + docs_.base() + "/\n";
  }
  void SetUp() override {
    TreeTest::SetUp();
    if (IsSkipped()) return;
    Add({"d1", "root", "docs", "folder", "/docs"});
    Add({"f1", "d1", "a.docx", "file", "/docs/a.docx", 2, 1, 15, "oldhash"});
  }

  void Serve(const std::string& doc) {
    std::lock_guard<std::mutex> lock(mu_);
    document_ = doc;
  }
  // The key issued for the entry `fileid` of library `libid` ("" for a personal file).
  std::string Key(const std::string& fileid = "f1", const std::string& libid = "") const {
    return OfficeKey(server_->passwordkey(), libid, fileid, 1000);
  }
  // The callback's fields as the document server sends them (the document key of f1 by default).
  json Fields(int status, const std::string& url = "", const std::string& userid = "1", std::string key = "") const {
    return {{"key", key.empty() ? Key() : key},
            {"status", status},
            {"url", url.empty() ? docs_.base() + "/cache/edited.docx" : url},
            {"users", {userid}},
            {"actions", {{{"type", 0}, {"userid", userid}}}}};
  }
  // The body with the fields signed into its token.
  json Signed(const json& fields, const std::string& key = kSecret) const {
    json body = fields;
    body["token"] = Sign(fields, key);
    return body;
  }
  json Callback(const json& body, const std::string& fileid = "f1", const std::string& libid = "",
                int* http = nullptr) const {
    auto r = server_->Request("POST", "/api/callback/onlyofficesave?fileid=" + fileid + "&libid=" + libid,
                              body.dump(), {{"Content-Type", "application/json"}});
    if (http) *http = r.status;
    return r.Json();
  }
  // The entry as it was laid out: content, hash, size and time untouched.
  void ExpectUnchanged() const {
    EXPECT_EQ(Slurp(root_ / "docs/a.docx"), "content of a.docx");
    auto row = Row("f1");
    EXPECT_EQ(row["content_hash"], "oldhash");
    EXPECT_EQ(row["size"], 15);
    EXPECT_EQ(row["updatetime"], 1000);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "docs")) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left";
  }
  void Reset() const {
    WriteFile(root_ / "docs/a.docx", "content of a.docx");
    Sql("update dravo_files set content_hash='oldhash', size=15, updatetime=1000 where file_id='f1'");
  }

  std::string secret_ = kSecret;
  std::mutex mu_;
  std::string document_ = "edited document";
  std::atomic<int> fetches_{0};
  StubHttpServer docs_;
};

// Every status with a good, a bad and a missing token: only a good token is heard, and only 2
// and 6 save (fetching the document once); the others are acknowledged with nothing fetched.
TEST_F(OfficeTest, EachStatusWithGoodBadAndMissingToken) {
  auto ws = SyncClient({{"s1", "/docs"}});
  enum Token { kGood, kBad, kMissing };
  for (int status : {1, 2, 3, 4, 6, 7}) {
    for (Token t : {kGood, kBad, kMissing}) {
      SCOPED_TRACE("status " + std::to_string(status) + " token " + std::to_string(t));
      Reset();
      const std::string doc = "edited for status " + std::to_string(status);
      Serve(doc);
      const json fields = Fields(status);
      const json body = t == kGood ? Signed(fields) : t == kBad ? Signed(fields, "another-secret") : fields;
      const int before = fetches_;
      const bool saves = t == kGood && (status == 2 || status == 6);
      EXPECT_EQ(Callback(body), (json{{"error", t == kGood ? 0 : 1}}));
      EXPECT_EQ(fetches_ - before, saves ? 1 : 0);
      if (!saves) {
        ExpectUnchanged();
        continue;
      }
      EXPECT_EQ(Slurp(root_ / "docs/a.docx"), doc);
      auto row = Row("f1");
      EXPECT_EQ(row["content_hash"], Sha1Hex(doc));
      EXPECT_EQ(row["size"], doc.size());
      EXPECT_GT(row["updatetime"].get<long long>(), 1000);
      EXPECT_EQ(row["object"], "");
      auto notices = Notices(*ws, 1);
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0]["message"], "saveeditor");
      EXPECT_EQ(notices[0]["data"]["content_hash"], Sha1Hex(doc));
      EXPECT_EQ(notices[0]["data"]["size"], doc.size());
    }
  }
}

// A signed callback saves only into the entry its document key was issued for: replayed with
// another file or library, without a key or with a forged one it is refused and nothing is
// fetched.
TEST_F(OfficeTest, SaveBoundToTheIssuedKey) {
  Add({"f2", "d1", "b.docx", "file", "/docs/b.docx", 2, 1, 15, "oldhash"});
  const std::string forged = "1000." + std::string(32, 'A');
  struct Case {
    const char* what;
    std::string key;
    std::string fileid, libid;
  } cases[] = {
      {"replayed for another file", Key("f1"), "f2", ""},
      {"replayed into a library", Key("f1"), "f1", "5"},
      {"no key", "", "f2", ""},
      {"forged key", forged, "f2", ""},
      {"key without a version", Key("f2").substr(Key("f2").find('.') + 1), "f2", ""},
  };
  for (const auto& c : cases) {
    json fields = Fields(2);
    if (c.key.empty()) {
      fields.erase("key");
    } else {
      fields["key"] = c.key;
    }
    const int before = fetches_;
    EXPECT_EQ(Callback(Signed(fields), c.fileid, c.libid), (json{{"error", 1}})) << c.what;
    EXPECT_EQ(fetches_, before) << c.what;
  }
  EXPECT_EQ(Slurp(root_ / "docs/b.docx"), "content of b.docx");
  EXPECT_EQ(Row("f2")["content_hash"], "oldhash");
  EXPECT_EQ(Slurp(root_ / "docs/a.docx"), "content of a.docx");
  // The key issued for f2, at any version, saves into f2.
  json fields = Fields(2, "", "1", OfficeKey(server_->passwordkey(), "", "f2", 1234));
  EXPECT_EQ(Callback(Signed(fields), "f2"), (json{{"error", 0}}));
  EXPECT_EQ(Slurp(root_ / "docs/b.docx"), "edited document");
}

// The signed claims are the callback: fields beside the token are not read, the time claims must
// hold, and every HMAC method verifies with the shared secret.
TEST_F(OfficeTest, TokenClaimsAndTimes) {
  json body = Signed(Fields(4));
  body["status"] = 2;  // unsigned: ignored
  EXPECT_EQ(Callback(body), (json{{"error", 0}}));
  EXPECT_EQ(fetches_, 0);

  const long long now = std::time(nullptr);
  json expired = Fields(2);
  expired["exp"] = now - 10;
  EXPECT_EQ(Callback(Signed(expired)), (json{{"error", 1}}));
  json early = Fields(2);
  early["nbf"] = now + 3600;
  EXPECT_EQ(Callback(Signed(early)), (json{{"error", 1}}));
  json none = Fields(2);
  none["token"] = B64Url(R"({"alg":"none","typ":"JWT"})") + "." + B64Url(Fields(2).dump()) + ".";
  EXPECT_EQ(Callback(none), (json{{"error", 1}}));
  EXPECT_EQ(fetches_, 0);
  ExpectUnchanged();

  json fields = Fields(6);
  fields["exp"] = now + 600;
  json hs512 = fields;
  hs512["token"] = Sign(fields, kSecret, "HS512");
  Serve("saved under HS512");
  EXPECT_EQ(Callback(hs512), (json{{"error", 0}}));
  EXPECT_EQ(Slurp(root_ / "docs/a.docx"), "saved under HS512");
}

// Refusals of a signed callback: a document elsewhere than on the document server, a failed
// download, a user who does not own the file, a document beyond the drive's capacity (declared or
// streamed), an unreadable body. Nothing of the entry changes.
TEST_F(OfficeTest, RefusalsChangeNothing) {
  const std::string port = std::to_string(docs_.port());
  struct Case {
    std::string url;
    std::string userid;
    json reply;
    bool fetched;
  } cases[] = {
      {"http://localhost:" + port + "/cache/edited.docx", "1", {{"error", 1}}, false},
      {"http://127.0.0.1:1/cache/edited.docx", "1", {{"error", 1}}, false},
      {"http://user@127.0.0.1:" + port + "/cache/edited.docx", "1", {{"error", 1}}, false},
      {"file:///etc/passwd", "1", {{"error", 1}}, false},
      {docs_.base() + "/cache/missing.docx", "1", {{"error", 1}}, true},
      {"", "2", {{"status", -1}, {"msg", "获取文件信息失败"}}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url + " user " + tc.userid);
    const int before = fetches_;
    EXPECT_EQ(Callback(Signed(Fields(2, tc.url, tc.userid))), tc.reply);
    EXPECT_EQ(fetches_ - before, tc.fetched ? 1 : 0);
    ExpectUnchanged();
  }

  // Room for 100 bytes: 200 are refused whether the length is declared or only streamed.
  Sql("update dravo_drive set capacity=100, addition=0 where id=1");
  Serve(std::string(200, 'x'));
  for (const char* path : {"/cache/edited.docx", "/cache/chunked.docx"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Callback(Signed(Fields(2, docs_.base() + path))), (json{{"error", -1}, {"msg", "存储空间容量不足"}}));
    ExpectUnchanged();
  }
  Serve(std::string(100, 'y'));
  EXPECT_EQ(Callback(Signed(Fields(2, docs_.base() + "/cache/chunked.docx"))), (json{{"error", 0}}));
  EXPECT_EQ(Slurp(root_ / "docs/a.docx"), std::string(100, 'y'));
  Reset();

  int http = 0;
  auto r = server_->Request("POST", "/api/callback/onlyofficesave?fileid=f1", "not json",
                            {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), (json{{"error", 1}}));
  // A library that does not exist, asked for by a super administrator.
  EXPECT_EQ(Callback(Signed(Fields(2, "", "1", Key("f1", "7"))), "f1", "7", &http), (json{{"error", -1}, {"msg", "资料库错误"}}));
  EXPECT_EQ(http, 200);
  ExpectUnchanged();
}

// A library save: the library's owner and a level-2 grant may save edits; a level-3 grant and a
// user without a grant are refused, an unknown user outright, and a file of another library is
// not found. The library's own file on disk takes the document; the personal file keeps its own.
TEST_F(OfficeTest, LibrarySaveNeedsTheRightToSaveEdits) {
  const fs::path lib = server_->home() / "lib5";
  fs::create_directories(lib / "docs");
  WriteFile(lib / "docs/a.docx", "library content");
  Sql("insert into dravo_users (id,username,status) values (2,'owner',1),(3,'writer',1),(4,'reader',1),"
      "(5,'stranger',1)");
  Sql("insert into dravo_library (id,uid,name,path,ployid,type) values (5,2,'team'," + Quote(lib.string()) +
      ",1,'local'),(6,2,'other'," + Quote((server_->home() / "lib6").string()) + ",1,'')");
  Sql("insert into dravo_auth_lib (libid,uid,groupid,auth) values (5,3,0,2),(5,4,0,3),(6,3,0,2)");
  Sql("insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,type,path,deep,status,size,content_hash,"
      "object,updatetime) values (2,5,'lf1','ld1','a.docx','file','/docs/a.docx',1,1,15,'oldhash','',1000)");
  struct Case {
    std::string userid, libid;
    int http;
    json reply;
  } cases[] = {
      {"4", "5", 200, {{"error", 1}}},
      {"5", "5", 200, {{"error", 1}}},
      {"9", "5", 403, {{"status", 403}, {"msg", "您没有权限"}}},
      {"3", "6", 200, {{"error", -1}, {"msg", "获取文件信息失败"}}},
      {"2", "5", 200, {{"error", 0}}},
      {"3", "5", 200, {{"error", 0}}},
  };
  std::string on_disk = "library content", hash = "oldhash";
  for (const auto& tc : cases) {
    SCOPED_TRACE("user " + tc.userid + " library " + tc.libid);
    const std::string doc = "edited by user " + tc.userid;
    Serve(doc);
    int http = 0;
    EXPECT_EQ(Callback(Signed(Fields(2, "", tc.userid, Key("lf1", tc.libid))), "lf1", tc.libid, &http), tc.reply);
    EXPECT_EQ(http, tc.http);
    if (tc.reply == json{{"error", 0}}) {
      on_disk = doc;
      hash = Sha1Hex(doc);
    }
    EXPECT_EQ(Slurp(lib / "docs/a.docx"), on_disk);
    auto row = Rows("select * from dravo_libfiles where file_id='lf1'")[0];
    EXPECT_EQ(row["content_hash"], hash);
    EXPECT_EQ(row["size"], on_disk == "library content" ? 15 : on_disk.size());
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(lib / "docs")) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left";
  }
  EXPECT_FALSE(fs::exists(server_->home() / "lib6"));
  ExpectUnchanged();
}

// A library on an S3 store (moto) whose file's object is also named by a row of a personal drive.
class OfficeS3LibraryTest : public OfficeTest {
 protected:
  void SetUp() override {
    OfficeTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!s3_.Open("office", why)) GTEST_SKIP() << why;
    s3_.client().PutObject(s3_.name(), "shared-key", drive::s3::Body::FromText("shared content"));
    Sql(s3_.PloySql(2, "libroot"));
    Sql(MotoBucket::DrivesSql(2, {{2, 1, "bucket"}}));
    Add({.file_id = "p2", .parent = "root", .name = "a.docx", .type = "file", .path = "/a.docx", .size = 14,
         .hash = "sharedhash", .object = "shared-key", .drive = 2},
        false);
    Sql("insert into dravo_library (id,uid,name,path,ployid,type) values (8,1,'on s3','',2,'s3')");
    Sql("insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,type,path,deep,status,size,content_hash,"
        "object,updatetime) values (1,8,'lf2','root','a.docx','file','/a.docx',1,1,14,'sharedhash','shared-key',1000)");
  }
  std::string Object(const std::string& key) const { return s3_.Object(key); }

  MotoBucket s3_;
};

// A library save writes a new object and points the library row at it: the object the personal
// row still names keeps its content.
TEST_F(OfficeS3LibraryTest, SaveWritesNewObjectAndLeavesSharedOne) {
  Serve("edited on s3");
  EXPECT_EQ(Callback(Signed(Fields(2, "", "1", Key("lf2", "8"))), "lf2", "8"), (json{{"error", 0}}));
  auto row = Rows("select * from dravo_libfiles where file_id='lf2'")[0];
  const std::string key = row["object"];
  EXPECT_NE(key, "shared-key");
  EXPECT_EQ(key.rfind("libroot/", 0), 0u) << key;
  EXPECT_EQ(Object(key), "edited on s3");
  EXPECT_EQ(row["content_hash"], Sha1Hex("edited on s3"));
  EXPECT_EQ(row["size"], 12);
  EXPECT_EQ(Object("shared-key"), "shared content");
  EXPECT_EQ(Row("p2")["object"], "shared-key");
}

class OfficeWithoutSecretTest : public OfficeTest {
 protected:
  OfficeWithoutSecretTest() { secret_ = ""; }
};

// Without a configured secret no callback is heard, signed or not.
TEST_F(OfficeWithoutSecretTest, EveryCallbackRefused) {
  EXPECT_EQ(Callback(Fields(2)), (json{{"error", 1}}));
  EXPECT_EQ(Callback(Signed(Fields(2), "")), (json{{"error", 1}}));
  EXPECT_EQ(Callback(Signed(Fields(2))), (json{{"error", 1}}));
  EXPECT_EQ(fetches_, 0);
  ExpectUnchanged();
}

}  // namespace
}  // namespace dravo::test::files
