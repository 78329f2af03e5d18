// Permanent delete and empty trash on a local drive: rows of whole subtrees go, the disk is
// cleaned, and nothing outside the drive's folder is ever touched.
#include "tree_fixture.h"

namespace dravo::test::files {
namespace {

namespace fs = std::filesystem;

// Seeds one live file and a small trash tree, sends permanent-delete and empty-trash requests,
// then compares the replies with the rows left in the table and the files left on disk. The trash
// holds a lone file (t1) and a folder (t2) with a file (t3) and a subfolder (t4) that holds t5, so
// a delete has to follow parent links over two levels. Steps within a test share this state and
// depend on their order.
class PurgeTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the Add
    // calls would run on a fixture that was never set up.
    if (IsSkipped()) return;
    Add({.file_id = "f4", .parent = "root", .name = "b.txt", .type = "file", .path = "/b.txt"});
    Add({.file_id = "t1", .parent = "trash", .name = "old.txt", .type = "file", .path = "/trash/old.txt", .deep = 0,
         .status = 0});
    Add({.file_id = "t2", .parent = "trash", .name = "bin", .type = "folder", .path = "/trash/bin", .deep = 0,
         .status = 0});
    Add({.file_id = "t3", .parent = "t2", .name = "in.txt", .type = "file", .path = "/trash/bin/in.txt", .deep = 2,
         .status = 0});
    Add({.file_id = "t4", .parent = "t2", .name = "deeper", .type = "folder", .path = "/trash/bin/deeper", .deep = 2,
         .status = 0});
    Add({.file_id = "t5", .parent = "t4", .name = "x.md", .type = "file", .path = "/trash/bin/deeper/x.md", .deep = 3,
         .status = 0});
  }
  // Sorted by file_id, so the result can be compared with a literal list; rows of every drive
  // count.
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    for (const auto& r : Rows("select file_id from dravo_files order by file_id")) out.push_back(r["file_id"]);
    return out;
  }
  // The leading slash is cut off because joining an absolute path with operator/ would discard
  // root_. The path must not be empty, or substr throws.
  bool OnDisk(const std::string& path) const { return fs::exists(root_ / path.substr(1)); }
};

