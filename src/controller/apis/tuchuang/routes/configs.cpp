// Hosting configurations: list, save, default, delete, the output format of copied links, and
// the month folder of a configuration.
#include "controller/apis/tuchuang/routes/tuchuang.h"

#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "controller/apis/tuchuang/hosting.h"
#include "controller/apis/tuchuang/routes/common.h"
#include "database/schema.h"
#include "database/unit.h"
#include "drive/request/context.h"
#include "files/access/drive.h"
#include "files/tree/onedrive.h"
#include "log/logger.h"
#include "router/bind.h"
#include "router/context.h"
#include "router/request.h"
#include "settings/config.h"
#include "utils/utils.h"

namespace dravo::controller::apis::tuchuang {

namespace ft = files::tree;
using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;

CommonTcReq BindTc(router::Context& c, const char* msg) {
  auto req = router::BindLenient<CommonTcReq>(c);
  if (!req) throw HttpError(400, -1, msg);
  return *req;
}

template <class T>
T BindRecord(router::Context& c, const char* msg) {
  auto req = router::BindLenient<T>(c);
  if (!req) throw HttpError(400, -1, msg);
  return *req;
}
// The body of BindRecord sits in this file, so other sources that include common.h link against
// these two instantiations. A third record type needs its own line here, or its callers fail to
// link.
template models::Tuchuang BindRecord<models::Tuchuang>(router::Context&, const char*);
template models::TuchuangGroup BindRecord<models::TuchuangGroup>(router::Context&, const char*);

namespace {

const database::TxMessages kTx{"建立事务错误", "提交事务失败", "撤销失败"};

// A configuration's drive is the caller's, and its folder the drive's top ("root") or a live
// folder of that drive.
bool ValidBinding(int64_t uid, int64_t driveid, const std::string& folderid) {
  // The drive is loaded under the caller's uid, and the folder is then looked up inside that
  // drive's scope. A folder id taken from a different drive therefore gives false.
  auto drive = database::OrFail("参数错误", [&] { return files::access::LoadDrive(uid, driveid); });
  if (!drive || folderid.empty()) return false;
  // "root" is accepted without a folder look-up, but only after the drive itself was found.
  if (folderid == "root") return true;
  const auto s = ft::TreeScope::Personal(uid, *drive);
  auto t = database::OrFail("参数错误", [&] { return ft::LiveFolder(database::GetDB(), s, folderid); });
  return t.has_value();
}

// Keeps the mark on a folder in step with its use by a configuration: 1 when one is bound to it, 0
// when it is released. DeleteTuchuangFiles refuses entries whose special is above 0.
void SetSpecial(database::Executor& tx, int64_t uid, const std::string& folderid, int flag) {
  tx.Exec("update dravo_files set special=? where uid=? and file_id=?", flag, uid, folderid);
}

// One lock per configuration for the month folder's look-up and creation.
std::mutex& MonthLock(int64_t tcid) {
  // The guard protects the map alone and is released on return, so callers of different
  // configurations do not wait for each other's folder work. Entries are not erased, and each
  // mutex is held through a pointer, so the returned reference stays valid while other ids are
  // added.
  static std::mutex guard;
  static std::map<int64_t, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> g(guard);
  auto& m = locks[tcid];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

void GetTuchuangList(router::Context& c) {
  // The bound value is not used. The call is here so that a malformed body is answered with 400
  // before anything else happens.
  BindTc(c, "参数错误");
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  // Left joins keep a configuration in the list when its drive or folder row is missing. An inner
  // join would hide it, and the user could no longer pick it for deletion.
  auto rows = database::OrFail("获取失败", [&] {
    return database::GetDB().Select<models::Tuchuang>(
        "select a.*,coalesce(b.name,'') as drivename,c.path as folderpath from dravo_tuchuang a "
        "left join dravo_drive b on b.id=a.driveid left join dravo_files c on c.file_id=a.folderid "
        "where a.uid=? order by a.id desc",
        uid);
  });
  // The fallback goes into the reply only; the stored setting stays empty.
  std::string fmt = settings::GetConfig().outputfmt;
  if (fmt.empty()) fmt = "Markdown";
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", rows}, {"outputfmt", fmt}});
}

void SaveTuchuang(router::Context& c) {
  const auto t = BindRecord<models::Tuchuang>(c, "参数错误");
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  database::RequireFits("dravo_tuchuang", "title", t.title, "图库名称");
  database::InTransaction(database::GetDB(), kTx, [&](database::Transaction& tx) {
    // Folders are unique per drive: the tops of two drives are two folders. A clash is answered
    // first; only then is the binding checked to be the caller's own drive and folder.
    const char* taken = "select id from dravo_tuchuang where (title=? or (folderid=? and driveid=?)) and uid=?";
    // An id below 1 means a new configuration. With title "a" on folder F of drive 1 already
    // saved, "b" on folder F of drive 2 passes, while "b" on folder F of drive 1 or "a" on any
    // folder is a clash.
    if (t.id < 1) {
      if (database::OrFail("保存失败", [&] { return tx.QueryOne(taken, t.title, t.folderid, t.driveid, uid); }))
        throw HttpError("该图库名称或文件夹已存在");
      if (!ValidBinding(uid, t.driveid, t.folderid)) throw HttpError("参数错误");
      // The old default is cleared before the insert, while the new row does not exist yet, so the
      // statement needs no exclusion for it.
      if (t.def == 1)
        database::OrFail("保存失败", [&] { tx.Exec("update dravo_tuchuang set def=0 where uid=?", uid); });
      database::OrFail("添加失败", [&] {
        tx.Exec("insert into dravo_tuchuang (uid,title,driveid,folderid,addtime,def) values (?,?,?,?,?,?)", uid, t.title,
                t.driveid, t.folderid, static_cast<int64_t>(std::time(nullptr)), t.def);
        SetSpecial(tx, uid, t.folderid, 1);
      });
      return;
    }
    // The row being saved has to be left out, or saving a configuration with its title and folder
    // unchanged would clash with itself.
    std::string taken_by_other(taken);
    taken_by_other += " and id<>?";
    if (database::OrFail("保存失败", [&] {
          return tx.QueryOne(taken_by_other, t.title, t.folderid, t.driveid, uid, t.id);
        }))
      throw HttpError("该图库名称或文件夹已存在");
    if (!ValidBinding(uid, t.driveid, t.folderid)) throw HttpError("参数错误");
    database::OrFail("保存失败", [&] {
      // The old folder has to be read before the update overwrites it; afterwards there would be
      // no way to tell which folder to release.
      auto before = tx.QueryOne("select folderid from dravo_tuchuang where id=? and uid=?", t.id, uid);
      tx.Exec("update dravo_tuchuang set title=?,driveid=?,folderid=?,def=? where id=? and uid=?", t.title, t.driveid,
              t.folderid, t.def, t.id, uid);
      // Moving from folder F1 to F2 sets F1 to 0 and F2 to 1. When the folder id is the same, the
      // marks are left alone. No row was found for this user and id when `before` is empty, and
      // then no mark changes.
      if (before && before->Text("folderid") != t.folderid) {
        SetSpecial(tx, uid, before->Text("folderid"), 0);
        SetSpecial(tx, uid, t.folderid, 1);
      }
      // Runs after the row itself was written with def=1, so the id is excluded here to keep that
      // value.
      if (t.def == 1) tx.Exec("update dravo_tuchuang set def=0 where uid=? and id<>?", uid, t.id);
    });
  });
  c.Envelope(1, "保存成功");
}

void SetTuchuangDef(router::Context& c) {
  const auto req = BindTc(c, "参数错误");
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  // Between the two updates two rows can carry def=1. The shared transaction keeps that state from
  // being committed.
  database::InTransaction(database::GetDB(), kTx, [&](database::Transaction& tx) {
    database::OrFail("保存失败", [&] {
      tx.Exec("update dravo_tuchuang set def=1 where uid=? and id=?", uid, req.id);
      tx.Exec("update dravo_tuchuang set def=0 where uid=? and id<>?", uid, req.id);
    });
  });
  c.Envelope(1, "保存成功");
}

void DeleteTuchuang(router::Context& c) {
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  const auto req = BindTc(c, "绑定数据失败");
  if (req.id <= 0) throw HttpError("参数错误");
  auto& db = database::GetDB();
  // The folder id is fetched ahead of the deletion because the row that holds it is gone by the
  // time the mark is cleared.
  auto tc = database::OrFail("信息错误", [&] {
    return db.QueryOne("select id,folderid from dravo_tuchuang where id=? and uid=?", req.id, uid);
  });
  if (!tc) throw HttpError("信息错误");
  // The hosted rows' group memberships go with them (ON DELETE CASCADE).
  database::InTransaction(db, kTx, [&](database::Transaction& tx) {
    // The configuration, its hosted rows and the folder's mark change together. The pictures'
    // drive entries are not deleted by these statements; the folder just loses its special mark.
    database::OrFail("删除失败", [&] {
      tx.Exec("delete from dravo_tuchuang where id=? and uid=?", req.id, uid);
      tx.Exec("delete from dravo_tuchuangfile where tcid=? and uid=?", req.id, uid);
      SetSpecial(tx, uid, tc->Text("folderid"), 0);
    });
  });
  c.Envelope(1, "删除成功");
}

void SetTuchuangOutput(router::Context& c) {
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  const auto req = BindTc(c, "数据提交错误");
  try {
    // The format is one value in the site's settings, not a column per user, so a change shows in
    // the list reply of every user.
    settings::UpdateConfig([&](settings::Config& cfg) { cfg.outputfmt = req.outputfmt; });
  } catch (const std::exception& e) {
    throw HttpError("数据提交错误", e.what());
  }
  c.Envelope(1, "设置成功");
}

std::optional<ft::Target> createTuchuangFolder(int64_t uid, const models::Tuchuang& tc, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 give "2026-3". The month is not
  // padded. This text is the key of the look-up below, so another format would start a second
  // folder for a month that already has one.
  const std::string month = std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1);
  try {
    auto drive = files::access::LoadDrive(uid, tc.driveid);
    if (!drive) return std::nullopt;
    const auto s = ft::TreeScope::Personal(uid, *drive);
    auto& db = database::GetDB();
    // Held until the function returns, so it covers the look-up, the creation on the storage and
    // the insert. If it were released in between, two uploads could both miss the folder and both
    // insert a row.
    std::lock_guard<std::mutex> one(MonthLock(tc.id));
    if (auto found = ft::FindNamed(db, s, tc.folderid, month)) {
      // A file of that name is no folder to file pictures below.
      if (found->type != "folder") {
        DLOG_ERROR("hosting month folder " + month + " is held by a file in " + tc.folderid);
        return std::nullopt;
      }
      return ft::Target{found->file_id, found->deep, found->path};
    }
    // Needed for more than the existence check: the new row takes its path and depth from the
    // parent.
    auto parent = ft::LiveFolder(db, s, tc.folderid);
    if (!parent) {
      DLOG_ERROR("hosting folder " + tc.folderid + " of configuration " + std::to_string(tc.id) + " is gone");
      return std::nullopt;
    }
    const std::string path = parent->path + "/" + month;
    std::string object;
    // The storage folder comes before the row. If making it fails, the function leaves without
    // inserting, so no row points to a folder that was not made. Other storage kinds get the row
    // alone, with an empty object.
    if (s.OneDrive()) {
      auto client = ft::OneDriveClient(drive->ployid);
      client->CreateFolder(drive::request::Context(), s.ContentPath(parent->path), month);
      object = s.ContentPath(path);
    } else if (s.Local()) {
      const std::string dir = s.ContentPath(path);
      // A directory that is already there is accepted, for example one left by an attempt that
      // made it but failed to insert the row.
      if (!utils::PathExist(dir)) {
        if (auto err = utils::MkdirWithCreatePath(dir)) {
          DLOG_ERROR("hosting month folder " + dir + ": " + *err);
          return std::nullopt;
        }
      }
    }
    models::Files f;
    f.file_id = ft::NewFileId();
    f.p_file_id = tc.folderid;
    f.name = month;
    f.addtime = f.updatetime = now;
    f.status = 1;
    f.type = "folder";
    f.path = path;
    f.deep = parent->deep + 1;
    f.object = object;
    ft::InsertEntry(db, s, f);
    return ft::Target{f.file_id, f.deep, f.path};
  } catch (const std::exception& e) {
    // Exceptions end here as nullopt, so callers have a single failure to handle;
    // CreateTuchuangFile answers it with its own message.
    DLOG_ERROR(std::string("hosting month folder: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace dravo::controller::apis::tuchuang
