// The WebDAV protocol on every file system (local disk, S3 on moto, OneDrive on its stand-in), one
// body each: the namespace is the account's folder of the index; PROPFIND depths, PUT and GET,
// MKCOL, COPY and MOVE, DELETE and locks change the rows as the file tree's own units do, and the
// content on the file system with them.
#include <chrono>
#include <regex>
#include <thread>

#include "file_systems.h"
#include "support/raw_client.h"

namespace dravo::test::webdav {
namespace {

const std::string kLockInfo =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>";

// An account of "/docs" (password "docspass") and one of the drive's top ("toppass") over
//   /docs/             d1
//   /docs/sub/         d2
//   /docs/a b.txt      f1  "alpha"
//   /docs/sub/c.txt    f2  "sea"
//   /trash/gone.txt    t1  trashed
class ProtocolTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    if (IsSkipped()) return;
    LayFolder("d1", "root", "/docs");
    LayFolder("d2", "d1", "/docs/sub");
    LayFile("f1", "d1", "/docs/a b.txt", "alpha");
    LayFile("f2", "d2", "/docs/sub/c.txt", "sea");
    LayFolder("trash", "root", "/trash");
    LayFile("t1", "trash", "/trash/gone.txt", "gone");
    Sql("delete from dravo_files where file_id='trash'; update dravo_files set status=0, deep=0 where file_id='t1'");
    AddAccount(1, 1, Drive(), "/docs", "docspass", "d1");
    AddAccount(2, 1, Drive(), "", "toppass");
  }
  static std::vector<std::string> Hrefs(const std::string& xml) {
    std::vector<std::string> out;
    std::regex re("<D:href>([^<]*)</D:href>");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  }
  // Where the trash of the file system would hold `name`, had a delete sent it there.
  std::string TrashPlace(const std::string& name) const {
    switch (fs()) {
      case Fs::Local: return (root_ / "trash" / name).string();
      case Fs::S3: return "";
      case Fs::OneDrive: return std::string(kOneDriveTop) + "/trash/" + name;
    }
    return "";
  }
};

// PROPFIND of depth 0, 1 and infinity: the account's folder is "/webdav/", each folder comes
// before its contents (siblings in the order of their rows on a store, of their names on the
// disk), and trashed rows are not in the namespace; bodies past 1 MiB and documents with a DTD
// are refused.
TEST_P(ProtocolTest, PropfindDepths) {
  const std::string allprop = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
  using List = std::vector<std::string>;
  struct Case {
    std::string depth;
    PerFs<List> hrefs;
  };
  const Case cases[] = {
      {"0", {{"/webdav/"}}},
      {"1",
       {{"/webdav/", "/webdav/sub/", "/webdav/a%20b.txt"}, {{Fs::Local, {"/webdav/", "/webdav/a%20b.txt", "/webdav/sub/"}}}}},
      {"infinity",
       {{"/webdav/", "/webdav/sub/", "/webdav/sub/c.txt", "/webdav/a%20b.txt"},
        {{Fs::Local, {"/webdav/", "/webdav/a%20b.txt", "/webdav/sub/", "/webdav/sub/c.txt"}}}}},
  };
  for (const auto& tc : cases) {
    auto r = D("PROPFIND", "/webdav/", allprop, {{"Depth", tc.depth}});
    EXPECT_EQ(r.status, 207) << tc.depth;
    EXPECT_EQ(Hrefs(r.body), tc.hrefs(fs())) << tc.depth << r.body;
  }
  auto file = D("PROPFIND", "/webdav/a%20b.txt", "", {{"Depth", "0"}});
  EXPECT_EQ(file.status, 207);
  EXPECT_NE(file.body.find("<D:getcontentlength>5</D:getcontentlength>"), std::string::npos) << file.body;
  EXPECT_NE(file.body.find("<D:displayname>a b.txt</D:displayname>"), std::string::npos);
  EXPECT_EQ(D("PROPFIND", "/webdav/", "", {{"Depth", "2"}}).status, 400);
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

  // The drive-root account: the top is a collection of the rows under "root"; the trash folder
  // (on the file system too) is not in it.
  auto top = D("PROPFIND", "/webdav", "", {{"Depth", "1"}}, "toppass");
  EXPECT_EQ(top.status, 207);
  EXPECT_EQ(Hrefs(top.body), (std::vector<std::string>{"/webdav/", "/webdav/docs/"})) << top.body;
  EXPECT_EQ(D("PROPFIND", "/webdav/trash/gone.txt", "", {{"Depth", "0"}}, "toppass").status, 404);
  EXPECT_EQ(D("GET", "/webdav/trash/gone.txt", "", {}, "toppass").status, 404);
  EXPECT_EQ(D("PROPFIND", "/webdav/trash", "", {{"Depth", "0"}}, "toppass").status, 404);
}

