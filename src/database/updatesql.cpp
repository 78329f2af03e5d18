/*
 * Brings a database from its recorded schema version up to the program's own. Steps holds the
 * upgrade steps in version order; most build a batch of SQL from the current install script,
 * changed back where a later step still has to make a change. RunMigrations runs the steps that
 * are due, records the version after each one, then adds the later tables, applies the repairs and
 * records the program's version. Updatesql calls it at start, copies the outcome to the settings
 * file and ends the process when the upgrade failed or the database is newer than the program.
 */
#include "database/updatesql.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <ostream>

#include "database/schema.h"
#include "log/logger.h"
#include "settings/config.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::database {
namespace {

bool Lite(Engine e) { return e == Engine::Sqlite; }

// The name goes in as it stands, with no escaping of quotes inside it, so it has to be a plain
// table or column name.
std::string Q(Engine e, std::string_view name) {
  const char* q = Lite(e) ? "\"" : "`";
  return q + std::string(name) + q;
}

// The table as the install script declares it, as a statement.
std::string Create(Engine e, std::string_view table) { return TableDefinition(e, table) + ";\n"; }

// Overwrites the first 13 characters, so the definition must begin with exactly "CREATE TABLE " in
// that spelling.
std::string CreateIfMissing(Engine e, std::string_view table) {
  std::string def = Create(e, table);
  def.replace(0, std::string_view("CREATE TABLE ").size(), "CREATE TABLE IF NOT EXISTS ");
  return def;
}

std::string Drop(Engine e, std::string_view table) { return "DROP TABLE IF EXISTS " + Q(e, table) + ";\n"; }
// The rows of an existing table are lost; in return a step built on this can run again over its
// own leftovers.
std::string DropCreate(Engine e, std::string_view table) { return Drop(e, table) + Create(e, table); }

// The line of one column in a CREATE TABLE text, without its trailing comma.
std::string ColumnLine(const std::string& def, Engine e, std::string_view column) {
  // The line break and the two spaces belong to the search, so that only a column's own line
  // matches and not a key or constraint that mentions the column. For "\n  `x` int,\n" the match
  // is at 0 and the line ends at 11: eight characters from position 3 give "`x` int,", and the
  // comma is then taken off.
  const std::string head = "\n  " + Q(e, column) + " ";
  const auto at = def.find(head);
  if (at == std::string::npos) throw DatabaseError("no column " + std::string(column));
  auto end = def.find('\n', at + 1);
  std::string line = def.substr(at + 3, end - at - 3);
  if (!line.empty() && line.back() == ',') line.pop_back();
  return line;
}

// The CREATE TABLE text without one column (an earlier form of the table).
std::string Without(std::string def, Engine e, std::string_view column) {
  const std::string head = "\n  " + Q(e, column) + " ";
  const auto at = def.find(head);
  // A column that is not there leaves the text unchanged, whereas ColumnLine throws.
  if (at == std::string::npos) return def;
  const auto end = def.find('\n', at + 1);
  // The line break after the column stays and now sits at `at`, which is what the check below
  // looks at. In a MySQL definition a key line usually follows the columns, and then the comma
  // before it is still needed.
  def.erase(at, end - at);
  // The last column went: the one before it ends the list now.
  if (def.compare(at, 2, "\n)") == 0 && at > 0 && def[at - 1] == ',') def.erase(at - 1, 1);
  return def;
}

// Changes the first occurrence only, and nothing when `from` is not found, so the search text has
// to follow the install script's spelling exactly.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The column gets the definition the install script has today. A column missing from the script
// throws while the SQL is being put together, before any statement of the batch has run.
std::string AddColumn(Engine e, std::string_view table, std::string_view column) {
  return "ALTER TABLE " + Q(e, table) + " ADD COLUMN " + ColumnLine(Create(e, table), e, column) + ";\n";
}

// An added column whose definition differs from the current one.
std::string AddColumnAs(Engine e, std::string_view table, std::string_view column, std::string_view sqlite_type,
                        std::string_view mysql_type) {
  return "ALTER TABLE " + Q(e, table) + " ADD COLUMN " + Q(e, column) + " " +
         std::string(Lite(e) ? sqlite_type : mysql_type) + ";\n";
}

// MySQL syntax, so callers use it in MySQL branches or in steps that are switched off for SQLite.
// MODIFY COLUMN replaces the whole definition: `type` must repeat NOT NULL and the default, or the
// column loses them.
std::string Modify(std::string_view table, std::string_view column, std::string_view type) {
  return "ALTER TABLE `" + std::string(table) + "` MODIFY COLUMN `" + std::string(column) + "` " + std::string(type) +
         ";\n";
}

// The INSERT of one rule row as the install script has it.
std::string RuleRow(Engine e, int id) {
  // Walks through the script's INSERT lines for the rule table. It relies on each row standing on
  // one line and on the id being followed by a comma and a space: "VALUES (10, " does not match
  // the row of 106.
  auto script = SchemaScript(Lite(e) ? "sqlite" : "mysql");
  const std::string head = "INSERT INTO " + Q(e, "dravo_auth_rule");
  const std::string key = "VALUES (" + std::to_string(id) + ", ";
  std::size_t at = 0;
  while ((at = script->find(head, at)) != std::string_view::npos) {
    const auto end = script->find('\n', at);
    const auto line = script->substr(at, end - at);
    if (line.find(key) != std::string_view::npos) return std::string(line) + "\n";
    at = end;
  }
  throw DatabaseError("no rule " + std::to_string(id));
}

// Both ends are included: Rules(e, 102, 105) gives four rows. 101 is passed over because Step212
// writes that row out itself, and an id that the script lacks throws from RuleRow.
std::string Rules(Engine e, int from, int to) {
  std::string out;
  for (int id = from; id <= to; ++id) {
    if (id == 101) continue;
    out += RuleRow(e, id);
  }
  return out;
}

// `assignments` is pasted in as SQL, quotes included. An id without a row changes nothing and
// raises no error, so rows must be inserted before they are adjusted.
std::string SetRule(int id, std::string_view assignments) {
  return "UPDATE dravo_auth_rule SET " + std::string(assignments) + " WHERE id=" + std::to_string(id) + ";\n";
}

// Lets a step see whether the rows of an earlier one are already in, so that it does not insert
// the same ids again.
bool RuleExists(Executor& db, int id) { return db.QueryOne("select id from dravo_auth_rule where id=?", id).has_value(); }

std::string FkOff(Engine e) { return Lite(e) ? "PRAGMA foreign_keys = false;\n" : "SET FOREIGN_KEY_CHECKS = 0;\n"; }
std::string FkOn(Engine e) { return Lite(e) ? "PRAGMA foreign_keys = true;\n" : "SET FOREIGN_KEY_CHECKS = 1;\n"; }

// The five language-model tables as they were before the current ones.
std::string OldLlmTables(Engine e, bool if_missing) {
  const bool s = Lite(e);
  // `if_missing` selects one of two uses: false drops the tables and makes them anew, true creates
  // only those that are absent and keeps the rows of the others.
  const std::string create = if_missing ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ";
  const std::string id = s ? "  \"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT,\n" : "  `id` int NOT NULL AUTO_INCREMENT,\n";
  // SQLite declares the primary key on the id line, so its column list just closes. MySQL names
  // the key after the last column, which is why its tail starts with a comma.
  const std::string tail = s ? "\n);\n" : ",\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n";
  // One column line without a trailing comma: the callers join the lines with ",\n" and end the
  // list with `tail`.
  auto col = [&](std::string_view name, std::string_view lite, std::string_view my) {
    return "  " + Q(e, name) + " " + std::string(s ? lite : my);
  };
  // Pairs of definitions, SQLite's first and MySQL's second. MySQL accepts no literal default on a
  // text column, so `mt` has none, and an insert there has to name such a column.
  const std::string i = "integer NOT NULL DEFAULT 0", mi = "int NOT NULL DEFAULT 0";
  const std::string t = "text NOT NULL DEFAULT ''", mt = "text NOT NULL";
  auto vc = [](int n) { return "varchar(" + std::to_string(n) + ") NOT NULL DEFAULT ''"; };
  auto tx = [](int n) { return "text(" + std::to_string(n) + ") NOT NULL DEFAULT ''"; };
  // The two tables built by this differ only in their name and in the name of their last integer
  // column.
  auto assistant_like = [&](std::string_view table, std::string_view last) {
    std::string out = (if_missing ? "" : Drop(e, table)) + create + Q(e, table) + " (\n" + id;
    out += col("uid", i, mi) + ",\n" + col("title", tx(50), vc(50)) + ",\n" + col("remark", tx(255), vc(255)) + ",\n" +
           col("content", t, mt) + ",\n" + col("model", tx(64), vc(64)) + ",\n" + col("addtime", i, mi) + ",\n" +
           col("edittime", i, mi) + ",\n" + col("temperature", "real NOT NULL DEFAULT 1", "double NOT NULL DEFAULT 1") +
           ",\n" + col("top_p", "real NOT NULL DEFAULT 1", "double NOT NULL DEFAULT 1") + ",\n" +
           col("frequency_penalty", "real NOT NULL DEFAULT 0", "double NOT NULL DEFAULT 0") + ",\n" +
           col("presence_penalty", "real NOT NULL DEFAULT 0", "double NOT NULL DEFAULT 0") + ",\n" +
           col("max_tokens", "integer NOT NULL DEFAULT 4096", "int NOT NULL DEFAULT 4096") + ",\n" +
           col("historylen", "integer NOT NULL DEFAULT 8", "int NOT NULL DEFAULT 8") + ",\n" + col("status", i, mi) +
           ",\n" + col(last, i, mi) + tail;
    return out;
  };
  std::string out = assistant_like("dravo_llm_agent", "favorite") + assistant_like("dravo_llm_assistant", "leixing");
  // Made before dravo_llm_message, whose foreign key points at it.
  out += (if_missing ? "" : Drop(e, "dravo_llm_msglist")) + create + Q(e, "dravo_llm_msglist") + " (\n" + id +
         col("uid", i, mi) + ",\n" + col("title", tx(50), vc(50)) + ",\n" + col("model", tx(64), vc(64)) + ",\n" +
         col("options", t, mt) + ",\n" + col("addtime", i, mi) + ",\n" + col("edittime", i, mi) + ",\n" +
         col("agentid", i, mi) + ",\n" + col("agentname", tx(50), vc(50)) + tail;
  out += (if_missing ? "" : Drop(e, "dravo_llm_message")) + create + Q(e, "dravo_llm_message") + " (\n" + id +
         col("chatid", i, mi) + ",\n" + col("uid", i, mi) + ",\n" + col("role", tx(20), vc(20)) + ",\n" +
         col("msgtype", "text(20) NOT NULL DEFAULT 'text'", "varchar(20) NOT NULL DEFAULT 'text'") + ",\n" +
         col("fileuri", tx(200), vc(200)) + ",\n" + col("fileid", tx(64), vc(64)) + ",\n" +
         col("filename", tx(200), vc(200)) + ",\n" + col("filesize", i, "bigint NOT NULL DEFAULT 0") + ",\n" +
         col("message", "text", "text") + ",\n" + col("addtime", i, mi) + ",\n" + col("recenttime", i, mi) + ",\n" +
         col("extension", tx(64), vc(64)) + ",\n" + col("leixing", i, mi) + ",\n" +
         (s ? "  CONSTRAINT \"chatid\" FOREIGN KEY (\"chatid\") REFERENCES \"dravo_llm_msglist\" (\"id\") ON DELETE CASCADE ON UPDATE CASCADE"
            : "  KEY `chatid` (`chatid`),\n  CONSTRAINT `llm_chatid` FOREIGN KEY (`chatid`) REFERENCES `dravo_llm_msglist` (`id`) ON DELETE CASCADE ON UPDATE CASCADE");
  out += s ? "\n);\n" : ",\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n";
  out += (if_missing ? "" : Drop(e, "dravo_llm_models")) + create + Q(e, "dravo_llm_models") + " (\n" + id +
         col("name", tx(64), vc(64)) + ",\n" + col("apipath", tx(200), vc(200)) + ",\n" +
         col("apikey", tx(200), vc(200)) + ",\n" + col("models", t, mt) + ",\n" + col("addtime", i, mi) + ",\n" +
         col("status", i, mi) + tail;
  // With `if_missing` the rows 1 and 2 may exist already; IGNORE then leaves them as they are,
  // with whatever has been entered in them.
  const std::string insert = if_missing ? (s ? "INSERT OR IGNORE INTO " : "INSERT IGNORE INTO ") : "INSERT INTO ";
  out += insert + Q(e, "dravo_llm_models") +
         " (id,name,apipath,apikey,models,status) VALUES (1,'ollama','','','[]',0),(2,'openai','','','[]',0);\n";
  return out;
}

// ---- the steps ----

struct Step {
  // Holds the version, then whether SQLite runs the step, then whether MySQL does: {"2.0.7",
  // false, true} is for MySQL only.
  MigrationStep info;
  // Runs the step for the engine and prints its lines; throws DatabaseError on failure.
  std::function<void(Executor&, Engine, std::ostream&)> run;
};

// Runs a batch and prints the step's lines: the failure line (after the error's text when
// `print_error`) or the success line; an empty line prints nothing.
void Batch(Executor& db, const std::string& sql, std::ostream& out, const std::string& fail, const std::string& ok,
           bool print_error = false) {
  try {
    db.ExecScript(sql);
  } catch (const DatabaseError& e) {
    if (print_error) out << e.what() << "\n";
    if (!fail.empty()) out << fail << "\n";
    // Thrown on after printing, so that RunMigrations can decide whether the failure ends the run;
    // on SQLite it also takes the step's transaction back.
    throw;
  }
  if (!ok.empty()) out << ok << "\n";
}

// Lines "升级SQLite<T>数据库失败" and the like, by engine.
std::string Line(Engine e, std::string_view sqlite_head, std::string_view mysql_head, std::string_view t,
                 bool ok) {
  return std::string(Lite(e) ? sqlite_head : mysql_head) + std::string(t) + (ok ? "数据库成功" : "数据库失败");
}

void Plain(Executor& db, Engine e, std::ostream& out, const std::string& sql, std::string_view t) {
  Batch(db, sql, out, Line(e, "升级SQLite", "升级Mysql", t, false), Line(e, "升级SQLite", "升级Mysql", t, true));
}

void Versioned(Executor& db, Engine e, std::ostream& out, const std::string& sql, std::string_view t) {
  Batch(db, sql, out, Line(e, "升级SQLite版本", "升级Mysql版本", t, false), Line(e, "升级SQLite版本", "升级Mysql版本", t, true));
}

void Step205(Executor& db, Engine e, std::ostream& out) {
  const bool s = Lite(e);
  // The old shares are cleared last: on an engine that cannot take back a changed table, a step
  // that fails half-way has not deleted them yet.
  std::string sql;
  // SQLite cannot change a column's type in place, so groupid and passcode are dropped and added
  // again in their new form. MySQL drops two columns and modifies the other two.
  if (s) {
    for (const char* c : {"sharetype", "touid", "groupid", "passcode"})
      sql += "ALTER TABLE \"dravo_share\" DROP COLUMN \"" + std::string(c) + "\";\n";
    // The MySQL type is left empty because this branch runs for SQLite only.
    sql += AddColumnAs(e, "dravo_share", "groupid", "text(200) NOT NULL DEFAULT ''", "");
    sql += AddColumnAs(e, "dravo_share", "passcode", "text(20) NOT NULL DEFAULT ''", "");
  } else {
    sql += "ALTER TABLE `dravo_share` DROP COLUMN `sharetype`, DROP COLUMN `touid`;\n";
    sql += Modify("dravo_share", "groupid", "varchar(200) NOT NULL DEFAULT '0'");
    sql += Modify("dravo_share", "passcode", "varchar(20) NOT NULL DEFAULT ''");
  }
  for (const char* c : {"userid", "paydownload", "amount", "downlimit", "canpreview", "youxiaoqi", "linkshare",
                        "useuser", "usegroup"})
    sql += AddColumn(e, "dravo_share", c);
  sql += AddColumn(e, "dravo_drive", "addition") + AddColumn(e, "dravo_drive", "used");
  sql += AddColumnAs(e, "dravo_users", "amount", "real(10,2) NOT NULL DEFAULT 0",
                     "decimal(10,2) unsigned NOT NULL DEFAULT 0.00");
  // Only MySQL enforces a declared length; SQLite stores longer text whatever the declaration
  // says, so it needs no widening.
  if (!s) {
    sql += Modify("dravo_auth_rule", "icon", "varchar(30) NOT NULL DEFAULT ''");
    sql += Modify("dravo_download", "parent", "varchar(200) NOT NULL DEFAULT ''");
    sql += Modify("dravo_ploy", "endpoint", "varchar(200) NOT NULL DEFAULT ''");
  }
  sql += SetRule(50, "backpath='api/library/down', title='下载文件'");
  sql += SetRule(51, "backpath='api/library/view', title='预览文件'");
  sql += SetRule(64, "pid=67, backpath='api/zarn/changecopyright'");
  sql += SetRule(65, "pid=67, backpath='api/zarn/savelinklist'");
  sql += SetRule(66, "pid=67, backpath='api/zarn/uploaddiypic'");
  sql += Rules(e, 67, 100);
  for (const char* t : {"dravo_capacitypack", "dravo_cdkey", "dravo_expired", "dravo_notice", "dravo_order",
                        "dravo_report", "dravo_userbind", "dravo_vipgroup", "dravo_sharepay"}) {
    // jsid is left out because Step251 adds it: ADD COLUMN fails on a column that exists. A column
    // that a later step adds to one of these tables has to be taken out here in the same way.
    std::string def = Create(e, t);
    if (std::string_view(t) == "dravo_sharepay") def = Without(def, e, "jsid");
    sql += (s ? Drop(e, t) : std::string()) + def;
  }
  sql += "DELETE FROM dravo_share;\nUPDATE dravo_files SET share=0 WHERE share>0;\n"
         "UPDATE dravo_libfiles SET share=0 WHERE share>0;\n";
  // On MySQL the failure line is empty, so a failed batch prints the error's text alone.
  Batch(db, sql, out, s ? "修复离线下载数据库失败" : "", s ? "修复离线下载数据库成功" : "2.0.7数据库升级成功", true);
}

// In the step table this is for MySQL only; on SQLite it is Step213 that calls it, so the row is
// added once on either engine.
void Step212(Executor& db, Engine e, std::ostream& out) {
  const std::string sql = "INSERT INTO " + Q(e, "dravo_auth_rule") +
                          " (id,pid,title,backpath,frontpath,status,sort,isshow,icon) "
                          "VALUES (101,33,'下载文件夹','api/library/getdownlist','',1,0,0,'');\n";
  Batch(db, sql, out, "添加资料库下载文件夹权限失败", "添加资料库下载文件夹权限成功", true);
}

// The rows come from the current script, then 106 is set back to the title and visibility this
// stage expects. Step225 later hides it and renames it.
std::string DocsRules(Engine e) {
  return Rules(e, 106, 109) + SetRule(106, "title='文档管理', isshow=1");
}

void Step213(Executor& db, Engine e, std::ostream& out) {
  // The table of steps switches 2.1.2 off for SQLite, so its row is added here, within the
  // transaction of this step.
  if (Lite(e)) Step212(db, e, out);
  std::string def = Create(e, "dravo_aria2");
  // Set back to 100 characters; Step216 widens the column to 200.
  if (!Lite(e)) def = Replace(def, "`address` varchar(200)", "`address` varchar(100)");
  const std::string sql = Rules(e, 102, 105) + AddColumn(e, "dravo_download", "aid") + def;
  Batch(db, sql, out, "2.1.3版本升级数据库失败", "2.1.3版本升级数据库成功", true);
}

// dravo_docs with the shorter alias that Step225 widens on MySQL. `long_title` matters on MySQL
// only: true keeps the title at 100 characters, false cuts it to 50.
std::string OldDocs(Engine e, bool if_missing, bool long_title) {
  std::string def = if_missing ? CreateIfMissing(e, "dravo_docs") : Create(e, "dravo_docs");
  if (Lite(e)) {
    def = Replace(def, "\"alias\" text(30)", "\"alias\" text(10)");
  } else {
    if (!long_title) def = Replace(def, "`title` varchar(100)", "`title` varchar(50)");
    def = Replace(def, "`alias` varchar(30)", "`alias` varchar(10)");
  }
  return def;
}

void Step214(Executor& db, Engine e, std::ostream& out) {
  Batch(db, DocsRules(e) + OldDocs(e, false, false), out, "2.1.4版本升级数据库失败", "2.1.4版本升级数据库成功", true);
}

void Step216(Executor& db, Engine e, std::ostream& out) {
  std::string sql = AddColumn(e, "dravo_drive", "def");
  if (!Lite(e)) {
    // Assigned and not appended: this takes the place of the statement built above, so that the
    // column is added once, here with a column comment.
    sql = "ALTER TABLE `dravo_drive` ADD COLUMN `def` int NOT NULL DEFAULT 0 COMMENT '是否默认';\n";
    for (const char* t : {"dravo_album", "dravo_files", "dravo_libfiles"})
      sql += Modify(t, "name", "varchar(200) NOT NULL DEFAULT ''");
    sql += Modify("dravo_aria2", "address", "varchar(200) NOT NULL DEFAULT ''");
  }
  Batch(db, sql, out, "2.1.6版本升级数据库失败", "2.1.6版本升级数据库成功");
}

void Step217(Executor& db, Engine e, std::ostream& out) {
  Batch(db, SetRule(67, "sort=8") + OldDocs(e, true, true), out, "2.1.7版本升级数据库失败", "2.1.7版本升级数据库成功");
  // Step214 inserts the same rows, and 109 is the last of them, so finding it means that the set
  // is in. Without this check a database coming from 2.1.4 or earlier would be given the ids
  // twice.
  if (!RuleExists(db, 109)) Batch(db, DocsRules(e), out, "升级文档管理数据库失败", "升级文档管理数据库成功");
}

void Step220(Executor& db, Engine e, std::ostream& out) {
  Batch(db, Rules(e, 110, 111), out, "升级2.2.0数据库失败", "升级2.2.0数据库成功");
}

void Step221(Executor& db, Engine e, std::ostream& out) {
  Batch(db, DropCreate(e, "dravo_auth_folder"), out, "升级2.2.1数据库失败", "升级2.2.1数据库成功");
}

void Step223(Executor& db, Engine e, std::ostream& out) {
  const bool s = Lite(e);
  std::string sql = DropCreate(e, "dravo_auth_lib") + Drop(e, "dravo_backup");
  // Spelled out here and not read from the install script. The table does not last: Step230 drops
  // it again.
  sql += s ? "CREATE TABLE \"dravo_backup\" (\n  \"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
             "  \"addtime\" integer NOT NULL DEFAULT 0,\n  \"version\" text(10) NOT NULL DEFAULT '',\n"
             "  \"sqltype\" text(10) NOT NULL DEFAULT ''\n);\n"
           : "CREATE TABLE `dravo_backup` (\n  `id` int NOT NULL AUTO_INCREMENT,\n  `addtime` int NOT NULL DEFAULT 0,\n"
             "  `version` varchar(10) NOT NULL DEFAULT '',\n  `sqltype` varchar(10) NOT NULL DEFAULT '',\n"
             "  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n";
  // Removes every rule below 33, the row 101 that Step212 put there included. Rule 33 itself stays
  // and gets a new title and path just below.
  sql += "DELETE FROM dravo_auth_rule WHERE pid=33;\nDELETE FROM dravo_auth_rule WHERE id IN (27,28);\n";
  sql += SetRule(25, "backpath='api/library'") + SetRule(26, "title='资料库列表', backpath='api/library/list'") +
         SetRule(29, "title='添加资料库'") + SetRule(31, "title='编辑资料库', backpath='api/library/update'") +
         SetRule(33, "title='文件可读写', backpath='api/library/readwrite'") + RuleRow(e, 112);
  Batch(db, sql, out, s ? "升级SQLite2.2.3数据库失败" : "升级MySQL2.2.3数据库失败",
        s ? "升级SQLite2.2.3数据库成功" : "升级MySQL2.2.3数据库成功");
}

void Step225(Executor& db, Engine e, std::ostream& out) {
  const bool s = Lite(e);
  std::string sql = SetRule(106, "isshow=0, title='在线文档'") + Rules(e, 113, 114) +
                    AddColumn(e, "dravo_users", "workwxuserid");
  if (!s) sql += Modify("dravo_docs", "alias", "varchar(30) NOT NULL DEFAULT ''");
  // On MySQL both lines are empty, so this step prints nothing there whether it succeeds or fails.
  Batch(db, sql, out, s ? "升级SQLite2.2.5数据库失败" : "", s ? "升级SQLite2.2.5数据库成功" : "");
}

// Shared by Step228 and Step229. The tables are dropped first, so calling it on a database that
// already uses them would empty them.
std::string Tuchuang(Engine e) {
  return RuleRow(e, 115) + DropCreate(e, "dravo_tuchuang") + DropCreate(e, "dravo_tuchuangfile");
}

void Step228(Executor& db, Engine e, std::ostream& out) {
  const bool s = Lite(e);
  Batch(db, Tuchuang(e), out, s ? "升级SQLite2.2.9数据库失败" : "", s ? "升级SQLite2.2.9数据库成功" : "");
}

void Step229(Executor& db, Engine e, std::ostream& out) {
  // Rule 115 comes from Tuchuang, so a database that has just been through Step228 leaves here.
  // Going on would insert the rule again and empty both tables.
  if (RuleExists(db, 115)) return;
  std::string sql = Tuchuang(e);
  if (!Lite(e)) {
    sql += Modify("dravo_album", "name", "varchar(200) NOT NULL DEFAULT ''");
    for (const char* t : {"dravo_files", "dravo_libfiles"}) {
      sql += Modify(t, "file_extension", "varchar(50) NOT NULL DEFAULT ''");
      sql += Modify(t, "content_type", "varchar(100) NOT NULL DEFAULT ''");
    }
    sql += Modify("dravo_users", "username", "varchar(32) NOT NULL DEFAULT ''");
    sql += Modify("dravo_users", "nickname", "varchar(32) NOT NULL DEFAULT ''");
    sql += Modify("dravo_users", "email", "varchar(50) NOT NULL DEFAULT ''");
  }
  Plain(db, e, out, sql, "2.3.0");
}

void Step230(Executor& db, Engine e, std::ostream& out) { Plain(db, e, out, Drop(e, "dravo_backup"), "2.3.1"); }

void Step231(Executor& db, Engine e, std::ostream& out) {
  // dravo_chat_msglist is made without leixing, the column that Step233 adds.
  std::string sql = DropCreate(e, "dravo_chat_friends") + DropCreate(e, "dravo_chat_friends_record") +
                    DropCreate(e, "dravo_chat_message") + Drop(e, "dravo_chat_msglist") +
                    Without(Create(e, "dravo_chat_msglist"), e, "leixing");
  if (!Lite(e)) sql += Modify("dravo_album", "name", "varchar(200) NOT NULL DEFAULT ''");
  Plain(db, e, out, sql, "2.3.2");
}

void Step233(Executor& db, Engine e, std::ostream& out) {
  std::string sql;
  for (const char* t : {"dravo_chat_group", "dravo_chat_group_message", "dravo_chat_group_user",
                        "dravo_chatgpt_msglist", "dravo_chatgpt_message"})
    sql += Create(e, t);
  sql += Lite(e) ? AddColumn(e, "dravo_chat_msglist", "leixing")
                 : "ALTER TABLE `dravo_chat_msglist` ADD COLUMN `leixing` int NOT NULL DEFAULT 0 COMMENT '0好友,1群聊';\n";
  // The row is inserted as the script has it now and then given the title of this stage; Step256,
  // Step257 and Step258 each set the title again.
  sql += RuleRow(e, 116) + SetRule(116, "title='ChatGPT'");
  // ForeignKeysOff acts on SQLite only, so for MySQL the batch itself switches the checks off and
  // on again.
  if (!Lite(e)) sql = "SET FOREIGN_KEY_CHECKS=0;\n" + sql + "SET FOREIGN_KEY_CHECKS=1;\n";
  Plain(db, e, out, sql, "2.3.4");
}

void Step236(Executor& db, Engine e, std::ostream& out) { Plain(db, e, out, DropCreate(e, "dravo_device"), "2.3.7"); }
void Step237(Executor& db, Engine e, std::ostream& out) {
  Plain(db, e, out, AddColumn(e, "dravo_album", "deviceid"), "2.3.8");
}
void Step238(Executor& db, Engine e, std::ostream& out) {
  Plain(db, e, out, AddColumn(e, "dravo_users", "twofa") + AddColumn(e, "dravo_users", "twofatoken"), "2.3.9");
}

void Step240(Executor& db, Engine e, std::ostream& out) {
  // remark is taken out because Step251 adds it. dravo_fields, made here, is also where the schema
  // version is recorded, so on a database that comes up through the steps the version is first
  // kept in the database from this step on.
  const std::string sql = Drop(e, "dravo_sharepay_jiesuan") +
                          Without(Create(e, "dravo_sharepay_jiesuan"), e, "remark") + DropCreate(e, "dravo_fields") +
                          AddColumn(e, "dravo_users", "bankname") +
                          AddColumnAs(e, "dravo_users", "account", "text(50) NOT NULL DEFAULT ''",
                                      "varchar(50) NOT NULL DEFAULT ''") +
                          Rules(e, 117, 120);
  Plain(db, e, out, sql, "2.4.1");
}

void Step241(Executor& db, Engine e, std::ostream& out) {
  Plain(db, e, out, SetRule(3, "sort=96") + AddColumn(e, "dravo_users", "avatar"), "2.5.0");
}

void Step251(Executor& db, Engine e, std::ostream& out) {
  // jsid and remark are the columns that Step205 and Step240 leave out when they make these
  // tables.
  Versioned(db, e, out,
            AddColumn(e, "dravo_sharepay", "jsid") + AddColumn(e, "dravo_sharepay_jiesuan", "remark") +
                AddColumn(e, "dravo_ploy", "forcepathstyle") + AddColumn(e, "dravo_ploy", "disablessl"),
            "2.5.2");
}

void Step252(Executor& db, Engine e, std::ostream& out) {
  Versioned(db, e, out,
            AddColumn(e, "dravo_library", "ployid") +
                AddColumnAs(e, "dravo_library", "type", "text NOT NULL DEFAULT ''", "varchar(20) NOT NULL DEFAULT ''"),
            "2.5.3");
}

void Step254(Executor& db, Engine e, std::ostream& out) {
  std::string sql = DropCreate(e, "dravo_user_ldap");
  if (!Lite(e)) sql = "SET FOREIGN_KEY_CHECKS=0;\n" + sql + "SET FOREIGN_KEY_CHECKS=1;\n";
  Versioned(db, e, out, sql, "2.5.5");
}

// Runs on MySQL only, as Modify requires; SQLite does not hold text to a declared length.
void Step255(Executor& db, Engine e, std::ostream& out) {
  Versioned(db, e, out,
            Modify("dravo_files", "path", "varchar(4096) NOT NULL DEFAULT ''") +
                Modify("dravo_libfiles", "path", "varchar(4096) NOT NULL DEFAULT ''"),
            "2.5.6");
}

// Drops the tables and makes them anew, so rows they held are lost. Compare Step257, which only
// fills gaps.
void Step256(Executor& db, Engine e, std::ostream& out) {
  Versioned(db, e, out, SetRule(116, "title='大语言模型'") + FkOff(e) + OldLlmTables(e, false) + FkOn(e), "2.5.7");
}

// Right after Step256 the tables exist and stay as they are. For a database that starts at this
// version without them, they are created here with their two first rows.
void Step257(Executor& db, Engine e, std::ostream& out) {
  Versioned(db, e, out, SetRule(116, "title='大语言模型'") + FkOff(e) + OldLlmTables(e, true) + FkOn(e), "2.5.8");
}

void Step258(Executor& db, Engine e, std::ostream& out) {
  const std::string fail = Line(e, "升级SQLite版本", "升级Mysql版本", "2.5.9", false);
  const std::string ok = Line(e, "升级SQLite版本", "升级Mysql版本", "2.5.9", true);
  const std::string sql = SetRule(116, "title='助手'") + RuleRow(e, 121) + AddColumn(e, "dravo_auth_group", "pid") +
                          AddColumn(e, "dravo_auth_group", "level") + AddColumn(e, "dravo_auth_group", "path") +
                          DropCreate(e, "dravo_auth_user");
  // The success line is held back, because the step is done only when the groups and memberships
  // below are filled in too.
  Batch(db, sql, out, fail, "");
  try {
    // Each existing group becomes a top-level one: the group with id 5 gets the path '/5'. By
    // default MySQL reads || as a logical OR, hence CONCAT there.
    db.Exec(Lite(e) ? "UPDATE dravo_auth_group SET path='/' || id" : "UPDATE dravo_auth_group SET path=CONCAT('/', id)");
    const auto users = db.Query(Lite(e) ? "SELECT id, group_id FROM dravo_users"
                                        : "SELECT id, group_id FROM dravo_users WHERE status=1");
    // Turns the single group kept on each user into a membership row marked as the default one. On
    // MySQL the query above takes only users whose status is 1.
    for (const auto& u : users)
      db.Exec("INSERT INTO dravo_auth_user (uid,groupid,status,def) VALUES (?,?,1,1)", u.Int("id"), u.Int("group_id"));
  } catch (const DatabaseError&) {
    // These statements do not go through Batch, so the failure line has to be printed here.
    out << fail << "\n";
    throw;
  }
  out << ok << "\n";
}

void Step2510(Executor& db, Engine e, std::ostream& out) {
  const std::string word = Lite(e) ? "sqlite" : "mysql";
  // The name is made from the engine's word: "sqlite260.sql" or "mysql260.sql".
  auto script = UpdateScript(word + "260.sql");
  if (!script) {
    out << "读取sql文件失败\n";
    throw DatabaseError("读取sql文件失败");
  }
  std::string sql(*script);
  if (Lite(e)) {
    // On SQLite the step runs in the run's own transaction: the script's own BEGIN and COMMIT
    // lines would end it early.
    std::string kept;
    std::size_t at = 0;
    while (at < sql.size()) {
      auto end = sql.find('\n', at);
      // The last line may lack a line break; it then ends where the text ends, and `at` goes past
      // the size, which stops the loop.
      if (end == std::string::npos) end = sql.size();
      std::string_view line(sql.data() + at, end - at);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
      // Only a line that is exactly one of the two words with its semicolon is dropped, after
      // trailing spaces and '\r' are cut for the comparison. "COMMIT;\r" goes, while any other
      // spelling is kept and would run.
      if (line != "BEGIN;" && line != "COMMIT;") kept.append(sql, at, end - at).push_back('\n');
      at = end + 1;
    }
    sql = std::move(kept);
  }
  Batch(db, sql, out, "升级" + word + "版本2.6.0数据库失败", "升级" + word + "版本2.6.0数据库成功");
}

// Must stay in ascending version order. RunMigrations goes through the list from the front and
// records each version it finishes, so a step placed before a newer one that has already been
// recorded would be skipped on such a database.
const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      {{"2.0.5", true, true}, Step205},   {{"2.0.7", false, true}, [](Executor& db, Engine e, std::ostream& out) {
         // Switched off for SQLite, since Modify writes MySQL syntax.
         Batch(db, Modify("dravo_ploy", "oddriver", "varchar(200) NOT NULL DEFAULT ''"), out,
               "添加SharePoint错误数据库修复失败", "添加SharePoint错误数据库修复成功", true);
       }},
      {{"2.1.2", false, true}, Step212},  {{"2.1.3", true, true}, Step213},   {{"2.1.4", true, true}, Step214},
      {{"2.1.6", true, true}, Step216},   {{"2.1.7", true, true}, Step217},   {{"2.2.0", true, true}, Step220},
      {{"2.2.1", true, true}, Step221},   {{"2.2.3", true, true}, Step223},   {{"2.2.5", true, true}, Step225},
      {{"2.2.8", true, true}, Step228},   {{"2.2.9", true, true}, Step229},   {{"2.3.0", true, true}, Step230},
      {{"2.3.1", true, true}, Step231},   {{"2.3.3", true, true}, Step233},   {{"2.3.6", true, true}, Step236},
      {{"2.3.7", true, true}, Step237},   {{"2.3.8", true, true}, Step238},   {{"2.4.0", true, true}, Step240},
      {{"2.4.1", true, true}, Step241},   {{"2.5.1", true, true}, Step251},   {{"2.5.2", true, true}, Step252},
      {{"2.5.4", true, true}, Step254},   {{"2.5.5", false, true}, Step255},  {{"2.5.6", true, true}, Step256},
      {{"2.5.7", true, true}, Step257},   {{"2.5.8", true, true}, Step258},   {{"2.5.10", true, true}, Step2510},
  };
  return steps;
}

