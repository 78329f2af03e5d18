// The hot look-ups of the file trees read their own index on a fresh install, on both engines:
// every select the tree operations run is explained as it runs (EXPLAIN QUERY PLAN on SQLite,
// EXPLAIN on MariaDB) and must name the index of its kind, never read the table or the owner's
// rows whole. No timing: the plans are the check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/indexes.h"
#include "database/schema.h"
#include "database/used.h"
#include "engines.h"
#include "files/tree/tree.h"

namespace dravo::controller::apis::filetree {
namespace {

namespace db = database;
using db::Value;

// Runs every statement on the handle and keeps the plan of each select beside its text.
class PlanRecorder : public db::Executor {
 public:
  explicit PlanRecorder(db::Executor& inner) : inner_(inner) {}
  db::Engine engine() const override { return inner_.engine(); }
  db::ExecResult ExecValues(std::string_view sql, const std::vector<Value>& params) override {
    return inner_.ExecValues(sql, params);
  }
  void ExecScript(std::string_view sql) override { inner_.ExecScript(sql); }
  std::vector<db::Row> QueryValues(std::string_view sql, const std::vector<Value>& params) override {
    if (sql.substr(0, 6) == "select") plans.push_back({std::string(sql), Explain(sql, params)});
    return inner_.QueryValues(sql, params);
  }

  // One line per table read: "<index or ALL>" on MariaDB, the planner's detail on SQLite.
  std::string Explain(std::string_view sql, const std::vector<Value>& params) {
    std::string out;
    if (engine() == db::Engine::Sqlite) {
      for (const auto& r : inner_.QueryValues("explain query plan " + std::string(sql), params))
        out += r.Text("detail") + "\n";
    } else {
      for (const auto& r : inner_.QueryValues("explain " + std::string(sql), params))
        out += r.Text("table") + " " + r.Text("type") + " key=" + r.Text("key") + "\n";
    }
    return out;
  }

  struct Plan {
    std::string sql, plan;
  };
  std::vector<Plan> plans;

 private:
  db::Executor& inner_;
};

// Whether the plan reads `table` through `index` (and through nothing else).
bool ReadsThrough(db::Engine engine, const std::string& plan, const std::string& index) {
  if (engine == db::Engine::Sqlite)
    return plan.find("USING INDEX " + index + " (") != std::string::npos ||
           plan.find("USING COVERING INDEX " + index + " (") != std::string::npos;
  return plan.find("key=" + index + "\n") != std::string::npos && plan.find(" ALL ") == std::string::npos;
}

class QueryPlans : public ::testing::TestWithParam<std::string> {};

TEST_P(QueryPlans, HotLookupsReadTheirIndexOnAFreshInstall) {
  test::TempDir dir;
  DRAVO_OPEN_ENGINE(handle, dir);
  db::RunSchemaScript(*handle, GetParam());
  const auto engine = handle->engine();
  // A few rows in two drives and one library, so that no engine answers from an empty table.
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    handle->Exec("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,status,content_hash,path) "
                 "values (1,?,?,'root',?,'file',1,?,?)",
                 1 + i % 2, "f" + n, n + ".txt", "h" + n, "/" + n + ".txt");
    handle->Exec("insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,type,status,content_hash,path) "
                 "values (1,1,?,'root',?,'file',1,?,?)",
                 "l" + n, n + ".txt", "h" + n, "/" + n + ".txt");
  }