// A streamed (chunked) multistatus ends once: the next reply on the connection starts right after
// its last chunk.
TEST_P(ProtocolTest, ChunkedReplyKeepsTheConnection) {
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
TEST_P(ProtocolTest, InfiniteDepthIsBounded) {
  Sql("with recursive n(i) as (select 0 union all select i+1 from n where i<10000) "
      "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) "
      "select 1," + std::to_string(Drive()) + ",'m'||i,'d2','m'||i||'.txt','file','/docs/sub/m'||i||'.txt',3,1 from n");
  if (fs() == Fs::Local) {
    for (int i = 0; i <= 10000; ++i) WriteFile(root_ / "docs/sub" / ("m" + std::to_string(i) + ".txt"), "");
  }
  auto r = D("PROPFIND", "/webdav/", "", {{"Depth", "infinity"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("propfind-finite-depth"), std::string::npos);
  EXPECT_EQ(D("PROPFIND", "/webdav/sub/", "", {{"Depth", "1"}}).status, 207);
}

// PUT writes the bytes to the file system and records what was received; GET gives them back
// (from the store, through its redirect); an overwrite keeps the row and its id; a chunked body
// is counted as it arrives; a missing parent, a folder in the way and no room are refused, and no
// staged part stays behind.
TEST_P(ProtocolTest, PutThenGet) {
  std::string body;
  for (int i = 0; i < 100000; ++i) body += static_cast<char>('a' + i % 26);
  auto put = D("PUT", "/webdav/new.bin", body);
  EXPECT_EQ(put.status, 201) << put.body;
  auto rows = Rows("select * from dravo_files where status=1 and path='/docs/new.bin' and drive_id=" +
                   std::to_string(Drive()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["size"], 100000);
  EXPECT_EQ(rows[0]["content_hash"], utils::Sha1s(body));
  EXPECT_EQ(rows[0]["p_file_id"], "d1");
  EXPECT_EQ(rows[0]["deep"], 2);
  EXPECT_EQ(Content("/docs/new.bin"), body);
  EXPECT_EQ(Fetch("/webdav/new.bin"), body);
  auto get = D("GET", "/webdav/new.bin");
  EXPECT_FALSE(get.Header("ETag").empty());
  // A range is served where the server serves the bytes; a store is sent the range with the client.
  auto range = D("GET", "/webdav/new.bin", "", {{"Range", "bytes=1-2"}});
  EXPECT_EQ(range.status, (PerFs<int>{302, {{Fs::Local, 206}}}(fs())));
  if (range.status == 206) {
    EXPECT_EQ(range.body, "bc");
  }

  EXPECT_EQ(D("PUT", "/webdav/new.bin", "short").status, 204);
  auto after = Rows("select * from dravo_files where status=1 and path='/docs/new.bin'");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["file_id"], rows[0]["file_id"]);
  EXPECT_EQ(after[0]["size"], 5);
  EXPECT_EQ(Content("/docs/new.bin"), "short");
  EXPECT_EQ(Fetch("/webdav/new.bin"), "short");

  const auto file = server_->home() / "chunked.txt";
  WriteFile(file, "chunked body");
  auto curl = utils::RunProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "admin:docspass", "-H",
                                 "Transfer-Encoding: chunked", "-T", file.string(), Url("ch.txt")},
                                std::chrono::seconds(60));
  EXPECT_EQ(curl.out, "201");
  EXPECT_EQ(Rows("select size from dravo_files where path='/docs/ch.txt'")[0]["size"], 12);
  EXPECT_EQ(Content("/docs/ch.txt"), "chunked body");

  EXPECT_EQ(D("PUT", "/webdav/nope/x.txt", "x").status, 409);
  EXPECT_EQ(D("PUT", "/webdav/sub", "x").status, 405);
  Capacity(100);
  EXPECT_EQ(D("PUT", "/webdav/big.txt", std::string(200, 'x')).status, 507);
  EXPECT_EQ(D("PUT", "/webdav/new.bin", "tiny").status, 204);  // shrinking needs no room
  EXPECT_TRUE(Rows("select id from dravo_files where path='/docs/big.txt'").empty());
  EXPECT_EQ(Content("/docs/new.bin"), "tiny");
  EXPECT_EQ(Staged(), std::vector<std::string>{});
}

// A PUT whose index write fails answers 500 and keeps the old content and row; nothing it staged
// stays behind.
TEST_P(ProtocolTest, FailedIndexWriteKeepsTheOldFile) {
  Sql("create trigger refuse before update on dravo_files when new.path='/docs/a b.txt' begin "
      "select raise(abort, 'refused'); end");
  EXPECT_EQ(D("PUT", "/webdav/a%20b.txt", "replacement").status, 500);
  // A fault on OneDrive, pinned until it is mended: the upload replaces the item before the row
  // is written, so the old bytes are gone while the row still counts them.
  const PerFs<std::string> kept{"alpha", {{Fs::OneDrive, "replacement"}}};
  EXPECT_EQ(Content("/docs/a b.txt"), kept(fs()));
  EXPECT_EQ(Row("f1")["size"], 5);
  EXPECT_EQ(Staged(), std::vector<std::string>{});
}

// MKCOL makes a folder row (and the folder, where the file system has folders); a file in the
// way answers 405, a missing parent 409, a body 415, the trash's name 403.
TEST_P(ProtocolTest, Mkcol) {
  struct Case {
    std::string path, body;
    PerFs<int> status;
  };
  const Case cases[] = {
      {"/webdav/made/", "", {201}},
      // A folder that is there: on a store 201 with no second row, on disk 405.
      {"/webdav/made/", "", {201, {{Fs::Local, 405}}}},
      {"/webdav/sub", "", {201, {{Fs::Local, 405}}}},
      {"/webdav/a%20b.txt", "", {405}},
      {"/webdav/x/y/", "", {409}},
      {"/webdav/body/", "<x/>", {415}},
      {"/webdav/trash/", "", {403}},
  };
  for (const auto& tc : cases) EXPECT_EQ(D("MKCOL", tc.path, tc.body).status, tc.status(fs())) << tc.path;
  EXPECT_EQ(Rows("select id from dravo_files where path='/docs/sub'").size(), 1u);
  auto made = Rows("select * from dravo_files where path='/docs/made'");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["type"], "folder");
  EXPECT_EQ(made[0]["p_file_id"], "d1");
  // S3 has no folders of its own: a folder is its row.
  EXPECT_EQ(There(Place("/docs/made")), fs() != Fs::S3);
  // "trash" is the drive's own trash folder's name.
  EXPECT_EQ(D("MKCOL", "/webdav/trash/", "", {}, "toppass").status, 403);
}

