// Hosted files: the public link under the anti-hotlink rule, the owner's list, deletion (with the
// drive entries into the trash) and hosting groups.
#include "controller/apis/tuchuang/routes/tuchuang.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "controller/apis/delivery/delivery.h"
#include "controller/apis/tuchuang/hosting.h"
#include "controller/apis/tuchuang/routes/common.h"
#include "database/search.h"
#include "database/unit.h"
#include "drive/auth/auth.h"
#include "files/access/drive.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/onedrive.h"
#include "log/logger.h"
#include "router/context.h"
#include "router/delivery.h"
#include "router/referer.h"
#include "router/request.h"
#include "settings/config.h"
#include "utils/paging.h"
#include "utils/paths.h"
#include "utils/util.h"

namespace dravo::controller::apis::tuchuang {

namespace ft = files::tree;
using database::DatabaseError;
using database::Value;
using nlohmann::json;
using utils::HttpError;

namespace {

// The view counter of the public link. Each request's view is committed before it is answered,
// but the views of requests that arrive together share one transaction (one update per serial):
// the first request that finds no write running writes what is pending, the others wait for the
// write that holds theirs, or write the next batch themselves. One commit per batch instead of
// one per view keeps the counter off the delivery's path under load.
class ViewCounter {
 public:
  void Add(int64_t id) {
    std::unique_lock<std::mutex> lock(mu_);
    ++pending_[id];
    const uint64_t mine = open_;
    while (done_ <= mine) {
      if (writing_) {
        cv_.wait(lock);
        continue;
      }
      writing_ = true;
      std::map<int64_t, int64_t> batch;
      batch.swap(pending_);
      const uint64_t number = open_++;
      lock.unlock();
      Write(batch);
      lock.lock();
      done_ = number + 1;
      writing_ = false;
      cv_.notify_all();
    }
  }

 private:
  static void Write(const std::map<int64_t, int64_t>& batch) {
    try {
      auto& db = database::GetDB();
      database::Transaction tx(db);
      for (const auto& [id, n] : batch) tx.Exec("update dravo_tuchuangfile set hasview=hasview+? where id=?", n, id);
      tx.Commit();
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("hosted file views: ") + e.what());
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, int64_t> pending_;
  uint64_t open_ = 0;  // the number of the batch that pending_ will become
  uint64_t done_ = 0;  // every batch below this number is written
  bool writing_ = false;
};

ViewCounter& Views() {
  static ViewCounter counter;
  return counter;
}

bool RefererPasses(const router::Context& c) {
  try {
    // The settings as they are now, without parsing the file again for every picture.
    return router::CheckReferer(settings::FreshConfig()->referer, c.Header("Referer"));
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("anti-hotlink rule: ") + e.what());
    return false;
  }
}

// A link to the signed delivery route `route` of `file_id`, on the site's own address.
void RedirectSigned(router::Context& c, const std::string& route, const std::string& file_id) {
  auto signer = drive::auth::General();
  if (!signer) throw HttpError("获取文件失败", "hosting link: no signer");
  auto link = signer->SignURI(route + file_id + "?type=download", 900);
  if (!link.error.empty()) throw HttpError("获取文件失败", "hosting link: " + link.error);
  c.Redirect(302, router::SiteBase(c) + link.url);
}

std::vector<Value> WithIds(std::vector<Value> head, const std::vector<std::string>& ids) {
  for (const auto& id : ids) head.emplace_back(id);
  return head;
}

void GroupOrFail(database::Executor& db, int64_t uid, int64_t groupid) {
  auto g = database::OrFail("获取数据失败", [&] {
    return db.QueryOne("select id from dravo_tuchuang_group where id=? and uid=?", groupid, uid);
  });
  if (!g) throw HttpError("获取数据失败");
}

// The ids of the caller's hosted files named (by drive entry) in `fileids`; "获取数据失败" when none.
std::vector<int64_t> HostedIdsOrFail(database::Executor& db, int64_t uid, const std::vector<std::string>& fileids) {
  if (fileids.empty()) throw HttpError("获取数据失败");
  auto rows = database::OrFail("获取数据失败", [&] {
    return db.QueryValues("select id from dravo_tuchuangfile where uid=? and file_id in (" +
                              database::Placeholders(fileids.size()) + ")",
                          WithIds({Value{uid}}, fileids));
  });
  if (rows.empty()) throw HttpError("获取数据失败");
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.Int("id"));
  return ids;
}

std::vector<int64_t> MembersOrFail(database::Executor& db, int64_t groupid) {
  auto rows = database::OrFail("获取数据失败", [&] {
    return db.Query("select tcfileid from dravo_tuchuang_group_file where groupid=?", groupid);
  });
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.Int("tcfileid"));
  return ids;
}

