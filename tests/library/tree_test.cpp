// Library entries on a local library over HTTP: folders and new files, listings, rename, trash,
// restore, purge and moves (also between libraries), with the disk and the sync notices checked.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib_fixture.h"

namespace dravo::test::library {
namespace {

namespace fs = std::filesystem;

class LocalTreeTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    if (IsSkipped()) return;
    Grant(5, 2, 0, 2);  // bob reads and writes in alpha
    Grant(6, 2, 0, 2);  // and in beta
    AddLib({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
    AddLib({.file_id = "d2", .parent = "d1", .name = "sub", .type = "folder", .path = "/docs/sub", .deep = 2});
    AddLib({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2,
            .updatetime = 3000});
    AddLib({.file_id = "f2", .parent = "d2", .name = "b.jpg", .type = "file", .path = "/docs/sub/b.jpg", .deep = 3});
    AddLib({.file_id = "f3", .parent = "root", .name = "top.txt", .type = "file", .path = "/top.txt",
            .updatetime = 2000});
  }
  bool OnDisk(int libid, const std::string& path) const { return fs::exists(LibRoot(libid) / path.substr(1)); }
};

// New folders and files: rows, disk, the folder upload's rule for taken names, notices.
TEST_F(LocalTreeTest, FoldersAndNewFiles) {
  auto ws = LibSyncClient("bob", 5, {{"docs", "/docs"}, {"other", "/other"}});
  auto r = As("bob", "createfolder", {{"libid", "5"}, {"p_file_id", "d1"}, {"name", "new"}});
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["msg"], "添加成功");
  const std::string id = r["fileid"];
  EXPECT_EQ(r["data"], (json{{"fileid", id}, {"pfileid", "d1"}, {"type", "folder"}, {"name", "new"}}));
  EXPECT_EQ(LibRow(id)["path"], "/docs/new");
  EXPECT_EQ(LibRow(id)["deep"], 2);
  EXPECT_EQ(LibRow(id)["uid"], 2);
  EXPECT_TRUE(fs::is_directory(LibRoot(5) / "docs/new"));
  auto n = Notices(*ws, 1);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["message"], "download");
  EXPECT_EQ(n[0]["data"]["path"], "/docs/new");
  EXPECT_EQ(n[0]["data"]["libid"], 5);
  EXPECT_EQ(n[0]["data"]["syncfolderid"], "docs");
  // A live folder of the name: its id, so a folder upload continues into it.
  EXPECT_EQ(As("bob", "createfolder", {{"libid", "5"}, {"p_file_id", "root"}, {"name", "docs"}}),
            (json{{"status", 1}, {"msg", "文件夹已存在"}, {"fileid", "d1"}}));
  // A file or a trashed entry of the name: refused.
  AddLib({.file_id = "t1", .parent = "root", .name = "gone", .type = "folder", .path = "/gone", .status = 0});
  EXPECT_EQ(As("bob", "createfolder", {{"libid", "5"}, {"p_file_id", "root"}, {"name", "top.txt"}}),
            Fail("已存在该名称"));
  EXPECT_EQ(As("bob", "createfolder", {{"libid", "5"}, {"p_file_id", "root"}, {"name", "gone"}}),
            Fail("已存在该名称"));
  // A parent that is no live folder of the library.
  for (const char* parent : {"nope", "f1", "t1"}) {
    EXPECT_EQ(As("bob", "createfolder", {{"libid", "5"}, {"p_file_id", parent}, {"name", "x"}}), Fail("获取数据失败"));
    EXPECT_EQ(As("bob", "addnewfile", {{"libid", "5"}, {"p_file_id", parent}, {"name", "x"}}), Fail("获取数据失败"));
  }
  EXPECT_EQ(As("bob", "createfolder", {{"libid", "6"}, {"p_file_id", "d1"}, {"name", "x"}}), Fail("获取数据失败"));
  // A new file: fixed content, ".md" added to a name without a dot.
  r = As("bob", "addnewfile", {{"libid", "5"}, {"p_file_id", "d1"}, {"name", "notes"}});
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_FALSE(r.contains("msg"));
  auto f = LibRow(r["fileid"]);
  EXPECT_EQ(f["name"], "notes.md");
  EXPECT_EQ(f["file_extension"], "md");
  EXPECT_EQ(f["category"], "doc");
  EXPECT_EQ(f["size"], 12);
  EXPECT_EQ(f["content_type"], "application/octet-stream");
  EXPECT_EQ(ReadFile(LibRoot(5) / "docs/notes.md"), "新建文件");
  EXPECT_EQ(As("bob", "addnewfile", {{"libid", "5"}, {"p_file_id", "d1"}, {"name", "notes.md"}}), Fail("文件已存在"));
  int http = 0;
  EXPECT_EQ(As("bob", "addnewfile", {{"libid", 5}, {"p_file_id", "d1"}, {"name", "x"}}, &http), Fail("绑定数据失败"));
  EXPECT_EQ(http, 400);
  EXPECT_EQ(As("dave", "addnewfile", {{"libid", "5"}, {"p_file_id", "d1"}, {"name", "x"}}, &http), Refused());
}