// COPY and MOVE follow Overwrite (absent: T for COPY, F for MOVE); F onto an entry changes
// nothing; a COPY onto a file keeps that file's row and id; what is in the way goes to the trash;
// nothing moves into its own subtree.
TEST_P(ProtocolTest, CopyMoveOverwrite) {
  LayFile("f3", "d1", "/docs/b.txt", "bravo 123");
  const std::string dest = "http://127.0.0.1:" + std::to_string(server_->port()) + "/webdav/";
  struct Case {
    std::string method, from, to, overwrite;
    int status;
  };
  const Case cases[] = {
      {"COPY", "/webdav/a%20b.txt", "b.txt", "F", 412},
      {"MOVE", "/webdav/a%20b.txt", "b.txt", "", 412},
      {"COPY", "/webdav/a%20b.txt", "b.txt", "", 204},  // onto the file: its row takes the content
      {"COPY", "/webdav/a%20b.txt", "sub/copy.txt", "", 201},
      {"COPY", "/webdav/sub", "sub2", "", 201},
      {"COPY", "/webdav/a%20b.txt", "sub", "T", 204},  // a folder in the way goes to the trash
      {"MOVE", "/webdav/sub2", "sub2/inner", "T", 403},  // into its own subtree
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
  // The COPY onto b.txt took hash and size; then it moved away and back onto "a b.txt", whose
  // row went to the trash. The disk and S3 keep b.txt's row and id for the copy; on OneDrive the
  // copy is an item of its own with a row of its own, and b.txt's row went to the trash.
  const PerFs<bool> keeps_the_row{true, {{Fs::OneDrive, false}}};
  auto b = Rows("select * from dravo_files where status=1 and path='/docs/a b.txt'");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["file_id"] == "f3", keeps_the_row(fs())) << b[0]["file_id"];
  EXPECT_EQ(Row("f3")["status"], keeps_the_row(fs()) ? 1 : 0);
  EXPECT_EQ(b[0]["content_hash"], utils::Sha1s("alpha"));
  EXPECT_EQ(b[0]["size"], 5);
  // The displaced items left their names before each COPY or MOVE took them, so no copy or
  // move met an item of the same name.
  EXPECT_EQ(Content("/docs/a b.txt"), "alpha");
  EXPECT_EQ(Row("f1")["status"], 0);
  // The copied folder has its own rows and content; "sub" was replaced by a file.
  auto copied = Rows("select * from dravo_files where path='/docs/sub2/c.txt' and status=1");
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_NE(copied[0]["file_id"], "f2");
  EXPECT_EQ(Content("/docs/sub2/c.txt"), "sea");
  EXPECT_EQ(Row("d2")["status"], 0);
  EXPECT_EQ(Rows("select type from dravo_files where path='/docs/sub' and status=1")[0]["type"], "file");
  EXPECT_EQ(Content("/docs/sub"), "alpha");
  EXPECT_EQ(Content("/docs/sub2/copy.txt"), "alpha");

  // From the drive's top: a folder copied whole and moved, a file moved into another folder.
  EXPECT_EQ(D("COPY", "/webdav/docs", "", {{"Destination", dest + "copied"}}, "toppass").status, 201);
  EXPECT_EQ(D("MOVE", "/webdav/copied", "", {{"Destination", dest + "moved"}}, "toppass").status, 201);
  EXPECT_EQ(D("MOVE", "/webdav/docs/sub2/c.txt", "", {{"Destination", dest + "c2.txt"}}, "toppass").status, 201);
  EXPECT_EQ(Content("/moved/sub2/c.txt"), "sea");
  EXPECT_EQ(Content("/c2.txt"), "sea");
  EXPECT_EQ(Rows("select id from dravo_files where status=1 and path like '/copied%'").size(), 0u);
  if (fs() == Fs::Local) ExpectRowsMatchDisk("after the copies and moves");
}

