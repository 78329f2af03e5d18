// The library scan request on a local library: new entries get rows of the library, vanished rows
// go, the asking member's library sync client hears of both, links are never followed; the
// request's refusals.
#include <unistd.h>

#include <filesystem>
#include <set>

#include "lib_fixture.h"
#include "utils/utils.h"

namespace dravo::test::library {
namespace {

namespace fs = std::filesystem;

class LibScanTest : public LibTest {
 protected:
  // The scan request answers before its background walk is done, so the rows are polled every 50
  // ms, up to 600 times (about 30 seconds). On timeout the last rows read are returned, so the
  // caller's comparison fails showing what was really there.
  json PathsWhen(const json& expected) const {
    json rows;
    for (int i = 0; i < 600; ++i) {
      rows = Rows("select path from dravo_libfiles where libid=5 order by path");
      // Arrays compare in order, so `expected` must be sorted by path like the query.
      if (rows == expected) break;
      usleep(50 * 1000);
    }
    return rows;
  }
};

TEST_F(LibScanTest, LocalLibraryScan) {
  AddLib({"g1", "root", "gone.txt", "file", "/gone.txt"}, false);
  AddLib({"k1", "root", "keep.txt", "file", "/keep.txt"});
  WriteFile(LibRoot(5) / "a/x.txt", "xx");
  // Neither link may yield a row. If the directory link were followed, library 6's file would turn
  // up as "/other/beta.txt".
  fs::create_symlink("/etc/passwd", LibRoot(5) / "passwd");
  fs::create_directory_symlink(LibRoot(6), LibRoot(5) / "other");
  WriteFile(LibRoot(6) / "beta.txt", "b");
  // Connected before the scan starts, so that no notice is sent while nobody listens.
  auto ws = LibSyncClient("erin", 5, {{"s", ""}});

  EXPECT_EQ(As("erin", "saomiaolibrary", {{"id", 5}}), Ok("已启动后台扫描"));
  const json expected = json::parse(R"([{"path":"/a"},{"path":"/a/x.txt"},{"path":"/keep.txt"}])");
  EXPECT_EQ(PathsWhen(expected), expected);
  // A set, because the order of the notices is not part of the check; "/keep.txt" did not change
  // and must not appear.
  std::set<std::pair<std::string, std::string>> noticed;
  for (const auto& n : Notices(*ws, 3)) {
    EXPECT_EQ(n["data"]["libid"], 5);
    noticed.insert({n["message"].get<std::string>(), n["data"]["path"].get<std::string>()});
  }
  EXPECT_EQ(noticed, (std::set<std::pair<std::string, std::string>>{
                         {"download", "/a"}, {"download", "/a/x.txt"}, {"delete", "/gone.txt"}}));
  EXPECT_EQ(Rows("select uid,deep,size,content_hash,content_hash_name,status from dravo_libfiles where path='/a/x.txt'"),
            json::array({{{"uid", 5}, {"deep", 2}, {"size", 2}, {"content_hash", utils::Sha1("xx")},
                          {"content_hash_name", "sha1"}, {"status", 1}}}));
  // beta.txt lies in library 6's folder, yet scanning library 5 must not index it there either.
  EXPECT_EQ(Rows("select count(*) as n from dravo_libfiles where libid=6")[0]["n"], 0);
}

// Refusals, each answered before any walk starts.
TEST_F(LibScanTest, Refusals) {
  Sql("insert into dravo_library (id,uid,name,path,status,type,ployid) values (7,5,'s3lib','lib/a',1,'s3',1)");
  struct Case {
    const char* who;
    json body;
    int http;
    json reply;
  } cases[] = {
      {"erin", json::object(), 200, Fail("请选择资料库")},
      {"erin", {{"id", 0}}, 200, Fail("请选择资料库")},
      {"bob", {{"id", 5}}, 403, Refused()},
      {"admin", {{"id", 99}}, 200, Fail("获取资料库失败")},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a status left from the previous one cannot satisfy the check.
    int http = 0;
    EXPECT_EQ(As(c.who, "saomiaolibrary", c.body, &http), c.reply) << c.who << " " << c.body;
    EXPECT_EQ(http, c.http) << c.who << " " << c.body;
  }
  int http = 0;
  // The id is sent as a JSON string instead of a number, which is refused with HTTP 400, unlike a
  // missing or zero id, which gets 200 and a failure body.
  EXPECT_EQ(RawAs("erin", "saomiaolibrary", "{\"id\":\"5\"}", &http)["msg"], "参数错误");
  EXPECT_EQ(http, 400);
}

}  // namespace
}  // namespace dravo::test::library
