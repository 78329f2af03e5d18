#include "controller/database/indexes.h"

#include <string>

namespace dravo::controller::database {

namespace {

struct Index {
  const char* name;
  const char* table;
  const char* sqlite_columns;
  const char* mysql_columns;  // text columns of MySQL indexes take a prefix length
};

constexpr Index kIndexes[] = {
    // The folder listing's filter and its default order (folders first, newest first), so that a
    // page of a large folder is read in order instead of sorted.
    {"idx_files_tree", "dravo_files", "uid,drive_id,p_file_id,status,type,updatetime",
     "uid,drive_id,p_file_id,status,type,updatetime"},
    {"idx_files_fileid", "dravo_files", "file_id", "file_id"},
    {"idx_files_hash", "dravo_files", "drive_id,content_hash", "drive_id,content_hash"},
    {"idx_files_object", "dravo_files", "object", "object(191)"},
    {"idx_libfiles_tree", "dravo_libfiles", "libid,p_file_id,status,type,updatetime",
     "libid,p_file_id,status,type,updatetime"},
    {"idx_libfiles_fileid", "dravo_libfiles", "file_id", "file_id"},
    // Every library right and the readable-library condition look grants up by library.
    {"idx_auth_lib_libid", "dravo_auth_lib", "libid", "libid"},
    // A user's copies of one conversation (history, clearing, the newest copy of the list) and
    // the unread marks.
    {"idx_chat_message_owner", "dravo_chat_message", "uid,friendid", "uid,friendid"},
    {"idx_chat_message_unread", "dravo_chat_message", "touid,hasread", "touid,hasread"},
    {"idx_chat_message_pid", "dravo_chat_message", "pid", "pid"},
    {"idx_chat_msglist_owner", "dravo_chat_msglist", "uid,touid,leixing", "uid,touid,leixing"},
    {"idx_chat_friends_pair", "dravo_chat_friends", "uid,friendid", "uid,friendid"},
    {"idx_chat_friends_record_pair", "dravo_chat_friends_record", "uid,fromuid", "uid,fromuid"},
};

}  // namespace

void EnsureIndexes(Executor& db) {
  for (const auto& ix : kIndexes) {
    if (db.engine() == Engine::Sqlite) {
      db.Exec("CREATE INDEX IF NOT EXISTS \"" + std::string(ix.name) + "\" ON \"" + ix.table + "\" (" +
              ix.sqlite_columns + ")");
      continue;
    }
    auto found = db.QueryOne(
        "select count(*) as n from information_schema.statistics where table_schema=database() and table_name=? "
        "and index_name=?",
        ix.table, ix.name);
    if (found && found->Int("n") > 0) continue;
    db.Exec("CREATE INDEX `" + std::string(ix.name) + "` ON `" + ix.table + "` (" + ix.mysql_columns + ")");
  }
}

}  // namespace dravo::controller::database
