// The tree operations' statements on both engines: the listing indexes, listings with filters and
// pages, name clashes, a subtree move and the shared-content lookup.
#include <gtest/gtest.h>

#include "../database/engines.h"
#include "database/indexes.h"
#include "database/schema.h"
#include "files/tree/tree.h"
#include "utils/paths.h"

namespace dravo::files::tree {
namespace {

namespace db = database;

class TreeEngines : public ::testing::TestWithParam<std::string> {};

void Insert(db::Executor& x, const std::string& id, const std::string& parent, const std::string& name,
            const std::string& type, const std::string& path, int deep, int64_t updatetime,
            const std::string& object = "") {
  x.Exec("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,updatetime,"
         "content_hash,object) values (1,1,?,?,?,?,?,?,1,?,?,?)",
         id, parent, name, type, path, deep, updatetime, object.empty() ? "" : "h-" + object, object);
}

TEST_P(TreeEngines, StatementsRunOnEachEngine) {
  test::TempDir dir;
  DRAVO_OPEN_ENGINE(handle, dir);
  db::RunSchemaScript(*handle, GetParam());
  db::EnsureIndexes(*handle);
  db::EnsureIndexes(*handle);  // a second start finds them in place
  if (GetParam() == "sqlite") {
    auto rows = handle->Query("select name from sqlite_master where type='index' and name like 'idx_files_%'");
    EXPECT_EQ(rows.size(), 5u);
    // A page of a folder in the default order is read from the index, not sorted.
    std::string plan;
    for (const auto& r : handle->Query(
             "explain query plan select file_id from dravo_files where uid=1 and drive_id=1 and status=1 and "
             "p_file_id='big'" + OrderClause({}, true, true) + " limit 100 offset 5000"))
      plan += r.Text("detail") + "\n";
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  } else {
    auto rows = handle->Query(
        "select distinct index_name from information_schema.statistics where table_schema=database() and "
        "index_name like 'idx_files_%'");
    EXPECT_EQ(rows.size(), 5u);
  }

  Insert(*handle, "d1", "root", "docs", "folder", "/docs", 1, 10);
  Insert(*handle, "d2", "d1", "sub", "folder", "/docs/sub", 2, 11);
  Insert(*handle, "f1", "d2", "a.txt", "file", "/docs/sub/a.txt", 3, 12, "k1");
  Insert(*handle, "f2", "root", "a.txt", "file", "/a.txt", 1, 13, "k1");
  Insert(*handle, "f3", "root", "b.txt", "file", "/b.txt", 1, 14, "k3");
  TreeScope s;
  s.uid = 1;
  s.owner = 1;
  s.kind = dravo::files::stores::drivecommon::StoreKind::S3;

  ListQuery q;
  q.parent = "root";
  q.id_last = true;
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& f : List(*handle, s, q)) out.push_back(f.file_id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"d1", "f3", "f2"}));
  q.page = 2;
  q.limit = 2;
  EXPECT_EQ(ids(), (std::vector<std::string>{"f2"}));
  q = {};
  q.keywords = "a.t";
  q.always_paged = true;
  q.order = {"name", "ascend", {}};
  EXPECT_EQ(ids().size(), 2u);

  // Moving d1 below root's a.txt clash: nothing clashes, the subtree follows.
  {
    db::Transaction tx(*handle);
    Journal disk("");
    std::vector<Notice> notices;
    auto e = GetEntry(tx, s, "d2");
    ASSERT_TRUE(e);
    auto moved = MoveEntry(tx, s, *e, Target{}, false, 0, disk, notices, "移动失败");
    tx.Commit();
    EXPECT_EQ(moved.path, "/sub");
    EXPECT_EQ(notices.size(), 3u);
  }
  EXPECT_EQ(GetEntry(*handle, s, "f1")->path, "/sub/a.txt");
  EXPECT_EQ(GetEntry(*handle, s, "f1")->deep, 2);
  auto f1 = *GetEntry(*handle, s, "f1");
  EXPECT_EQ(ClashFreeName(*handle, s, "root", f1, 0).substr(0, 2), "a_");
  // k1 is named by f1 and f2: shared unless both leave together.
  handle->Exec("insert into dravo_drive (id,uid,ployid,name,type) values (1,1,2,'d','s3')");
  EXPECT_TRUE(ContentShared(*handle, s, f1, 2, {}));
  EXPECT_FALSE(ContentShared(*handle, s, f1, 2, {f1.id, GetEntry(*handle, s, "f2")->id}));
}

// Recorded disk steps survive a unit that never finished them: the next start runs them in order,
// whether they had happened before or not, and a second start finds nothing left; a rename that
// finds both its ends keeps the destination and its unit finishes.
TEST_P(TreeEngines, PendingDiskStepsFinishAtStart) {
  test::TempDir dir, disk;
  DRAVO_OPEN_ENGINE(handle, dir);
  db::RunSchemaScript(*handle, GetParam());
  const auto root = disk.path().string();
  std::filesystem::create_directories(disk.path() / "a/inner");
  test::WriteFile(disk.path() / "a/inner/x.txt", "x");
  test::WriteFile(disk.path() / "gone.txt", "g");
  test::WriteFile(disk.path() / "done-after.txt", "d");
  test::WriteFile(disk.path() / "both.txt", "1");
  test::WriteFile(disk.path() / "both-to.txt", "2");
  {
    Journal j(root);
    j.Rename("/a", "/b");
    j.Remove("/gone.txt");
    j.Mkdir("/new/deep");
    j.Rename("/done-before.txt", "/done-after.txt");  // happened before the kill
    EXPECT_EQ(j.Before("/b/inner/x.txt"), "/a/inner/x.txt");
    EXPECT_TRUE(j.Exists("/b/inner"));
    EXPECT_FALSE(j.Exists("/c"));
    Journal stuck(root);
    stuck.Rename("/both.txt", "/both-to.txt");
    stuck.Remove("/done-after.txt");
    db::Transaction tx(*handle);
    j.Record(tx);
    stuck.Record(tx);
    tx.Commit();
  }
  // A rename that finds both ends is settled: the destination (the rows' content) is kept and the
  // unit goes on with its later steps.
  EXPECT_EQ(FinishPending(*handle), 2);
  namespace fs = std::filesystem;
  EXPECT_EQ(test::ReadFile(disk.path() / "b/inner/x.txt"), "x");
  EXPECT_FALSE(fs::exists(disk.path() / "a"));
  EXPECT_FALSE(fs::exists(disk.path() / "gone.txt"));
  EXPECT_TRUE(fs::is_directory(disk.path() / "new/deep"));
  EXPECT_EQ(test::ReadFile(disk.path() / "both-to.txt"), "2");
  EXPECT_FALSE(fs::exists(disk.path() / "both.txt"));
  EXPECT_FALSE(fs::exists(disk.path() / "done-after.txt"));
  EXPECT_EQ(db::AsInt(handle->QueryOne("select count(*) from dravo_journal")->at(0)), 0);
  EXPECT_EQ(FinishPending(*handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, TreeEngines, ::testing::ValuesIn(test::kEngines));

}  // namespace
}  // namespace dravo::files::tree
