// Putting another SQLite file in place of the handle's own: only a file that opens and holds the
// tables asked for, only once the connections in use came back, and the handle goes on with it.
#include <gtest/gtest.h>

#include <thread>

#include "database/database.h"
#include "support/support.h"

namespace db = dravo::database;
using dravo::test::TempDir;

namespace {

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = Open(dir_.path() / "dravo.db");
    handle_->ExecScript("create table t (v text); insert into t values ('old')");
    auto other = Open(dir_.path() / "other.db");
    other->ExecScript("create table t (v text); insert into t values ('new')");
    other.reset();
  }
  static std::unique_ptr<db::DB> Open(const std::filesystem::path& file) {
    db::Settings s;
    s.sqltype = "sqlite";
    s.sqlite_path = file;
    return db::DB::Open(s);
  }
  std::string Value() { return handle_->QueryOne("select v from t")->Text("v"); }
  TempDir dir_;
  std::unique_ptr<db::DB> handle_;
};

// A connection in use delays the swap until it comes back; then the handle reads the new file
// and the old one stays under its kept name.
TEST_F(ReplaceTest, SwapsOnceConnectionsCameBack) {
  std::thread holder;
  {
    auto session = std::make_shared<db::Session>(handle_->Acquire());
    holder = std::thread([session]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      session.reset();
    });
  }
  handle_->ReplaceSqliteFile(dir_.path() / "other.db", dir_.path() / "kept.db", {"t"}, std::chrono::seconds(10));
  holder.join();
  EXPECT_EQ(Value(), "new");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "other.db"));
  EXPECT_EQ(Open(dir_.path() / "kept.db")->QueryOne("select v from t")->Text("v"), "old");
}

// A candidate without the tables, one that is no database, or connections that stay out too
// long leave the handle on its own file.
TEST_F(ReplaceTest, RefusalsKeepTheCurrentFile) {
  EXPECT_THROW(handle_->ReplaceSqliteFile(dir_.path() / "other.db", dir_.path() / "kept.db", {"t", "missing"},
                                          std::chrono::seconds(1)),
               db::DatabaseError);
  dravo::test::WriteFile(dir_.path() / "junk.db", std::string(8192, 'x'));
  EXPECT_THROW(handle_->ReplaceSqliteFile(dir_.path() / "junk.db", dir_.path() / "kept.db", {"t"},
                                          std::chrono::seconds(1)),
               db::DatabaseError);
  {
    db::Session held = handle_->Acquire();
    EXPECT_THROW(handle_->ReplaceSqliteFile(dir_.path() / "other.db", dir_.path() / "kept.db", {"t"},
                                            std::chrono::milliseconds(100)),
                 db::DatabaseError);
  }
  EXPECT_EQ(Value(), "old");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "kept.db"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "other.db"));
}

}  // namespace
