#include "controller/indexing/walk.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/database.h"
#include "database/used.h"
#include "log/logger.h"
#include "utils/util.h"

namespace dravo::controller::indexing {


namespace {

// A damaged index (a folder row whose path leads back up) must not recurse without end.
constexpr int kMaxDepth = 1024;

// Rows are written in transactions of the tree's batch size for long jobs (files::tree::RowBatch),
// with a pause after each full batch, so that a large new tree leaves the database and the sync
// clients room for requests without sleeping once per entry.
constexpr auto kBatchPause = std::chrono::milliseconds(50);
// A walk that wrote this many rows changed the tables enough for the planner to look again.
constexpr std::size_t kStatisticsRows = 1000;

// A batch that could not be written: its rows are gone, and the rows below them must not be
// written on top, so the whole walk ends.
class Aborted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The writes of one walk waiting for their transaction, and the notices of each batch, sent once
// it is committed.
class Batch {
 public:
  explicit Batch(const files::tree::TreeScope& s) : s_(s) {}
  ~Batch() = default;

  void Insert(models::Files row) {
    notices_.push_back({hub::kFileSyncDownload, files::tree::SyncEntry(row, row.path)});
    ops_.push_back([this, row = std::move(row)](database::Executor& db) { files::tree::InsertEntry(db, s_, row, false); });
    if (ops_.size() >= files::tree::RowBatch()) Flush(true);
  }
  void Update(std::function<void(database::Executor&)> op) {
    ops_.push_back(std::move(op));
    if (ops_.size() >= files::tree::RowBatch()) Flush(true);
  }
  // Writes what waits in one transaction and sends its notices; throws Aborted when it fails.
  void Flush(bool pause = false) {
    if (ops_.empty()) return;
    try {
      database::Transaction tx(database::GetDB());
      for (const auto& op : ops_) op(tx);
      tx.Commit();
    } catch (const std::exception& e) {
      ops_.clear();
      notices_.clear();
      throw Aborted(std::string("写入扫描结果失败: ") + e.what());
    }
    written_ += ops_.size();
    ops_.clear();
    files::tree::SendNotices(s_, notices_);
    notices_.clear();
    if (pause) std::this_thread::sleep_for(kBatchPause);
  }
  std::size_t written() const { return written_; }

 private:
  const files::tree::TreeScope& s_;
  std::vector<std::function<void(database::Executor&)>> ops_;
  std::vector<files::tree::Notice> notices_;
  std::size_t written_ = 0;
};

// The folder whose entries are walked: "root" is depth 0 with the empty path.
struct Parent {
  files::tree::Target target;
  std::string name;
};

struct WalkState {
  const files::tree::TreeScope& s;
  Source& src;
  Batch batch;
};

std::string NewId() {
  utils::Error err;
  std::string id = utils::GetUUID(utils::RandInt64(1, 1020), &err);
  if (err || id.empty()) throw std::runtime_error("make file id: " + (err ? *err : std::string("empty")));
  return id;
}

void NoticeRemoved(const files::tree::TreeScope& s, const models::Files& row) {
  files::tree::TreeScope own = s;
  if (s.table == files::tree::Table::Files) own.owner = row.drive_id;  // a child is addressed by its own drive
  files::tree::SendNotices(own, {{hub::kFileSyncDelete, files::tree::SyncEntry(row, row.path)}});
}

// Removes the rows below the vanished folder `folder` and its own row, announcing every removed
// row (a folder before its content). Nothing in the storage is touched.
void RemoveFolderRows(database::Executor& db, const files::tree::TreeScope& s, const models::Files& folder, int depth) {
  if (depth > kMaxDepth) {
    DLOG_ERROR("扫描删除: 文件夹层级过深 " + folder.path);
    return;
  }
  std::vector<models::Files> children;
  try {
    children = files::tree::Children(db, s, folder.file_id);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("扫描删除: 获取子文件失败: ") + e.what());
    return;
  }
  std::vector<int64_t> ids;
  for (const auto& child : children) {
    NoticeRemoved(s, child);
    if (child.type == "folder") RemoveFolderRows(db, s, child, depth + 1);
    ids.push_back(child.id);
  }
  ids.push_back(folder.id);
  try {
    files::tree::DeleteRows(db, s, ids);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("扫描删除: 删除文件失败: ") + e.what());
  }
}

