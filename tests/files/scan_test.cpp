// The administrator's scan request against the built server: a local drive's new entries are
// indexed with their columns, vanished rows go, the owner's sync client hears of both, and a link
// out of the drive's folder is never indexed; the request's refusals.
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tree_fixture.h"
#include "utils/utils.h"

namespace dravo::test::files {
namespace {

namespace fs = std::filesystem;

class ScanTest : public TreeTest {
 protected:
  json Scan(const std::string& body, int* http = nullptr) const {
    auto r = server_->Request("POST", "/api/set/saomiaofile", body,
                              {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}});
    if (http) *http = r.status;
    return r.Json();
  }
  // The drive's paths once they are `expected` (the walk runs in the background), or as they are
  // after a long wait.
  json PathsWhen(const json& expected) const {
    json rows;
    for (int i = 0; i < 600; ++i) {
      rows = Rows("select path from dravo_files where drive_id=1 order by path");
      if (rows == expected) break;
      usleep(50 * 1000);
    }
    return rows;
  }
};

TEST_F(ScanTest, IndexesNewEntriesAndDropsVanishedRows) {
  Add({"g1", "root", "gone.txt", "file", "/gone.txt", 1, 1, 5, "h"}, false);
  Add({"o1", "root", "old", "folder", "/old", 1}, false);
  Add({"o2", "o1", "x.txt", "file", "/old/x.txt", 2}, false);
  Add({"k1", "root", "keep.txt", "file", "/keep.txt", 1, 1, 3, "kh"});
  WriteFile(root_ / "Report.PDF", "pdf bytes");
  WriteFile(root_ / "sub/inner.md", "# inner");
  fs::create_symlink("/etc/passwd", root_ / "passwd");
  fs::create_directory_symlink("/etc", root_ / "etc");
  auto ws = SyncClient({{"all", ""}});

  EXPECT_EQ(Scan(R"({"saomiaoid":1})"), json({{"status", 1}, {"msg", "已启动后台扫描"}}));
  const json expected =
      json::parse(R"([{"path":"/Report.PDF"},{"path":"/keep.txt"},{"path":"/sub"},{"path":"/sub/inner.md"}])");
  EXPECT_EQ(PathsWhen(expected), expected);

  std::set<std::pair<std::string, std::string>> noticed;
  for (const auto& n : Notices(*ws, 6)) noticed.insert({n["message"].get<std::string>(), n["data"]["path"].get<std::string>()});
  EXPECT_EQ(noticed, (std::set<std::pair<std::string, std::string>>{{"download", "/Report.PDF"},
                                                                      {"download", "/sub"},
                                                                      {"download", "/sub/inner.md"},
                                                                      {"delete", "/gone.txt"},
                                                                      {"delete", "/old"},
                                                                      {"delete", "/old/x.txt"}}));
  const json r = Rows("select uid,p_file_id,deep,file_extension,content_type,content_hash,content_hash_name,size,"
                      "status,type from dravo_files where path='/Report.PDF'")[0];
  EXPECT_EQ(r, json({{"uid", 1}, {"p_file_id", "root"}, {"deep", 1}, {"file_extension", "pdf"},
                     {"content_type", "application/pdf"}, {"content_hash", utils::Sha1("pdf bytes")},
                     {"content_hash_name", "sha1"}, {"size", 9}, {"status", 1}, {"type", "file"}}));
  EXPECT_EQ(Rows("select deep,p_file_id=(select file_id from dravo_files where path='/sub') as under "
                 "from dravo_files where path='/sub/inner.md'"),
            json::parse(R"([{"deep":2,"under":1}])"));
}

// Refusals of the request, each answered before any walk starts.
TEST_F(ScanTest, RequestRefusals) {
  struct Case {
    const char* body;
    int http;
    const char* msg;
  } cases[] = {
      {"", 400, "参数错误"},
      {"not json", 400, "参数错误"},
      {R"({"uid":"7"})", 400, "参数错误"},
      {R"({"saomiaoid":999})", 200, "空间错误"},
      {R"({"uid":999})", 200, "已启动后台扫描"},
  };
  for (const auto& c : cases) {
    int http = 0;
    const json r = Scan(c.body, &http);
    EXPECT_EQ(http, c.http) << c.body;
    EXPECT_EQ(r["msg"], c.msg) << c.body;
  }
}

}  // namespace
}  // namespace dravo::test::files