// Corrections of stored rows that no version step made, applied on every run that reaches the
// program's version; each changes only rows still in the wrong form, so a second run does
// nothing. Failures are logged and do not stop the start, except that of the name columns,
// without which names that differ only in case or accents collide: its text is returned.
std::optional<std::string> Repairs(Executor& db) {
  try {
    // The rule of the administrators' share list named a path no route has.
    db.Exec("UPDATE dravo_auth_rule SET backpath='api/set/share' WHERE id=97 AND backpath='api/set/allshare'");
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("修复权限规则失败: ") + e.what());
  }
  // Docset aliases are unique (the saves rely on the index), and passcodes are kept as digests
  // longer than the passcodes were. An index that cannot be made (two docsets already share an
  // alias) is logged and tried again at the next run.
  try {
    if (db.engine() == Engine::Sqlite) {
      db.Exec("CREATE UNIQUE INDEX IF NOT EXISTS \"docs_alias\" ON \"dravo_docs\" (\"alias\" ASC)");
    } else {
      const auto width = db.QueryOne(
          "SELECT CHARACTER_MAXIMUM_LENGTH AS n FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() "
          "AND TABLE_NAME='dravo_docs' AND COLUMN_NAME='passcode'");
      // No row comes back when the table or column is absent, and then nothing is altered.
      if (width && width->Int("n") < 64) {
        db.Exec("ALTER TABLE `dravo_docs` MODIFY COLUMN `passcode` varchar(64) NOT NULL DEFAULT ''");
      }
      // MySQL has no "if not exists" for adding a key, so the index is looked up by name first;
      // adding it again would fail on each run.
      if (db.Query("SHOW INDEX FROM `dravo_docs` WHERE Key_name='docs_alias'").empty()) {
        db.Exec("ALTER TABLE `dravo_docs` ADD UNIQUE KEY `docs_alias` (`alias`)");
      }
    }
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("修复文档别名索引失败: ") + e.what());
  }
  // The devices and memberships of a user are read by user on every signed-in request: older
  // schemas had no index for it, so that each request read the whole table.
  try {
    const bool lite = db.engine() == Engine::Sqlite;
    // On SQLite the script runs every time, so it has to bear repeating. On MySQL it runs only
    // while dravo_device has no index that starts with uid; that one table stands for all that the
    // script changes.
    if (lite || db.Query("SHOW INDEX FROM `dravo_device` WHERE Column_name='uid' AND Seq_in_index=1").empty()) {
      auto script = UpdateScript(lite ? "sqlite261uid.sql" : "mysql261uid.sql");
      // Caught just below and logged, like a failed statement, so a script that cannot be found
      // does not stop the start.
      if (!script) throw DatabaseError("读取sql文件失败");
      db.ExecScript(std::string(*script));
    }
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("修复用户索引失败: ") + e.what());
  }
  // WebDAV passwords are stored as digests of 45 characters; older MySQL schemas held 30.
  if (db.engine() == Engine::Mysql) {
    try {
      const auto width = db.QueryOne(
          "SELECT CHARACTER_MAXIMUM_LENGTH AS n FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() "
          "AND TABLE_NAME='dravo_webdav' AND COLUMN_NAME='password'");
      if (width && width->Int("n") < 100) {
        auto script = UpdateScript("mysql261.sql");
        if (!script) throw DatabaseError("读取sql文件失败");
        db.ExecScript(std::string(*script));
      }
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("修复WebDAV密码列失败: ") + e.what());
    }
    // Identifiers compare byte for byte, trailing spaces too ("w.txt " is not "w.txt"), and names
    // hold 255 characters. The script changes dravo_files last, so a run cut short is run again
    // whole at the next start.
    try {
      // The collation is asked of the server and then put into the script, so the comparison below
      // and the change itself use the same one.
      const std::string collation = NamesCollation(db);
      const auto name = db.QueryOne(
          "SELECT COLLATION_NAME AS c, CHARACTER_MAXIMUM_LENGTH AS n FROM information_schema.COLUMNS WHERE "
          "TABLE_SCHEMA=DATABASE() AND TABLE_NAME='dravo_files' AND COLUMN_NAME='name'");
      // Either a different collation or a length under 255 calls for the script. Once both are
      // right, later runs do only this query.
      if (name && (name->Text("c") != collation || name->Int("n") < 255)) {
        auto script = UpdateScript("mysql261names.sql");
        if (!script) throw DatabaseError("读取sql文件失败");
        db.ExecScript(WithNamesCollation(*script, collation));
      }
    } catch (const DatabaseError& e) {
      // Returned and not logged: RunMigrations makes it a failure under the program's version, and
      // Updatesql then ends the process.
      return std::string("修复名称列失败（数据库账号需要 ALTER 权限）: ") + e.what();
    }
  }
  return std::nullopt;
}

