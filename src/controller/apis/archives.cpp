// Zip and unzip jobs on local drives. The request checks the selection, makes the target (the
// new folder of an unzip, the archive's name of a zip) and starts one background job; the jobs
// report only through the log, the file tree and the sync notices.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "controller/driver/drivecommon/kind.h"
#include "controller/apis/common.h"
#include "controller/apis/files.h"
#include "controller/apis/filetree/tree.h"
#include "controller/database/database.h"
#include "controller/indexing/indexing.h"
#include "controller/util/bind.h"
#include "controller/util/files.h"
#include "controller/util/paths.h"
#include "controller/util/util.h"
#include "drive/logger/logger.h"
#include "models/helpers.h"
#include "router/http/context.h"

namespace dravo::controller::apis {

namespace ft = filetree;
namespace fs = std::filesystem;
using database::DatabaseError;
using router::HttpError;

namespace {

// No archive unpacks into more entries than this, whatever the drive's free capacity.
constexpr uint64_t kMaxUnzipEntries = 100000;

struct ReqPost {
  std::vector<std::string> fileids;
  std::string pfileid;
  std::string driveid;
};

// The body of both routes; an unreadable one is answered HTTP 400 "参数错误", a missing key
// "参数错误" with HTTP 200.
ReqPost BindReq(router::Context& c) {
  ReqPost r;
  util::BindBody(c, true, [&r](const nlohmann::json& j) {
    r.pfileid = j.value("pfileid", std::string());
    r.driveid = j.value("driveid", std::string());
    if (j.contains("fileids") && !j.at("fileids").is_null()) r.fileids = j.at("fileids").get<std::vector<std::string>>();
  });
  if (r.pfileid.empty() || r.driveid.empty() || r.fileids.empty()) throw HttpError("参数错误");
  return r;
}

// The caller's local drive of the request.
models::Drive LocalDrive(int64_t uid, const std::string& driveid) {
  std::optional<models::Drive> d;
  try {
    d = LoadDrive(uid, ParseId(driveid));
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("获取存储空间失败: ") + e.what());
  }
  if (!d) throw HttpError("获取存储空间失败");
  if (driver::drivecommon::ParseStoreKind(d->type) != driver::drivecommon::StoreKind::Local) throw HttpError("暂只支持本地策略");
  return *d;
}

// ---- unzip

// Extracts the archive into the new folder within the drive's free capacity, then hands the
// folder to the indexer.
void Setjieya(const std::string& archive, const std::string& folder, const std::string& driveid, int64_t uid,
              const std::string& ploypath, const std::string& relpath, const std::string& folder_id,
              int64_t capacity) {
  util::UnzipLimits limits;
  limits.max_entries = kMaxUnzipEntries;
  try {
    const int64_t used = models::GetHasUseed(database::GetDB(), std::to_string(uid), driveid);
    limits.max_bytes = capacity > used ? static_cast<uint64_t>(capacity - used) : 0;
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("解压失败: 获取已用容量失败: ") + e.what());
    return;
  }
  if (auto err = util::Unzip(archive, folder, limits)) {
    DLOG_ERROR("解压失败: " + *err);
    return;
  }
  indexing::GetAllFiles(driveid, uid, ploypath, relpath, folder_id);
}

