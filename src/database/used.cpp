/*
 * Keeps a running total of used space in each drive row through database triggers, and keeps
 * SQLite's planner statistics in step with growing tables. EnsureUsedTotals creates the missing
 * triggers, recounts the totals once and then sets a process-wide flag that UsedTotalsKept
 * reports; until then, or when MySQL refuses a trigger, the flag stays false.
 * CheckUsedTotalsTriggers compares the triggers stored in a SQLite file with the same table of
 * definitions. Separately, RefreshStatistics analyzes the whole database and records the highest
 * row ids, against which NoteGrowth decides when a table has grown enough to be analyzed again.
 * Those ids live in a mutex-guarded map.
 */
#include "database/used.h"

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "database/indexes.h"
#include "log/logger.h"

namespace dravo::database {

namespace {

// True only after a run of EnsureUsedTotals has found or made every trigger and finished the
// recount. Atomic, so it can be read without a lock.
std::atomic<bool> g_kept{false};

// One trigger in both dialects under one name. The name is what TriggerExists looks up, so it must
// match the name inside both statements.
struct Trigger {
  const char* name;
  // CheckUsedTotalsTriggers compares this text byte for byte with what the database stores, so
  // even a change of spacing here makes it reject files holding the earlier text.
  const char* sqlite;
  // MySQL does not let a trigger update the table it fires on, so the drive triggers run BEFORE
  // and set NEW.used instead. It also has no WHEN or UPDATE OF, so the update triggers test for a
  // change in their WHERE. These use a single UPDATE: a file growing from 100 to 150 in one drive
  // gives -100+150, while a move takes 100 from the old drive and adds 150 to the new one.
  const char* mysql;
};

// Each entry of a drive counts for its owner: the sums the totals stand for are taken over the
// rows whose uid is the drive row's uid, trash and folders included.
constexpr Trigger kTriggers[] = {
    {"dravo_files_used_ins",
     "CREATE TRIGGER \"dravo_files_used_ins\" AFTER INSERT ON \"dravo_files\" BEGIN "
     "UPDATE \"dravo_drive\" SET \"used\"=\"used\"+NEW.\"size\" WHERE \"id\"=NEW.\"drive_id\" AND \"uid\"=NEW.\"uid\"; END",
     "CREATE TRIGGER `dravo_files_used_ins` AFTER INSERT ON `dravo_files` FOR EACH ROW "
     "UPDATE `dravo_drive` SET `used`=`used`+CAST(NEW.`size` AS SIGNED) WHERE `id`=NEW.`drive_id` AND `uid`=NEW.`uid`"},
    {"dravo_files_used_del",
     "CREATE TRIGGER \"dravo_files_used_del\" AFTER DELETE ON \"dravo_files\" BEGIN "
     "UPDATE \"dravo_drive\" SET \"used\"=\"used\"-OLD.\"size\" WHERE \"id\"=OLD.\"drive_id\" AND \"uid\"=OLD.\"uid\"; END",
     "CREATE TRIGGER `dravo_files_used_del` AFTER DELETE ON `dravo_files` FOR EACH ROW "
     "UPDATE `dravo_drive` SET `used`=`used`-CAST(OLD.`size` AS SIGNED) WHERE `id`=OLD.`drive_id` AND `uid`=OLD.`uid`"},
    {"dravo_files_used_upd",
     "CREATE TRIGGER \"dravo_files_used_upd\" AFTER UPDATE OF \"size\",\"uid\",\"drive_id\" ON \"dravo_files\" "
     "WHEN OLD.\"size\" IS NOT NEW.\"size\" OR OLD.\"uid\" IS NOT NEW.\"uid\" OR OLD.\"drive_id\" IS NOT NEW.\"drive_id\" BEGIN "
     "UPDATE \"dravo_drive\" SET \"used\"=\"used\"-OLD.\"size\" WHERE \"id\"=OLD.\"drive_id\" AND \"uid\"=OLD.\"uid\"; "
     "UPDATE \"dravo_drive\" SET \"used\"=\"used\"+NEW.\"size\" WHERE \"id\"=NEW.\"drive_id\" AND \"uid\"=NEW.\"uid\"; END",
     "CREATE TRIGGER `dravo_files_used_upd` AFTER UPDATE ON `dravo_files` FOR EACH ROW "
     "UPDATE `dravo_drive` SET `used`=`used`"
     "-IF(`id`=OLD.`drive_id` AND `uid`=OLD.`uid`,CAST(OLD.`size` AS SIGNED),0)"
     "+IF(`id`=NEW.`drive_id` AND `uid`=NEW.`uid`,CAST(NEW.`size` AS SIGNED),0) "
     "WHERE ((`id`=OLD.`drive_id` AND `uid`=OLD.`uid`) OR (`id`=NEW.`drive_id` AND `uid`=NEW.`uid`)) "
     "AND (OLD.`size`<>NEW.`size` OR OLD.`uid`<>NEW.`uid` OR OLD.`drive_id`<>NEW.`drive_id`)"},
    {"dravo_album_used_ins",
     "CREATE TRIGGER \"dravo_album_used_ins\" AFTER INSERT ON \"dravo_album\" BEGIN "
     "UPDATE \"dravo_drive\" SET \"used\"=\"used\"+NEW.\"resourceSize\" WHERE \"id\"=NEW.\"drive_id\" AND \"uid\"=NEW.\"uid\"; END",
     "CREATE TRIGGER `dravo_album_used_ins` AFTER INSERT ON `dravo_album` FOR EACH ROW "
     "UPDATE `dravo_drive` SET `used`=`used`+CAST(NEW.`resourceSize` AS SIGNED) "
     "WHERE `id`=NEW.`drive_id` AND `uid`=NEW.`uid`"},
    {"dravo_album_used_del",
     "CREATE TRIGGER \"dravo_album_used_del\" AFTER DELETE ON \"dravo_album\" BEGIN "
     "UPDATE \"dravo_drive\" SET \"used\"=\"used\"-OLD.\"resourceSize\" WHERE \"id\"=OLD.\"drive_id\" AND \"uid\"=OLD.\"uid\"; END",
     "CREATE TRIGGER `dravo_album_used_del` AFTER DELETE ON `dravo_album` FOR EACH ROW "
     "UPDATE `dravo_drive` SET `used`=`used`-CAST(OLD.`resourceSize` AS SIGNED) "
     "WHERE `id`=OLD.`drive_id` AND `uid`=OLD.`uid`"},
    {"dravo_album_used_upd",
     "CREATE TRIGGER \"dravo_album_used_upd\" AFTER UPDATE OF \"resourceSize\",\"uid\",\"drive_id\" ON \"dravo_album\" "
     "WHEN OLD.\"resourceSize\" IS NOT NEW.\"resourceSize\" OR OLD.\"uid\" IS NOT NEW.\"uid\" "
     "OR OLD.\"drive_id\" IS NOT NEW.\"drive_id\" BEGIN "
     "UPDATE \"dravo_drive\" SET \"used\"=\"used\"-OLD.\"resourceSize\" WHERE \"id\"=OLD.\"drive_id\" AND \"uid\"=OLD.\"uid\"; "
     "UPDATE \"dravo_drive\" SET \"used\"=\"used\"+NEW.\"resourceSize\" WHERE \"id\"=NEW.\"drive_id\" AND \"uid\"=NEW.\"uid\"; END",
     "CREATE TRIGGER `dravo_album_used_upd` AFTER UPDATE ON `dravo_album` FOR EACH ROW "
     "UPDATE `dravo_drive` SET `used`=`used`"
     "-IF(`id`=OLD.`drive_id` AND `uid`=OLD.`uid`,CAST(OLD.`resourceSize` AS SIGNED),0)"
     "+IF(`id`=NEW.`drive_id` AND `uid`=NEW.`uid`,CAST(NEW.`resourceSize` AS SIGNED),0) "
     "WHERE ((`id`=OLD.`drive_id` AND `uid`=OLD.`uid`) OR (`id`=NEW.`drive_id` AND `uid`=NEW.`uid`)) "
     "AND (OLD.`resourceSize`<>NEW.`resourceSize` OR OLD.`uid`<>NEW.`uid` OR OLD.`drive_id`<>NEW.`drive_id`)"},
    // A new drive row starts from what its owner already holds under its id (nothing, unless an
    // id is used again), and so does a drive given to another owner.
    {"dravo_drive_used_ins",
     "CREATE TRIGGER \"dravo_drive_used_ins\" AFTER INSERT ON \"dravo_drive\" BEGIN "
     "UPDATE \"dravo_drive\" SET \"used\"="
     "coalesce((SELECT sum(\"size\") FROM \"dravo_files\" WHERE \"uid\"=NEW.\"uid\" AND \"drive_id\"=NEW.\"id\"),0)+"
     "coalesce((SELECT sum(\"resourceSize\") FROM \"dravo_album\" WHERE \"uid\"=NEW.\"uid\" AND \"drive_id\"=NEW.\"id\"),0) "
     "WHERE \"id\"=NEW.\"id\"; END",
     // Before the insert an id left to AUTO_INCREMENT reads 0: such a row is new and holds nothing.
     "CREATE TRIGGER `dravo_drive_used_ins` BEFORE INSERT ON `dravo_drive` FOR EACH ROW SET NEW.`used`=IF(NEW.`id`>0,"
     "coalesce((SELECT sum(`size`) FROM `dravo_files` WHERE `uid`=NEW.`uid` AND `drive_id`=NEW.`id`),0)+"
     "coalesce((SELECT sum(`resourceSize`) FROM `dravo_album` WHERE `uid`=NEW.`uid` AND `drive_id`=NEW.`id`),0),0)"},
    {"dravo_drive_used_owner",
     "CREATE TRIGGER \"dravo_drive_used_owner\" AFTER UPDATE OF \"uid\" ON \"dravo_drive\" "
     "WHEN OLD.\"uid\" IS NOT NEW.\"uid\" BEGIN "
     "UPDATE \"dravo_drive\" SET \"used\"="
     "coalesce((SELECT sum(\"size\") FROM \"dravo_files\" WHERE \"uid\"=NEW.\"uid\" AND \"drive_id\"=NEW.\"id\"),0)+"
     "coalesce((SELECT sum(\"resourceSize\") FROM \"dravo_album\" WHERE \"uid\"=NEW.\"uid\" AND \"drive_id\"=NEW.\"id\"),0) "
     "WHERE \"id\"=NEW.\"id\"; END",
     "CREATE TRIGGER `dravo_drive_used_owner` BEFORE UPDATE ON `dravo_drive` FOR EACH ROW SET NEW.`used`=IF("
     "OLD.`uid`<>NEW.`uid`,"
     "coalesce((SELECT sum(`size`) FROM `dravo_files` WHERE `uid`=NEW.`uid` AND `drive_id`=NEW.`id`),0)+"
     "coalesce((SELECT sum(`resourceSize`) FROM `dravo_album` WHERE `uid`=NEW.`uid` AND `drive_id`=NEW.`id`),0),"
     "NEW.`used`)"},
};

// Sets absolute values rather than adding, so running it again is harmless. sum() over no rows is
// NULL, hence the coalesce: a drive with 300 in files and no album rows gets 300+0, not NULL.
constexpr const char* kRecount =
    "UPDATE dravo_drive SET used="
    "coalesce((SELECT sum(f.size) FROM dravo_files f WHERE f.uid=dravo_drive.uid AND f.drive_id=dravo_drive.id),0)+"
    "coalesce((SELECT sum(a.resourceSize) FROM dravo_album a WHERE a.uid=dravo_drive.uid AND a.drive_id=dravo_drive.id),0)";

// Looks for the name only; the body of an existing trigger is not compared.
bool TriggerExists(Executor& db, const char* name) {
  if (db.engine() == Engine::Sqlite) {
    return !db.Query("select name from sqlite_master where type='trigger' and name=?", name).empty();
  }
  // information_schema covers every database on the server, so the search is limited to the
  // current one.
  auto row = db.QueryOne(
      "select count(*) as n from information_schema.triggers where trigger_schema=database() and trigger_name=?", name);
  return row && row->Int("n") > 0;
}

}  // namespace

// Can be run again: existing triggers are kept and the totals are recounted each time. On SQLite a
// trigger that cannot be made is an error for the caller; on MySQL it is logged and the flag stays
// false. A failing lookup or recount throws on both engines.
void EnsureUsedTotals(Executor& db) {
  // Cleared first, so that an exception or the early return below leaves the totals marked as not
  // kept.
  g_kept = false;
  const bool sqlite = db.engine() == Engine::Sqlite;
  for (const auto& t : kTriggers) {
    // Because a name already present is skipped, a changed definition in kTriggers does not reach
    // a database that has the older trigger.
    if (TriggerExists(db, t.name)) continue;
    try {
      db.Exec(sqlite ? t.sqlite : t.mysql);
    } catch (const DatabaseError& e) {
      if (sqlite) throw;
      // Without the right to make triggers, used space is summed on every read, as before.
      DLOG_ERROR(std::string("已用容量改为每次统计: 无法创建触发器 ") + t.name + ": " + e.what());
      return;
    }
  }
  // From here every write keeps the totals; they start from the sums.
  db.Exec(kRecount);
  // Must stay after the recount: before it, used may hold values from a time when no trigger was
  // maintaining them.
  g_kept = true;
}

bool UsedTotalsKept() { return g_kept.load(); }

// Names come in the order of kTriggers.
std::vector<std::string> UsedTotalsTriggerNames() {
  std::vector<std::string> names;
  for (const auto& t : kTriggers) names.emplace_back(t.name);
  return names;
}

// Opens the file on its own read-only connection and throws DatabaseError if one of our trigger
// names carries different SQL. A missing trigger passes, and triggers under other names are not
// looked at.
void CheckUsedTotalsTriggers(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // Takes ownership before rc is tested, since SQLite usually hands back a handle even when
  // opening fails and it still has to be closed. The handle is null when memory ran out, which is
  // why the error text then comes from rc.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close_v2);
  if (rc != SQLITE_OK) throw DatabaseError(std::string("open: ") + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  for (const auto& t : kTriggers) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "select sql from sqlite_master where type='trigger' and name=?", -1, &st, nullptr) !=
        SQLITE_OK)
      throw DatabaseError(sqlite3_errmsg(raw));
    // Declared after db, so each statement is finalized before the connection closes, also when an
    // exception is thrown.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, &sqlite3_finalize);
    sqlite3_bind_text(st, 1, t.name, -1, SQLITE_STATIC);
    const int step = sqlite3_step(st);
    if (step == SQLITE_DONE) continue;
    if (step != SQLITE_ROW) throw DatabaseError(sqlite3_errmsg(raw));
    const unsigned char* sql = sqlite3_column_text(st, 0);
    // sql is null when the stored column is NULL or the text could not be allocated; either counts
    // as a mismatch.
    if (!sql || std::string(reinterpret_cast<const char*>(sql)) != t.sqlite)
      throw DatabaseError(std::string("a trigger the server does not make under the name ") + t.name);
  }
}

