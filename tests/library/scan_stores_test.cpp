// The library scan request on object stores, Upyun and OneDrive: listings of every page become
// rows of the library, known rows are refreshed, rows of vanished entries go with a notice to the
// asking member's sync client, and a listing that fails or is cut short removes nothing.
#include <unistd.h>

#include <set>
#include <string>

#include "../objstore/standin.h"
#include "../onedrive/graph_standin.h"
#include "drive/oss/client.h"
#include "drive/s3/digest.h"
#include "drive/upyun/upyun.h"
#include "lib_fixture.h"
#include "support/moto_bucket.h"
#include "utils/utils.h"

namespace dravo::test::library {
namespace {

using objstore::Standin;
using objstore::StandinRequest;

class StoreScanTest : public LibTest {
 protected:
  // Library 7 "cloud" of erin at `path` on policy 2 named `kind` (the library's own type "s3",
  // so that the dispatch follows the policy).
  void CloudLibrary(const std::string& kind, const std::string& endpoint, const std::string& bucket,
                    const std::string& path = "lib/a") const {
    Sql("insert into dravo_ploy (id,title,name,status,path,region,endpoint,accesskeyid,accesskeysecret,bucket,"
        "forcepathstyle,disablessl) values (2,'cloud'," + Quote(kind) + ",1,'root','us-east-1'," + Quote(endpoint) +
        ",'ak','sk'," + Quote(bucket) + ",1,1)");
    Sql("insert into dravo_library (id,uid,name,path,status,ployid,type) values (7,5,'cloud'," + Quote(path) +
        ",1,2,'s3')");
  }
  json Paths(int libid = 7) const {
    return Rows("select path from dravo_libfiles where libid=" + std::to_string(libid) + " order by path");
  }
  // The library's paths once they are `expected` (the walk runs in the background), or as they
  // are after a long wait.
  json PathsWhen(const json& expected, int libid = 7) const {
    json rows;
    for (int i = 0; i < 600; ++i) {
      rows = Paths(libid);
      if (rows == expected) break;
      usleep(50 * 1000);
    }
    return rows;
  }
  static json PathList(const std::vector<std::string>& paths) {
    std::vector<std::string> sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    json out = json::array();
    for (const auto& p : sorted) out.push_back({{"path", p}});
    return out;
  }
  static std::set<std::pair<std::string, std::string>> Noticed(const std::vector<json>& notices) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& n : notices) out.insert({n["message"].get<std::string>(), n["data"]["path"].get<std::string>()});
    return out;
  }
};

// S3 API (moto, pages of 1,000): "lib/a/x.txt" is an entry, the marker "lib/a/docs/" and the key of
// the library "lib/ab" are not; every page is followed; a second scan refreshes sizes and removes
// what went, with its notice.
TEST_F(StoreScanTest, S3EveryPage) {
  MotoBucket s3;
  std::string why;
  if (!s3.Open("scan", why)) GTEST_SKIP() << why;
  CloudLibrary("s3", s3.endpoint(), s3.name());
  auto put = [&](const std::string& key, const std::string& body) {
    s3.client().PutObject(s3.name(), key, drive::s3::Body::FromText(body));
  };
  put("lib/a/x.txt", "xx");
  put("lib/a/docs/", "");
  put("lib/ab/y.txt", "y");
  std::vector<std::string> expected{"/many", "/x.txt"};
  for (int i = 0; i < 1001; ++i) {
    put("lib/a/many/" + std::to_string(i), "m");
    expected.push_back("/many/" + std::to_string(i));
  }
  AddLib({.file_id = "g1", .parent = "root", .name = "gone.txt", .type = "file", .path = "/gone.txt", .libid = 7},
         false);
  auto ws = LibSyncClient("erin", 7, {{"s", ""}});

  EXPECT_EQ(As("erin", "saomiaolibrary", {{"id", 7}}), Ok("已启动后台扫描"));
  EXPECT_EQ(PathsWhen(PathList(expected)), PathList(expected));
  const json x = Rows("select uid,deep,size,content_hash,content_hash_name,content_type,object,status,type,file_id "
                      "from dravo_libfiles where path='/x.txt'")[0];
  EXPECT_EQ(x["size"], 2);
  EXPECT_EQ(x["object"], "lib/a/x.txt");
  EXPECT_EQ(x["content_hash"], utils::Sha1("7" + x["file_id"].get<std::string>()));
  EXPECT_EQ(x["content_hash_name"], "sha1");
  EXPECT_EQ(x["type"], "file");
  EXPECT_EQ(x["deep"], 1);
  EXPECT_EQ(Rows("select object,type from dravo_libfiles where path='/many/1000'"),
            json::parse(R"([{"object":"lib/a/many/1000","type":"file"}])"));
  const auto first = Notices(*ws, 1004);
  EXPECT_EQ(first.size(), 1004u);
  EXPECT_TRUE(Noticed(first).count({"delete", "/gone.txt"}));

  // The object grew, one went: the row keeps its id and hash, the other goes with its notice.
  put("lib/a/x.txt", "xxxxx");
  s3.client().DeleteObjects(s3.name(), {"lib/a/many/7"});
  expected.erase(std::find(expected.begin(), expected.end(), "/many/7"));
  EXPECT_EQ(As("erin", "saomiaolibrary", {{"id", 7}}), Ok("已启动后台扫描"));
  EXPECT_EQ(PathsWhen(PathList(expected)), PathList(expected));
  const json again = Rows("select size,content_hash,file_id from dravo_libfiles where path='/x.txt'")[0];
  EXPECT_EQ(again["file_id"], x["file_id"]);
  EXPECT_EQ(again["content_hash"], x["content_hash"]);
  for (int i = 0; i < 600 && Rows("select size from dravo_libfiles where path='/x.txt'")[0]["size"] != 5; ++i)
    usleep(50 * 1000);
  EXPECT_EQ(Rows("select size from dravo_libfiles where path='/x.txt'")[0]["size"], 5);
  EXPECT_EQ(Noticed(Notices(*ws, 1)), (std::set<std::pair<std::string, std::string>>{{"delete", "/many/7"}}));
}

