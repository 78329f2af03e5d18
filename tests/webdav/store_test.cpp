// WebDAV on an S3 drive (moto): the namespace is the account's folder of the index; reads
// redirect to the store, uploads go into it, and the tree changes are the file tree's own.
#include <regex>

#include "fixture.h"
#include "support/moto_bucket.h"
#include "support/raw_client.h"
#include "utils/utils.h"

namespace dravo::test::webdav {
namespace {

class StoreDavTest : public DavTest {
 protected:
  void SetUp() override {
    DavTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!s3_.Open("dav", why)) GTEST_SKIP() << why;
    Sql(s3_.PloySql(2, "s3root"));
    Sql(MotoBucket::DrivesSql(2, {{2, 1, "bucket", 1000000}}));
    Add({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs", .drive = 2});
    Add({.file_id = "d2", .parent = "d1", .name = "sub", .type = "folder", .path = "/docs/sub", .deep = 2, .drive = 2});
    Add({.file_id = "f1", .parent = "d1", .name = "a b.txt", .type = "file", .path = "/docs/a b.txt", .deep = 2,
         .size = 5, .hash = "h1", .object = "k1", .drive = 2});
    Add({.file_id = "f2", .parent = "d2", .name = "c.txt", .type = "file", .path = "/docs/sub/c.txt", .deep = 3,
         .size = 3, .hash = "h2", .object = "k2", .drive = 2});
    Add({.file_id = "t1", .parent = "trash", .name = "gone.txt", .type = "file", .path = "/trash/gone.txt", .deep = 0,
         .status = 0, .drive = 2});
    AddAccount(1, 1, 2, "/docs", "docspass", "d1");
    AddAccount(2, 1, 2, "", "toppass");
  }
  HttpReply D(const std::string& method, const std::string& target, const std::string& body = "",
              std::map<std::string, std::string> headers = {}, const std::string& password = "docspass") const {
    return Dav(method, target, "admin", password, body, std::move(headers));
  }
  static std::vector<std::string> Hrefs(const std::string& xml) {
    std::vector<std::string> out;
    std::regex re("<D:href>([^<]*)</D:href>");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  }
  // GET through the redirect, as a client that follows it would.
  std::string Fetch(const std::string& target) const {
    auto r = D("GET", target);
    EXPECT_EQ(r.status, 302) << target;
    auto got = utils::RunProgram({"curl", "-sf", r.Header("Location")}, std::chrono::seconds(60));
    EXPECT_EQ(got.exit_code, 0) << r.Header("Location");
    return got.out;
  }
  MotoBucket s3_;
};

// PROPFIND of depth 0, 1 and infinity: the account's folder is "/webdav/", each folder comes
// before its contents, and trashed rows are not in the namespace.
TEST_F(StoreDavTest, PropfindDepths) {
  const std::string allprop = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
  struct Case {
    std::string depth;
    std::vector<std::string> hrefs;
  };
  const Case cases[] = {
      {"0", {"/webdav/"}},
      {"1", {"/webdav/", "/webdav/sub/", "/webdav/a%20b.txt"}},
      {"infinity", {"/webdav/", "/webdav/sub/", "/webdav/sub/c.txt", "/webdav/a%20b.txt"}},
  };
  for (const auto& tc : cases) {
    auto r = D("PROPFIND", "/webdav/", allprop, {{"Depth", tc.depth}});
    EXPECT_EQ(r.status, 207) << tc.depth;
    EXPECT_EQ(Hrefs(r.body), tc.hrefs) << tc.depth << r.body;
  }
  auto file = D("PROPFIND", "/webdav/a%20b.txt", "", {{"Depth", "0"}});
  EXPECT_EQ(file.status, 207);
  EXPECT_NE(file.body.find("<D:getcontentlength>5</D:getcontentlength>"), std::string::npos) << file.body;
  EXPECT_NE(file.body.find("<D:displayname>a b.txt</D:displayname>"), std::string::npos);
  EXPECT_EQ(D("PROPFIND", "/webdav/", "", {{"Depth", "2"}}).status, 400);
  // Bodies past 1 MiB are not parsed; documents with a DTD or entities are refused.
  {
    // The refusal comes from the declared length, before any of the body is sent.
    RawConnection c(server_->port());
    ASSERT_TRUE(c.Send("PROPFIND /webdav/ HTTP/1.1\r\nHost: x\r\nDepth: 0\r\nAuthorization: " +
                       Basic("admin", "docspass") + "\r\nContent-Length: 2097152\r\n\r\n<D:propfind"));
    EXPECT_EQ(ParseReply(c.ReadUntilClose(std::chrono::seconds(3))).status, 413);
  }
  EXPECT_EQ(D("PROPFIND", "/webdav/",
              "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
              "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:x>&x;</D:x></D:prop></D:propfind>",
              {{"Depth", "0"}})
                .status,
            400);
  EXPECT_EQ(D("PROPFIND", "/webdav/missing", "", {{"Depth", "0"}}).status, 404);

  // The drive-root account: the top is a collection of the rows under "root"; no trash.
  auto top = D("PROPFIND", "/webdav", "", {{"Depth", "1"}}, "toppass");
  EXPECT_EQ(top.status, 207);
  EXPECT_EQ(Hrefs(top.body), (std::vector<std::string>{"/webdav/", "/webdav/docs/"})) << top.body;
  EXPECT_EQ(D("PROPFIND", "/webdav/trash/gone.txt", "", {{"Depth", "0"}}, "toppass").status, 404);
  EXPECT_EQ(D("GET", "/webdav/trash/gone.txt", "", {}, "toppass").status, 404);
  EXPECT_EQ(D("PROPFIND", "/webdav/trash", "", {{"Depth", "0"}}, "toppass").status, 404);
}

// A streamed (chunked) multistatus ends once: the next reply on the connection starts right after
// its last chunk.
TEST_F(StoreDavTest, ChunkedReplyKeepsTheConnection) {
  RawConnection c(server_->port());
  ASSERT_TRUE(c.ok());
  const std::string auth = "Authorization: " + Basic("admin", "docspass") + "\r\n";
  ASSERT_TRUE(c.Send("PROPFIND /webdav/ HTTP/1.1\r\nHost: x\r\nDepth: 1\r\nConnection: TE\r\nTE: trailers\r\n" +
                     auth + "\r\nOPTIONS /webdav/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth + "\r\n"));
  const std::string bytes = c.ReadUntilClose(std::chrono::seconds(30));
  const auto end = bytes.find("</D:multistatus>\r\n0\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << bytes;
  const std::string rest = bytes.substr(end + std::string("</D:multistatus>\r\n0\r\n\r\n").size());
  EXPECT_EQ(rest.rfind("HTTP/1.1 200", 0), 0u) << rest;
}

// PROPFIND of depth infinity over more than 10,000 entries is refused before anything is written.
TEST_F(StoreDavTest, InfiniteDepthIsBounded) {
  Sql("with recursive n(i) as (select 0 union all select i+1 from n where i<10000) "
      "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) "
      "select 1,2,'m'||i,'d2','m'||i||'.txt','file','/docs/sub/m'||i||'.txt',3,1 from n");
  auto r = D("PROPFIND", "/webdav/", "", {{"Depth", "infinity"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("propfind-finite-depth"), std::string::npos);
  EXPECT_EQ(D("PROPFIND", "/webdav/sub/", "", {{"Depth", "1"}}).status, 207);
}

// PUT stores the bytes in the bucket and records what was received; GET redirects to them.
TEST_F(StoreDavTest, PutThenGet) {
  std::string body;
  for (int i = 0; i < 100000; ++i) body += static_cast<char>('a' + i % 26);
  auto put = D("PUT", "/webdav/new.bin", body);
  EXPECT_EQ(put.status, 201) << put.body;
  auto rows = Rows("select * from dravo_files where path='/docs/new.bin' and drive_id=2");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["size"], 100000);
  EXPECT_EQ(rows[0]["content_hash"], utils::Sha1s(body));
  EXPECT_EQ(rows[0]["p_file_id"], "d1");
  EXPECT_EQ(rows[0]["deep"], 2);
  EXPECT_EQ(s3_.Object(rows[0]["object"]), body);
  EXPECT_EQ(Fetch("/webdav/new.bin"), body);
  auto get = D("GET", "/webdav/new.bin");
  EXPECT_FALSE(get.Header("ETag").empty());

  // The same content again shares the object; an overwrite keeps the row and its id.
  EXPECT_EQ(D("PUT", "/webdav/same.bin", body).status, 201);
  EXPECT_EQ(Rows("select object from dravo_files where path='/docs/same.bin'")[0]["object"], rows[0]["object"]);
  EXPECT_EQ(D("PUT", "/webdav/new.bin", "short").status, 204);
  auto after = Rows("select * from dravo_files where path='/docs/new.bin' and drive_id=2");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["file_id"], rows[0]["file_id"]);
  EXPECT_EQ(after[0]["size"], 5);
  EXPECT_EQ(Fetch("/webdav/new.bin"), "short");

  // A chunked body is counted as it arrives.
  const auto file = server_->home() / "chunked.txt";
  WriteFile(file, "chunked body");
  auto curl = utils::RunProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "admin:docspass", "-H",
                                 "Transfer-Encoding: chunked", "-T", file.string(), server_->base() + "/webdav/ch.txt"},
                                std::chrono::seconds(60));
  EXPECT_EQ(curl.out, "201");
  EXPECT_EQ(Rows("select size from dravo_files where path='/docs/ch.txt'")[0]["size"], 12);

  // Refusals: a missing parent, a folder in the way, no room; no staging file stays behind.
  EXPECT_EQ(D("PUT", "/webdav/nope/x.txt", "x").status, 409);
  EXPECT_EQ(D("PUT", "/webdav/sub", "x").status, 405);
  Sql("update dravo_drive set capacity=100 where id=2");
  EXPECT_EQ(D("PUT", "/webdav/big.txt", std::string(200, 'x')).status, 507);
  EXPECT_EQ(D("PUT", "/webdav/new.bin", "tiny").status, 204);  // shrinking needs no room
  EXPECT_TRUE(Rows("select id from dravo_files where path='/docs/big.txt'").empty());
  std::size_t staged = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(server_->home() / "tmp"))
    if (e.path().filename().string().rfind("_put_", 0) == 0) ++staged;
  EXPECT_EQ(staged, 0u);
}

// MKCOL makes a folder row; a folder that is there already answers 201 and gets no second row,
// a file in the way 405, a missing parent 409, a body 415.
TEST_F(StoreDavTest, Mkcol) {
  struct Case {
    std::string path, body;
    int status;
  };
  const Case cases[] = {{"/webdav/made/", "", 201},  {"/webdav/made/", "", 201}, {"/webdav/sub", "", 201},
                        {"/webdav/a%20b.txt", "", 405}, {"/webdav/x/y/", "", 409},   {"/webdav/body/", "<x/>", 415},
                        {"/webdav/trash/", "", 403}};
  for (const auto& tc : cases) EXPECT_EQ(D("MKCOL", tc.path, tc.body).status, tc.status) << tc.path;
  EXPECT_EQ(Rows("select id from dravo_files where path='/docs/sub'").size(), 1u);
  auto made = Rows("select * from dravo_files where path='/docs/made'");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["type"], "folder");
  EXPECT_EQ(made[0]["p_file_id"], "d1");
  // "trash" is the drive's own trash folder's name.
  EXPECT_EQ(D("MKCOL", "/webdav/trash/", "", {}, "toppass").status, 403);
}

// COPY and MOVE follow Overwrite (absent: T for COPY, F for MOVE); F onto an entry changes nothing.
TEST_F(StoreDavTest, CopyMoveOverwrite) {
  Add({.file_id = "f3", .parent = "d1", .name = "b.txt", .type = "file", .path = "/docs/b.txt", .deep = 2, .size = 9,
       .hash = "h3", .object = "k3", .drive = 2});
  const std::string dest = "http://127.0.0.1:" + std::to_string(server_->port()) + "/webdav/";
  struct Case {
    std::string method, from, to, overwrite;
    int status;
  };
  const Case cases[] = {
      {"COPY", "/webdav/a%20b.txt", "b.txt", "F", 412},
      {"MOVE", "/webdav/a%20b.txt", "b.txt", "", 412},
      {"COPY", "/webdav/a%20b.txt", "b.txt", "", 204},        // onto the file: its row takes the content
      {"COPY", "/webdav/a%20b.txt", "sub/copy.txt", "", 201},
      {"COPY", "/webdav/sub", "sub2", "", 201},
      {"COPY", "/webdav/a%20b.txt", "sub", "T", 204},          // a folder in the way goes to the trash
      {"MOVE", "/webdav/sub2", "sub2/inner", "T", 403},        // into its own subtree
      {"MOVE", "/webdav/b.txt", "moved.txt", "", 201},
      {"MOVE", "/webdav/moved.txt", "a%20b.txt", "T", 204},
      {"COPY", "/webdav/missing", "x", "", 404},
      {"COPY", "/webdav/a%20b.txt", "none/x", "", 409},
  };
  for (const auto& tc : cases) {
    std::map<std::string, std::string> h{{"Destination", dest + tc.to}};
    if (!tc.overwrite.empty()) h["Overwrite"] = tc.overwrite;
    EXPECT_EQ(D(tc.method, tc.from, "", h).status, tc.status) << tc.method << " " << tc.from << " " << tc.to;
  }
  // The COPY onto b.txt kept its row and id and took hash, size and object; then it moved away and
  // back onto "a b.txt", whose row went to the trash.
  auto b = Rows("select * from dravo_files where file_id='f3'")[0];
  EXPECT_EQ(b["path"], "/docs/a b.txt");
  EXPECT_EQ(b["content_hash"], "h1");
  EXPECT_EQ(b["size"], 5);
  EXPECT_EQ(b["object"], "k1");
  EXPECT_EQ(Row("f1")["status"], 0);
  // The copied folder has its own rows sharing the objects; "sub" was replaced by a file.
  auto copied = Rows("select * from dravo_files where path='/docs/sub2/c.txt' and status=1");
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0]["object"], "k2");
  EXPECT_NE(copied[0]["file_id"], "f2");
  EXPECT_EQ(Row("d2")["status"], 0);
  EXPECT_EQ(Rows("select type from dravo_files where path='/docs/sub' and status=1")[0]["type"], "file");
}