bool SameVersion(std::string_view a, std::string_view b) {
  // CheckVersion(a, b) is true when b is the newer one, so two versions are the same when neither
  // is newer than the other.
  return !utils::CheckVersion(a, b) && !utils::CheckVersion(b, a);
}

// The `field` value under which dravo_fields keeps the version; the reader and the writer below
// both depend on it.
constexpr const char* kVersionField = "schema_version";

// A database from before Step240 may lack the table, and querying it would then throw. Asking the
// catalogue first makes that an ordinary answer.
bool HasFieldsTable(Executor& db) {
  const bool lite = Lite(db.engine());
  const auto n = db.QueryOne(lite ? "SELECT count(*) AS n FROM sqlite_master WHERE type='table' AND name='dravo_fields'"
                                  : "SELECT count(*) AS n FROM information_schema.TABLES WHERE "
                                    "TABLE_SCHEMA=DATABASE() AND TABLE_NAME='dravo_fields'");
  return n && n->Int("n") > 0;
}

// Foreign keys stay off on the migrating connection (SQLite ignores the switch inside a
// transaction, and the steps drop and re-create tables that others point at), on again after.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(Session& s) : s_(s) {
    if (s_.engine() == Engine::Sqlite) s_.ExecScript("PRAGMA foreign_keys = false");
  }
  ~ForeignKeysOff() {
    if (s_.engine() != Engine::Sqlite) return;
    // A destructor must not let an exception out, so a failure here is only logged.
    try {
      s_.ExecScript("PRAGMA foreign_keys = true");
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("启用外键约束失败: ") + e.what());
    }
  }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  Session& s_;
};

}  // namespace