// DELETE removes the entry and every row below it for good: nothing goes to the trash, and the
// file system holds none of it, while content another row shares stays. Entries held by a
// feature and the account's own folder are refused.
TEST_P(ProtocolTest, DeleteIsPermanent) {
  LayFolder("s1", "d1", "/docs/held", 1);
  EXPECT_EQ(D("DELETE", "/webdav/held").status, 403);
  ASSERT_EQ(D("PUT", "/webdav/sub/own.bin", "own bytes").status, 201);
  ASSERT_EQ(D("PUT", "/webdav/sub/shared.bin", "shared bytes").status, 201);
  ASSERT_EQ(D("PUT", "/webdav/kept.bin", "shared bytes").status, 201);
  const std::string own = Place("/docs/sub/own.bin"), c = Place("/docs/sub/c.txt"), a = Place("/docs/a b.txt");
  ASSERT_TRUE(There(own));
  EXPECT_EQ(D("DELETE", "/webdav/sub/").status, 204);
  EXPECT_TRUE(Rows("select id from dravo_files where path like '/docs/sub%' or path like '/trash/sub%' or "
                   "file_id in ('d2','f2')")
                  .empty());
  EXPECT_FALSE(There(own));
  EXPECT_FALSE(There(c));
  EXPECT_FALSE(There(TrashPlace("sub")));
  EXPECT_EQ(Content("/docs/kept.bin"), "shared bytes");
  EXPECT_EQ(D("DELETE", "/webdav/sub/").status, 404);
  EXPECT_EQ(D("DELETE", "/webdav/a%20b.txt").status, 204);
  EXPECT_TRUE(Rows("select id from dravo_files where file_id='f1'").empty());
  EXPECT_FALSE(There(a));
  EXPECT_FALSE(There(TrashPlace("a b.txt")));
  EXPECT_EQ(D("DELETE", "/webdav/", "", {}, "toppass").status, 403);
  EXPECT_EQ(D("DELETE", "/webdav/").status, 403);
  EXPECT_EQ(Row("d1")["status"], 1);
  if (fs() == Fs::Local) ExpectRowsMatchDisk("after the deletes");
}