// DELETE removes the entry and every row below it for good (nothing goes to the trash); the
// objects that no other row names leave the bucket, one that another row shares stays. Entries
// held by a feature and the account's own folder are refused.
TEST_F(StoreDavTest, DeleteIsPermanent) {
  Add({.file_id = "s1", .parent = "d1", .name = "held", .type = "folder", .path = "/docs/held", .deep = 2, .drive = 2,
       .special = 1});
  EXPECT_EQ(D("DELETE", "/webdav/held").status, 403);
  ASSERT_EQ(D("PUT", "/webdav/sub/own.bin", "own bytes").status, 201);
  ASSERT_EQ(D("PUT", "/webdav/sub/shared.bin", "shared bytes").status, 201);
  ASSERT_EQ(D("PUT", "/webdav/kept.bin", "shared bytes").status, 201);
  const std::string own = Rows("select object from dravo_files where path='/docs/sub/own.bin'")[0]["object"];
  const std::string shared = Rows("select object from dravo_files where path='/docs/kept.bin'")[0]["object"];
  EXPECT_EQ(Rows("select object from dravo_files where path='/docs/sub/shared.bin'")[0]["object"], shared);
  EXPECT_EQ(D("DELETE", "/webdav/sub/").status, 204);
  EXPECT_TRUE(Rows("select id from dravo_files where path like '/docs/sub%' or path like '/trash/sub%' or "
                   "file_id in ('d2','f2')")
                  .empty());
  EXPECT_THROW(s3_.Object(own), std::exception);
  EXPECT_EQ(s3_.Object(shared), "shared bytes");
  EXPECT_EQ(D("DELETE", "/webdav/sub/").status, 404);
  EXPECT_EQ(D("DELETE", "/webdav/a%20b.txt").status, 204);
  EXPECT_TRUE(Rows("select id from dravo_files where file_id='f1'").empty());
  EXPECT_EQ(D("DELETE", "/webdav/", "", {}, "toppass").status, 403);
  EXPECT_EQ(D("DELETE", "/webdav/").status, 403);
  EXPECT_EQ(Row("d1")["status"], 1);
}