// The OSS signature of a listing: only the continuation token is a signed sub-resource.
std::string CheckOss(const StandinRequest& r) {
  static const drive::oss::OssClient checker(drive::oss::OssConfig{"127.0.0.1", "ak", "sk", "bkt"});
  const std::string key = r.decoded_path.size() > 5 ? r.decoded_path.substr(5) : "";
  drive::s3::QueryList sub;
  for (const auto& p : r.query)
    if (p.first != "list-type" && p.first != "prefix") sub.push_back(p);
  drive::s3::HeaderList headers(r.headers.begin(), r.headers.end());
  if (!r.headers.count("authorization")) return "no signature";
  const std::string want = "OSS ak:" + drive::s3::Base64(drive::s3::HmacSha1Raw(
                                          "sk", checker.StringToSign(r.method, key, headers, r.headers.at("date"), sub)));
  return r.headers.at("authorization") == want ? "" : "bad signature";
}

std::string ObjectKey(const StandinRequest& r) {
  return r.decoded_path.size() > 5 ? r.decoded_path.substr(5) : "";
}

// OSS and OBS through the stand-in in pages of two: continuation tokens, markers and URL-encoded
// keys are followed to the last page.
TEST_F(StoreScanTest, OssAndObsPages) {
  for (const std::string kind : {"oss", "obs"}) {
    SCOPED_TRACE(kind);
    Standin store(kind == "oss" ? CheckOss : [](const StandinRequest&) { return std::string(); }, ObjectKey);
    store.SetListPage(2);
    Sql("delete from dravo_library where id=7; delete from dravo_ploy where id=2; delete from dravo_libfiles where libid=7");
    CloudLibrary(kind, store.origin(), "bkt");
    for (const char* k : {"lib/a/1.txt", "lib/a/中 文/2 b.txt", "lib/a/c/3", "lib/a/c/4+5", "lib/a/e/", "lib/ab/x"})
      store.Store(k, "abc");
    EXPECT_EQ(As("erin", "saomiaolibrary", {{"id", 7}}), Ok("已启动后台扫描"));
    const json expected = PathList({"/1.txt", "/中 文", "/中 文/2 b.txt", "/c", "/c/3", "/c/4+5"});
    EXPECT_EQ(PathsWhen(expected), expected);
    EXPECT_GE(store.Listings(), 3);
    EXPECT_EQ(store.Rejected(), 0);
    EXPECT_EQ(Rows("select object,size from dravo_libfiles where path='/中 文/2 b.txt'"),
              json::array({{{"object", "lib/a/中 文/2 b.txt"}, {"size", 3}}}));
  }
}