// Every change made over WebDAV reaches open browsers and sync clients as the same notices as a
// change made in the browser.
TEST_P(ProtocolTest, ChangesAreAnnounced) {
  auto ws = SyncClient({{"s-docs", "/docs"}}, Drive());
  ASSERT_EQ(D("PUT", "/webdav/new.txt", "fresh").status, 201);
  ASSERT_EQ(D("PUT", "/webdav/new.txt", "fresher").status, 204);
  ASSERT_EQ(D("MKCOL", "/webdav/made/").status, 201);
  ASSERT_EQ(D("DELETE", "/webdav/a%20b.txt").status, 204);
  auto n = Notices(*ws, 4);
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& f : n) got.emplace_back(f["message"], f["data"]["path"], f["data"]["type"]);
  const decltype(got) want = {{"download", "/docs/new.txt", "file"},
                              {"download", "/docs/new.txt", "file"},
                              {"download", "/docs/made", "folder"},
                              {"delete", "/docs/a b.txt", "file"}};
  EXPECT_EQ(got, want);
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[1]["data"]["file_id"], n[0]["data"]["file_id"]);
}

// Each account has its own locks: a lock through one account does not block another account's
// requests on the same relative path, and its token means nothing there; nor do the locks of two
// users on the same relative path meet.
TEST_P(ProtocolTest, LocksOfTwoAccountsApart) {
  AddAccount(3, 1, Drive(), "/docs", "otherpass", "d1");
  auto lock = D("LOCK", "/webdav/a%20b.txt", kLockInfo, {{"Timeout", "Second-600"}});
  ASSERT_EQ(lock.status, 200) << lock.body;
  const std::string token = lock.Header("Lock-Token");
  ASSERT_GT(token.size(), 2u);
  EXPECT_NE(lock.body.find("<D:timeout>Second-600</D:timeout>"), std::string::npos);
  EXPECT_EQ(D("PUT", "/webdav/a%20b.txt", "x").status, 423);
  EXPECT_EQ(D("LOCK", "/webdav/a%20b.txt", kLockInfo).status, 423);
  EXPECT_EQ(D("PUT", "/webdav/a%20b.txt", "x", {}, "otherpass").status, 204);
  EXPECT_EQ(D("LOCK", "/webdav/a%20b.txt", kLockInfo, {}, "otherpass").status, 200);
  EXPECT_EQ(D("PUT", "/webdav/a%20b.txt", "y", {{"If", "(" + token + ")"}}).status, 204);
  EXPECT_EQ(D("PUT", "/webdav/a%20b.txt", "y", {{"If", "(<999>)"}}).status, 412);
  EXPECT_EQ(D("PUT", "/webdav/a%20b.txt", "y", {{"If", "(<999"}}).status, 400);
  EXPECT_EQ(D("UNLOCK", "/webdav/", "", {{"Lock-Token", token}}, "otherpass").status, 409);
  EXPECT_EQ(D("UNLOCK", "/webdav/x", "", {{"Lock-Token", token}}).status, 204);
  EXPECT_EQ(D("UNLOCK", "/webdav/x", "", {{"Lock-Token", token}}).status, 409);
  EXPECT_EQ(D("PUT", "/webdav/a%20b.txt", "z").status, 204);
  EXPECT_EQ(Content("/docs/a b.txt"), "z");

  // Another user's account on a local drive of their own, with a file of the same relative path.
  Sql("insert into dravo_users (id,username,status) values (2,'bob',1)");
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) select 3,2,ployid,'bob','local',1000000 from "
      "dravo_drive where id=1");
  WriteFile(root_.parent_path() / "2" / "docs" / "a b.txt", "bob's");  // beneath the user's id
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,size) values "
      "(2,3,'b1','root','docs','folder','/docs',1,1,0),(2,3,'b2','b1','a b.txt','file','/docs/a b.txt',2,1,5)");
  AddAccount(4, 2, 3, "/docs", "bobpass", "b1");
  EXPECT_EQ(D("LOCK", "/webdav/a%20b.txt", kLockInfo).status, 200);
  EXPECT_EQ(Dav("LOCK", "/webdav/a%20b.txt", "bob", "bobpass", kLockInfo).status, 200);
  EXPECT_EQ(D("LOCK", "/webdav/a%20b.txt", kLockInfo).status, 423);
}

