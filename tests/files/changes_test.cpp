// Changes of a personal tree on a local drive over HTTP: rename, move, delete to trash, restore
// and favourites, with the rows, the disk and the notices a desktop client sees checked.
#include <regex>
#include <sstream>
#include <thread>

#include "tree_fixture.h"

namespace dravo::test::files {
namespace {

namespace fs = std::filesystem;

class ChangesTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (IsSkipped()) return;
    Add({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
    Add({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2,
         .size = 4, .hash = "h1"});
    Add({.file_id = "d2", .parent = "d1", .name = "sub", .type = "folder", .path = "/docs/sub", .deep = 2});
    Add({.file_id = "d3", .parent = "d2", .name = "docs", .type = "folder", .path = "/docs/sub/docs", .deep = 3});
    Add({.file_id = "f2", .parent = "d3", .name = "deep.md", .type = "file", .path = "/docs/sub/docs/deep.md",
         .deep = 4, .favorite = 1});
    Add({.file_id = "f3", .parent = "root", .name = "photo.jpg", .type = "file", .path = "/photo.jpg"});
    Add({.file_id = "f4", .parent = "root", .name = "b.txt", .type = "file", .path = "/b.txt"});
    Add({.file_id = "d4", .parent = "root", .name = "other", .type = "folder", .path = "/other"});
    Add({.file_id = "f5", .parent = "d4", .name = "a.txt", .type = "file", .path = "/other/a.txt", .deep = 2});
    Add({.file_id = "sp", .parent = "root", .name = "special", .type = "folder", .path = "/special", .special = 1});
  }

  // path, deep and status of every row, by file id.
  std::map<std::string, std::tuple<std::string, int, int>> Tree() const {
    std::map<std::string, std::tuple<std::string, int, int>> out;
    for (const auto& r : Rows("select file_id,path,deep,status from dravo_files"))
      out[r["file_id"]] = {r["path"], r["deep"], r["status"]};
    return out;
  }
  bool OnDisk(const std::string& path) const { return fs::exists(root_ / path.substr(1)); }
};

const std::regex kStampedFile(R"(a_\d{8}_\d{6}\.txt)");

// Renaming a file changes its extension and category and moves the file on disk.
TEST_F(ChangesTest, RenameFile) {
  auto r = Call("rename", {{"name", "a.jpg"}, {"driveid", "1"}, {"fileid", "f1"}, {"libid", ""}});
  ASSERT_EQ(r, (json{{"status", 1}, {"msg", "成功"}}));
  auto row = Row("f1");
  EXPECT_EQ(row["name"], "a.jpg");
  EXPECT_EQ(row["path"], "/docs/a.jpg");
  EXPECT_EQ(row["file_extension"], "jpg");
  EXPECT_EQ(row["category"], "images");
  EXPECT_TRUE(OnDisk("/docs/a.jpg"));
  EXPECT_FALSE(OnDisk("/docs/a.txt"));
}

// A folder rename rewrites the path element of the folder's depth in every descendant (a
// descendant of the same name keeps its name), renames the directory, and sends one notice.
TEST_F(ChangesTest, RenameFolderRewritesDescendants) {
  auto ws = SyncClient({{"s-docs", "/docs"}, {"s-doc", "/doc"}});
  ASSERT_EQ(Call("rename", {{"name", "x"}, {"driveid", "1"}, {"fileid", "d1"}})["status"], 1);
  auto t = Tree();
  EXPECT_EQ(t["d1"], std::make_tuple(std::string("/x"), 1, 1));
  EXPECT_EQ(t["f1"], std::make_tuple(std::string("/x/a.txt"), 2, 1));
  EXPECT_EQ(t["d2"], std::make_tuple(std::string("/x/sub"), 2, 1));
  EXPECT_EQ(t["d3"], std::make_tuple(std::string("/x/sub/docs"), 3, 1));
  EXPECT_EQ(t["f2"], std::make_tuple(std::string("/x/sub/docs/deep.md"), 4, 1));
  EXPECT_TRUE(OnDisk("/x/sub/docs/deep.md"));
  EXPECT_FALSE(OnDisk("/docs"));
  auto n = Notices(*ws, 1);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["message"], "rename");
  EXPECT_EQ(n[0]["data"], (json{{"type", "folder"},
                                {"file_id", "d1"},
                                {"name", "docs"},
                                {"content_hash", ""},
                                {"size", 0},
                                {"path", "/docs"},
                                {"localpath", "/home/u/s-docs"},
                                {"syncfolderid", "s-docs"},
                                {"folderpath", "/docs"},
                                {"newpath", "/x"}}));
}

// Every refusal of rename leaves the tree and the disk as they were.
TEST_F(ChangesTest, RenameRefusals) {
  fs::remove(root_ / "b.txt");
  const auto before = Tree();
  struct Case {
    const char* what;
    std::string body;
    int http;
    std::string msg;
  } cases[] = {
      {"no drive", R"({"name":"x","fileid":"f1"})", 200, "参数错误"},
      {"no name", R"({"name":"","driveid":"1","fileid":"f1"})", 200, "参数错误"},
      {"slash", R"({"name":"a/b","driveid":"1","fileid":"f1"})", 200, "不能包含特殊字符"},
      {"backslash", R"({"name":"a\\b","driveid":"1","fileid":"f1"})", 200, "不能包含特殊字符"},
      {"dot", R"({"name":".","driveid":"1","fileid":"f1"})", 200, "不能包含特殊字符"},
      {"dot dot", R"({"name":"..","driveid":"1","fileid":"d2"})", 200, "不能包含特殊字符"},
      {"number", R"({"name":"x","driveid":1,"fileid":"f1"})", 400, "数据提交错误"},
      {"not the caller's drive", R"({"name":"x","driveid":"9","fileid":"f1"})", 200, "获取存储空间失败"},
      {"no entry", R"({"name":"x","driveid":"1","fileid":"nope"})", 200, "文件信息错误"},
      {"special", R"({"name":"x","driveid":"1","fileid":"sp"})", 200, "该文件不支持重命名操作"},
      {"same name", R"({"name":"a.txt","driveid":"1","fileid":"f1"})", 200, "名称一致，无需更改"},
      {"name taken", R"({"name":"photo.jpg","driveid":"1","fileid":"f4"})", 200, "已存在该名称"},
      {"the trash folder's name", R"({"name":"trash","driveid":"1","fileid":"d4"})", 200, "名称不能为trash"},
      {"missing on disk", R"({"name":"c.txt","driveid":"1","fileid":"f4"})", 200, "重命名文件失败"},
  };
  for (const auto& c : cases) {
    int http = 0;
    EXPECT_EQ(CallRaw("rename", c.body, &http), (json{{"status", -1}, {"msg", c.msg}})) << c.what;
    EXPECT_EQ(http, c.http) << c.what;
  }
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(Row("f4")["name"], "b.txt");
  EXPECT_TRUE(OnDisk("/docs/sub/docs/deep.md"));
}

// Moves give clashing names the timestamp rename and carry whole subtrees with their depths.
TEST_F(ChangesTest, MoveWithClashesAndSubtrees) {
  Add({.file_id = "d5", .parent = "d4", .name = "sub", .type = "folder", .path = "/other/sub", .deep = 2});
  auto r = Call("filesmoveto", {{"file_ids", {"f1", "d2"}}, {"driveid", "1"}, {"to_file_id", "d4"}, {"p_file_id", "d1"}});
  ASSERT_EQ(r, (json{{"status", 1}, {"msg", "移动成功"}}));
  const std::string a = Row("f1")["name"], sub = Row("d2")["name"];
  EXPECT_TRUE(std::regex_match(a, kStampedFile)) << a;
  EXPECT_TRUE(std::regex_match(sub, std::regex(R"(sub_\d{8}_\d{6})"))) << sub;
  auto t = Tree();
  EXPECT_EQ(t["f1"], std::make_tuple("/other/" + a, 2, 1));
  EXPECT_EQ(t["d2"], std::make_tuple("/other/" + sub, 2, 1));
  EXPECT_EQ(t["f2"], std::make_tuple("/other/" + sub + "/docs/deep.md", 4, 1));
  EXPECT_EQ(Row("f1")["p_file_id"], "d4");
  EXPECT_TRUE(OnDisk("/other/" + sub + "/docs/deep.md"));
  EXPECT_TRUE(OnDisk("/other/" + a));
  EXPECT_FALSE(OnDisk("/docs/sub"));

  // Up to the top level: depths shrink with the paths.
  ASSERT_EQ(Call("filesmoveto", {{"file_ids", {"d2"}}, {"driveid", "1"}, {"to_file_id", "root"}})["status"], 1);
  t = Tree();
  EXPECT_EQ(t["d2"], std::make_tuple("/" + sub, 1, 1));
  EXPECT_EQ(t["d3"], std::make_tuple("/" + sub + "/docs", 2, 1));
  EXPECT_EQ(t["f2"], std::make_tuple("/" + sub + "/docs/deep.md", 3, 1));
  EXPECT_EQ(Row("d2")["p_file_id"], "root");
  EXPECT_TRUE(OnDisk("/" + sub + "/docs/deep.md"));
}

// A move is checked whole before anything changes: no folder into itself or below itself.
TEST_F(ChangesTest, MoveRefusals) {
  const auto before = Tree();
  struct Case {
    const char* what;
    std::string body;
    int http;
    std::string msg;
  } cases[] = {
      {"not JSON", "[", 400, "数据提交错误"},
      {"no ids", R"({"driveid":"1","to_file_id":"d4"})", 200, "参数错误"},
      {"an id as a number", R"({"file_ids":[1],"driveid":"1","to_file_id":"d4"})", 200, "参数错误"},
      {"drive as a number", R"({"file_ids":["f4"],"driveid":1,"to_file_id":"d4"})", 200, "参数错误"},
      {"no target", R"({"file_ids":["f4"],"driveid":"1"})", 200, "请选择移入文件夹"},
      {"not the caller's drive", R"({"file_ids":["f4"],"driveid":"9","to_file_id":"d4"})", 200, "获取存储空间失败"},
      {"no such entry", R"({"file_ids":["nope"],"driveid":"1","to_file_id":"d4"})", 200, "文件错误"},
      {"one already there", R"({"file_ids":["f4","f1"],"driveid":"1","to_file_id":"d1"})", 200, "不能移动到当前文件夹"},
      {"a special folder", R"({"file_ids":["f4","sp"],"driveid":"1","to_file_id":"d4"})", 200,
       "包含特殊文件(夹)，不可删除"},
      {"a file as target", R"({"file_ids":["f4"],"driveid":"1","to_file_id":"f3"})", 200, "移入文件夹错误"},
      {"the trash as target", R"({"file_ids":["f4"],"driveid":"1","to_file_id":"trash"})", 200, "移入文件夹错误"},
      {"folder into itself", R"({"file_ids":["d2"],"driveid":"1","to_file_id":"d2"})", 200, "移入文件夹错误"},
      {"into its own subtree", R"({"file_ids":["f4","d1"],"driveid":"1","to_file_id":"d3"})", 200, "移入文件夹错误"},
  };
  for (const auto& c : cases) {
    int http = 0;
    EXPECT_EQ(CallRaw("filesmoveto", c.body, &http), (json{{"status", -1}, {"msg", c.msg}})) << c.what;
    EXPECT_EQ(http, c.http) << c.what;
  }
  EXPECT_EQ(Tree(), before);
  EXPECT_TRUE(OnDisk("/b.txt"));
}

// A move out of one sync folder into another: "delete" for the old place, "download" for the
// entry and each descendant at the new place, sent after the change is stored.
TEST_F(ChangesTest, MoveNotices) {
  auto ws = SyncClient({{"s-docs", "/docs"}, {"s-other", "/other"}});
  ASSERT_EQ(Call("filesmoveto", {{"file_ids", {"d2"}}, {"driveid", "1"}, {"to_file_id", "d4"}})["status"], 1);
  auto n = Notices(*ws, 4);
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> got;
  for (const auto& f : n) got.emplace_back(f["message"], f["data"]["file_id"], f["data"]["path"], f["data"]["syncfolderid"]);
  const decltype(got) want = {{"delete", "d2", "/docs/sub", "s-docs"},
                              {"download", "d2", "/other/sub", "s-other"},
                              {"download", "d3", "/other/sub/docs", "s-other"},
                              {"download", "f2", "/other/sub/docs/deep.md", "s-other"}};
  EXPECT_EQ(got, want);
}

// Delete to trash: names unique in the trash (even two stamped in one second), the subtree in the
// trash state with its links removed, the content in the disk trash, one notice per named entry.
TEST_F(ChangesTest, DeleteToTrash) {
  Add({.file_id = "t0", .parent = "trash", .name = "a.txt", .type = "file", .path = "/trash/a.txt", .deep = 0,
       .status = 0});
  Sql("insert into dravo_share (uid,drive_id,file_id,share_id) values (1,1,'f2','s1'),(1,1,'d1','s2'),(1,1,'f4','s3')");
  Sql("insert into dravo_tuchuangfile (uid,file_id,sn,name) values (1,'f2','sn1','deep.md')");
  Sql("update dravo_files set share=1 where file_id in ('f2','d1')");
  auto ws = SyncClient({{"all", ""}});

  auto r = Call("delete", {{"fileids", {"f5", "f1"}}, {"driveid", 1}});
  ASSERT_EQ(r, (json{{"status", 1}, {"msg", "删除成功"}}));
  const std::string n5 = Row("f5")["name"], n1 = Row("f1")["name"];
  const std::regex stamped(R"(a_\d{8}_\d{6}(_2)?\.txt)");
  EXPECT_TRUE(std::regex_match(n5, stamped)) << n5;
  EXPECT_TRUE(std::regex_match(n1, stamped)) << n1;
  EXPECT_NE(n5, n1);
  EXPECT_TRUE(OnDisk("/trash/" + n5));
  EXPECT_TRUE(OnDisk("/trash/" + n1));

  ASSERT_EQ(Call("delete", {{"fileids", {"d1"}}, {"driveid", "1"}})["status"], 1);
  auto d1 = Row("d1");
  EXPECT_EQ(d1["p_file_id"], "trash");
  EXPECT_EQ(d1["path"], "/trash/docs");
  EXPECT_EQ(d1["deep"], 0);
  EXPECT_EQ(d1["status"], 0);
  auto f2 = Row("f2");
  EXPECT_EQ(f2["path"], "/trash/docs/sub/docs/deep.md");
  EXPECT_EQ(f2["p_file_id"], "d3");
  EXPECT_EQ(f2["deep"], 4);
  EXPECT_EQ(f2["status"], 0);
  EXPECT_EQ(f2["favorite"], 0);
  EXPECT_EQ(f2["share"], 0);
  EXPECT_EQ(Rows("select share_id from dravo_share"), json::parse(R"([{"share_id":"s3"}])"));
  EXPECT_TRUE(Rows("select sn from dravo_tuchuangfile").empty());
  EXPECT_TRUE(OnDisk("/trash/docs/sub/docs/deep.md"));
  EXPECT_FALSE(OnDisk("/docs"));

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : Notices(*ws, 3)) got.emplace_back(f["message"], f["data"]["path"]);
  std::sort(got.begin(), got.begin() + std::min<size_t>(2, got.size()));
  const decltype(got) want = {{"delete", "/docs/a.txt"}, {"delete", "/other/a.txt"}, {"delete", "/docs"}};
  EXPECT_EQ(got, want);
}