// Each account has its own locks: a lock through one account does not block another account's
// requests on the same relative path, and its token means nothing there.
TEST_F(StoreDavTest, LocksOfTwoAccountsApart) {
  AddAccount(3, 1, 2, "/docs", "otherpass", "d1");
  const std::string lockinfo =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>";
  auto lock = D("LOCK", "/webdav/a%20b.txt", lockinfo, {{"Timeout", "Second-600"}});
  ASSERT_EQ(lock.status, 200) << lock.body;
  const std::string token = lock.Header("Lock-Token");
  ASSERT_GT(token.size(), 2u);
  EXPECT_NE(lock.body.find("<D:timeout>Second-600</D:timeout>"), std::string::npos);
  EXPECT_EQ(D("PUT", "/webdav/a%20b.txt", "x").status, 423);
  EXPECT_EQ(D("LOCK", "/webdav/a%20b.txt", lockinfo).status, 423);
  EXPECT_EQ(D("PUT", "/webdav/a%20b.txt", "x", {}, "otherpass").status, 204);
  EXPECT_EQ(D("LOCK", "/webdav/a%20b.txt", lockinfo, {}, "otherpass").status, 200);
  EXPECT_EQ(D("PUT", "/webdav/a%20b.txt", "y", {{"If", "(" + token + ")"}}).status, 204);
  EXPECT_EQ(D("PUT", "/webdav/a%20b.txt", "y", {{"If", "(<999>)"}}).status, 412);
  EXPECT_EQ(D("PUT", "/webdav/a%20b.txt", "y", {{"If", "(<999"}}).status, 400);
  EXPECT_EQ(D("UNLOCK", "/webdav/", "", {{"Lock-Token", token}}, "otherpass").status, 409);
  EXPECT_EQ(D("UNLOCK", "/webdav/x", "", {{"Lock-Token", token}}).status, 204);
  EXPECT_EQ(D("UNLOCK", "/webdav/x", "", {{"Lock-Token", token}}).status, 409);
  EXPECT_EQ(D("PUT", "/webdav/a%20b.txt", "z").status, 204);
}

}  // namespace
}  // namespace dravo::test::webdav
