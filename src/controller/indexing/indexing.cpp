#include "controller/indexing/indexing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>
#include <unordered_set>
#include <vector>

#include "controller/apis/filetree/tree.h"
#include "controller/indexing/cron.h"
#include "controller/database/database.h"
#include "controller/util/config.h"
#include "controller/util/paths.h"
#include "controller/util/util.h"
#include "drive/logger/logger.h"
#include "drive/tasks/tasks.h"
#include "models/share.h"
#include "models/storage.h"
#include "utils/utils.h"

namespace dravo::controller::indexing {

namespace filetree = apis::filetree;

namespace {

// A damaged index (a folder row whose path leads back up) must not recurse without end.
constexpr int kMaxDepth = 1024;

// A pause after each batch of added entries, so that a large new tree leaves the database and the
// sync clients room for requests without sleeping once per entry.
constexpr auto kBatchPause = std::chrono::milliseconds(50);
constexpr int kBatchRows = 500;

// What one walk carries from folder to folder.
struct WalkState {
  int added = 0;
  void Added() {
    if (++added % kBatchRows == 0) std::this_thread::sleep_for(kBatchPause);
  }
};

// One entry of a folder on disk. Only real folders and regular files are indexed: symbolic links
// and special files (devices, pipes, sockets) are passed over, so a walk never follows a link and
// never blocks on a pipe.
struct DiskEntry {
  std::string name;
  bool folder = false;
};

// The entries of the open folder `fd` sorted by name in byte order; takes the descriptor. nullopt
// when the listing fails or is cut short: its rows must then stay.
std::optional<std::vector<DiskEntry>> ReadFolder(int fd) {
  std::vector<DiskEntry> out;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        ::closedir(dir);
        return std::nullopt;
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != DT_DIR && type != DT_REG) continue;
    out.push_back({std::move(name), type == DT_DIR});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const DiskEntry& a, const DiskEntry& b) { return a.name < b.name; });
  return out;
}

// What a new file's row takes from its content: the size and the content hash of the regular file
// `name` of the folder `dirfd`, opened without following a link. The error's text on failure.
utils::Error MeasureFile(int dirfd, const std::string& name, int64_t& size, std::string& hash) {
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "open " + name + ": " + std::strerror(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "open " + name + ": not a regular file";
  }
  size = static_cast<int64_t>(st.st_size);
  utils::Error err;
  hash = util::GetSha1("/proc/self/fd/" + std::to_string(fd), &err);
  ::close(fd);
  if (err) return "hash " + name + ": " + *err;
  return std::nullopt;
}

std::string NewId() {
  utils::Error err;
  std::string id = util::GetUUID(utils::RandInt64(1, 1020), &err);
  if (err || id.empty()) throw std::runtime_error("make file id: " + (err ? *err : std::string("empty")));
  return id;
}

void NoticeRemoved(const filetree::TreeScope& s, const models::Files& row) {
  filetree::TreeScope own = s;
  if (s.table == filetree::Table::Files) own.owner = row.drive_id;  // a child is addressed by its own drive
  filetree::SendNotices(own, {{ws::kFileSyncDelete, filetree::SyncEntry(row, row.path)}});
}

// Removes the rows below the vanished folder `folder` and its own row, announcing every removed
// row (a folder before its content). Nothing on disk is touched.
void RemoveFolderRows(database::Executor& db, const filetree::TreeScope& s, const models::Files& folder, int depth) {
  if (depth > kMaxDepth) {
    DLOG_ERROR("扫描删除: 文件夹层级过深 " + folder.path);
    return;
  }
  std::vector<models::Files> children;
  try {
    children = filetree::Children(db, s, folder.file_id);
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
    filetree::DeleteRows(db, s, ids);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("扫描删除: 删除文件失败: ") + e.what());
  }
}

// The folder new entries of `parent` go under: "root" is depth 0 with the empty path; any other
// id names a folder row of the drive, whatever its status.
struct Parent {
  filetree::Target target;
  std::string name;
};
Parent ReadParent(database::Executor& db, const filetree::TreeScope& s, const std::string& parent) {
  if (parent == "root") return {};
  auto row = filetree::GetEntry(db, s, parent);
  if (!row) throw std::runtime_error("parent folder " + parent + " not found");
  return {filetree::Target{row->file_id, row->deep, row->path}, row->name};
}