// Refused deletes change nothing.
TEST_F(ChangesTest, DeleteRefusals) {
  const auto before = Tree();
  struct Case {
    std::string body;
    int http;
    std::string msg;
  } cases[] = {
      {R"({"fileids":[],"driveid":"1"})", 200, "参数错误"},
      {R"({"fileids":"f4","driveid":"1"})", 200, "参数错误"},
      {R"({"fileids":["f4"],"driveid":"9"})", 200, "获取存储空间失败"},
      {R"({"fileids":["f4","sp"],"driveid":"1"})", 200, "包含特殊文件(夹)，不可删除"},
      {R"(nope)", 400, "数据提交错误"},
  };
  for (const auto& c : cases) {
    int http = 0;
    EXPECT_EQ(CallRaw("delete", c.body, &http), (json{{"status", -1}, {"msg", c.msg}})) << c.body;
    EXPECT_EQ(http, c.http) << c.body;
  }
  EXPECT_EQ(Tree(), before);
}

// A disk rename that fails fails the request: every row stays live, the content moved for an
// earlier entry of the request comes back, and no notice goes out for a change that was not
// stored. Content already missing on disk does not stop a delete.
TEST_F(ChangesTest, DeleteFailsWhenTheDiskRenameFails) {
  fs::create_directories(root_ / "trash/b.txt/blocker");
  auto ws = SyncClient({{"all", ""}});
  const auto before = Tree();
  EXPECT_EQ(Call("delete", {{"fileids", {"f3", "f4"}}, {"driveid", "1"}}),
            (json{{"status", -1}, {"msg", "删除文件失败"}}));
  EXPECT_TRUE(Notices(*ws, 0).empty());
  EXPECT_EQ(Tree(), before);
  EXPECT_TRUE(OnDisk("/photo.jpg"));
  EXPECT_TRUE(OnDisk("/b.txt"));
  EXPECT_FALSE(OnDisk("/trash/photo.jpg"));

  fs::remove(root_ / "photo.jpg");
  ASSERT_EQ(Call("delete", {{"fileids", {"f3"}}, {"driveid", "1"}})["status"], 1);
  EXPECT_EQ(Row("f3")["status"], 0);
}

