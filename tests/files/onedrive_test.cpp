// The personal tree on a OneDrive drive, against the loopback Graph stand-in: rows change in the
// request, items follow on a background task after the commit and record where they went, and
// permanent deletion removes the items in Graph batches.
#include <thread>

#include "../onedrive/graph_standin.h"
#include "tree_fixture.h"

namespace dravo::test::files {
namespace {

class OneDriveTreeTest : public TreeTest {
 protected:
  void SetUp() override {
    graph_.SetRefreshToken("rt-0");
    TreeTest::SetUp();
    if (IsSkipped()) return;
    Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,domain,bucket,accesskeysecret,accesskeyid) "
        "values (2,'od','onedrive',1,'files'," + Quote(graph_.origin()) + "," + Quote(graph_.graph()) +
        ",'app-1','secret','rt-0')");
    Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (2,1,2,'cloud','onedrive',1000000)");
    graph_.AddFolder("files/1/docs");
    graph_.AddFile("files/1/docs/a.txt", "A");
    graph_.AddFile("files/1/b.txt", "B");
    AddItem({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
    AddItem({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2});
    AddItem({.file_id = "f4", .parent = "root", .name = "b.txt", .type = "file", .path = "/b.txt"});
  }
  std::string ServerConfig() const override { return "onedrive:\n  global_login: " + graph_.origin() + "\n"; }

  void AddItem(Entry e) {
    e.drive = 2;
    e.object = "files/1" + e.path;
    Add(e, false);
  }
  // Waits for the background task: the item at `path` in Graph and `object` in the row.
  bool Arrived(const std::string& file_id, const std::string& path) const {
    for (int i = 0; i < 100; ++i) {
      if (graph_.Exists(path) && Row(file_id)["object"] == path) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  onedrive::GraphStandin graph_;
};

TEST_F(OneDriveTreeTest, ItemsFollowTheTree) {
  ASSERT_EQ(Call("rename", {{"name", "x"}, {"driveid", "2"}, {"fileid", "d1"}})["status"], 1);
  // Descendants record their new place at once; the renamed folder when Graph has renamed it.
  EXPECT_EQ(Row("f1")["object"], "files/1/x/a.txt");
  EXPECT_TRUE(Arrived("d1", "files/1/x"));
  EXPECT_TRUE(graph_.Exists("files/1/x/a.txt"));
  EXPECT_FALSE(graph_.Exists("files/1/docs"));

  ASSERT_EQ(Call("filesmoveto", {{"file_ids", {"f4"}}, {"driveid", "2"}, {"to_file_id", "d1"}})["status"], 1);
  EXPECT_TRUE(Arrived("f4", "files/1/x/b.txt"));

  ASSERT_EQ(Call("delete", {{"fileids", {"d1"}}, {"driveid", "2"}})["status"], 1);
  EXPECT_EQ(Row("f1")["object"], "files/1/trash/x/a.txt");
  EXPECT_TRUE(Arrived("d1", "files/1/trash/x"));
  EXPECT_TRUE(graph_.Exists("files/1/trash/x/b.txt"));

  ASSERT_EQ(Call("restore", {{"file_ids", {"d1"}}, {"driveid", "2"}, {"p_file_id", "trash"}, {"to_file_id", "root"}})["status"], 1);
  EXPECT_TRUE(Arrived("d1", "files/1/x"));
  EXPECT_EQ(Row("f4")["object"], "files/1/x/b.txt");

  ASSERT_EQ(Call("delete", {{"fileids", {"d1"}}, {"driveid", "2"}})["status"], 1);
  ASSERT_TRUE(Arrived("d1", "files/1/trash/x"));
  EXPECT_EQ(Call("truedelete", {{"fileids", {"d1"}}, {"driveid", "2"}}), (json{{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_FALSE(graph_.Exists("files/1/trash/x"));
  EXPECT_FALSE(graph_.Exists("files/1/trash/x/a.txt"));
  EXPECT_TRUE(Rows("select id from dravo_files where drive_id=2").empty());
  EXPECT_EQ(graph_.TokensLeaked(), 0);
}

// An item Graph refuses to delete keeps its row, the rows below it and the folders above it, and
// the request fails; what Graph removed loses its rows. A second request finishes the rest.
TEST_F(OneDriveTreeTest, RefusedItemKeepsItsRows) {
  graph_.AddFolder("files/1/trash/old");
  graph_.AddFile("files/1/trash/old/c.txt", "C");
  graph_.AddFile("files/1/trash/z.txt", "Z");
  AddItem({.file_id = "t1", .parent = "trash", .name = "old", .type = "folder", .path = "/trash/old", .deep = 0,
           .status = 0});
  AddItem({.file_id = "t2", .parent = "t1", .name = "c.txt", .type = "file", .path = "/trash/old/c.txt", .deep = 1,
           .status = 0});
  AddItem({.file_id = "t3", .parent = "trash", .name = "z.txt", .type = "file", .path = "/trash/z.txt", .deep = 0,
           .status = 0});
  graph_.delete_status["files/1/trash/old"] = 500;
  EXPECT_EQ(Call("truedelete", {{"fileids", {"t1", "t3"}}, {"driveid", "2"}}),
            (json{{"status", -1}, {"msg", "删除文件失败"}}));
  EXPECT_FALSE(Row("t1").is_null());
  EXPECT_FALSE(Row("t2").is_null());
  EXPECT_TRUE(graph_.Exists("files/1/trash/old/c.txt"));
  EXPECT_TRUE(Row("t3").is_null());
  EXPECT_FALSE(graph_.Exists("files/1/trash/z.txt"));
  graph_.delete_status.clear();
  EXPECT_EQ(Call("cleartrash", {{"driveid", "2"}}), (json{{"status", 1}, {"msg", "清空回收站成功"}}));
  EXPECT_TRUE(Rows("select id from dravo_files where drive_id=2 and status=0").empty());
  EXPECT_FALSE(graph_.Exists("files/1/trash/old"));
}

// A policy that is not OneDrive, or whose client cannot be built, refuses before any change.
TEST_F(OneDriveTreeTest, PolicyRefusals) {
  Sql("update dravo_ploy set name='s3' where id=2");
  EXPECT_EQ(Call("rename", {{"name", "x"}, {"driveid", "2"}, {"fileid", "d1"}}), (json{{"status", -1}, {"msg", "获取策略错误"}}));
  EXPECT_EQ(Call("delete", {{"fileids", {"d1"}}, {"driveid", "2"}}), (json{{"status", -1}, {"msg", "获取策略错误"}}));
  Sql("update dravo_ploy set name='onedrive', endpoint='::not an address' where id=2");
  EXPECT_EQ(Call("filesmoveto", {{"file_ids", {"f4"}}, {"driveid", "2"}, {"to_file_id", "d1"}}),
            (json{{"status", -1}, {"msg", "无法初始化 OneDrive 客户端"}}));
  EXPECT_EQ(Row("d1")["path"], "/docs");
  EXPECT_EQ(Row("f4")["p_file_id"], "root");
}

}  // namespace
}  // namespace dravo::test::files