// A lock where nothing exists: on the disk it makes an empty file with its row, as a PUT of no
// bytes would, and the locked PUT that follows writes it in that row; on a store it makes no row
// until that PUT. A lock in a missing folder makes nothing and keeps no lock.
TEST_P(ProtocolTest, LockOnAnUnmappedPath) {
  auto lock = D("LOCK", "/webdav/draft.txt", kLockInfo);
  ASSERT_EQ(lock.status, (PerFs<int>{200, {{Fs::Local, 201}}}(fs())));
  const auto at = lock.body.find("<D:href>");
  ASSERT_NE(at, std::string::npos) << lock.body;
  const std::string token = lock.body.substr(at + 8, lock.body.find("</D:href>", at) - at - 8);
  const bool made = fs() == Fs::Local;
  EXPECT_EQ(Rows("select size from dravo_files where path='/docs/draft.txt' and type='file' and p_file_id='d1'"),
            made ? json::parse(R"([{"size":0}])") : json::array());
  EXPECT_EQ(Content("/docs/draft.txt"), made ? "" : "<missing>");
  EXPECT_EQ(D("PUT", "/webdav/draft.txt", "words").status, 423);
  EXPECT_EQ(D("PUT", "/webdav/draft.txt", "words", {{"If", "(<" + token + ">)"}}).status, made ? 204 : 201);
  EXPECT_EQ(Content("/docs/draft.txt"), "words");
  EXPECT_EQ(Rows("select id from dravo_files where name='draft.txt' and size=5").size(), 1u);

  // A fault on the stores, pinned until it is mended: the lock in the missing folder is granted
  // and held, so the PUT that follows the folder's MKCOL is locked out.
  const PerFs<int> in_missing{200, {{Fs::Local, 409}}}, put_after{423, {{Fs::Local, 201}}};
  EXPECT_EQ(D("LOCK", "/webdav/none/x.txt", kLockInfo).status, in_missing(fs()));
  EXPECT_TRUE(Rows("select id from dravo_files where path like '/docs/none%'").empty());
  if (fs() == Fs::Local) {
    EXPECT_FALSE(std::filesystem::exists(root_ / "docs/none"));
  }
  EXPECT_EQ(D("MKCOL", "/webdav/none/").status, 201);
  EXPECT_EQ(D("PUT", "/webdav/none/x.txt", "x").status, put_after(fs()));
}

// Behind a reverse proxy the Host the server sees need not be the one in the client's URLs: a
// Destination or a tagged If list naming the site by its forwarded host (or the scheme's default
// port) is about this server; another host stays foreign.
TEST_P(ProtocolTest, UrlsNamingTheSiteThroughAProxy) {
  EXPECT_EQ(D("PUT", "/webdav/p.txt", "proxied").status, 201);
  struct Case {
    std::string from, destination;
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"p.txt", "http://drive.example.com:8480/webdav/q.txt", {{"Host", "127.0.0.1"}}, 502},
      {"p.txt", "http://drive.example.com:8480/webdav/q.txt",
       {{"Host", "127.0.0.1"}, {"X-Forwarded-Host", "drive.example.com:8480"}}, 201},
      {"q.txt", "https://Drive.Example.com:443/webdav/p.txt",
       {{"Host", "drive.example.com"}, {"X-Forwarded-Proto", "https"}}, 201},
      {"p.txt", "http://elsewhere.example.com/webdav/r.txt",
       {{"Host", "drive.example.com"}, {"X-Forwarded-Host", "drive.example.com"}}, 502},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers["Destination"] = c.destination;
    EXPECT_EQ(D("MOVE", "/webdav/" + c.from, "", headers).status, c.status) << c.destination;
  }
  EXPECT_EQ(Content("/docs/p.txt"), "proxied");

  auto lock = D("LOCK", "/webdav/p.txt", kLockInfo);
  ASSERT_EQ(lock.status, 200) << lock.body;
  const std::string header = lock.Header("Lock-Token");
  ASSERT_GT(header.size(), 2u);
  const std::string token = header.substr(1, header.size() - 2);
  const std::string tagged = "<http://drive.example.com:8480/webdav/p.txt> (<" + token + ">)";
  EXPECT_EQ(D("PUT", "/webdav/p.txt", "x", {{"Host", "127.0.0.1"}, {"If", tagged}}).status, 412);
  EXPECT_EQ(D("PUT", "/webdav/p.txt", "kept",
              {{"Host", "127.0.0.1"}, {"X-Forwarded-Host", "drive.example.com:8480"}, {"If", tagged}})
                .status,
            204);
  EXPECT_EQ(Content("/docs/p.txt"), "kept");
}

INSTANTIATE_TEST_SUITE_P(webdav, ProtocolTest, kFileSystems, FsName);

}  // namespace
}  // namespace dravo::test::webdav
