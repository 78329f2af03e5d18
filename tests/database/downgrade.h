// Older databases for the upgrade tests: a freshly installed database with the changes of the
// version steps after a given version undone.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "database/database.h"
#include "utils/util.h"

namespace dravo::test {

namespace db = database;

// SQLite refuses to drop a column an index names: such indexes go first (an older database had
// none of them; the start makes them again).
inline void DropColumns(db::Executor& ex, const std::string& table, const std::vector<std::string>& columns) {
  for (const auto& c : columns) {
    if (ex.engine() == db::Engine::Sqlite) {
      for (const auto& ix : ex.Query("select name, sql from sqlite_master where type='index' and tbl_name=? and sql is not null",
                                     table)) {
        const std::string sql = ix.Text("sql");
        const auto open = sql.find('(');
        const std::string cols = open == std::string::npos ? "" : "," + sql.substr(open + 1) ;
        auto word = [&](char before, char after) {
          return cols.find(std::string(1, before) + c + after) != std::string::npos;
        };
        if (word(',', ',') || word(',', ')') || word(',', ' ') || word(' ', ',') || word(' ', ')') || word('"', '"'))
          ex.ExecScript("DROP INDEX \"" + ix.Text("name") + "\"");
      }
    }
    ex.ExecScript("ALTER TABLE " + table + " DROP COLUMN " + c);
  }
}

// Undoes, on a freshly installed database, what the steps after `version` add, so that the
// database looks like one written by that older program.
inline void Downgrade(db::Executor& ex, const std::string& version) {
  auto before = [&](const char* step) { return dravo::utils::CheckVersion(version, step); };
  auto drop = [&](std::initializer_list<const char*> tables) {
    for (const char* t : tables) ex.ExecScript(std::string("DROP TABLE ") + t);
  };
  auto rules = [&](int from, int to) { ex.Exec("delete from dravo_auth_rule where id>=? and id<=?", from, to); };
  // Tables that came after the last step.
  if (before("2.6.1")) drop({"dravo_journal", "dravo_storageproblem"});
  // Tables that only the last step brings.
  if (before("2.5.10")) drop({"dravo_tuchuang_group_file", "dravo_album_group_file", "dravo_tuchuang_group", "dravo_album_device"});
  if (before("2.0.5")) {
    drop({"dravo_capacitypack", "dravo_cdkey", "dravo_expired", "dravo_notice", "dravo_order", "dravo_report",
          "dravo_userbind", "dravo_vipgroup", "dravo_sharepay"});
    DropColumns(ex, "dravo_share", {"userid", "paydownload", "amount", "downlimit", "canpreview", "youxiaoqi",
                                    "linkshare", "useuser", "usegroup"});
    ex.ExecScript("ALTER TABLE dravo_share ADD COLUMN sharetype int NOT NULL DEFAULT 0");
    ex.ExecScript("ALTER TABLE dravo_share ADD COLUMN touid int NOT NULL DEFAULT 0");
    DropColumns(ex, "dravo_drive", {"addition", "used"});
    DropColumns(ex, "dravo_users", {"amount"});
    rules(67, 100);
    ex.Exec("update dravo_auth_rule set pid=0, backpath='old' where id in (64,65,66)");
    ex.Exec("insert into dravo_share (share_id, file_id) values ('s1', 'f1')");
    ex.Exec("insert into dravo_files (file_id, share) values ('f1', 1)");
  }
  if (before("2.1.3")) {
    rules(102, 105);
    DropColumns(ex, "dravo_download", {"aid"});
    drop({"dravo_aria2"});
  }
  if (before("2.1.4")) {
    rules(106, 109);
    drop({"dravo_docs"});
  }
  if (before("2.1.6")) DropColumns(ex, "dravo_drive", {"def"});
  if (before("2.2.0")) rules(110, 111);
  if (before("2.2.3")) rules(112, 112);
  if (before("2.2.5")) {
    rules(113, 114);
    DropColumns(ex, "dravo_users", {"workwxuserid"});
  }
  if (before("2.2.8")) rules(115, 115);
  if (before("2.3.3")) {
    rules(116, 116);
    drop({"dravo_chat_group_message", "dravo_chat_group_user", "dravo_chat_group", "dravo_chatgpt_message",
          "dravo_chatgpt_msglist"});
    DropColumns(ex, "dravo_chat_msglist", {"leixing"});
  }
  if (before("2.3.7")) DropColumns(ex, "dravo_album", {"deviceid"});
  if (before("2.3.8")) DropColumns(ex, "dravo_users", {"twofa", "twofatoken"});
  if (before("2.4.0")) {
    rules(117, 120);
    DropColumns(ex, "dravo_users", {"bankname", "account"});
  }
  if (before("2.4.1")) {
    ex.Exec("update dravo_auth_rule set sort=10 where id=3");
    DropColumns(ex, "dravo_users", {"avatar"});
  }
  if (before("2.5.1")) {
    if (!before("2.0.5")) DropColumns(ex, "dravo_sharepay", {"jsid"});
    DropColumns(ex, "dravo_sharepay_jiesuan", {"remark"});
    DropColumns(ex, "dravo_ploy", {"forcepathstyle", "disablessl"});
  }
  if (before("2.5.2")) DropColumns(ex, "dravo_library", {"ployid", "type"});
  if (before("2.5.8")) {
    ex.Exec("delete from dravo_auth_rule where id=121");
    if (!before("2.3.3")) ex.Exec("update dravo_auth_rule set title='ChatGPT' where id=116");
    ex.Exec("drop table dravo_auth_user");
    DropColumns(ex, "dravo_auth_group", {"pid", "level", "path"});
  }
  // Rows that the old program had: accounts, and language-model and album data that the last
  // step re-creates.
  ex.Exec("insert into dravo_users (id,group_id,username,status) values (1,2,'admin',1),(2,1,'off',0),(3,1,'bob',1)");
  ex.Exec("update dravo_llm_providers set apikey='sk-old', status=1");
  ex.Exec("insert into dravo_album_group (uid,title) values (1,'old')");
}

}  // namespace dravo::test