namespace {

// The highest row id of each file table when its statistics were last written by this process.
std::mutex g_grown_mu;
// Empty at process start; a table without an entry counts as analyzed at id 0. std::less<> lets
// NoteGrowth search with a string_view without building a string.
std::map<std::string, int64_t, std::less<>> g_analyzed_at;

constexpr const char* kGrowingTables[] = {"dravo_files", "dravo_libfiles"};

// An empty `what` analyzes the whole database, otherwise the named table. The name goes into the
// SQL between quotes without escaping, so it must be a plain table name.
void Analyze(Executor& db, const std::string& what) {
  // A sample of rows per index is enough for the planner and keeps this quick on large tables.
  db.Exec("PRAGMA analysis_limit=1000");
  db.Exec(what.empty() ? "ANALYZE" : "ANALYZE \"" + what + "\"");
  // Tables ANALYZE found empty are left without statistics: they get those of a large tree.
  SeedStatistics(db);
}

}  // namespace

// SQLite only. Database errors are logged and not passed on, since statistics affect the speed of
// queries and not their results.
void RefreshStatistics(Executor& db) {
  if (db.engine() != Engine::Sqlite) return;
  try {
    // The ids are read before ANALYZE, so rows added while it runs count as growth since. They are
    // collected locally and published only after it succeeds; a failure leaves the earlier marks
    // in place.
    std::map<std::string, int64_t, std::less<>> at;
    for (const char* t : kGrowingTables) {
      auto row = db.QueryOne(std::string("select coalesce(max(id),0) as n from \"") + t + "\"");
      at[t] = row ? row->Int("n") : 0;
    }
    Analyze(db, "");
    std::lock_guard lock(g_grown_mu);
    for (auto& [t, n] : at) g_analyzed_at[t] = n;
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("更新查询统计失败: ") + e.what());
  }
}

// Takes the id of a row in `table` as a cheap measure of its size, avoiding a count. Does nothing
// on engines other than SQLite.
void NoteGrowth(Executor& db, std::string_view table, int64_t id) {
  if (db.engine() != Engine::Sqlite) return;
  {
    std::lock_guard lock(g_grown_mu);
    auto it = g_analyzed_at.find(table);
    const int64_t at = it == g_analyzed_at.end() ? 0 : it->second;
    // Analyzes again once the id reaches kGrowthRows and has at least doubled since the last mark.
    // With a mark of 50000, id 99999 returns here and 100000 goes on if it also reaches
    // kGrowthRows. Doubling keeps the number of runs logarithmic in the table's size.
    if (id < kGrowthRows || id < 2 * at) return;
    // Marked first: one writer refreshes, the others go on.
    g_analyzed_at[std::string(table)] = id;
  }
  // Runs outside the lock, so other writers do not wait for ANALYZE. The mark stays if it fails,
  // so the next attempt comes when the id has doubled again or RefreshStatistics runs.
  try {
    Analyze(db, std::string(table));
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("更新查询统计失败: ") + e.what());
  }
}

}  // namespace dravo::database