// One pass over the folder at `relpath` (beneath the drive's folder) whose row is `parent`.
// Failures end this pass only; see the header.
void WalkFolder(database::Executor& db, const filetree::TreeScope& s, WalkState& w, const std::string& relpath,
                const std::string& parent, int depth) {
  if (depth > kMaxDepth) {
    DLOG_ERROR("扫描文件夹: 层级过深 " + relpath);
    return;
  }
  const int fd = util::OpenBeneath(s.root, relpath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    DLOG_ERROR("扫描文件夹: open " + s.root + relpath + ": " + std::strerror(errno));
    return;
  }
  // Rows added or changed from this second on came after the listing (an upload while the walk
  // runs): the removal pass leaves them.
  const std::time_t listed_at = std::time(nullptr);
  auto after_listing = [listed_at](const models::Files& r) {
    return r.addtime >= listed_at || r.updatetime >= listed_at;
  };
  // A second descriptor for the files' content: the listing's own is closed with it.
  const int content = ::dup(fd);
  const std::optional<std::vector<DiskEntry>> listing = ReadFolder(fd);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{content};
  if (content < 0) {
    DLOG_ERROR("扫描文件夹: dup " + s.root + relpath + ": " + std::strerror(errno));
    return;
  }
  if (!listing) {
    DLOG_ERROR("扫描文件夹: list " + s.root + relpath + ": " + std::strerror(errno));
    return;
  }
  const std::vector<DiskEntry>& entries = *listing;

  std::unordered_set<int64_t> seen_folders, seen_files;
  try {
    for (const auto& entry : entries) {
      const std::string& name = entry.name;
      if (entry.folder) {
        if (name == "trash") continue;
        std::optional<models::Files> row;
        try {
          row = filetree::FindNamed(db, s, parent, name, "folder");
        } catch (const std::exception& e) {
          DLOG_ERROR(std::string("扫描文件夹: ") + e.what());  // looked for and not found: added below
        }
        if (row) {
          seen_folders.insert(row->id);
          WalkFolder(db, s, w, row->path + "/", row->file_id, depth + 1);
          continue;
        }
        const Parent p = ReadParent(db, s, parent);
        models::Files f;
        f.file_id = NewId();
        f.p_file_id = parent;
        f.name = name;
        f.addtime = f.updatetime = std::time(nullptr);
        f.status = 1;
        f.type = "folder";
        f.deep = p.target.deep + 1;
        f.path = p.target.path + "/" + name;
        f.id = filetree::InsertEntry(db, s, f);
        DLOG_INFO("新建文件夹: " + name);
        filetree::SendNotices(s, {{ws::kFileSyncDownload, filetree::SyncEntry(f, f.path)}});
        w.Added();
        seen_folders.insert(f.id);
        WalkFolder(db, s, w, p.target.path + "/" + name + "/", f.file_id, depth + 1);
        continue;
      }
      if (name == ".DS_Store") continue;
      std::optional<models::Files> row;
      try {
        row = filetree::FindNamed(db, s, parent, name, "file");
      } catch (const std::exception& e) {
        DLOG_ERROR(std::string("扫描文件: ") + e.what());
      }
      if (row) {
        seen_files.insert(row->id);
        continue;
      }
      const Parent p = ReadParent(db, s, parent);
      models::Files f = filetree::NewFileRow(NewId(), parent, p.target, name);
      if (auto err = MeasureFile(content, name, f.size, f.content_hash)) throw std::runtime_error(*err);
      f.content_hash_name = "sha1";
      f.content_type = util::GetContentType(f.file_extension);
      if (p.name == "trash") f.status = 0;
      f.id = filetree::InsertEntry(db, s, f);
      filetree::SendNotices(s, {{ws::kFileSyncDownload, filetree::SyncEntry(f, f.path)}});
      DLOG_INFO("添加文件: " + name + " pfileid: " + parent);
      w.Added();
      seen_files.insert(f.id);
    }
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("扫描文件夹: ") + s.root + relpath + ": " + e.what());
    return;
  }

  // Rows of this folder whose entries were not seen have vanished from the disk.
  std::vector<models::Files> folders;
  try {
    folders = filetree::Children(db, s, parent, "folder");
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("扫描文件夹: ") + e.what());
    DLOG_INFO("获取文件夹文件失败");
    return;
  }
  for (const auto& row : folders) {
    if (seen_folders.count(row.id) || after_listing(row)) continue;
    NoticeRemoved(s, row);
    RemoveFolderRows(db, s, row, depth + 1);
  }
  std::vector<int64_t> gone;
  try {
    for (const auto& row : filetree::Children(db, s, parent, "file")) {
      if (seen_files.count(row.id) || after_listing(row)) continue;
      NoticeRemoved(s, row);
      gone.push_back(row.id);
    }
    filetree::DeleteRows(db, s, gone);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("扫描文件夹: 删除文件失败: ") + e.what());
  }
}

// The running schedule: one at most, replaced under `g_schedule_mu`.
struct Schedule {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};
std::mutex g_schedule_mu;
std::shared_ptr<Schedule> g_schedule;