// ---- zip

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The names of a folder in byte order ("." and ".." left out).
utils::Error ListDir(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Errno("open folder", dir);
  while (auto* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return std::nullopt;
}

// Adds the entry at `rel` (below the walk root) and, for a folder, everything below it, depth
// first, a folder before its content. Symbolic links and special files are passed over and never
// followed; a file that cannot be read fails the archive.
utils::Error AddTree(zip_t* za, const std::string& root, const std::string& rel) {
  const std::string disk = root + "/" + rel;
  struct stat st {};
  if (::lstat(disk.c_str(), &st) != 0) {
    DLOG_ERROR(Errno("压缩跳过", disk));
    return std::nullopt;
  }
  const auto attrs = static_cast<zip_uint32_t>(st.st_mode & 0xffff) << 16;
  if (S_ISDIR(st.st_mode)) {
    const zip_int64_t idx = zip_dir_add(za, (rel + "/").c_str(), ZIP_FL_ENC_UTF_8);
    if (idx < 0) return "add " + rel + "/: " + zip_strerror(za);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, attrs);
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), st.st_mtime, 0);
    std::vector<std::string> names;
    if (auto err = ListDir(disk, names)) return err;
    for (const auto& n : names) {
      if (auto err = AddTree(za, root, rel + "/" + n)) return err;
    }
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    DLOG_INFO("压缩跳过非普通文件: " + disk);
    return std::nullopt;
  }
  // The content is read when the archive is written; open it now so that an unreadable file fails
  // the job here instead of as a bare error at the end.
  const int fd = ::open(disk.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errno("open", disk);
  ::close(fd);
  zip_source_t* src = zip_source_file_create(disk.c_str(), 0, -1, nullptr);
  if (src == nullptr) return "source " + disk + ": " + zip_strerror(za);
  const zip_int64_t idx = zip_file_add(za, rel.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return "add " + rel + ": " + zip_strerror(za);
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0);
  zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, attrs);
  zip_file_set_mtime(za, i, st.st_mtime, 0);
  return std::nullopt;
}

// Writes the archive of the selected names of the walk root; libzip writes a temporary file
// beside it and renames it into place, so a failed job leaves no partial archive.
utils::Error WriteZip(const std::string& root, const std::string& archive, const std::set<std::string>& selected) {
  int zerr = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string msg = "create " + archive + ": " + zip_error_strerror(&e);
    zip_error_fini(&e);
    return msg;
  }
  std::vector<std::string> names;
  utils::Error err = ListDir(root, names);
  for (size_t i = 0; !err && i < names.size(); ++i) {
    if (selected.count(names[i]) != 0) err = AddTree(za, root, names[i]);
  }
  if (!err && zip_get_num_entries(za, 0) == 0) {
    // libzip writes no file for an archive without entries: write the empty directory by hand.
    zip_discard(za);
    static const char kEmpty[22] = {'P', 'K', 5, 6};
    if (auto werr = util::WriteFileWithCreatePath(archive, std::string_view(kEmpty, sizeof kEmpty))) return werr;
    return std::nullopt;
  }
  if (err) {
    zip_discard(za);
    return err;
  }
  if (zip_close(za) != 0) {
    std::string msg = "write " + archive + ": " + zip_strerror(za);
    zip_discard(za);
    return msg;
  }
  if (::chmod(archive.c_str(), 0644) != 0) return Errno("chmod", archive);
  return std::nullopt;
}

// The bytes of the selected entries of the walk root, the files inside folders counted and links
// never followed: what their archive takes at most, give or take its own headers.
std::int64_t SelectedBytes(const std::string& root, const std::set<std::string>& selected) {
  std::int64_t total = 0;
  std::error_code ec;
  for (const auto& name : selected) {
    const fs::path top = fs::path(root) / name;
    const auto st = fs::symlink_status(top, ec);
    if (ec) continue;
    if (fs::is_regular_file(st)) {
      total += static_cast<std::int64_t>(fs::file_size(top, ec));
      continue;
    }
    if (!fs::is_directory(st)) continue;
    for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += static_cast<std::int64_t>(it->file_size(ec));
    }
  }
  return total;
}

// The drive's free capacity now; below 0 when it is over.
std::int64_t FreeCapacity(int64_t uid, const std::string& driveid, std::int64_t capacity) {
  return capacity - models::GetHasUseed(database::GetDB(), std::to_string(uid), driveid);
}