// What a known entry's row takes from the listing (Rules::refresh).
void RefreshKnown(WalkState& w, Listing& listing, const models::Files& row, const Listed& e) {
  const Refresh r = w.src.rules().refresh;
  if (r == Refresh::None || (e.folder && r == Refresh::Files)) return;
  const int64_t now = std::time(nullptr);
  const std::string table = w.s.TableName();
  const int64_t id = row.id;
  if (e.folder) {
    if (r == Refresh::Content) {
      w.batch.Update([table, id, now, name = e.name](database::Executor& db) {
        db.Exec("update " + table + " set name=?,updatetime=?,type='folder' where id=?", name, now, id);
      });
    } else {
      w.batch.Update([table, id, now](database::Executor& db) {
        db.Exec("update " + table + " set updatetime=?,type='folder',size=0 where id=?", now, id);
      });
    }
    return;
  }
  if (r == Refresh::Content) {
    models::Files f = files::tree::NewFileRow(row.file_id, row.p_file_id, {}, e.name);
    f.content_type = utils::GetContentType(f.file_extension);
    w.src.NewFile(listing, e, f);
    w.batch.Update([table, id, now, f](database::Executor& db) {
      db.Exec("update " + table +
                  " set name=?,file_extension=?,updatetime=?,category=?,content_hash=?,content_type=?,size=?,"
                  "type='file' where id=?",
              f.name, f.file_extension, now, f.category, f.content_hash, f.content_type, f.size, id);
    });
    return;
  }
  w.batch.Update([table, id, now, size = e.size](database::Executor& db) {
    db.Exec("update " + table + " set updatetime=?,size=?,type='file' where id=?", now, size, id);
  });
}

// Removes the rows of the folder `parent` whose entries were not seen in its listing, leaving
// those written since `listed_at` (an upload while the walk ran).
// `seen` holds the file ids of the rows found or added for the listing's entries, of either type:
// a known row whose type follows its entry may still have its old type here.
void RemoveVanished(WalkState& w, const std::string& parent, const std::unordered_set<std::string>& seen,
                    std::time_t listed_at, int depth) {
  auto keep = [&](const models::Files& r) {
    return seen.count(r.file_id) || r.addtime >= listed_at || r.updatetime >= listed_at;
  };
  auto& db = database::GetDB();
  std::vector<models::Files> folders;
  try {
    folders = files::tree::Children(db, w.s, parent, "folder");
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string(w.src.rules().log) + e.what());
    DLOG_INFO("获取文件夹文件失败");
    return;
  }
  for (const auto& row : folders) {
    if (keep(row)) continue;
    NoticeRemoved(w.s, row);
    RemoveFolderRows(db, w.s, row, depth + 1);
  }
  std::vector<int64_t> gone;
  try {
    for (const auto& row : files::tree::Children(db, w.s, parent, "file")) {
      if (keep(row)) continue;
      NoticeRemoved(w.s, row);
      gone.push_back(row.id);
    }
    files::tree::DeleteRows(db, w.s, gone);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string(w.src.rules().log) + "删除文件失败: " + e.what());
  }
}