// A statement that fails answers the handler's own message, never the engine's text, and changes
// nothing: the unit of work rolls back and its disk renames are undone. The engine's text is
// logged once, with the message and the place the failure was raised.
TEST_F(ChangesTest, DatabaseFailuresAnswerTheirMessageAndLogTheCauseOnce) {
  struct Case {
    const char* what;
    const char* trigger;  // "before update of <trigger> on dravo_files"
    const char* route;
    json body;
    const char* msg;
    const char* raised_in;
  } cases[] = {
      {"rename", "name", "rename", {{"name", "c.txt"}, {"driveid", "1"}, {"fileid", "f4"}}, "重命名失败",
       "units.cpp"},
      {"delete to trash", "status", "delete", {{"fileids", {"f4", "f1"}}, {"driveid", "1"}}, "更新数据库失败",
       "tree.cpp"},
      {"move", "p_file_id", "filesmoveto", {{"file_ids", {"f4"}}, {"driveid", "1"}, {"to_file_id", "d4"}}, "移动失败",
       "tree.cpp"},
  };
  const fs::path log = server_->home() / "logs/error.log";
  auto lines_with = [&](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(fs::exists(log) ? ReadFile(log) : "");
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  };
  const auto before = Tree();
  for (const auto& c : cases) {
    const std::string cause = std::string("frozen-") + c.trigger;
    Sql(std::string("create trigger frozen before update of ") + c.trigger +
        " on dravo_files begin select raise(abort,'" + cause + "'); end");
    auto r = server_->Post("/api/file/" + std::string(c.route), c.body, {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(r.Json(), (json{{"status", -1}, {"msg", c.msg}})) << c.what;
    EXPECT_EQ(r.body.find(cause), std::string::npos) << c.what;
    Sql("drop trigger frozen");
    EXPECT_EQ(Tree(), before) << c.what;
    EXPECT_TRUE(OnDisk("/b.txt")) << c.what;
    EXPECT_TRUE(OnDisk("/docs/a.txt")) << c.what;
  }
  // The log is written in order by one writer: once a later failure is there, so is every
  // line of the cases.
  Sql("create trigger frozen before update of favorite on dravo_files begin select raise(abort,'frozen-last'); end");
  ASSERT_EQ(Call("setfavorite", {{"fileids", {"f4"}}, {"favorite", true}})["msg"], "设置状态失败");
  for (int i = 0; i < 1200 && lines_with("frozen-last").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(lines_with("frozen-last").size(), 1u);
  for (const auto& c : cases) {
    const auto got = lines_with(std::string("frozen-") + c.trigger);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_NE(got[0].find(std::string(c.msg) + ": "), std::string::npos) << got[0];
    EXPECT_NE(got[0].find(c.raised_in), std::string::npos) << got[0];
  }
}

// Restore brings a trashed subtree back with depths counted from the target and a clash-free
// name; it sends "download" notices only.
TEST_F(ChangesTest, Restore) {
  ASSERT_EQ(Call("delete", {{"fileids", {"d1", "f4"}}, {"driveid", "1"}})["status"], 1);
  Add({.file_id = "f9", .parent = "root", .name = "b.txt", .type = "file", .path = "/b.txt"});
  struct Refusal {
    std::string body;
    std::string msg;
  } refusals[] = {
      {R"({"file_ids":["d1"],"driveid":"1","p_file_id":"root","to_file_id":"root"})", "参数错误"},
      {R"({"file_ids":["d1"],"driveid":"1","to_file_id":"root"})", "参数错误"},
      {R"({"file_ids":["d1"],"driveid":"1","p_file_id":"trash"})", "请选择目标文件夹"},
      {R"({"file_ids":["d1"],"driveid":"1","p_file_id":"trash","to_file_id":"trash"})", "目标文件夹错误"},
      {R"({"file_ids":["d2","f2"],"driveid":"1","p_file_id":"trash","to_file_id":"root"})", "文件错误"},
      {R"({"file_ids":["d1"],"driveid":"1","p_file_id":"trash","to_file_id":"f3"})", "目标文件夹错误"},
      {R"({"file_ids":["d1"],"driveid":"1","p_file_id":"trash","to_file_id":"d2"})", "目标文件夹错误"},
  };
  for (const auto& c : refusals) EXPECT_EQ(CallRaw("restore", c.body), (json{{"status", -1}, {"msg", c.msg}})) << c.body;

  auto ws = SyncClient({{"all", ""}});
  ASSERT_EQ(Call("restore", {{"file_ids", {"d1"}}, {"driveid", "1"}, {"p_file_id", "trash"}, {"to_file_id", "d4"}}),
            (json{{"status", 1}, {"msg", "移动成功"}}));
  auto t = Tree();
  EXPECT_EQ(t["d1"], std::make_tuple(std::string("/other/docs"), 2, 1));
  EXPECT_EQ(t["d2"], std::make_tuple(std::string("/other/docs/sub"), 3, 1));
  EXPECT_EQ(t["f2"], std::make_tuple(std::string("/other/docs/sub/docs/deep.md"), 5, 1));
  EXPECT_TRUE(OnDisk("/other/docs/sub/docs/deep.md"));
  EXPECT_FALSE(OnDisk("/trash/docs"));
  auto n = Notices(*ws, 5);
  ASSERT_EQ(n.size(), 5u);
  for (const auto& f : n) EXPECT_EQ(f["message"], "download");

  ASSERT_EQ(Call("restore", {{"file_ids", {"f4"}}, {"driveid", "1"}, {"p_file_id", "trash"}, {"to_file_id", "root"}})["status"], 1);
  auto f4 = Row("f4");
  EXPECT_TRUE(std::regex_match(f4["name"].get<std::string>(), std::regex(R"(b_\d{8}_\d{6}\.txt)"))) << f4.dump();
  EXPECT_EQ(f4["p_file_id"], "root");
  EXPECT_EQ(f4["deep"], 1);
  EXPECT_EQ(f4["status"], 1);
  EXPECT_TRUE(OnDisk(f4["path"]));
}

// Favourites mark any entry of the caller, trashed or live, and nothing of another user.
TEST_F(ChangesTest, Favourites) {
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values "
      "(2,3,'theirs','root','t.txt','file','/t.txt',1,1)");
  EXPECT_EQ(Call("setfavorite", {{"fileids", {"f1", "f3", "theirs"}}, {"favorite", true}}),
            (json{{"status", 1}, {"msg", "添加收藏成功"}}));
  EXPECT_EQ(Row("f1")["favorite"], 1);
  EXPECT_EQ(Row("f3")["favorite"], 1);
  EXPECT_EQ(Row("theirs")["favorite"], 0);
  EXPECT_EQ(Call("setfavorite", {{"fileids", {"f1"}}, {"favorite", false}}),
            (json{{"status", 1}, {"msg", "取消收藏成功"}}));
  EXPECT_EQ(Row("f1")["favorite"], 0);
  EXPECT_EQ(Call("setfavorite", {{"fileids", {"f3"}}}), (json{{"status", 1}, {"msg", "取消收藏成功"}}));
  EXPECT_EQ(Row("f3")["favorite"], 0);
  for (const char* body : {R"({"fileids":[],"favorite":true})", R"({"fileids":["f1"],"favorite":"yes"})",
                           R"({"fileids":[3],"favorite":true})"}) {
    EXPECT_EQ(CallRaw("setfavorite", body), (json{{"status", -1}, {"msg", "数据错误"}})) << body;
  }
  int http = 0;
  EXPECT_EQ(CallRaw("setfavorite", "x", &http), (json{{"status", -1}, {"msg", "数据提交错误"}}));
  EXPECT_EQ(http, 400);
}

// New entries are made beneath the drive's folder and never through a link that leads out of it:
// a folder whose place on disk was replaced by a link to a folder outside takes no new folder or
// file, and no row is written for one.
TEST_F(ChangesTest, NewEntriesStayBeneathTheDrive) {
  const fs::path outside = server_->home() / "outside";
  fs::create_directories(outside);
  fs::remove_all(root_ / "other");
  fs::create_directory_symlink(outside, root_ / "other");
  const struct {
    const char* road;
    const char* route;
    json body;
    const char* msg;
  } cases[] = {
      {"new folder", "create", {{"type", "folder"}, {"name", "x"}, {"driveid", "1"}, {"p_file_id", "d4"}}, "新建文件夹失败"},
      {"new file", "addnewfile", {{"name", "y.txt"}, {"driveid", "1"}, {"p_file_id", "d4"}}, "创建文件失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    auto r = Call(c.route, c.body);
    EXPECT_EQ(r["status"], -1) << r;
    EXPECT_EQ(r["msg"], c.msg);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(Rows("select file_id from dravo_files where p_file_id='d4' and file_id<>'f5'").empty());
  // Beside the link both roads still work.
  auto folder = Call("create", {{"type", "folder"}, {"name", "x"}, {"driveid", "1"}, {"p_file_id", "d1"}});
  EXPECT_EQ(folder["msg"], "添加成功") << folder;
  EXPECT_TRUE(fs::is_directory(root_ / "docs/x"));
  auto file = Call("addnewfile", {{"name", "y"}, {"driveid", "1"}, {"p_file_id", "d1"}});
  EXPECT_EQ(file["status"], 1) << file;
  EXPECT_TRUE(fs::is_regular_file(root_ / "docs/y.md"));
}

}  // namespace
}  // namespace dravo::test::files