// The keys ("drive 3", "library 5") of the walks queued or running.
std::mutex g_walks_mu;
std::set<std::string> g_walks;

void RunSchedule(const std::shared_ptr<Schedule>& sched, const CronSchedule& cron, const drive::tasks::StopToken& stop) {
  std::time_t next = cron.Next(std::time(nullptr));
  while (next != 0) {
    {
      std::unique_lock<std::mutex> lock(sched->mu);
      // Woken each second for the pool's stop.
      while (!sched->stop && !stop.stopping() && std::time(nullptr) < next)
        sched->cv.wait_for(lock, std::chrono::seconds(1));
      if (sched->stop || stop.stopping()) return;
    }
    LocalSaomiao();
    next = cron.Next(std::max(next, std::time(nullptr)));
  }
}

void WalkScope(const filetree::TreeScope& s) {
  WalkState w;
  try {
    WalkFolder(database::GetDB(), s, w, "/", "root", 0);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("扫描文件夹: ") + e.what());
  }
}

}  // namespace

void CronLocalSaomiao() {
  auto cfg = util::GetConfig("saomiao");
  std::string cycle = cfg.timecycle.empty() ? "close" : cfg.timecycle;
  std::lock_guard<std::mutex> lock(g_schedule_mu);
  if (g_schedule) {
    {
      std::lock_guard<std::mutex> l(g_schedule->mu);
      g_schedule->stop = true;
    }
    g_schedule->cv.notify_all();
    g_schedule.reset();
    DLOG_INFO("文件扫描计划任务关闭");
  }
  if (cycle == "close") return;
  const auto cron = CronSchedule::Parse(cycle);
  if (!cron) {
    DLOG_ERROR("文件扫描计划任务启动失败: 无法识别的周期 " + cycle);
    return;
  }
  auto sched = std::make_shared<Schedule>();
  if (!drive::tasks::Background().Spawn("scan schedule", [sched, c = *cron](const drive::tasks::StopToken& stop) {
        RunSchedule(sched, c, stop);
      }))
    return;
  g_schedule = sched;
  DLOG_INFO("文件扫描计划任务启动成功:" + cycle);
}

bool StartWalk(const std::string& key, std::function<void()> walk) {
  {
    std::lock_guard<std::mutex> lock(g_walks_mu);
    if (!g_walks.insert(key).second) {
      DLOG_INFO("扫描已在进行: " + key);
      return false;
    }
  }
  auto done = [key] {
    std::lock_guard<std::mutex> lock(g_walks_mu);
    g_walks.erase(key);
  };
  const bool queued = drive::tasks::Background().Submit("scan " + key, [walk = std::move(walk), done](const drive::tasks::StopToken&) {
    struct Done {
      std::function<void()> f;
      ~Done() { f(); }
    } d{done};
    walk();
  });
  if (!queued) done();
  return queued;
}

bool StartDriveWalk(int64_t driveid, int64_t uid, const std::string& root) {
  return StartWalk("drive " + std::to_string(driveid), [=] { GetAllFiles(std::to_string(driveid), uid, root, "/", "root"); });
}

bool StartLibraryWalk(int64_t uid, const models::Library& lib) {
  const filetree::TreeScope s = filetree::TreeScope::Library(uid, lib);
  return StartWalk("library " + std::to_string(lib.id), [s] { WalkScope(s); });
}

void LocalSaomiao() {
  std::vector<database::Row> drives;
  try {
    drives = database::GetDB().Query(
        "select d.id as id,d.uid as uid,p.path as path from dravo_drive d join dravo_ploy p on p.id=d.ployid "
        "where d.type=?",
        std::string("local"));
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("周期任务获取存储空间失败: ") + e.what());
    return;
  }
  for (const auto& d : drives) StartDriveWalk(d.Int("id"), d.Int("uid"), d.Text("path"));
}

void GetAllFiles(const std::string& driveid, int64_t uid, const std::string& root, const std::string& relpath,
                 const std::string& folder_id) {
  filetree::TreeScope s;
  s.table = filetree::Table::Files;
  s.uid = uid;
  s.kind = controller::driver::drivecommon::StoreKind::Local;
  s.root = root + "/" + std::to_string(uid);
  try {
    s.owner = std::stoll(driveid);
  } catch (const std::exception&) {
    DLOG_ERROR("扫描文件夹: 存储空间 " + driveid + " 无效");
    return;
  }
  try {
    WalkState w;
    WalkFolder(database::GetDB(), s, w, relpath, folder_id, 0);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("扫描文件夹: ") + e.what());
  }
}

}  // namespace dravo::controller::indexing