// Only trashed entries are deleted, each with its whole subtree, on disk and in the table.
TEST_F(PurgeTest, TrueDelete) {
  // Each `left` is cumulative: t3 goes alone in the third step, so the fourth has t2, t4 and t5 to
  // remove. That step names t5 both directly and through its ancestor t2, and the overlap must not
  // fail.
  struct Step {
    const char* what;
    json body;
    json reply;
    std::vector<std::string> left;
  } steps[] = {
      {"a live entry among them refuses all", {{"fileids", {"t1", "f4"}}, {"driveid", "1"}},
       {{"status", -1}, {"msg", "文件不在回收站中"}}, {"f4", "t1", "t2", "t3", "t4", "t5"}},
      {"ids of nothing", {{"fileids", {"nope"}}, {"driveid", 1}}, {{"status", 1}, {"msg", "删除成功"}},
       {"f4", "t1", "t2", "t3", "t4", "t5"}},
      {"an entry inside a trashed folder on its own", {{"fileids", {"t3"}}, {"driveid", 1}},
       {{"status", 1}, {"msg", "删除成功"}}, {"f4", "t1", "t2", "t4", "t5"}},
      {"a trashed folder with its subtree", {{"fileids", {"t2", "t5"}}, {"driveid", "1"}},
       {{"status", 1}, {"msg", "删除成功"}}, {"f4", "t1"}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(Call("truedelete", s.body), s.reply) << s.what;
    EXPECT_EQ(Left(), s.left) << s.what;
  }
  EXPECT_FALSE(OnDisk("/trash/bin"));
  // t1 was named only in the refused request, so its file must still be there.
  EXPECT_TRUE(OnDisk("/trash/old.txt"));
  EXPECT_TRUE(OnDisk("/b.txt"));

  // Content already gone from the disk: the row goes all the same.
  fs::remove(root_ / "trash/old.txt");
  EXPECT_EQ(Call("truedelete", {{"fileids", {"t1"}}, {"driveid", "1"}}), (json{{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_EQ(Left(), std::vector<std::string>{"f4"});
}

// Stored paths that lead out of the drive's folder (by "..", or through a link) delete nothing.
TEST_F(PurgeTest, NeverLeavesTheDriveFolder) {
  TempDir outside("dravo-outside");
  WriteFile(outside.path() / "victim.txt", "keep me");
  fs::create_directories(root_ / "trash");
  fs::create_symlink(outside.path(), root_ / "trash" / "link");
  // Surplus ".." steps stop at the filesystem root, so the path reaches the victim file without
  // knowing how deep root_ lies.
  const std::string climb = "/../../../../../../../../.." + outside.path().string() + "/victim.txt";
  Add({.file_id = "e1", .parent = "trash", .name = "victim.txt", .type = "file", .path = climb, .deep = 0, .status = 0},
      false);
  Add({.file_id = "e2", .parent = "trash", .name = "victim.txt", .type = "file", .path = "/trash/link/victim.txt",
       .deep = 0, .status = 0},
      false);
  // One request per id, so that the refusal of one path cannot hide the other being accepted; e2
  // contains no ".." and escapes only through the link.
  for (const char* id : {"e1", "e2"}) {
    EXPECT_EQ(Call("truedelete", {{"fileids", {id}}, {"driveid", "1"}}), (json{{"status", -1}, {"msg", "删除文件失败"}}))
        << id;
  }
  EXPECT_EQ(ReadFile(outside.path() / "victim.txt"), "keep me");
  // A refused delete keeps its row as well.
  EXPECT_EQ(Row("e1")["file_id"], "e1");

  // Joined to the drive's folder, an empty path would name that folder itself.
  Add({.file_id = "e3", .parent = "trash", .name = "x", .type = "file", .path = "", .deep = 0, .status = 0}, false);
  EXPECT_EQ(Call("truedelete", {{"fileids", {"e3"}}, {"driveid", "1"}}), (json{{"status", -1}, {"msg", "文件路径错误"}}));
}

// Empty trash removes every top-level trash entry with its subtree and keeps the live tree.
TEST_F(PurgeTest, ClearTrash) {
  // Drive 7 exists but belongs to user 2, so its refusal below is about ownership, not a missing
  // id.
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (7,2,1,'theirs','local',10)");
  struct Refusal {
    std::string body;
    int http;
    std::string msg;
  } refusals[] = {
      {R"({"driveid":""})", 200, "参数错误"},
      {R"({"driveid":1})", 400, "数据提交错误"},
      {R"({"driveid":"7"})", 200, "获取存储空间失败"},
  };
  for (const auto& r : refusals) {
    // Reset for each case, so a status left from the previous one cannot satisfy the check.
    int http = 0;
    EXPECT_EQ(CallRaw("cleartrash", r.body, &http), (json{{"status", -1}, {"msg", r.msg}})) << r.body;
    EXPECT_EQ(http, r.http) << r.body;
  }
  EXPECT_EQ(Call("cleartrash", {{"driveid", "1"}}), (json{{"status", 1}, {"msg", "清空回收站成功"}}));
  EXPECT_EQ(Left(), std::vector<std::string>{"f4"});
  EXPECT_FALSE(OnDisk("/trash/bin"));
  EXPECT_FALSE(OnDisk("/trash/old.txt"));
  EXPECT_TRUE(OnDisk("/b.txt"));
  // Emptying a trash that is already empty still succeeds.
  EXPECT_EQ(Call("cleartrash", {{"driveid", "1"}}), (json{{"status", 1}, {"msg", "清空回收站成功"}}));
}

}  // namespace
}  // namespace dravo::test::files