// Hostile names are refused on every road that names an entry, and nothing lands outside.
TEST_F(LocalTreeTest, HostileNames) {
  const std::string names[] = {"..", ".", "a/../../b", "../x", "a\\b", std::string("x\0y", 3)};
  for (const auto& name : names) {
    EXPECT_EQ(As("bob", "createfolder", {{"libid", "5"}, {"p_file_id", "root"}, {"name", name}}),
              Fail("不能包含特殊字符"));
    EXPECT_EQ(As("bob", "addnewfile", {{"libid", "5"}, {"p_file_id", "root"}, {"name", name}}),
              Fail("不能包含特殊字符"));
    EXPECT_EQ(As("bob", "renamefile", {{"libid", "5"}, {"fileid", "f3"}, {"name", name}}), Fail("不能包含特殊字符"));
  }
  EXPECT_EQ(As("bob", "createfolder", {{"libid", "5"}, {"p_file_id", "root"}, {"name", "trash"}}),
            Fail("名称不能为trash"));
  EXPECT_EQ(As("bob", "renamefile", {{"libid", "5"}, {"fileid", "f3"}, {"name", "trash"}}), Fail("名称不能为trash"));
  // A row whose path climbs out of the library is never followed on disk.
  AddLib({.file_id = "evil", .parent = "root", .name = "evil", .type = "file", .path = "/../outside.txt"}, false);
  WriteFile(server_->home() / "outside.txt", "keep");
  As("bob", "renamefile", {{"libid", "5"}, {"fileid", "evil"}, {"name", "e2"}});
  As("bob", "deletefiles", {{"libid", "5"}, {"fileids", {"evil"}}});
  As("bob", "truedelete", {{"fileids", {"evil"}}});
  EXPECT_EQ(ReadFile(server_->home() / "outside.txt"), "keep");
  EXPECT_FALSE(fs::exists(server_->home() / "b"));
  EXPECT_FALSE(fs::exists(server_->home() / "x"));
  for (const auto& e : fs::directory_iterator(server_->home()))
    EXPECT_NE(e.path().filename().string().rfind("e2", 0), 0u) << e.path();
}