struct ZipJob {
  std::string root;     // the walk root on disk
  std::string archive;  // the archive's disk path
  std::set<std::string> selected;
  ft::TreeScope scope;
  std::string pfileid;
  std::string name;  // the archive's name
  int64_t uid = 0;
  std::string driveid;
  std::int64_t capacity = 0;  // the drive's, addition included
};

// Zip jobs run one at a time, so that each one's capacity check sees the archives before it.
std::mutex g_zip_jobs;

void Querenyasuo(const ZipJob& job) {
  std::lock_guard<std::mutex> one_at_a_time(g_zip_jobs);
  try {
    if (FreeCapacity(job.uid, job.driveid, job.capacity) < SelectedBytes(job.root, job.selected)) {
      DLOG_ERROR("压缩失败: 存储空间容量不足");
      return;
    }
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("压缩失败: ") + e.what());
    return;
  }
  if (auto err = WriteZip(job.root, job.archive, job.selected)) {
    DLOG_ERROR("压缩失败: " + *err);
    return;
  }
  auto& db = database::GetDB();
  ft::Target parent;
  if (job.pfileid != "root") {
    try {
      if (auto p = ft::GetEntry(db, job.scope, job.pfileid)) {
        parent.id = p->file_id;
        parent.deep = p->deep;
        parent.path = p->path;
      }
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("压缩: 获取上级文件夹失败: ") + e.what());
    }
  }
  utils::Error err;
  const std::string hash = util::GetSha1(job.archive, &err);
  if (err) {
    DLOG_ERROR("获取hash错误" + *err);
    return;
  }
  const std::string fid = util::GetUUID(1, &err);
  if (err) {
    DLOG_ERROR("生成fileID错误: " + *err);
    return;
  }
  std::error_code ec;
  const auto size = fs::file_size(job.archive, ec);
  if (ec) {
    DLOG_ERROR("获取文件大小错误: " + ec.message());
    return;
  }
  models::Files f;
  f.file_id = fid;
  f.p_file_id = job.pfileid;
  f.name = job.name;
  f.file_extension = "zip";
  f.addtime = f.updatetime = std::time(nullptr);
  f.status = 1;
  f.category = util::GetCategory("zip");
  f.content_hash = hash;
  f.content_hash_name = "sha1";
  f.content_type = "application/octet-stream";
  f.size = static_cast<int64_t>(size);
  f.type = "file";
  f.path = parent.path + "/" + job.name;
  f.deep = parent.deep + 1;
  try {
    ft::InsertEntry(db, job.scope, f);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("压缩: 写入文件记录失败: ") + e.what());
    return;
  }
  ft::SendNotices(job.scope, {{ws::kFileSyncDownload, ft::SyncEntry(f, f.path)}});
}

}  // namespace