std::optional<std::string> StoredSchemaVersion(Executor& db) {
  if (!HasFieldsTable(db)) return std::nullopt;
  // Should the field have several rows, the one with the highest id counts. An empty value is
  // treated below like no record, so that the caller falls back to the settings file.
  auto row = db.QueryOne("select value from dravo_fields where field=? order by id desc limit 1", kVersionField);
  if (!row || row->Text("value").empty()) return std::nullopt;
  return row->Text("value");
}

void WriteSchemaVersion(Executor& db, std::string_view version) {
  if (!HasFieldsTable(db)) return;  // a database older than the table: the settings file keeps it
  // Delete and insert leave a single row for the field, whether or not there was one before.
  db.Exec("delete from dravo_fields where field=?", kVersionField);
  db.Exec("insert into dravo_fields (field,value,addtime) values (?,?,?)", kVersionField, version,
          static_cast<int64_t>(std::time(nullptr)));
}

// No version step makes these tables. EnsureLaterTables creates them from the install script on
// each run that gets that far, so a name added here needs a definition in that script for both
// engines.
const std::vector<std::string>& LaterTables() {
  static const std::vector<std::string> tables{"dravo_journal", "dravo_storageproblem"};
  return tables;
}

void EnsureLaterTables(Executor& db) {
  // Made with the identifiers' collation of this server, as a fresh install makes them.
  const std::string collation = db.engine() == Engine::Mysql ? NamesCollation(db) : std::string();
  for (const auto& t : LaterTables()) {
    // Does nothing to a table that exists, so columns it gained since have to be added separately,
    // as is done for `server` at the end.
    const std::string def = CreateIfMissing(db.engine(), t);
    db.ExecScript(collation.empty() ? def : WithNamesCollation(def, collation));
  }
  // Account passwords are kept in the slow hash's text form (about 100 characters); older MySQL
  // schemas, and the backups made from them, held 64.
  if (db.engine() == Engine::Mysql) {
    const auto width = db.QueryOne(
        "SELECT CHARACTER_MAXIMUM_LENGTH AS n FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() "
        "AND TABLE_NAME='dravo_users' AND COLUMN_NAME='password'");
    // After the widening the length is no longer under 255, so the script is not run again.
    if (width && width->Int("n") < 255) {
      auto script = UpdateScript("mysql261password.sql");
      if (!script) throw DatabaseError("读取sql文件失败");
      db.ExecScript(*script);
    }
  }
  // Columns these tables gained after they first shipped: the server that signs a journal row.
  const bool lite = Lite(db.engine());
  const auto has = db.QueryOne(lite ? "SELECT count(*) AS n FROM pragma_table_info('dravo_journal') WHERE name='server'"
                                    : "SELECT count(*) AS n FROM information_schema.COLUMNS WHERE "
                                      "TABLE_SCHEMA=DATABASE() AND TABLE_NAME='dravo_journal' AND COLUMN_NAME='server'");
  // Returns from the whole function. A correction added after this line would not be reached on
  // databases that already have the column.
  if (has && has->Int("n") > 0) return;
  auto script = UpdateScript(lite ? "sqlite261journal.sql" : "mysql261journal.sql");
  if (!script) throw DatabaseError("读取sql文件失败");
  db.ExecScript(*script);
}