// One pass over the folder at `relpath` whose row is `p`. Failures end this pass only, except a
// failed batch write, which ends the walk.
void WalkFolder(WalkState& w, const Parent& p, const std::string& relpath, int depth) {
  const Rules& rules = w.src.rules();
  if (depth > kMaxDepth) {
    DLOG_ERROR(std::string(rules.log) + "层级过深 " + relpath);
    return;
  }
  // Rows added or changed from this second on came after the listing began (an upload while the
  // walk runs): the removal pass leaves them.
  const std::time_t listed_at = w.src.ListedAt().value_or(std::time(nullptr));
  std::unique_ptr<Listing> listing = w.src.List(relpath);
  if (!listing) return;
  auto& db = database::GetDB();
  const std::string& parent = p.target.id;
  std::unordered_set<std::string> seen;
  try {
    Listed e;
    while (listing->Next(e)) {
      const std::string& name = e.name;
      // Names a store may hold that no entry can have.
      if (name.empty() || name == "." || name == "..") continue;
      if (name == "trash" && (e.folder || rules.skip_trash_files)) continue;
      if (!e.folder && rules.skip_ds_store && name == ".DS_Store") continue;
      std::optional<models::Files> row;
      try {
        row = files::tree::FindNamed(db, w.s, parent, name, rules.any_type ? "" : (e.folder ? "folder" : "file"));
      } catch (const std::exception& ex) {
        DLOG_ERROR(std::string(rules.log) + ex.what());  // looked for and not found: added below
      }
      if (row) {
        RefreshKnown(w, *listing, *row, e);
        if (!e.folder) {
          seen.insert(row->file_id);
          continue;
        }
        seen.insert(row->file_id);
        WalkFolder(w, {files::tree::Target{row->file_id, row->deep, row->path}, row->name}, relpath + "/" + name,
                   depth + 1);
        continue;
      }
      if (e.folder) {
        models::Files f;
        f.file_id = NewId();
        f.p_file_id = parent;
        f.name = name;
        f.addtime = f.updatetime = std::time(nullptr);
        f.status = 1;
        f.type = "folder";
        f.deep = p.target.deep + 1;
        f.path = p.target.path + "/" + name;
        if (rules.objects) f.object = w.s.ContentPath(f.path);
        const Parent child{files::tree::Target{f.file_id, f.deep, f.path}, name};
        DLOG_INFO("新建文件夹: " + name);
        seen.insert(f.file_id);
        w.batch.Insert(std::move(f));
        WalkFolder(w, child, relpath + "/" + name, depth + 1);
        continue;
      }
      models::Files f = files::tree::NewFileRow(NewId(), parent, p.target, name);
      f.size = e.size;
      f.content_hash_name = "sha1";
      f.content_type = utils::GetContentType(f.file_extension);
      if (rules.objects) f.object = w.s.ContentPath(f.path);
      w.src.NewFile(*listing, e, f);
      if (p.name == "trash") f.status = 0;
      DLOG_INFO("添加文件: " + name + " pfileid: " + parent);
      seen.insert(f.file_id);
      w.batch.Insert(std::move(f));
    }
  } catch (const Aborted&) {
    throw;
  } catch (const std::exception& ex) {
    DLOG_ERROR(std::string(rules.log) + relpath + ": " + ex.what());
    return;
  }
  if (!listing->Complete()) {
    DLOG_ERROR(std::string(rules.log) + "列表未完成, 不删除: " + (relpath.empty() ? "/" : relpath));
    return;
  }
  if (rules.removes) RemoveVanished(w, parent, seen, listed_at, depth);
}

}  // namespace

void Walk(const files::tree::TreeScope& s, Source& src, const std::string& relpath, const std::string& folder_id) {
  WalkState w{s, src, Batch(s)};
  try {
    Parent top;
    if (folder_id != "root") {
      auto row = files::tree::GetEntry(database::GetDB(), s, folder_id);
      if (!row) throw std::runtime_error("parent folder " + folder_id + " not found");
      top = {files::tree::Target{row->file_id, row->deep, row->path}, row->name};
    }
    WalkFolder(w, top, relpath, 0);
    w.batch.Flush();
    if (w.batch.written() >= kStatisticsRows) database::RefreshStatistics(database::GetDB());
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string(src.rules().log) + e.what());
  }
}

}  // namespace dravo::controller::indexing