// Deletes the caller's hosted rows of `fileids`; their group memberships go with them (ON DELETE
// CASCADE).
void DropHostedRows(database::Executor& db, int64_t uid, const std::vector<std::string>& fileids) {
  db.ExecValues("delete from dravo_tuchuangfile where uid=? and file_id in (" + database::Placeholders(fileids.size()) +
                    ")",
                WithIds({Value{uid}}, fileids));
}

// The hosted rows of `fileids` go, and the drive entries `entries` into their drives' trash: the
// rows in one unit, the disk renames after its commit, then the notices and the OneDrive moves.
// Only the caller's entries that its hosted rows name are given here.
void TrashHosted(int64_t uid, const std::vector<std::string>& fileids, const std::vector<models::Files>& entries) {
  struct DriveWork {
    ft::TreeScope s;
    std::unique_ptr<ft::Journal> disk;
    std::unique_ptr<drive::onedrive::Client> onedrive;
    std::vector<ft::Notice> notices;
    std::vector<ft::OneDriveMove> moves;
  };
  std::map<int64_t, DriveWork> drives;
  for (const auto& e : entries) {
    if (drives.count(e.drive_id)) continue;
    auto drive = database::OrFail("清除文件失败", [&] { return files::access::LoadDrive(uid, e.drive_id); });
    if (!drive) throw HttpError("清除文件失败", "hosted file in a missing drive " + std::to_string(e.drive_id));
    DriveWork w{ft::TreeScope::Personal(uid, *drive), nullptr, nullptr, {}, {}};
    w.disk = std::make_unique<ft::Journal>(w.s.root);
    if (w.s.OneDrive()) w.onedrive = ft::OneDriveClient(drive->ployid);
    drives.emplace(e.drive_id, std::move(w));
  }
  const std::time_t now = std::time(nullptr);
  bool dropped = false;  // a failure before the hosted rows went is answered as their own
  try {
    database::InTransaction(database::GetDB(), {"清除文件失败", "清除文件失败", "清除文件失败"},
                            [&](database::Transaction& tx) {
      dropped = false;
      database::OrFail("删除失败", [&] { DropHostedRows(tx, uid, fileids); });
      dropped = true;
      for (const auto& listed : entries) {
        auto& w = drives.at(listed.drive_id);
        // Read again inside the unit: an earlier entry of the request may have moved it.
        auto e = ft::GetEntry(tx, w.s, listed.file_id, 1);
        if (!e) continue;
        const std::string name = ft::Trash(tx, w.s, *e, now, *w.disk);
        w.notices.push_back({hub::kFileSyncDelete, ft::SyncEntry(listed, listed.path)});
        if (w.onedrive) w.moves.push_back({e->object, w.s.ContentPath("/trash"), name, e->id, 0, false});
      }
      for (auto& [id, w] : drives) w.disk->Record(tx);
    });
  } catch (const DatabaseError& e) {
    throw HttpError("清除文件失败", e.what());
  } catch (const HttpError& e) {
    if (!dropped && e.http == 200) throw;
    throw HttpError("清除文件失败", e.msg + (e.detail.empty() ? "" : ": " + e.detail));
  }
  bool failed = false;
  for (auto& [id, w] : drives) {
    if (auto err = w.disk->Finish(database::GetDB())) {
      DLOG_ERROR("hosted files to the trash: " + *err);
      failed = true;
    }
    ft::SendNotices(w.s, w.notices);
    if (w.onedrive) ft::StartOneDriveMoves(*w.onedrive, std::move(w.moves));
  }
  if (failed) throw HttpError("清除文件失败");
}

}  // namespace