// The steps' versions and engine flags without the functions that run them, copied once on the
// first call.
const std::vector<MigrationStep>& MigrationSteps() {
  static const std::vector<MigrationStep> steps = [] {
    std::vector<MigrationStep> out;
    for (const auto& s : Steps()) out.push_back(s.info);
    return out;
  }();
  return steps;
}

MigrationResult RunMigrations(DB& handle, std::string_view sqltype, std::string_view config_version,
                              std::ostream& out) {
  MigrationResult result;
  // One session serves the whole run: the foreign key switch belongs to a connection, so
  // statements on another one would run with the checks on.
  Session db = handle.Acquire();
  // The database's own record rules; the settings file's copy serves a database made before it.
  const std::optional<std::string> recorded = StoredSchemaVersion(db);
  const std::string stored = recorded ? *recorded : std::string(config_version);
  // Returned with neither a version nor a failure, and with nothing written. Updatesql recognises
  // a newer database by exactly that.
  if (utils::CheckVersion(kProgramVersion, stored)) return result;  // newer than this program: left alone
  // Any text other than "mysql" counts as SQLite.
  const Engine engine = sqltype == "mysql" ? Engine::Mysql : Engine::Sqlite;
  std::optional<std::string> reached;
  auto fail = [&](std::string_view v, const std::string& error) {
    DLOG_ERROR("升级数据库步骤" + std::string(v) + "失败: " + error);
    result.failed = std::string(v);
    result.error = error;
    // The last step that was completed in this run, or nothing when none was, so that the settings
    // file never gets ahead of the database.
    result.version = reached;
    return result;
  };
  // Declared after the session and therefore destroyed before it: whichever way the function
  // returns, the checks are switched on again while the connection is still held.
  ForeignKeysOff fk(db);
  for (const auto& step : Steps()) {
    const std::string_view v = step.info.version;
    // A step of the same version as the stored one runs again. With "2.5.4" stored, 2.5.2 is
    // skipped, 2.5.4 is repeated and 2.5.5 follows on MySQL; the catch below tolerates a failure
    // of the repeated step.
    if (utils::CheckVersion(v, stored)) continue;  // the stored version is newer than this step
    if (!(engine == Engine::Sqlite ? step.info.sqlite : step.info.mysql)) continue;
    // Noted before the step runs, so a step that fails is in the list too.
    result.ran.emplace_back(v);
    try {
      // A step and the version it reaches are one transaction: SQLite takes back a step that
      // failed half-way, tables and rows alike. MySQL commits each change of a table at once, so
      // there the version is recorded right after the step.
      if (engine == Engine::Sqlite) {
        // When the step or the recording throws, the commit is not reached and the transaction's
        // destructor rolls both back.
        Transaction tx(db);
        step.run(tx, engine, out);
        WriteSchemaVersion(tx, v);
        tx.Commit();
      } else {
        step.run(db, engine, out);
        WriteSchemaVersion(db, v);
      }
    } catch (const DatabaseError& e) {
      // Only the step that equals the stored version may fail without ending the run. With an
      // empty stored version there is nothing to compare with, so any failure counts.
      if (!stored.empty() && SameVersion(v, stored)) {
        // The program that wrote this version may have made these changes already.
        DLOG_WARNING("升级数据库步骤" + std::string(v) + "未完成（可能已应用）: " + e.what());
        // Leaves `reached` and the recorded version as they were, and goes on with the next step.
        continue;
      }
      return fail(v, e.what());
    }
    reached = std::string(v);
  }
  try {
    // Comes after the steps and before the program's version is recorded, so a failure here is
    // tried again at the next start.
    EnsureLaterTables(db);
  } catch (const DatabaseError& e) {
    return fail(kProgramVersion, e.what());
  }
  if (auto fatal = Repairs(db)) return fail(kProgramVersion, *fatal);
  try {
    // The program's version is written last. Had it been recorded earlier, a later failure would
    // leave a database that looks finished, and the next run would skip its remaining steps.
    WriteSchemaVersion(db, kProgramVersion);
  } catch (const DatabaseError& e) {
    return fail(kProgramVersion, e.what());
  }
  result.version = kProgramVersion;
  return result;
}

