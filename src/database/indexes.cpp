#include "database/indexes.h"

#include <string>
#include <string_view>

namespace dravo::database {

namespace {

struct Index {
  const char* name;
  const char* table;
  const char* sqlite_columns;
  const char* mysql_columns;  // text columns of MySQL indexes take a prefix length; null: none made
  // A unique index; rows that repeat its key are reduced to the oldest (lowest id) before it is
  // made, so that an older database that holds them can take it.
  bool unique = false;
};

constexpr Index kIndexes[] = {
    // The folder listing's filter and its default order (folders first, newest first), so that a
    // page of a large folder is read in order instead of sorted.
    {"idx_files_tree", "dravo_files", "uid,drive_id,p_file_id,status,type,updatetime",
     "uid,drive_id,p_file_id,status,type,updatetime"},
    {"idx_files_fileid", "dravo_files", "file_id", "file_id"},
    // A name in a folder (uploads, instant uploads, renames and every clash check), so that the
    // check does not read the whole folder.
    {"idx_files_name", "dravo_files", "uid,drive_id,p_file_id,name", "uid,drive_id,p_file_id,name(191)"},
    {"idx_files_hash", "dravo_files", "drive_id,content_hash", "drive_id,content_hash"},
    {"idx_files_object", "dravo_files", "object", "object(191)"},
    {"idx_libfiles_tree", "dravo_libfiles", "libid,p_file_id,status,type,updatetime",
     "libid,p_file_id,status,type,updatetime"},
    {"idx_libfiles_fileid", "dravo_libfiles", "file_id", "file_id"},
    {"idx_libfiles_name", "dravo_libfiles", "libid,p_file_id,name", "libid,p_file_id,name(191)"},
    {"idx_libfiles_hash", "dravo_libfiles", "libid,content_hash", "libid,content_hash"},
    // The album lists: the owner's live or trashed items, newest capture first.
    {"idx_album_list", "dravo_album", "uid,status,creationDate", "uid,status,creationDate"},
    // The backup's "already backed up" look-up by content hash.
    {"idx_album_hash", "dravo_album", "drive_id,filehash", "drive_id,filehash"},
    // An item is in a group at most once, however many additions run at the same moment.
    {"idx_album_group_member", "dravo_album_group_file", "groupid,albumid", "groupid,albumid", true},
    // A serial names one hosted file, and a hosted file is in a group at most once, however many
    // uploads or additions run at the same moment.
    {"idx_tuchuangfile_sn", "dravo_tuchuangfile", "sn", "sn", true},
    {"idx_tuchuang_group_member", "dravo_tuchuang_group_file", "groupid,tcfileid", "groupid,tcfileid", true},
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
    // A user is a group's member at most once, however many additions run at the same moment; the
    // history pages a group's messages by id.
    {"idx_chat_group_member", "dravo_chat_group_user", "groupid,uid", "groupid,uid", true},
    {"idx_chat_group_message_group", "dravo_chat_group_message", "groupid,id", "groupid,id"},
    // Paid services: a notification finds its order or sale by number, a redemption its code; a
    // purchase finds the buyer's sale of a share by account or browser; the seller's lists, the
    // withdrawal and the settlement find sales by seller and by request.
    {"idx_order_sn", "dravo_order", "sn", "sn"},
    {"idx_cdkey_sn", "dravo_cdkey", "sn", "sn"},
    {"idx_sharepay_sn", "dravo_sharepay", "sn", "sn"},
    {"idx_sharepay_buyer", "dravo_sharepay", "uid,sid", "uid,sid"},
    {"idx_sharepay_browser", "dravo_sharepay", "browserid,sid", "browserid,sid"},
    {"idx_sharepay_seller", "dravo_sharepay", "suid,status", "suid,status"},
    {"idx_sharepay_jsid", "dravo_sharepay", "jsid", "jsid"},
    {"idx_sharepay_jiesuan_uid", "dravo_sharepay_jiesuan", "uid", "uid"},
    // Every signed-in page and road finds the user's drives, shares and WebDAV accounts by user,
    // a share by its id or its entry, and a sign-in (WebDAV's on every request) its account by
    // name or address.
    {"idx_drive_uid", "dravo_drive", "uid", "uid"},
    {"idx_share_owner", "dravo_share", "uid,drive_id", "uid,drive_id"},
    {"idx_share_shareid", "dravo_share", "share_id", "share_id"},
    {"idx_share_fileid", "dravo_share", "file_id", "file_id"},
    {"idx_webdav_uid", "dravo_webdav", "uid", "uid"},
    {"idx_users_username", "dravo_users", "username", "username"},
    {"idx_users_email", "dravo_users", "email", "email"},
    // A job's own record in the journal (an unzip's promise) by its kind and folder: without it
    // the record's removal read every row of the journal and, on MariaDB, locked them all against
    // the steps that other jobs' batches record and remove meanwhile (deadlocks).
    {"idx_journal_job", "dravo_journal", "op,src", "op,src(191)"},
    // A unit's steps by their batch, removed once they ran (each batch of a long job removes its
    // own): without it every removal read the whole journal. MySQL's table has it (`batch`).
    {"idx_journal_batch", "dravo_journal", "batch", nullptr},
};

// Keeps the oldest row of each key of a unique index that is about to be made.
void DropRepeats(Executor& db, const Index& ix) {
  const std::string t = ix.table, cols = ix.sqlite_columns;
  std::string join;
  for (size_t start = 0; start <= cols.size();) {
    size_t end = cols.find(',', start);
    if (end == std::string::npos) end = cols.size();
    const std::string c = cols.substr(start, end - start);
    join += (join.empty() ? "" : " and ") + ("a." + c + "=b." + c);
    start = end + 1;
  }
  if (db.engine() == Engine::Sqlite) {
    db.Exec("delete from \"" + t + "\" where id not in (select min(id) from \"" + t + "\" group by " + cols + ")");
  } else {
    db.Exec("delete a from `" + t + "` a join `" + t + "` b on " + join + " and a.id>b.id");
  }
}

// The capture time of album items is Unix seconds of any date: older MySQL schemas hold it in a
// 32-bit column, where the zero time of a photo without a date does not fit.
void WidenAlbumDates(Executor& db) {
  if (db.engine() != Engine::Mysql) return;
  auto col = db.QueryOne(
      "select data_type from information_schema.columns where table_schema=database() and table_name='dravo_album' "
      "and column_name='creationDate'");
  if (!col || col->Text("data_type") == "bigint") return;
  db.Exec("ALTER TABLE `dravo_album` MODIFY COLUMN `creationDate` bigint NOT NULL DEFAULT 0");
}

// The shape of a large tree as the planner is told before a table has statistics of its own
// (sqlite_stat1: rows, then rows per distinct value of each leading run of the index's columns):
// an id names one entry, a name in a folder one, a content one or two, and a drive or library
// holds many entries. Without them a fresh table looks as if every index were as narrow as its
// number of columns, and the owner's index, which reads the whole drive, wins over the id's.
struct Seed {
  const char* table;
  const char* index;
  const char* stat;
};

constexpr Seed kSeeds[] = {
    {"dravo_files", "idx_files_tree", "1000000 100000 100000 50 50 25 2"},
    {"dravo_files", "idx_files_fileid", "1000000 1"},
    {"dravo_files", "idx_files_name", "1000000 100000 100000 50 1"},
    {"dravo_files", "idx_files_hash", "1000000 100000 2"},
    {"dravo_files", "idx_files_object", "1000000 2"},
    {"dravo_libfiles", "idx_libfiles_tree", "1000000 100000 50 50 25 2"},
    {"dravo_libfiles", "idx_libfiles_fileid", "1000000 1"},
    {"dravo_libfiles", "idx_libfiles_name", "1000000 100000 50 1"},
    {"dravo_libfiles", "idx_libfiles_hash", "1000000 100000 2"},
};

}  // namespace

std::string UseIndex(Engine engine, std::string_view index) {
  const std::string name(index);
  return engine == Engine::Sqlite ? " INDEXED BY \"" + name + "\"" : " FORCE INDEX (`" + name + "`)";
}

void SeedStatistics(Executor& db) {
  if (db.engine() != Engine::Sqlite) return;
  // ANALYZE of the schema table alone makes sqlite_stat1 when it is missing and reads nothing else.
  db.Exec("ANALYZE sqlite_schema");
  bool wrote = false;
  for (const auto& seed : kSeeds) {
    if (!db.Query("select 1 from sqlite_stat1 where tbl=? and idx=?", seed.table, seed.index).empty()) continue;
    if (db.Query("select 1 from sqlite_master where type='index' and name=?", seed.index).empty()) continue;
    db.Exec("insert into sqlite_stat1 (tbl,idx,stat) values (?,?,?)", seed.table, seed.index, seed.stat);
    wrote = true;
  }
  // The planner of this connection reads them now; the other connections when they next load the schema.
  if (wrote) db.Exec("ANALYZE sqlite_schema");
}

void EnsureIndexes(Executor& db) {
  WidenAlbumDates(db);
  for (const auto& ix : kIndexes) {
    const std::string kind = ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
    if (db.engine() == Engine::Sqlite) {
      if (ix.unique && db.Query("select name from sqlite_master where type='index' and name=?", ix.name).empty())
        DropRepeats(db, ix);
      db.Exec(kind + "IF NOT EXISTS \"" + ix.name + "\" ON \"" + ix.table + "\" (" + ix.sqlite_columns + ")");
      continue;
    }
    if (!ix.mysql_columns) continue;
    auto found = db.QueryOne(
        "select count(*) as n from information_schema.statistics where table_schema=database() and table_name=? "
        "and index_name=?",
        ix.table, ix.name);
    if (found && found->Int("n") > 0) continue;
    if (ix.unique) DropRepeats(db, ix);
    db.Exec(kind + "`" + ix.name + "` ON `" + ix.table + "` (" + ix.mysql_columns + ")");
  }
  SeedStatistics(db);
}

}  // namespace dravo::database