void GetPublicTuchuang(router::Context& c) {
  if (!RefererPasses(c)) throw HttpError(403, -1, "您没有权限");
  auto& db = database::GetDB();
  auto hosted = database::OrFail("不存在", [&] {
    return db.Get<models::TuchuangFile>("select * from dravo_tuchuangfile where sn=? limit 1", c.Param("tcsn"));
  });
  if (!hosted) throw HttpError("不存在");
  Views().Add(hosted->id);
  auto entry = database::OrFail("获取文件失败", [&] { return ft::FindEntry(db, ft::Table::Files, hosted->file_id); });
  if (!entry) {
    // A picture hosted from a team library is delivered by the library's signed route.
    auto lib = database::OrFail("获取文件失败", [&] { return ft::FindEntry(db, ft::Table::LibFiles, hosted->file_id); });
    if (!lib) throw HttpError("获取文件失败", "hosted file " + hosted->sn + " names no entry");
    return RedirectSigned(c, "/getlibfile/", lib->file_id);
  }
  auto drive = database::OrFail("获取存储空间失败", [&] { return files::access::LoadDrive(entry->uid, entry->drive_id); });
  if (!drive) throw HttpError("获取存储空间失败", "hosted file in a missing drive " + std::to_string(entry->drive_id));
  if (files::stores::drivecommon::ParseStoreKind(drive->type) != files::stores::drivecommon::StoreKind::Local)
    return RedirectSigned(c, "/getfile/", entry->file_id);
  const std::filesystem::path root = std::filesystem::path(drive->path) / std::to_string(entry->uid);
  router::FileReply reply;
  reply.content_type = delivery::DeliveryContentType(entry->file_extension);
  reply.user_content = true;
  if (!router::ServeFileBeneath(c, root, entry->path, reply)) throw HttpError(404, -1, "文件不存在");
}