// A listing page that fails: OBS and the S3 API list inside the request, which answers the failure
// and changes nothing.
TEST_F(StoreScanTest, FailedPageChangesNothing) {
  Standin store([](const StandinRequest&) { return std::string(); }, ObjectKey);
  store.SetListPage(1);
  store.FailListingsFrom(2);
  CloudLibrary("obs", store.origin(), "bkt");
  store.Store("lib/a/new.txt", "n");
  store.Store("lib/a/other.txt", "o");
  AddLib({.file_id = "g1", .parent = "root", .name = "gone.txt", .type = "file", .path = "/gone.txt", .libid = 7},
         false);
  EXPECT_EQ(As("erin", "saomiaolibrary", {{"id", 7}}), Fail("获取文件列表失败"));
  EXPECT_EQ(Paths(), PathList({"/gone.txt"}));
}

class UpyunScanTest : public StoreScanTest {
 protected:
  static std::string Check(const StandinRequest& r) {
    const std::string want = dravo::drive::upyun::UpyunSign("ak", utils::Md5s("sk"), r.method, r.raw_path,
                                                         r.headers.at("date"), "", "");
    return r.headers.count("authorization") && r.headers.at("authorization") == want ? "" : "bad signature";
  }
  static std::string Key(const StandinRequest& r) {
    return r.decoded_path.rfind("/svc/", 0) == 0 ? r.decoded_path.substr(5) : r.decoded_path.substr(1);
  }
};

// Upyun folders in pages of ten: 12 files and a folder are indexed, "trash" of either type is
// not, a known folder turned file keeps its row, a vanished row goes with its notice.
TEST_F(UpyunScanTest, FoldersPageByPage) {
  Standin store(Check, Key);
  CloudLibrary("upyun", store.origin(), "svc");
  std::vector<std::string> expected{"/sub", "/sub/deep.txt", "/was"};
  for (int i = 0; i < 12; ++i) {
    store.Store("lib/a/f" + std::to_string(i) + ".txt", "12345");
    expected.push_back("/f" + std::to_string(i) + ".txt");
  }
  store.Store("lib/a/sub/deep.txt", "d");
  store.Store("lib/a/trash", "t");
  store.Store("lib/a/trash2/trash/x", "t");
  store.Store("lib/a/was", "123456789");
  expected.push_back("/trash2");
  AddLib({.file_id = "w1", .parent = "root", .name = "was", .type = "folder", .path = "/was", .libid = 7}, false);
  AddLib({.file_id = "g1", .parent = "root", .name = "gone.txt", .type = "file", .path = "/gone.txt", .libid = 7},
         false);
  auto ws = LibSyncClient("erin", 7, {{"s", ""}});
  EXPECT_EQ(As("erin", "saomiaolibrary", {{"id", 7}}), Ok("已启动后台扫描"));
  EXPECT_EQ(PathsWhen(PathList(expected)), PathList(expected));
  EXPECT_EQ(store.Rejected(), 0);
  const json was = LibRow("w1");
  EXPECT_EQ(was["type"], "file");
  EXPECT_EQ(was["size"], 9);
  const json deep = Rows("select object,deep,content_hash,file_id,p_file_id from dravo_libfiles where path='/sub/deep.txt'")[0];
  EXPECT_EQ(deep["object"], "lib/a/sub/deep.txt");
  EXPECT_EQ(deep["deep"], 2);
  EXPECT_EQ(deep["content_hash"], utils::Sha1("cloud" + deep["file_id"].get<std::string>() +
                                              deep["p_file_id"].get<std::string>()));
  EXPECT_TRUE(Noticed(Notices(*ws, 16)).count({"delete", "/gone.txt"}));
}

// A folder whose listing fails on its second page keeps every row: what the first page gave is
// indexed, nothing is removed.
TEST_F(UpyunScanTest, CutListingRemovesNothing) {
  Standin store(Check, Key);
  CloudLibrary("upyun", store.origin(), "svc");
  for (int i = 0; i < 15; ++i) store.Store("lib/a/f" + std::to_string(i < 10 ? 0 : 1) + std::to_string(i), "x");
  store.FailListingsFrom(2);
  AddLib({.file_id = "g1", .parent = "root", .name = "zz-gone.txt", .type = "file", .path = "/zz-gone.txt",
          .libid = 7}, false);
  EXPECT_EQ(As("erin", "saomiaolibrary", {{"id", 7}}), Ok("已启动后台扫描"));
  std::vector<std::string> expected{"/zz-gone.txt"};
  for (int i = 0; i < 10; ++i) expected.push_back("/f0" + std::to_string(i));
  EXPECT_EQ(PathsWhen(PathList(expected)), PathList(expected));
}

