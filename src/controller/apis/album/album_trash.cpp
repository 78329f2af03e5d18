// The album trash (status 0 of dravo_album, apart from the drive's own trash), permanent deletion
// with the item's files, the devices that backed up, and album groups.
#include "controller/apis/album/album.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/album/album_common.h"
#include "controller/apis/common.h"
#include "controller/apis/tuchuang/hosting.h"
#include "controller/apis/tuchuang/request.h"
#include "database/database.h"
#include "database/schema.h"
#include "database/unit.h"
#include "files/access/drive.h"
#include "log/logger.h"
#include "router/bind.h"
#include "router/common_post.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/paths.h"

namespace dravo::controller::apis {

using database::DatabaseError;
using database::Value;
using nlohmann::json;
using utils::HttpError;

namespace {

// The shared body reader of the trash routes: a body whose "fileids" yields no list is refused
// here, before a statement is built from it.
std::vector<std::string> FileIdsOrFail(router::Context& c) {
  const json m = BindObject(c, "数据提交错误");
  auto ids = TextList(m, "fileids");
  if (!ids) throw HttpError("参数错误");
  return *ids;
}

// Values are matched to question marks by position, so `head` must hold those that stand before
// the "in (...)" list, in order. With two ids, SetStatus passes status, uid, id1, id2 for its four
// marks. `head` is taken by value and extended.
std::vector<Value> WithIds(std::vector<Value> head, const std::vector<std::string>& ids) {
  for (const auto& id : ids) head.emplace_back(id);
  return head;
}

// Trashing and restoring are one update of the status column; no file on disk is touched. The uid
// in the condition keeps other users' items out, and ids that match no row change nothing but are
// still answered with `done`.
void SetStatus(router::Context& c, int status, const char* fail, const char* done) {
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  const auto ids = FileIdsOrFail(c);
  database::OrFail(fail, [&] {
    database::GetDB().ExecValues("update dravo_album set status=? where uid=? and file_id in (" +
                                     database::Placeholders(ids.size()) + ")",
                                 WithIds({Value{std::int64_t{status}}, Value{uid}}, ids));
  });
  c.JSON(200, {{"status", 1}, {"msg", done}});
}

// Removes one file of an item beneath `root`: only a regular file (a link is removed itself, a
// folder never). A missing file counts as removed. The error's text on failure.
std::optional<std::string> RemoveFileBeneath(const std::string& root, const std::string& abs) {
  auto rel = album::RelBeneath(root, abs);
  if (!rel) return std::nullopt;  // not ours to remove
  // A path that does not resolve beneath the root is treated like one outside it: nothing is
  // removed and no error is reported, so the caller goes on.
  auto resolved = utils::ResolveBeneath(root, *rel);
  if (!resolved) return std::nullopt;
  struct stat st{};
  // lstat describes a link itself, not its target, so a link to a folder does not count as a
  // folder below and is unlinked.
  if (::lstat(resolved->c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::string("stat ") + resolved->string() + ": " + std::strerror(errno);
  }
  // Reported only in the log: the caller sees no error and still deletes the item's row.
  if (S_ISDIR(st.st_mode)) {
    DLOG_ERROR("album item path is a folder, left in place: " + resolved->string());
    return std::nullopt;
  }
  // The file may vanish between lstat and unlink; that too counts as removed.
  if (::unlink(resolved->c_str()) != 0 && errno != ENOENT)
    return std::string("remove ") + resolved->string() + ": " + std::strerror(errno);
  return std::nullopt;
}

// Deletes one trashed item: its full-size file, its cover and mid rendition (unless another row
// still names that cover, as older items sharing a content hash may), then its row.
void RemoveItem(int64_t uid, const models::Album& row) {
  auto& db = database::GetDB();
  std::optional<models::Drive> drive;
  // A failed query ends the deletion with the row kept. A drive that is simply not found leaves
  // `drive` empty: the full-size file is skipped and the rest goes on.
  database::OrFail("删除文件失败", [&] { drive = files::access::LoadDrive(uid, row.drive_id); });
  if (drive) {
    // Thrown before the row is deleted, so the item stays in the trash and can be deleted again;
    // files already gone do not hinder the second attempt.
    if (auto err = RemoveFileBeneath(album::AlbumRoot(*drive, uid), row.path)) throw HttpError("删除文件失败", *err);
  }
  // Only a cover whose path contains "/album/" is a candidate for removal; other covers stay on
  // disk.
  if (row.cover.find("/album/") != std::string::npos) {
    // Starts as true so that a failed lookup keeps the cover: a leftover file is preferred to a
    // cover missing from another row.
    bool shared = true;
    try {
      // The lookup is not limited to `uid`: a row of another user that names the same cover also
      // keeps it.
      shared = db.QueryOne("select id from dravo_album where cover=? and id<>? limit 1", row.cover, row.id).has_value();
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("album cover lookup: ") + e.what());
    }
    if (!shared) {
      const std::string thumbs = album::ThumbPath();
      // The results of both removals are dropped, so a thumbnail that cannot be removed does not
      // keep the item in the trash.
      RemoveFileBeneath(thumbs, row.cover);
      RemoveFileBeneath(thumbs, album::MidBeside(row.cover, row.extension));
    }
  }
  // The row goes last because it holds the only paths this code uses to find the files.
  database::OrFail("删除数据失败", [&] { db.Exec("delete from dravo_album where id=?", row.id); });
}

// The text must end inside its where clause, since TrueDeleteAlbums appends a further condition,
// and its one question mark is the uid. With status=0 an item outside the trash is never selected,
// even when its id is named. RemoveItem needs the id, drive, path, cover and extension from here.
constexpr const char* kDeleteColumns =
    "select id,drive_id,path,name,status,cover,filehash,extension,file_id from dravo_album where uid=? and status=0";

// Reads all matching rows before removing the first. No transaction spans the items: if the third
// of five fails, the first two are gone, the other three keep their rows and the request ends with
// the error.
void RemoveRows(int64_t uid, const std::string& sql, const std::vector<Value>& params) {
  std::vector<models::Album> rows;
  database::OrFail("信息错误", [&] {
    for (const auto& r : database::GetDB().QueryValues(sql, params)) {
      models::Album a;
      models::FromRow(r, a);
      rows.push_back(std::move(a));
    }
  });
  for (const auto& row : rows) RemoveItem(uid, row);
}

// The group `groupid` of `uid`; refuses with "获取数据失败" otherwise.
void GroupOrFail(database::Executor& db, int64_t uid, int64_t groupid) {
  // Callers run this before touching dravo_album_group_file, whose statements here carry a group
  // id but no uid.
  auto g = database::OrFail("获取数据失败", [&] {
    return db.QueryOne("select id from dravo_album_group where id=? and uid=?", groupid, uid);
  });
  if (!g) throw HttpError("获取数据失败");
}

// The row ids of the user's items among `fileids` (any status); refuses when there are none.
std::vector<int64_t> ItemIdsOrFail(database::Executor& db, int64_t uid, const std::vector<std::string>& fileids) {
  if (fileids.empty()) throw HttpError("获取数据失败");
  std::vector<int64_t> ids;
  // Ids that belong to nobody or to another user drop out silently: of three ids with one foreign,
  // two row ids come back.
  database::OrFail("获取数据失败", [&] {
    for (const auto& r : db.QueryValues("select id from dravo_album where uid=? and file_id in (" +
                                            database::Placeholders(fileids.size()) + ")",
                                        WithIds({Value{uid}}, fileids)))
      ids.push_back(r.Int("id"));
  });
  if (ids.empty()) throw HttpError("获取数据失败");
  return ids;
}

}  // namespace

void DeleteAlbums(router::Context& c) { SetStatus(c, 0, "删除文件错误", "删除成功"); }

void AlbumRestore(router::Context& c) { SetStatus(c, 1, "还原文件错误", "还原成功"); }

void TrueDeleteAlbums(router::Context& c) {
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  const auto ids = FileIdsOrFail(c);
  RemoveRows(uid, std::string(kDeleteColumns) + " and file_id in (" + database::Placeholders(ids.size()) + ")",
             WithIds({Value{uid}}, ids));
  c.JSON(200, {{"status", 1}, {"msg", "删除成功"}});
}

void AlbumClearTrash(router::Context& c) {
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  RemoveRows(uid, kDeleteColumns, {Value{uid}});
  c.JSON(200, {{"status", 1}, {"msg", "清空回收站成功"}});
}

void GetAlbumDeviceList(router::Context& c) {
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  auto& db = database::GetDB();
  // The uid stands first so that this one vector also serves the second query, which asks for uid
  // and then the device ids.
  std::vector<Value> params{Value{uid}};
  database::OrFail("获取失败", [&] {
    // There is no condition on status, so devices whose items are all in the trash are listed too.
    for (const auto& r : db.Query("select distinct deviceid from dravo_album where uid=?", uid))
      params.emplace_back(r.Text("deviceid"));
  });
  std::vector<models::Device> devices;
  // A size of 1 means only the uid, thus no device: the second query is skipped and the answer
  // carries an empty list.
  if (params.size() > 1) {
    database::OrFail("获取失败", [&] {
      for (const auto& r : db.QueryValues("select * from dravo_device where uid=? and deviceid in (" +
                                              database::Placeholders(params.size() - 1) + ")",
                                          params)) {
        models::Device d;
        models::FromRow(r, d);
        devices.push_back(std::move(d));
      }
    });
  }
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", devices}});
}

void GetAlbumGroupList(router::Context& c) {
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  // The bound value is dropped; the list depends on the uid alone.
  router::BindStrict<router::CommonPost>(c);
  auto groups = database::OrFail("获取失败", [&] {
    return database::GetDB().Select<models::AlbumGroup>(
        "select * from dravo_album_group where uid=? order by sort desc, id desc", uid);
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", groups}});
}

void SaveAlbumGroup(router::Context& c) {
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  const auto g = router::BindStrict<models::AlbumGroup>(c);
  database::RequireFits("dravo_album_group", "title", g.title, "分组名称");
  auto& db = database::GetDB();
  // An id of 0 or below asks for a new group; a positive one names the group to change.
  if (g.id <= 0) {
    auto taken = database::OrFail("保存失败", [&] {
      return db.QueryOne("select id from dravo_album_group where uid=? and title=? limit 1", uid, g.title);
    });
    if (taken) throw HttpError("分组名称已经存在");
    database::OrFail("保存失败", [&] {
      db.Exec("insert into dravo_album_group (uid,title,sort,addtime) values (?,?,?,?)", uid, g.title, g.sort,
              static_cast<int64_t>(std::time(nullptr)));
    });
  } else {
    // The group's own id is left out of the search, so saving it with an unchanged title, for
    // instance to alter only `sort`, is not refused as a duplicate.
    auto taken = database::OrFail("更新失败", [&] {
      return db.QueryOne("select id from dravo_album_group where uid=? and title=? and id<>? limit 1", uid, g.title,
                         g.id);
    });
    if (taken) throw HttpError("分组名称已经存在");
    database::OrFail("更新失败", [&] {
      db.Exec("update dravo_album_group set title=?, sort=? where id=? and uid=?", g.title, g.sort, g.id, uid);
    });
  }
  c.JSON(200, {{"status", 1}, {"msg", "保存成功"}});
}

void DelAlbumGroup(router::Context& c) {
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  const auto g = router::BindStrict<models::AlbumGroup>(c);
  auto& db = database::GetDB();
  // Looked up first so that an unknown or foreign id is answered as a missing group and not as a
  // successful deletion.
  auto found = database::OrFail("删除失败", [&] {
    return db.QueryOne("select id from dravo_album_group where id=? and uid=?", g.id, uid);
  });
  if (!found) throw HttpError("分组不存在");
  // The memberships go with the group (ON DELETE CASCADE).
  database::OrFail("删除失败", [&] { db.Exec("delete from dravo_album_group where id=? and uid=?", g.id, uid); });
  c.JSON(200, {{"status", 1}, {"msg", "删除成功"}});
}

void AddAlbumToGroup(router::Context& c) {
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  const auto req = router::BindStrict<router::CommonPost>(c);
  auto& db = database::GetDB();
  GroupOrFail(db, uid, req.groupid);
  const auto ids = ItemIdsOrFail(db, uid, req.fileids);
  // One membership per item and group: the unique key keeps additions at the same moment from
  // inserting it twice.
  const std::string insert = std::string(db.engine() == database::Engine::Sqlite ? "insert or ignore" : "insert ignore") +
                             " into dravo_album_group_file (groupid,albumid,addtime) values (?,?,?)";
  const auto now = static_cast<int64_t>(std::time(nullptr));
  // Each insert stands alone: after a failure the earlier memberships remain, and repeating the
  // request passes over them.
  for (int64_t id : ids) database::OrFail("添加失败", [&] { db.Exec(insert, req.groupid, id, now); });
  c.JSON(200, {{"status", 1}, {"msg", "添加成功"}});
}

void RemoveAlbumFromGroup(router::Context& c) {
  const auto req = router::BindStrict<tuchuang::CommonTcReq>(c);
  const int64_t uid = UserID(c);
  // Taking items out of a group is guarded by the image-hosting right, not the album right.
  tuchuang::RequireTuchuangRight(uid);
  auto& db = database::GetDB();
  GroupOrFail(db, uid, req.groupid);
  const auto ids = ItemIdsOrFail(db, uid, req.fileids);
  // The group id matches the first question mark and the item ids follow. WithIds takes text ids,
  // so the numeric ones are appended here.
  std::vector<Value> params{Value{req.groupid}};
  for (int64_t id : ids) params.emplace_back(id);
  // Only memberships are deleted; the album items stay, and items that were not in the group are
  // passed over.
  database::OrFail("删除数据失败", [&] {
    db.ExecValues("delete from dravo_album_group_file where groupid=? and albumid in (" +
                      database::Placeholders(ids.size()) + ")",
                  params);
  });
  c.JSON(200, {{"status", 1}, {"msg", "删除成功"}});
}

}  // namespace dravo::controller::apis