  struct Case {
    const char* what;
    std::function<void(PlanRecorder&, const TreeScope&)> run;
    const char* index;  // after "idx_files_" / "idx_libfiles_"
  };
  const std::vector<Case> cases = {
      {"entry by id", [](PlanRecorder& x, const TreeScope& s) { GetEntry(x, s, "f1", 1); }, "fileid"},
      {"entries by id", [](PlanRecorder& x, const TreeScope& s) { GetEntries(x, s, {"f1", "f2"}); }, "fileid"},
      {"entry by id in any tree",
       [](PlanRecorder& x, const TreeScope& s) { FindEntry(x, s.table, "f1", 1, 1); }, "fileid"},
      {"ancestor walk", [](PlanRecorder& x, const TreeScope& s) { Contains(x, s.table, "f1", "x"); }, "fileid"},
      {"name in a folder", [](PlanRecorder& x, const TreeScope& s) { NameTaken(x, s, "root", "1.txt"); }, "name"},
      {"named entry", [](PlanRecorder& x, const TreeScope& s) { FindNamed(x, s, "root", "1.txt", "file"); }, "name"},
      {"content", [](PlanRecorder& x, const TreeScope& s) { FindContent(x, s, "h1", 3); }, "hash"},
      {"children", [](PlanRecorder& x, const TreeScope& s) { Children(x, s, "root", "file"); }, "tree"},
      {"folder page",
       [](PlanRecorder& x, const TreeScope& s) {
         ListQuery q;
         q.parent = "root";
         q.id_last = true;
         q.always_paged = true;
         q.limit = 100;
         q.page = 3;
         List(x, s, q);
       },
       "tree"},
      {"one listed entry",
       [](PlanRecorder& x, const TreeScope& s) {
         ListQuery q;
         q.file_id = "f1";
         List(x, s, q);
       },
       "fileid"},
  };
  for (const Table table : {Table::Files, Table::LibFiles}) {
    TreeScope s;
    s.table = table;
    s.uid = 1;
    s.owner = 1;
    const std::string prefix = table == Table::Files ? "idx_files_" : "idx_libfiles_";
    for (const auto& c : cases) {
      PlanRecorder x(*handle);
      c.run(x, s);
      ASSERT_FALSE(x.plans.empty()) << c.what;
      for (const auto& p : x.plans)
        EXPECT_TRUE(ReadsThrough(engine, p.plan, prefix + c.index))
            << s.TableName() << ", " << c.what << ":\n" << p.sql << "\n" << p.plan;
    }
  }

  // Every page of a folder is one statement text, its page bound as values: the connection's
  // prepared statement serves them all instead of one per page.
  {
    TreeScope s;
    s.uid = 1;
    s.owner = 1;
    PlanRecorder x(*handle);
    for (const int64_t page : {1, 2, 9}) {
      ListQuery q;
      q.parent = "root";
      q.id_last = true;
      q.page = page;
      q.limit = 2;
      EXPECT_EQ(List(x, s, q).size(), page == 9 ? 0u : 2u) << "page " << page;
    }
    ASSERT_EQ(x.plans.size(), 3u);
    EXPECT_EQ(x.plans[0].sql, x.plans[1].sql);
    EXPECT_EQ(x.plans[0].sql, x.plans[2].sql);
  }

  if (engine != db::Engine::Sqlite) return;
  // Statements that name no index are planned as on a grown drive too: the parent check of an
  // upload takes the id's index, not the owner's, before and after a refresh of empty tables.
  PlanRecorder x(*handle);
  const std::string parent_check =
      "select * from dravo_files where uid=? and drive_id=? and file_id=? and status=1";
  EXPECT_TRUE(ReadsThrough(engine, x.Explain(parent_check, {Value{int64_t{1}}, Value{int64_t{1}}, Value{"f1"}}),
                           "idx_files_fileid"));
  handle->Exec("delete from dravo_files");
  db::RefreshStatistics(*handle);
  EXPECT_EQ(handle->Query("select stat from sqlite_stat1 where idx='idx_files_fileid'").at(0).Text("stat"),
            "1000000 1");
  EXPECT_TRUE(ReadsThrough(engine, x.Explain(parent_check, {Value{int64_t{1}}, Value{int64_t{1}}, Value{"f1"}}),
                           "idx_files_fileid"));
}

// A drive that grows by single uploads gets statistics of its own as it doubles, without a restart.
TEST(QueryPlanStatistics, GrowthRefreshesTheStatistics) {
  test::TempDir dir;
  db::Settings settings;
  settings.sqltype = "sqlite";
  settings.sqlite_path = dir.path() / "dravo.db";
  auto handle = db::DB::Open(settings);
  db::RunSchemaScript(*handle, "sqlite");
  db::RefreshStatistics(*handle);
  TreeScope s;
  s.uid = 1;
  s.owner = 1;
  auto stat = [&] { return handle->Query("select stat from sqlite_stat1 where idx='idx_files_name'").at(0).Text("stat"); };
  EXPECT_EQ(stat(), "1000000 100000 100000 50 1");  // the seed of an empty table
  for (int i = 1; i <= db::kGrowthRows; ++i) {
    models::Files f;
    f.file_id = "f" + std::to_string(i);
    f.p_file_id = "root";
    f.name = std::to_string(i);
    f.type = "file";
    f.status = 1;
    InsertEntry(*handle, s, f);
    if (i == db::kGrowthRows - 1) {
      EXPECT_EQ(stat(), "1000000 100000 100000 50 1");
    }
  }
  // One drive, one folder, a thousand names: what the drive is now.
  EXPECT_EQ(stat(), "1000 1000 1000 1000 1");
}

INSTANTIATE_TEST_SUITE_P(Engines, QueryPlans, ::testing::ValuesIn(test::kEngines),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::controller::apis::filetree