// Two requests while a walk runs start one walk; a row written while it runs (an upload) stays.
TEST_F(UpyunScanTest, OneWalkAtATimeAndUploadsSurvive) {
  Standin store(Check, Key);
  CloudLibrary("upyun", store.origin(), "svc");
  store.Store("lib/a/a.txt", "a");
  store.HoldListings(true);
  EXPECT_EQ(As("erin", "saomiaolibrary", {{"id", 7}}), Ok("已启动后台扫描"));
  for (int i = 0; i < 2000 && store.Listings() == 0; ++i) usleep(10 * 1000);
  ASSERT_EQ(store.Listings(), 1);
  EXPECT_EQ(As("erin", "saomiaolibrary", {{"id", 7}}), Ok("已启动后台扫描"));
  // Uploaded once the listing began.
  const std::string now = std::to_string(std::time(nullptr));
  Sql("insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,type,path,deep,status,addtime,updatetime) values "
      "(5,7,'up','root','up.txt','file','/up.txt',1,1," + now + "," + now + ")");
  store.HoldListings(false);
  EXPECT_EQ(PathsWhen(PathList({"/a.txt", "/up.txt"})), PathList({"/a.txt", "/up.txt"}));
  // The second request started nothing: a third, after the walk, lists once more.
  const int listed = store.Listings();
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(As("erin", "saomiaolibrary", {{"id", 7}}), Ok("已启动后台扫描"));
  for (int i = 0; i < 600 && store.Listings() == listed; ++i) usleep(10 * 1000);
  EXPECT_EQ(store.Listings(), listed + 1);
}

class OneDriveScanTest : public StoreScanTest {
 protected:
  void SetUp() override {
    graph_.SetRefreshToken("rt-0");
    StoreScanTest::SetUp();
    if (IsSkipped()) return;
    Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,domain,bucket,accesskeysecret,accesskeyid) "
        "values (3,'od','onedrive',1,'team'," + Quote(graph_.origin()) + "," + Quote(graph_.graph()) +
        ",'app-1','secret','rt-0')");
    Sql("insert into dravo_library (id,uid,name,path,status,ployid,type) values (9,5,'od','team/lib9',1,3,'onedrive')");
  }
  std::string ServerConfig() const override { return "onedrive:\n  global_login: " + graph_.origin() + "\n"; }
  onedrive::GraphStandin graph_;
};

// Three pages of children (pages of three) are all indexed; "trash" is not; an item's id gives the
// hash; a vanished row goes with its notice.
TEST_F(OneDriveScanTest, EveryPageOfChildren) {
  graph_.AddFolder("team/lib9");
  std::vector<std::string> expected{"/docs", "/docs/in.txt"};
  for (int i = 0; i < 7; ++i) {
    graph_.AddFile("team/lib9/f" + std::to_string(i) + ".txt", "content");
    expected.push_back("/f" + std::to_string(i) + ".txt");
  }
  graph_.AddFolder("team/lib9/docs");
  graph_.AddFile("team/lib9/docs/in.txt", "in");
  graph_.AddFolder("team/lib9/trash");
  graph_.AddFile("team/lib9/trash/t.txt", "t");
  AddLib({.file_id = "g1", .parent = "root", .name = "gone.txt", .type = "file", .path = "/gone.txt", .libid = 9},
         false);
  auto ws = LibSyncClient("erin", 9, {{"s", ""}});
  EXPECT_EQ(As("erin", "saomiaolibrary", {{"id", 9}}), Ok("已启动后台扫描"));
  EXPECT_EQ(PathsWhen(PathList(expected), 9), PathList(expected));
  EXPECT_EQ(Rows("select object,size,content_hash from dravo_libfiles where path='/docs/in.txt'"),
            json::array({{{"object", "team/lib9/docs/in.txt"}, {"size", 2},
                          {"content_hash", utils::Sha1(graph_.IdOf("team/lib9/docs/in.txt"))}}}));
  EXPECT_TRUE(Noticed(Notices(*ws, 10)).count({"delete", "/gone.txt"}));
}

}  // namespace
}  // namespace dravo::test::library