void GetTuchuangFiles(router::Context& c) {
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  const auto req = BindTc(c, "绑定数据失败");
  std::string sql = "select * from dravo_tuchuangfile where uid=?";
  std::vector<Value> params{Value{uid}};
  if (req.tcid > 0) {
    sql += " and tcid=?";
    params.emplace_back(req.tcid);
  }
  if (req.groupid > 0) {
    sql += " and id in (select tcfileid from dravo_tuchuang_group_file where groupid=?)";
    params.emplace_back(req.groupid);
  }
  std::string keywords = req.keywords;
  keywords.erase(0, keywords.find_first_not_of(' '));
  keywords.erase(keywords.find_last_not_of(' ') + 1);
  if (!keywords.empty()) {
    sql += " and " + database::LikeIgnoringCase(database::GetDB().engine(), "name");
    params.emplace_back("%" + keywords + "%");
  }
  static const std::set<std::string> columns{"id", "uid", "tcid", "sn", "file_id", "name", "addtime", "hasview"};
  const bool known = columns.count(req.order_by) > 0;
  if (known && req.order_direction == "ascend") {
    sql += " order by " + req.order_by + " asc";
  } else if (known && req.order_direction == "descend") {
    sql += " order by " + req.order_by + " desc";
  } else {
    sql += " order by addtime desc";
  }
  if (req.page > 0 && req.limit > 0) {
    sql += " limit ? offset ?";
    params.emplace_back(req.limit);
    params.emplace_back(utils::PageOffset(req.page, req.limit));
  }
  auto rows = database::OrFail("获取失败", [&] {
    std::vector<models::TuchuangFile> out;
    for (const auto& r : database::GetDB().QueryValues(sql, params)) {
      models::TuchuangFile f;
      FromRow(r, f);
      out.push_back(std::move(f));
    }
    return out;
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", rows}});
}

void DeleteTuchuangFiles(router::Context& c) {
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  const auto req = BindTc(c, "参数错误");
  if (req.fileids.empty()) throw HttpError("参数错误");
  auto& db = database::GetDB();
  // Only the drive entries of the caller's hosted files named here go to the trash, never a
  // folder a feature holds (a hosting folder) nor any other entry.
  std::vector<models::Files> entries;
  if (req.del) {
    auto hosted = database::OrFail("删除失败", [&] {
      return db.QueryValues("select distinct file_id from dravo_tuchuangfile where uid=? and file_id in (" +
                                database::Placeholders(req.fileids.size()) + ")",
                            WithIds({Value{uid}}, req.fileids));
    });
    for (const auto& r : hosted) {
      auto e = database::OrFail("清除文件失败", [&] {
        return ft::FindEntry(db, ft::Table::Files, r.Text("file_id"), uid, 1);
      });
      if (!e) continue;
      if (e->special > 0) throw HttpError("包含特殊文件(夹)，不可删除");
      entries.push_back(std::move(*e));
    }
  }
  if (entries.empty()) {
    database::OrFail("删除失败", [&] { DropHostedRows(db, uid, req.fileids); });
  } else {
    TrashHosted(uid, req.fileids, entries);
  }
  c.Envelope(1, "删除成功");
}

void GetTuchuangGroupList(router::Context& c) {
  BindTc(c, "参数错误");
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  auto rows = database::OrFail("获取失败", [&] {
    return database::GetDB().Select<models::TuchuangGroup>(
        "select * from dravo_tuchuang_group where uid=? order by sort desc,id desc", uid);
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", rows}});
}

void SaveTuchuangGroup(router::Context& c) {
  const auto g = BindRecord<models::TuchuangGroup>(c, "参数错误");
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  auto& db = database::GetDB();
  if (g.id <= 0) {
    if (database::OrFail("保存失败", [&] {
          return db.QueryOne("select id from dravo_tuchuang_group where uid=? and title=?", uid, g.title);
        }))
      throw HttpError("分组名称已经存在");
    database::OrFail("保存失败", [&] {
      db.Exec("insert into dravo_tuchuang_group (uid,title,sort,addtime) values (?,?,?,?)", uid, g.title, g.sort,
              static_cast<int64_t>(std::time(nullptr)));
    });
  } else {
    if (database::OrFail("更新失败", [&] {
          return db.QueryOne("select id from dravo_tuchuang_group where uid=? and title=? and id<>?", uid, g.title, g.id);
        }))
      throw HttpError("分组名称已经存在");
    database::OrFail("更新失败", [&] {
      db.Exec("update dravo_tuchuang_group set title=?,sort=? where id=? and uid=?", g.title, g.sort, g.id, uid);
    });
  }
  c.Envelope(1, "保存成功");
}

void DelTuchuangGroup(router::Context& c) {
  const auto g = BindRecord<models::TuchuangGroup>(c, "参数错误");
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  auto& db = database::GetDB();
  auto found = database::OrFail("删除失败", [&] {
    return db.QueryOne("select id from dravo_tuchuang_group where id=? and uid=?", g.id, uid);
  });
  if (!found) throw HttpError("分组不存在");
  // The memberships go with the group (ON DELETE CASCADE).
  database::OrFail("删除失败", [&] { db.Exec("delete from dravo_tuchuang_group where id=? and uid=?", g.id, uid); });
  c.Envelope(1, "删除成功");
}

void AddTuchuangToGroup(router::Context& c) {
  const auto req = BindTc(c, "参数错误");
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  auto& db = database::GetDB();
  GroupOrFail(db, uid, req.groupid);
  const auto ids = HostedIdsOrFail(db, uid, req.fileids);
  const auto members = MembersOrFail(db, req.groupid);
  // One membership per file and group: the unique key keeps additions at the same moment from
  // inserting it twice.
  const std::string insert = std::string(db.engine() == database::Engine::Sqlite ? "insert or ignore" : "insert ignore") +
                             " into dravo_tuchuang_group_file (groupid,tcfileid,addtime) values (?,?,?)";
  const auto now = static_cast<int64_t>(std::time(nullptr));
  for (int64_t id : ids) {
    if (std::find(members.begin(), members.end(), id) != members.end()) continue;
    database::OrFail("添加失败", [&] { db.Exec(insert, req.groupid, id, now); });
  }
  c.Envelope(1, "添加成功");
}

void RemoveTuchuangFromGroup(router::Context& c) {
  const auto req = BindTc(c, "参数错误");
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  auto& db = database::GetDB();
  GroupOrFail(db, uid, req.groupid);
  const auto ids = HostedIdsOrFail(db, uid, req.fileids);
  const auto members = MembersOrFail(db, req.groupid);
  std::vector<Value> params{Value{req.groupid}};
  for (int64_t id : ids)
    if (std::find(members.begin(), members.end(), id) != members.end()) params.emplace_back(id);
  if (params.size() > 1) {
    database::OrFail("删除数据失败", [&] {
      db.ExecValues("delete from dravo_tuchuang_group_file where groupid=? and tcfileid in (" +
                        database::Placeholders(params.size() - 1) + ")",
                    params);
    });
  }
  c.Envelope(1, "删除成功");
}

}  // namespace dravo::controller::apis::tuchuang
