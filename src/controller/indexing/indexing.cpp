#include "controller/indexing/indexing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "controller/database/database.h"
#include "controller/util/config.h"
#include "controller/util/paths.h"
#include "controller/util/util.h"
#include "drive/logger/logger.h"
#include "models/storage.h"
#include "utils/utils.h"

namespace dravo::controller::indexing {

namespace filetree = apis::filetree;

namespace {
std::atomic<bool> g_running{false};

// A damaged index (a folder row whose path leads back up) must not recurse without end.
constexpr int kMaxDepth = 1024;

// The pause after each entry the walk adds, so that a large new tree does not flood the database
// and the sync clients.
constexpr auto kAddPause = std::chrono::milliseconds(50);

// One entry of a folder on disk. Only real folders and regular files are indexed: symbolic links
// and special files (devices, pipes, sockets) are passed over, so a walk never follows a link and
// never blocks on a pipe.
struct DiskEntry {
  std::string name;
  bool folder = false;
};

// The entries of the open folder `fd` sorted by name in byte order; takes the descriptor.
std::vector<DiskEntry> ReadFolder(int fd) {
  std::vector<DiskEntry> out;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(dir)) {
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
  own.owner = row.drive_id;  // a child is addressed by its own drive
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
void WalkFolder(database::Executor& db, const filetree::TreeScope& s, const std::string& relpath,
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
  // A second descriptor for the files' content: the listing's own is closed with it.
  const int content = ::dup(fd);
  const std::vector<DiskEntry> entries = ReadFolder(fd);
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
          WalkFolder(db, s, row->path + "/", row->file_id, depth + 1);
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
        std::this_thread::sleep_for(kAddPause);
        seen_folders.insert(f.id);
        WalkFolder(db, s, p.target.path + "/" + name + "/", f.file_id, depth + 1);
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
      std::this_thread::sleep_for(kAddPause);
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
    if (seen_folders.count(row.id)) continue;
    NoticeRemoved(s, row);
    RemoveFolderRows(db, s, row, depth + 1);
  }
  std::vector<int64_t> gone;
  try {
    for (const auto& row : filetree::Children(db, s, parent, "file")) {
      if (seen_files.count(row.id)) continue;
      NoticeRemoved(s, row);
      gone.push_back(row.id);
    }
    filetree::DeleteRows(db, s, gone);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("扫描文件夹: 删除文件失败: ") + e.what());
  }
}

}  // namespace

// The cron scheduler and the scan itself come with the storage-indexing subsystem; this keeps
// the schedule's log lines so that start-up and installation read the same as they will.
void CronLocalSaomiao() {
  auto cfg = util::GetConfig("saomiao");
  std::string cycle = cfg.timecycle.empty() ? "close" : cfg.timecycle;
  if (g_running.exchange(false)) DLOG_INFO("文件扫描计划任务关闭");
  if (cycle == "close") return;
  g_running = true;
  DLOG_INFO("文件扫描计划任务启动成功:" + cycle);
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
    WalkFolder(database::GetDB(), s, relpath, folder_id, 0);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("扫描文件夹: ") + e.what());
  }
}

}  // namespace dravo::controller::indexing