void Updatesql() {
  settings::Config cfg = settings::GetConfig();
  // The settings file's version matters only when the database holds no record of its own.
  const MigrationResult r = RunMigrations(GetDB(), cfg.sqltype, cfg.version, std::cout);
  // The settings file mirrors the database's record, a newer program's included.
  std::optional<std::string> mirror = r.version;
  // No version and no failure means that RunMigrations left a newer database alone. Its record is
  // read here so that the message below can name the version that is needed.
  if (!mirror && !r.failed) {
    try {
      mirror = StoredSchemaVersion(GetDB());
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("读取数据库版本失败: ") + e.what());
    }
  }
  // A database a newer program has written may hold what this one cannot read (passwords in a
  // newer form would all look wrong): the start stops, and nothing of it is changed.
  if (mirror && utils::CheckVersion(kProgramVersion, *mirror)) {
    const std::string why = "数据库版本 " + *mirror + " 比本程序 " + kProgramVersion + " 新: 请用 " + *mirror +
                            " 或更新的程序启动；要退回旧版本，请恢复升级前备份的数据库和配置文件";
    DLOG_ERROR(why);
    std::cerr << why << std::endl;
    log::Flush();
    std::exit(1);
  }
  // Done before the check for a failed upgrade, so the steps that were completed are mirrored even
  // when a later one failed. The file is not touched when it already agrees.
  if (mirror && *mirror != cfg.version) {
    try {
      // Only the version changes; the rest is read again under the writers' lock.
      settings::UpdateConfig([&](settings::Config& latest) { latest.version = *mirror; });
    } catch (const std::exception& e) {
      // Not fatal: where the database has its own record, that one is used at the next start and
      // the copy is attempted again.
      std::cout << "更新版本号失败" << std::endl;
      DLOG_ERROR(std::string("更新版本号失败: ") + e.what());
    }
  }
  // The process ends here and does not serve requests on a schema that is only partly upgraded.
  // The next start resumes from the version last recorded.
  if (r.failed) {
    std::cout << r.error << std::endl;
    std::cerr << utils::LocalTimestamp() << " 升级数据库失败" << std::endl;
    log::Flush();
    std::exit(1);
  }
}

}  // namespace dravo::database