// Listings: the views, their filters and order, paging, the down list and one entry.
TEST_F(LocalTreeTest, Listings) {
  auto names = [&](const json& r) {
    std::vector<std::string> out;
    for (const auto& e : r["data"]) out.push_back(e["name"]);
    return out;
  };
  EXPECT_EQ(names(As("bob", "filelist", {{"libid", "5"}, {"p_file_id", "d1"}})),
            (std::vector<std::string>{"sub", "a.txt"}));
  EXPECT_EQ(names(As("bob", "filelist", {{"libid", "5"}, {"p_file_id", "root"}})),
            (std::vector<std::string>{"docs", "top.txt"}));
  EXPECT_EQ(names(As("bob", "filelist", {{"libid", "5"}, {"p_file_id", "root"}, {"category", "images"}})),
            (std::vector<std::string>{"b.jpg"}));
  EXPECT_EQ(names(As("bob", "filelist", {{"libid", "5"}, {"p_file_id", "x"}, {"keywords", "  a.t "}})),
            (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(names(As("bob", "filelist", {{"libid", "5"}, {"p_file_id", "d1"}, {"type", "folder"}})),
            (std::vector<std::string>{"sub"}));
  EXPECT_EQ(names(As("bob", "filelist", {{"libid", "5"}, {"p_file_id", "root"}, {"order_by", "name"},
                                        {"order_direction", "descend"}})),
            (std::vector<std::string>{"docs", "top.txt"}));
  EXPECT_EQ(As("bob", "filelist", {{"libid", "5"}, {"order_by", "path"}, {"order_direction", "ascend"}}),
            Fail("获取失败"));
  EXPECT_EQ(names(As("bob", "filelist", {{"libid", "5"}, {"p_file_id", "root"}, {"page", 2}, {"limit", 1}})),
            (std::vector<std::string>{"top.txt"}));
  EXPECT_EQ(As("bob", "filelist", {{"libid", 5}}), Fail("数据获取失败"));
  // Search over every readable library: dave reads nothing, so paging counts nothing of alpha.
  AddLib({.file_id = "g1", .parent = "root", .name = "a-other.txt", .type = "file", .path = "/a-other.txt",
          .libid = 6});
  auto found = As("bob", "filelist", {{"type", "search"}, {"keywords", "a"}, {"page", 1}, {"limit", 100}});
  EXPECT_EQ(found["data"].size(), 2u) << found;
  EXPECT_TRUE(As("dave", "filelist", {{"type", "search"}, {"keywords", "a"}})["data"].empty());
  // The down list: each folder's children before what lies below them.
  auto down = As("bob", "getdownlist", {{"libid", "5"}, {"p_file_id", "root"}});
  EXPECT_EQ(names(down), (std::vector<std::string>{"docs", "top.txt", "sub", "a.txt", "b.jpg"}));
  auto info = As("bob", "getfileinfo", {{"libid", "5"}, {"file_id", "f1"}});
  EXPECT_EQ(info["data"]["path"], "/docs/a.txt");
  int http = 0;
  EXPECT_EQ(As("bob", "getfileinfo", {{"libid", 5}, {"file_id", "f1"}}, &http), Fail("数据提交错误"));
  EXPECT_EQ(http, 400);
}

// Rename of a folder with descendants: rows, disk and one notice per entry, descendants first.
TEST_F(LocalTreeTest, RenameFolder) {
  auto ws = LibSyncClient("bob", 5, {{"all", ""}});
  EXPECT_EQ(As("bob", "renamefile", {{"libid", "5"}, {"fileid", "d1"}, {"name", "docs"}}), Fail("名称一致，无需更改"));
  EXPECT_EQ(As("bob", "renamefile", {{"libid", "5"}, {"fileid", "d1"}, {"name", "top.txt"}}), Fail("已存在该名称"));
  EXPECT_EQ(As("bob", "renamefile", {{"libid", "5"}, {"fileid", "d1"}, {"name", "papers"}}), Ok("成功"));
  EXPECT_EQ(LibRow("d1")["path"], "/papers");
  EXPECT_EQ(LibRow("f2")["path"], "/papers/sub/b.jpg");
  EXPECT_TRUE(OnDisk(5, "/papers/sub/b.jpg"));
  EXPECT_FALSE(OnDisk(5, "/docs"));
  auto n = Notices(*ws, 4);
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n.back()["data"]["path"], "/docs");
  EXPECT_EQ(n.back()["data"]["newpath"], "/papers");
  for (const auto& m : n) EXPECT_EQ(m["message"], "rename");
  // The disk refuses: the row keeps its name.
  fs::remove(LibRoot(5) / "top.txt");
  EXPECT_EQ(As("bob", "renamefile", {{"libid", "5"}, {"fileid", "f3"}, {"name", "t2.txt"}}), Fail("重命名文件失败"));
  EXPECT_EQ(LibRow("f3")["name"], "top.txt");
}

// Trash, restore and purge, checked on disk.
TEST_F(LocalTreeTest, TrashRestorePurge) {
  auto ws = LibSyncClient("bob", 5, {{"docs", "/docs"}});
  EXPECT_EQ(As("bob", "deletefiles", {{"libid", "5"}, {"fileids", {"d1"}}}), Ok("删除成功"));
  EXPECT_TRUE(OnDisk(5, "/trash/docs/sub/b.jpg"));
  EXPECT_FALSE(OnDisk(5, "/docs"));
  auto d1 = LibRow("d1");
  EXPECT_EQ(d1["p_file_id"], "trash");
  EXPECT_EQ(d1["deep"], 0);
  EXPECT_EQ(d1["status"], 0);
  EXPECT_EQ(LibRow("f2")["path"], "/trash/docs/sub/b.jpg");
  EXPECT_EQ(LibRow("f2")["status"], 0);
  auto n = Notices(*ws, 1);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["message"], "delete");
  // The trash view over readable libraries.
  auto trash = As("bob", "filelist", {{"type", "trash"}});
  ASSERT_EQ(trash["data"].size(), 1u) << trash;
  EXPECT_EQ(trash["data"][0]["libname"], "alpha");
  // A second "docs" is stamped in the trash.
  AddLib({.file_id = "d9", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
  ASSERT_EQ(As("bob", "deletefiles", {{"libid", "5"}, {"fileids", {"d9"}}})["status"], 1);
  EXPECT_NE(LibRow("d9")["name"], "docs");
  // Restore into another local library's top.
  EXPECT_EQ(As("bob", "restore", {{"file_ids", {"d1"}}, {"p_file_id", "x"}, {"to_file_id", "root"}, {"tolibid", "6"}}),
            Fail("参数错误"));
  EXPECT_EQ(As("bob", "restore", {{"file_ids", {"f3"}}, {"p_file_id", "trash"}, {"to_file_id", "root"}, {"tolibid", "6"}}),
            Fail("文件错误"));
  EXPECT_EQ(As("bob", "restore", {{"file_ids", {"d1"}}, {"p_file_id", "trash"}, {"to_file_id", "trash"}, {"tolibid", "6"}}),
            Fail("不能移动到当前文件夹"));
  EXPECT_EQ(As("bob", "restore", {{"file_ids", {"d1"}}, {"p_file_id", "trash"}, {"to_file_id", "root"}, {"tolibid", "6"}}),
            Ok("移动成功"));
  EXPECT_TRUE(OnDisk(6, "/docs/sub/b.jpg"));
  EXPECT_FALSE(OnDisk(5, "/trash/docs"));
  auto f2 = LibRow("f2");
  EXPECT_EQ(f2["libid"], 6);
  EXPECT_EQ(f2["status"], 1);
  EXPECT_EQ(f2["path"], "/docs/sub/b.jpg");
  EXPECT_EQ(f2["deep"], 3);
  // A restore whose disk move cannot happen fails the entry and says so.
  fs::remove_all(LibRoot(5) / "trash" / LibRow("d9")["name"].get<std::string>());
  EXPECT_EQ(As("bob", "restore", {{"file_ids", {"d9"}}, {"p_file_id", "trash"}, {"to_file_id", "root"}, {"tolibid", "5"}}),
            Fail("移动失败"));
  EXPECT_EQ(LibRow("d9")["status"], 0);
  // Purge: live entries refused; trashed ones leave disk and table.
  EXPECT_EQ(As("bob", "truedelete", {{"fileids", {"f3", "d9"}}}), Fail("文件不在回收站中"));
  ASSERT_EQ(As("bob", "deletefiles", {{"libid", "5"}, {"fileids", {"f3"}}})["status"], 1);
  EXPECT_TRUE(OnDisk(5, "/trash/top.txt"));
  EXPECT_EQ(As("bob", "truedelete", {{"fileids", {"f3"}}}), Ok("删除成功"));
  EXPECT_FALSE(OnDisk(5, "/trash/top.txt"));
  EXPECT_TRUE(LibRow("f3").is_null());
  // Clear trash: only the libraries where the caller may delete.
  AddLib({.file_id = "t5", .parent = "trash", .name = "x.txt", .type = "file", .path = "/trash/x.txt", .deep = 0,
          .status = 0});
  AddLib({.file_id = "t6", .parent = "trash", .name = "y.txt", .type = "file", .path = "/trash/y.txt", .deep = 0,
          .status = 0, .libid = 6});
  Sql("update dravo_auth_lib set auth=3 where libid=6");
  EXPECT_EQ(As("bob", "cleartrash", json::object()), Ok("清空回收站成功"));
  EXPECT_TRUE(LibRow("t5").is_null());
  EXPECT_TRUE(LibRow("d9").is_null());
  EXPECT_FALSE(LibRow("t6").is_null());
  EXPECT_TRUE(OnDisk(6, "/trash/y.txt"));
  EXPECT_FALSE(OnDisk(5, "/trash/x.txt"));
  int http = 0;
  EXPECT_EQ(As("bob", "truedelete", {{"fileids", {"t6"}}}, &http), Refused());
  // Favourites (f1 lies in beta now).
  Sql("update dravo_auth_lib set auth=2");
  EXPECT_EQ(As("bob", "setfavorite", {{"fileids", {"f1"}}, {"favorite", true}}), Ok("添加收藏成功"));
  EXPECT_EQ(LibRow("f1")["favorite"], 1);
  EXPECT_EQ(As("bob", "setfavorite", {{"fileids", {"f1"}}}), Ok("取消收藏成功"));
  EXPECT_EQ(LibRow("f1")["favorite"], 0);
  EXPECT_EQ(As("dave", "setfavorite", {{"fileids", {"f1"}}}, &http), Refused());
}

// Moves inside a library and between two local libraries, with their notices.
TEST_F(LocalTreeTest, Moves) {
  auto ws5 = LibSyncClient("bob", 5, {{"docs", "/docs"}});
  EXPECT_EQ(As("bob", "filesmoveto", {{"libid", "5"}, {"file_ids", {"d1"}}, {"to_file_id", "d2"}}), Fail("移入文件夹错误"));
  EXPECT_EQ(As("bob", "filesmoveto", {{"libid", "5"}, {"file_ids", {"f1"}}, {"to_file_id", "d1"}}),
            Fail("不能移动到当前文件夹"));
  EXPECT_EQ(As("bob", "filesmoveto", {{"libid", "5"}, {"file_ids", {"f1"}}, {"to_file_id", ""}}), Fail("请选择移入文件夹"));
  EXPECT_EQ(As("bob", "filesmoveto", {{"libid", "5"}, {"file_ids", {"d2"}}, {"to_file_id", "root"}}), Ok("移动成功"));
  EXPECT_EQ(LibRow("d2")["path"], "/sub");
  EXPECT_EQ(LibRow("f2")["path"], "/sub/b.jpg");
  EXPECT_EQ(LibRow("f2")["deep"], 2);
  EXPECT_TRUE(OnDisk(5, "/sub/b.jpg"));
  auto n = Notices(*ws5, 1);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["message"], "delete");
  EXPECT_EQ(n[0]["data"]["path"], "/docs/sub");
  // Into another library: rows, disk, a clash keeps every dotted part but the last.
  AddLib({.file_id = "g1", .parent = "root", .name = "top.txt", .type = "file", .path = "/top.txt", .libid = 6});
  auto ws6 = LibSyncClient("bob", 6, {{"all", ""}});
  EXPECT_EQ(As("bob", "libfilesmoveto", {{"libid", "5"}, {"tolibid", "6"}, {"file_ids", {"d1", "f3"}}, {"to_file_id", "root"}}),
            Ok("移动成功"));
  EXPECT_EQ(LibRow("d1")["libid"], 6);
  EXPECT_EQ(LibRow("f1")["libid"], 6);
  EXPECT_TRUE(OnDisk(6, "/docs/a.txt"));
  EXPECT_FALSE(OnDisk(5, "/docs"));
  const std::string stamped = LibRow("f3")["name"];
  EXPECT_EQ(stamped.rfind("top_", 0), 0u) << stamped;
  EXPECT_TRUE(OnDisk(6, "/" + stamped));
  EXPECT_TRUE(OnDisk(6, "/top.txt"));
  auto arrived = Notices(*ws6, 3);
  ASSERT_EQ(arrived.size(), 3u);
  for (const auto& m : arrived) EXPECT_EQ(m["message"], "download");
  // No right to create in the target.
  Sql("update dravo_auth_lib set auth=3 where libid=5");
  int http = 0;
  EXPECT_EQ(As("bob", "libfilesmoveto", {{"libid", "6"}, {"tolibid", "5"}, {"file_ids", {"d1"}}, {"to_file_id", "root"}}, &http),
            (json{{"status", 403}, {"msg", "没有目标资料库权限"}}));
  EXPECT_EQ(http, 403);
  // A loop stopped by a failed entry says so.
  Sql("update dravo_auth_lib set auth=2");
  fs::remove(LibRoot(6) / "top.txt");
  EXPECT_EQ(As("bob", "libfilesmoveto", {{"libid", "6"}, {"tolibid", "5"}, {"file_ids", {"g1"}}, {"to_file_id", "root"}}),
            Fail("移动失败"));
  EXPECT_EQ(LibRow("g1")["libid"], 6);
}

// Into a library on another file system (a folder of /dev/shm): the content is copied, synced and
// only then removed from the first library; the rows follow and no disk step waits for the next
// start.
TEST_F(LocalTreeTest, MovesAcrossFileSystems) {
  const fs::path other = fs::path("/dev/shm") / ("dravo-lib-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(other, ec);
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } gone{other};
  struct stat a {};
  struct stat b {};
  if (ec || ::stat(other.c_str(), &a) != 0 || ::stat(LibRoot(5).c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system here";
  Sql("update dravo_library set path=" + Quote(other.string()) + " where id=6");
  EXPECT_EQ(As("bob", "libfilesmoveto", {{"libid", "5"}, {"tolibid", "6"}, {"file_ids", {"d1"}}, {"to_file_id", "root"}}),
            Ok("移动成功"));
  EXPECT_EQ(LibRow("f2")["libid"], 6);
  EXPECT_EQ(LibRow("f2")["path"], "/docs/sub/b.jpg");
  EXPECT_EQ(ReadFile(other / "docs/sub/b.jpg"), "content of b.jpg");
  EXPECT_EQ(ReadFile(other / "docs/a.txt"), "content of a.txt");
  EXPECT_FALSE(OnDisk(5, "/docs"));
  EXPECT_FALSE(fs::exists(other / "docs.dravo-part"));
  EXPECT_EQ(Rows("select count(*) as n from dravo_journal")[0]["n"], 0);
  // And back, a file alone.
  EXPECT_EQ(As("bob", "libfilesmoveto", {{"libid", "6"}, {"tolibid", "5"}, {"file_ids", {"f1"}}, {"to_file_id", "root"}}),
            Ok("移动成功"));
  EXPECT_EQ(ReadFile(LibRoot(5) / "a.txt"), "content of a.txt");
  EXPECT_FALSE(fs::exists(other / "docs/a.txt"));
}

}  // namespace
}  // namespace dravo::test::library