void SetJieyaFiles(router::Context& c) {
  const auto req = BindReq(c);
  const int64_t uid = UserID(c);
  const auto drive = LocalDrive(uid, req.driveid);
  const auto s = ft::TreeScope::Personal(uid, drive);
  auto& db = database::GetDB();
  for (const auto& id : req.fileids) {
    std::optional<models::Files> archive;
    try {
      archive = ft::GetEntry(db, s, id);
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("解压: 获取文件失败: ") + e.what());
      break;
    }
    if (!archive || archive->p_file_id != req.pfileid) {
      DLOG_ERROR("解压: 文件不存在: " + id);
      break;
    }
    if (archive->file_extension != "zip") {
      DLOG_ERROR("暂不支持其他格式解压");
      break;
    }
    const std::time_t now = std::time(nullptr);
    std::string name = archive->name;
    std::replace(name.begin(), name.end(), '.', '_');
    try {
      if (ft::NameTaken(db, s, req.pfileid, name)) name += "_" + ft::Stamp(now);
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("获取数据失败: ") + e.what());
      throw HttpError("获取数据失败");
    }
    ft::Target parent;
    if (req.pfileid != "root") {
      std::optional<models::Files> p;
      try {
        p = ft::GetEntry(db, s, req.pfileid);
      } catch (const DatabaseError& e) {
        DLOG_ERROR(std::string("获取数据失败: ") + e.what());
      }
      if (!p) throw HttpError("获取数据失败");
      parent = {p->file_id, p->deep, p->path};
    }
    const std::string path = parent.path + "/" + name;
    const auto archive_disk = util::ResolveBeneath(s.root, archive->path);
    const auto folder_disk = util::ResolveBeneath(s.root, path);
    if (!archive_disk || !folder_disk) throw HttpError("新建文件夹失败");
    if (auto err = util::MkdirBeneath(s.root, path)) {
      DLOG_ERROR("新建文件夹失败: " + *err);
      throw HttpError("新建文件夹失败");
    }
    utils::Error err;
    const std::string fid = util::GetUUID(1, &err);
    if (err) throw HttpError("生成fileID错误");
    models::Files f;
    f.file_id = fid;
    f.p_file_id = req.pfileid;
    f.name = name;
    f.addtime = f.updatetime = now;
    f.status = 1;
    f.type = "folder";
    f.deep = parent.deep + 1;
    f.path = path;
    try {
      ft::InsertEntry(db, s, f);
    } catch (const DatabaseError& e) {
      throw HttpError(std::string("新建文件夹失败") + e.what());
    }
    ft::SendNotices(s, {{ws::kFileSyncDownload, ft::SyncEntry(f, f.path)}});
    std::thread(Setjieya, archive_disk->string(), folder_disk->string(), req.driveid, uid, drive.path, path + "/",
                fid, drive.capacity + drive.addition)
        .detach();
  }
  c.JSON(200, {{"status", 1}, {"msg", "添加解压任务成功"}});
}

void SetYasuoFiles(router::Context& c) {
  const auto req = BindReq(c);
  const int64_t uid = UserID(c);
  const auto drive = LocalDrive(uid, req.driveid);
  const auto s = ft::TreeScope::Personal(uid, drive);
  auto& db = database::GetDB();
  std::vector<models::Files> rows;
  try {
    rows = ft::GetEntries(db, s, req.fileids);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("请选择文件: ") + e.what());
    throw HttpError("请选择文件");
  }
  ZipJob job;
  for (const auto& r : rows) {
    if (r.p_file_id == req.pfileid) job.selected.insert(r.name);
  }
  if (job.selected.empty()) throw HttpError("请选择文件");
  std::string base = "归档";
  std::string parent_path;
  std::optional<models::Files> parent;
  try {
    parent = ft::GetEntry(db, s, req.pfileid);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("压缩: 获取上级文件夹失败: ") + e.what());
  }
  if (parent) {
    base = parent->name;
    parent_path = parent->path;
  }
  const auto root = util::ResolveBeneath(s.root, parent_path);
  if (!root) throw HttpError("请选择文件");
  // Two requests of one second would choose the same name: the later one takes "_2", "_3", ...
  const std::string stem = base + "_" + ft::Stamp(std::time(nullptr));
  job.name = stem + ".zip";
  std::error_code ec;
  for (int n = 2; fs::exists(*root / job.name, ec); ++n) job.name = stem + "_" + std::to_string(n) + ".zip";
  job.root = root->string();
  job.archive = (*root / job.name).string();
  job.scope = s;
  job.pfileid = req.pfileid;
  job.uid = uid;
  job.driveid = req.driveid;
  job.capacity = drive.capacity + drive.addition;
  // The archive takes about what it holds: refused at once when the drive cannot take that.
  if (FreeCapacity(uid, job.driveid, job.capacity) < SelectedBytes(job.root, job.selected))
    throw HttpError("存储空间容量不足");
  std::thread(Querenyasuo, std::move(job)).detach();
  c.JSON(200, {{"status", 1}, {"msg", "添加压缩任务成功"}});
}

}  // namespace dravo::controller::apis
