// Rescans of an S3 library on moto, on either database engine: every scan leaves exactly the
// rows of the objects the bucket holds, whatever happened since the scan before and however soon
// after it the rescan comes.
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../ws/ws_client.h"
#include "support/engine_server_fixture.h"
#include "support/moto_bucket.h"

namespace dravo::test {
namespace {

using nlohmann::json;
using Noticed = std::set<std::pair<std::string, std::string>>;  // (message, path)

class LibraryRescan : public EngineServerTest {
 protected:
  void SetUp() override {
    EngineServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    if (!bucket_.Open("rescan", why)) GTEST_SKIP() << why;
    Sql(bucket_.PloySql(2, "root", {{"options", "''"}}));
  }
  // Library `id` of the administrator with its objects under `prefix` of the bucket.
  void Library(int id, const std::string& prefix) const {
    Sql("insert into dravo_library (id,uid,name,path,status,ployid,type) values (" + std::to_string(id) + ",1," +
        Quoted("lib" + std::to_string(id)) + "," + Quoted(prefix) + ",1,2,'s3')");
  }
  // (path, size) of every row of the library, sorted.
  std::string Rows(int id) const {
    return Sql("select path,size from dravo_libfiles where libid=" + std::to_string(id) + " order by path");
  }
  // The rows once they are `expected` (the walk runs in the background), or as they are after a
  // long wait.
  std::string RowsWhen(int id, const std::string& expected) const {
    std::string rows;
    for (int i = 0; i < 600 && (rows = Rows(id)) != expected; ++i) usleep(50 * 1000);
    return rows;
  }
  // The "filesync" notices of one walk: `count` of them, then any stragglers.
  static Noticed Notices(WsClient& ws, size_t count) {
    Noticed out;
    for (size_t i = 0; i < count; ++i) {
      auto f = ws.NextOfType("filesync", std::chrono::seconds(30));
      if (!f) break;
      out.insert({(*f)["message"].get<std::string>(), (*f)["data"]["path"].get<std::string>()});
    }
    return out;
  }

  MotoBucket bucket_;
};

// One step of a sequence: what changes in the bucket below the library, then a scan, and what
// the library holds after it (paths and sizes) with the notices the walk sent.
struct Step {
  std::vector<std::pair<std::string, std::string>> put;  // key below the library, content
  std::vector<std::string> remove;
  std::string rows;  // "path\tsize" lines, sorted
  Noticed notices;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

// A rescan removes the row of every object deleted since the scan before, also when it comes in
// the same second as that scan's writes, next to objects added or rewritten, and at the top of the
// library as below it; folder markers and the trash are never rows.
TEST_P(LibraryRescan, VanishedObjectsLoseTheirRows) {
  const std::vector<Sequence> sequences = {
      {"top file gone, one new",
       {{{{"a.txt", "aa"}, {"d/b.JPG", "bbb"}, {"d/e/c", "c"}, {"trash/t.txt", "t"}, {"emptydir/", ""}},
         {},
         "/a.txt\t2\n/d\t0\n/d/b.JPG\t3\n/d/e\t0\n/d/e/c\t1",
         {{"download", "/a.txt"}, {"download", "/d"}, {"download", "/d/b.JPG"}, {"download", "/d/e"},
          {"download", "/d/e/c"}}},
        {{{"n.md", "nnnn"}}, {"a.txt"}, "/d\t0\n/d/b.JPG\t3\n/d/e\t0\n/d/e/c\t1\n/n.md\t4",
         {{"download", "/n.md"}, {"delete", "/a.txt"}}}}},
      {"top file gone, one rewritten, then one below",
       {{{{"r1", "1"}, {"r2", "2"}, {"x/a", "a"}, {"x/b", "b"}},
         {},
         "/r1\t1\n/r2\t1\n/x\t0\n/x/a\t1\n/x/b\t1",
         {{"download", "/r1"}, {"download", "/r2"}, {"download", "/x"}, {"download", "/x/a"}, {"download", "/x/b"}}},
        {{{"r2", "22222"}}, {"r1"}, "/r2\t5\n/x\t0\n/x/a\t1\n/x/b\t1", {{"delete", "/r1"}}},
        {{}, {"x/b"}, "/r2\t5\n/x\t0\n/x/a\t1", {{"delete", "/x/b"}}}}},
  };
  int id = 7;
  for (const auto& seq : sequences) {
    SCOPED_TRACE(seq.name);
    const std::string prefix = "libs/" + std::to_string(id);
    Library(id, prefix);
    WsClient ws(server_->port(), "/ws", token_);
    ws.Send(json{{"type", "synclist"},
                 {"synclist", json::array({{{"leixing", "library"}, {"localpath", "/home/u/s"}, {"libid", id},
                                            {"folderid", "s"}, {"folderpath", ""}}})
                                  .dump()}});
    ASSERT_TRUE(ws.NextOfType("synclistret").has_value());
    int n = 0;
    for (const auto& step : seq.steps) {
      SCOPED_TRACE("scan " + std::to_string(++n));
      for (const auto& [key, content] : step.put)
        bucket_.client().PutObject(bucket_.name(), prefix + "/" + key, drive::s3::Body::FromText(content));
      std::vector<std::string> keys;
      for (const auto& key : step.remove) keys.push_back(prefix + "/" + key);
      if (!keys.empty()) bucket_.client().DeleteObjects(bucket_.name(), keys);
      ASSERT_EQ(Post("/api/library/saomiaolibrary", {{"id", id}}), (json{{"status", 1}, {"msg", "已启动后台扫描"}}));
      EXPECT_EQ(Notices(ws, step.notices.size()), step.notices);
      EXPECT_EQ(RowsWhen(id, step.rows), step.rows);
    }
    ++id;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, LibraryRescan, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
