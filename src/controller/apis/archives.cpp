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
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/files.h"
#include "database/database.h"
#include "database/unit.h"
#include "database/used.h"
#include "files/access/drive.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/hold.h"
#include "files/tree/journal.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/bind.h"
#include "router/context.h"
#include "tasks/tasks.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "utils/samples.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

namespace ft = files::tree;
namespace fs = std::filesystem;
using database::DatabaseError;
using utils::HttpError;

namespace {

// No archive unpacks into more entries than this, whatever the drive's free capacity.
constexpr uint64_t kMaxUnzipEntries = 100000;

// An unzip job's promise to fill its new folder: a row of dravo_journal with this op (root: the
// tree's folder, src: the new folder's file_id, dst: the archive's path in the drive), written in
// the unit that makes the folder, before the request is answered, and deleted in the unit that
// gives the last extracted entries their rows (or when the job fails and says so in the log).
// FinishInterruptedUnzips carries out the ones a stopped or killed process left over, after the
// journal's own steps ran (which pass over these rows): it goes on from the batches that
// committed.
constexpr const char* kUnzipPending = "unzip";

void ForgetUnzip(database::Executor& db, const std::string& folder_id) {
  // One statement that may be run again: a database that chose it as a deadlock's victim (other
  // jobs record and remove their steps meanwhile) is asked again, so that a job that ended is not
  // resumed at the next start.
  for (int attempt = 1;; ++attempt) {
    try {
      db.Exec("delete from dravo_journal where op=? and src=?", kUnzipPending, folder_id);
      return;
    } catch (const DatabaseError&) {
      if (attempt == 3) throw;
    }
  }
}

struct ReqPost {
  std::vector<std::string> fileids;
  std::string pfileid;
  std::string driveid;
};

// The body of both routes; an unreadable one is answered HTTP 400 "参数错误", a missing key
// "参数错误" with HTTP 200.
ReqPost BindReq(router::Context& c) {
  ReqPost r;
  router::BindBody(c, true, [&r](const nlohmann::json& j) {
    r.pfileid = j.value("pfileid", std::string());
    r.driveid = j.value("driveid", std::string());
    if (j.contains("fileids") && !j.at("fileids").is_null()) r.fileids = j.at("fileids").get<std::vector<std::string>>();
  });
  if (r.pfileid.empty() || r.driveid.empty() || r.fileids.empty()) throw HttpError("参数错误");
  return r;
}

// The caller's local drive of the request.
models::Drive LocalDrive(int64_t uid, const std::string& driveid) {
  auto d = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  if (files::stores::drivecommon::ParseStoreKind(d.type) != files::stores::drivecommon::StoreKind::Local) throw HttpError("暂只支持本地策略");
  return d;
}

// ---- unzip

// One entry extracted into the staging folder, as its row will have it.
struct Staged {
  std::string rel;     // below the staging folder ("a/b.txt")
  std::string name;
  bool folder = false;
  int64_t size = 0;
  std::string hash;
  int parent = -1;     // index of the folder it lies in, -1 for the top
};

// Lists the extracted tree below `dir` (relative `rel`), parents before their content and each
// folder's entries by name, as the folder walk would index them. What no row may stand for is
// removed from the staging folder so that nothing unindexed moves in: the trash folder's name
// (the tree's name rule), ".DS_Store" files, links and special files. A file's content hash is
// taken from `digests` (what the extraction saw as it wrote) where that is the whole content's.
utils::Error ListStaged(const fs::path& base, const std::string& rel, int parent, const utils::UnzipDigests& digests,
                        std::vector<Staged>& out) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(base / rel, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return "list " + (base / rel).string() + ": " + ec.message();
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string child = rel.empty() ? n : rel + "/" + n;
    const auto st = fs::symlink_status(base / child, ec);
    const bool folder = fs::is_directory(st), file = fs::is_regular_file(st);
    bool drop = !folder && !file;
    try {
      ft::CheckEntryName(n);
    } catch (const HttpError& e) {
      DLOG_ERROR("解压跳过 " + child + ": " + e.msg);
      drop = true;
    }
    if (file && n == ".DS_Store") drop = true;
    if (drop) {
      fs::remove_all(base / child, ec);
      if (ec) return "remove " + (base / child).string() + ": " + ec.message();
      continue;
    }
    Staged e;
    e.rel = child;
    e.name = n;
    e.folder = folder;
    e.parent = parent;
    if (file) {
      e.size = static_cast<int64_t>(fs::file_size(base / child, ec));
      if (ec) return "size " + child + ": " + ec.message();
      const auto seen = digests.find(child);
      if (seen != digests.end() && e.size <= utils::kWholeHashBytes) {
        e.hash = seen->second;
      } else {
        utils::Error err;
        e.hash = utils::GetSha1((base / child).string(), &err);
        if (err) return "hash " + child + ": " + *err;
      }
    }
    out.push_back(std::move(e));
    if (folder) {
      if (auto err = ListStaged(base, child, static_cast<int>(out.size()) - 1, digests, out)) return err;
    }
  }
  return std::nullopt;
}

// One unzip job: the archive and the folder its entries go into.
struct UnzipJob {
  std::string archive;       // the archive on disk
  std::string archive_path;  // its path in the drive
  ft::TreeScope scope;
  std::string ploypath;  // the policy's folder, the parent of the user's
  std::string folder_id;
  int64_t capacity = 0;  // the drive's, addition included
  // Carried on at the next start: what an earlier run gave its rows is there already.
  bool resume = false;
};

// Takes back the rows `written` (file ids, in the order written) of a job refused part-way,
// with their content, newest first, RowBatch() rows a unit: each unit deletes its rows and
// records the removals from disk, which run after its commit. A folder that holds an entry the
// job did not write (put there meanwhile) stays, with its row. False when a unit failed (logged;
// the rows after it stay).
bool TakeBack(const UnzipJob& job, const std::vector<std::string>& written) {
  const ft::TreeScope& s = job.scope;
  const std::string user = std::to_string(s.uid);
  for (size_t end = written.size(); end > 0;) {
    const size_t first = end > ft::RowBatch() ? end - ft::RowBatch() : 0;
    ft::Journal gone(job.ploypath);
    std::vector<models::Files> rows;
    // The removals follow the commit while the tree is still held.
    ft::TreeHold hold(s);
    try {
      database::InTransaction(hold.db(), {}, [&](database::Transaction& tx) {
        ft::LockTree(tx, s);
        std::set<std::string> leaving;
        std::vector<int64_t> ids;
        for (size_t i = end; i-- > first;) {
          auto e = ft::GetEntry(tx, s, written[i]);
          if (!e) continue;
          if (e->type == "folder") {
            bool kept = false;
            for (const auto& c : ft::Children(tx, s, e->file_id)) kept = kept || leaving.count(c.file_id) == 0;
            if (kept) continue;
          }
          leaving.insert(e->file_id);
          ids.push_back(e->id);
          ft::ClearLinks(tx, s, e->file_id);
          gone.Remove(user + e->path);
          rows.push_back(std::move(*e));
        }
        ft::DeleteRows(tx, s, ids);
        gone.Record(tx);
      });
    } catch (const HttpError& e) {
      DLOG_ERROR("解压: 撤回已解压的文件失败: " + e.msg + " " + e.detail);
      return false;
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("解压: 撤回已解压的文件失败: ") + e.what());
      return false;
    }
    if (gone.Finish(hold.db())) return false;
    std::vector<ft::Notice> notices;
    for (const auto& f : rows) notices.push_back({hub::kFileSyncDelete, ft::SyncEntry(f, f.path)});
    ft::SendNotices(s, notices);
    end = first;
  }
  return true;
}

// Extracts the archive into a staging folder within the drive's free capacity, then gives the
// extracted entries their rows below the new folder and moves them in, RowBatch() entries at a
// time. Each batch is one unit of work (files::tree::Journal): it charges its bytes to the quota,
// which must have room for the rest of the archive too, and records its moves out of the staging
// folder, so that other writers find the database free between batches and a failure, or a crash
// at any point, leaves no file without a row. A batch refused (the quota, the folder gone, a
// place taken) changes nothing, and the job takes back what its batches before had added
// (TakeBack): an archive is in the folder whole or not at all, as when it is refused at once,
// and the log says why. A resumed job enters the folders of its names and passes over the files
// of its names with the same content. A stop of the server ends the extraction between entries
// and the job between batches (carried on at the next start). The failure's text (logged here).
utils::Error Setjieya(const UnzipJob& job, const tasks::StopToken& stop) {
  ft::CrashPoint("unzip.started");
  const ft::TreeScope& s = job.scope;
  const std::string& folder_id = job.folder_id;
  auto& db = database::GetDB();
  // A job that fails tells the log and leaves its folder as it is; one that a stop of the server
  // ends keeps its promise recorded for the next start.
  struct Promise {
    database::Executor& db;
    const std::string& folder_id;
    const tasks::StopToken& stop;
    bool kept = false;
    ~Promise() {
      if (kept || stop.stopping()) return;
      try {
        ForgetUnzip(db, folder_id);
      } catch (const DatabaseError& e) {
        DLOG_ERROR(std::string("解压: 删除任务记录失败: ") + e.what());
      }
    }
  } promise{db, folder_id, stop};
  utils::UnzipLimits limits;
  limits.max_entries = kMaxUnzipEntries;
  limits.stopped = [&stop] { return stop.stopping(); };
  limits.workers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  try {
    const int64_t used = models::GetHasUseed(db, std::to_string(s.uid), std::to_string(s.owner));
    limits.max_bytes = job.capacity > used ? static_cast<uint64_t>(job.capacity - used) : 0;
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("解压失败: 获取已用容量失败: ") + e.what());
    return std::string("获取已用容量失败");
  }
  // Tests release several jobs here together, each having seen the same room.
  ft::Gate("unzip");
  ft::Staging staging(job.ploypath);
  if (auto err = staging.Open(db)) {
    DLOG_ERROR("解压失败: " + *err);
    return err;
  }
  utils::UnzipDigests digests;
  if (auto err = utils::Unzip(job.archive, staging.Path(), limits, &digests)) {
    DLOG_ERROR("解压失败: " + *err);
    return err;
  }
  std::vector<Staged> staged;
  if (auto err = ListStaged(staging.Path(), "", -1, digests, staged)) {
    DLOG_ERROR("解压失败: " + *err);
    return err;
  }
  ft::CrashPoint("staging.filled");
  int64_t left = 0;  // the bytes of the entries not yet given rows
  for (const auto& e : staged) left += e.size;
  const std::string user = std::to_string(s.uid);
  std::vector<std::string> made(staged.size());  // the file id each folder took, by index of `staged`
  std::vector<std::string> written;  // the file ids of the rows committed, in order
  bool disk_failed = false;
  std::string refused;
  size_t first = 0;
  for (;;) {
    const size_t end = std::min(staged.size(), first + ft::RowBatch());
    const bool last = end == staged.size();
    if (first > 0 && stop.stopping()) {
      DLOG_INFO("解压中止 (服务停止): " + job.archive_path + "，下次启动时继续");
      return std::string("stopped");
    }
    ft::Gate("unit");
    int64_t bytes = 0;  // this batch's
    for (size_t i = first; i < end; ++i) bytes += staged[i].size;
    ft::Journal moves(job.ploypath);
    std::vector<models::Files> rows;
    // The moves of the batch follow its commit while the tree is still held.
    ft::TreeHold hold(s);
    try {
      const bool done = database::InTransaction(hold.db(), {}, [&](database::Transaction& tx) {
        // Under the drive's lock: the new folder and the folders of the batches before may have
        // moved or gone meanwhile (their rows say where the entries go), and the quota's charge
        // is decided with the rows.
        ft::LockTree(tx, s);
        auto folder = ft::GetEntry(tx, s, folder_id, 1);
        if (!folder || folder->type != "folder") {
          refused = "目标文件夹不存在";
          DLOG_ERROR("解压失败: " + refused + " " + folder_id);
          return false;
        }
        std::map<std::string, ft::Target> folders;  // by file id, as this batch reads them
        folders[folder->file_id] = {folder->file_id, folder->deep, folder->path};
        auto parent_of = [&](const Staged& e) -> std::optional<ft::Target> {
          const std::string& id = e.parent < 0 ? folder->file_id : made[static_cast<size_t>(e.parent)];
          if (auto it = folders.find(id); it != folders.end()) return it->second;
          auto t = ft::LiveFolder(tx, s, id);
          if (t) folders[id] = *t;
          return t;
        };
        const std::time_t now = std::time(nullptr);
        int64_t growth = 0;
        for (size_t i = first; i < end; ++i) {
          const Staged& e = staged[i];
          const auto parent = parent_of(e);
          if (!parent) {
            refused = "目标文件夹不存在";
            DLOG_ERROR("解压失败: " + refused + " (" + e.rel + ")");
            return false;
          }
          if (job.resume) {
            auto there = ft::FindNamed(tx, s, parent->id, e.name, e.folder ? "folder" : "file");
            if (there && there->status == 1 &&
                (e.folder || (there->content_hash == e.hash && there->size == e.size))) {
              if (e.folder) {
                made[i] = there->file_id;
                folders[there->file_id] = {there->file_id, there->deep, there->path};
              }
              continue;
            }
          }
          models::Files f = ft::NewFileRow(ft::NewFileId("解压失败"), parent->id, *parent, e.name);
          if (e.folder) {
            f.type = "folder";
            f.file_extension.clear();
            f.category.clear();
          } else {
            f.size = e.size;
            f.content_hash = e.hash;
            f.content_hash_name = "sha1";
            f.content_type = utils::GetContentType(f.file_extension);
          }
          // Entries put into the folders meanwhile keep their names.
          f.name = ft::ClashFreeName(tx, s, parent->id, f, now);
          f.path = parent->path + "/" + f.name;
          if (f.name != e.name && !e.folder) f.file_extension = ft::ExtensionOf(f.name);
          const std::string to = user + f.path;
          if (moves.Exists(to)) {
            refused = f.path + " 已存在";
            DLOG_ERROR("解压失败: " + s.ContentPath(f.path) + " 已存在");
            return false;
          }
          if (e.folder)
            moves.Mkdir(to);
          else
            moves.Rename(staging.rel() + "/" + e.rel, to);
          ft::InsertEntry(tx, s, f, false);
          growth += f.size;
          if (e.folder) {
            made[i] = f.file_id;
            folders[f.file_id] = {f.file_id, f.deep, f.path};
          }
          rows.push_back(std::move(f));
        }
        // A resumed job cannot tell its later batches' growth from what it took before.
        ft::RequireRoom(tx, s, growth, job.resume ? 0 : left - bytes);
        if (last) {
          staging.Adopt(tx, moves);
          ForgetUnzip(tx, folder_id);
        }
        moves.Record(tx);
        // The staging folder's removal goes behind this batch's moves.
        if (!last) staging.Renew(tx);
        return true;
      });
      if (!done) break;
    } catch (const HttpError& e) {
      DLOG_ERROR("解压失败: " + e.msg + " " + e.detail);
      refused = e.msg;
      break;
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("解压失败: ") + e.what());
      refused = e.what();
      break;
    }
    if (last) {
      staging.Committed();
      promise.kept = true;
    }
    for (const auto& f : rows) written.push_back(f.file_id);
    left -= bytes;
    first = end;
    // The rows are in: the moves that did not run now run at the next start (the staging folder
    // is removed only after them).
    if (auto err = moves.Finish(hold.db())) {
      if (last) break;
      staging.Committed();
      refused = *err;
      disk_failed = true;
      break;
    }
    std::vector<ft::Notice> notices;
    for (const auto& f : rows) notices.push_back({hub::kFileSyncDownload, ft::SyncEntry(f, f.path)});
    ft::SendNotices(s, notices);
    if (last) break;
  }
  if (written.size() >= 1000) database::RefreshStatistics(db);
  if (refused.empty()) return std::nullopt;
  // Refused part-way: what the job added goes again (a disk that failed its steps keeps them for
  // the next start, which finishes them).
  if (!written.empty() && !disk_failed) {
    if (TakeBack(job, written))
      DLOG_ERROR("解压失败: " + job.archive_path + " 已解压的 " + std::to_string(written.size()) + " 项已撤回");
  }
  return refused;
}

// The name of the note an unzip that could not be carried out leaves in its folder.
constexpr const char* kUnzipNote = "解压未完成.txt";

// Leaves the note `text` in the folder `folder` (its row) with its row, as the zip job leaves an
// archive: written into a staging folder, then the row and the move into place in one unit.
utils::Error LeaveUnzipNote(const ft::TreeScope& s, const std::string& ploypath, const models::Files& folder,
                            const std::string& text) {
  auto& db = database::GetDB();
  ft::Staging staging(ploypath);
  if (auto err = staging.Open(db)) return err;
  if (auto err = utils::WriteFileWithCreatePath(staging.Path() + "/note", text)) return err;
  utils::Error err;
  const std::string hash = utils::GetSha1(staging.Path() + "/note", &err);
  if (err) return err;
  models::Files f;
  ft::Journal moves(ploypath);
  ft::TreeHold hold(s);
  try {
    database::InTransaction(hold.db(), {}, [&](database::Transaction& tx) {
      ft::LockTree(tx, s);
      const ft::Target parent{folder.file_id, folder.deep, folder.path};
      f = ft::NewFileRow(ft::NewFileId(), parent.id, parent, kUnzipNote);
      f.name = ft::ClashFreeName(tx, s, parent.id, f, std::time(nullptr));
      f.path = parent.path + "/" + f.name;
      f.file_extension = ft::ExtensionOf(f.name);
      f.category = utils::GetCategory(f.file_extension);
      f.content_hash = hash;
      f.content_hash_name = "sha1";
      f.content_type = utils::GetContentType(f.file_extension);
      f.size = static_cast<int64_t>(text.size());
      ft::InsertEntry(tx, s, f);
      moves.Rename(staging.rel() + "/note", std::to_string(s.uid) + f.path);
      staging.Adopt(tx, moves);
      moves.Record(tx);
    });
  } catch (const HttpError& e) {
    return e.msg + " " + e.detail;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  staging.Committed();
  return moves.Finish(hold.db());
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
utils::Error AddTree(zip_t* za, const std::string& root, const std::string& rel, const tasks::StopToken& stop) {
  if (stop.stopping()) return std::string("stopped");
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
      if (auto err = AddTree(za, root, rel + "/" + n, stop)) return err;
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

// libzip asks between the blocks it writes: a stop of the server ends the archive's writing.
int StopRequested(zip_t*, void* stop) { return static_cast<const tasks::StopToken*>(stop)->stopping() ? 1 : 0; }

// Writes the archive of the selected names of the walk root; libzip writes a temporary file
// beside it and renames it into place, so a failed or stopped job leaves no partial archive.
utils::Error WriteZip(const std::string& root, const std::string& archive, const std::set<std::string>& selected,
                      const tasks::StopToken& stop) {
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
    if (selected.count(names[i]) != 0) err = AddTree(za, root, names[i], stop);
  }
  if (!err && zip_get_num_entries(za, 0) == 0) {
    // libzip writes no file for an archive without entries: write the empty directory by hand.
    zip_discard(za);
    static const char kEmpty[22] = {'P', 'K', 5, 6};
    if (auto werr = utils::WriteFileWithCreatePath(archive, std::string_view(kEmpty, sizeof kEmpty))) return werr;
    return std::nullopt;
  }
  if (err) {
    zip_discard(za);
    return err;
  }
  zip_register_cancel_callback_with_state(za, &StopRequested, nullptr, const_cast<tasks::StopToken*>(&stop));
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
  std::set<std::string> selected;
  ft::TreeScope scope;
  std::string ploypath;  // the policy's folder, the parent of the user's
  std::string pfileid;
  std::string name;  // the archive's name
  int64_t uid = 0;
  std::string driveid;
  std::int64_t capacity = 0;  // the drive's, addition included
};

// Zip jobs run one at a time, so that each one's capacity check sees the archives before it.
std::mutex g_zip_jobs;

// Writes the archive into a staging folder, then gives it its row and moves it in, in one unit
// of work (files::tree::Journal): a failure, or a crash at any point, leaves no archive without a row.
void Querenyasuo(const ZipJob& job, const tasks::StopToken& stop) {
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
  auto& db = database::GetDB();
  ft::Staging staging(job.ploypath);
  if (auto err = staging.Open(db)) {
    DLOG_ERROR("压缩失败: " + *err);
    return;
  }
  const std::string archive = staging.Path() + "/" + job.name;
  if (auto err = WriteZip(job.root, archive, job.selected, stop)) {
    if (stop.stopping()) DLOG_INFO("压缩中止 (服务停止): " + archive);
    else DLOG_ERROR("压缩失败: " + *err);
    return;
  }
  utils::Error err;
  const std::string hash = utils::GetSha1(archive, &err);
  if (err) {
    DLOG_ERROR("获取hash错误" + *err);
    return;
  }
  const std::string fid = utils::GetUUID(1, &err);
  if (err) {
    DLOG_ERROR("生成fileID错误: " + *err);
    return;
  }
  std::error_code ec;
  const auto size = fs::file_size(archive, ec);
  if (ec) {
    DLOG_ERROR("获取文件大小错误: " + ec.message());
    return;
  }
  ft::CrashPoint("staging.filled");
  models::Files f;
  ft::Journal moves(job.ploypath);
  ft::TreeHold hold(job.scope);
  try {
    const bool done = database::InTransaction(hold.db(), {}, [&](database::Transaction& tx) {
      ft::LockTree(tx, job.scope);
      ft::Target parent;
      if (job.pfileid != "root") {
        if (auto p = ft::GetEntry(tx, job.scope, job.pfileid)) parent = {p->file_id, p->deep, p->path};
      }
      f = ft::NewFileRow(fid, job.pfileid, parent, job.name);
      f.file_extension = "zip";
      f.category = utils::GetCategory("zip");
      f.content_hash = hash;
      f.content_hash_name = "sha1";
      f.content_type = "application/octet-stream";
      f.size = static_cast<int64_t>(size);
      const std::string to = std::to_string(job.scope.uid) + f.path;
      if (moves.Exists(to)) {
        DLOG_ERROR("压缩失败: " + job.scope.ContentPath(f.path) + " 已存在");
        return false;
      }
      ft::InsertEntry(tx, job.scope, f);
      moves.Rename(staging.rel() + "/" + job.name, to);
      staging.Adopt(tx, moves);
      moves.Record(tx);
      return true;
    });
    if (!done) return;
  } catch (const HttpError& e) {
    DLOG_ERROR("压缩: 写入文件记录失败: " + e.msg + " " + e.detail);
    return;
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("压缩: 写入文件记录失败: ") + e.what());
    return;
  }
  staging.Committed();
  if (moves.Finish(hold.db())) return;
  ft::SendNotices(job.scope, {{hub::kFileSyncDownload, ft::SyncEntry(f, f.path)}});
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
    database::OrFail("获取数据失败", [&] {
      if (ft::NameTaken(db, s, req.pfileid, name)) name += "_" + ft::Stamp(now);
    });
    ft::Target parent;
    if (req.pfileid != "root") {
      std::optional<models::Files> p;
      database::OrFail("获取数据失败", [&] { p = ft::GetEntry(db, s, req.pfileid); });
      if (!p) throw HttpError("获取数据失败");
      parent = {p->file_id, p->deep, p->path};
    }
    const std::string path = parent.path + "/" + name;
    const auto archive_disk = utils::ResolveBeneath(s.root, archive->path);
    const auto folder_disk = utils::ResolveBeneath(s.root, path);
    if (!archive_disk || !folder_disk) throw HttpError("新建文件夹失败");
    utils::Error err;
    const std::string fid = utils::GetUUID(1, &err);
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
    // The row and the folder on disk come together (the folder is made after the commit).
    ft::Journal disk(s.root);
    ft::TreeHold hold(s);
    database::InTransaction(
        hold.db(), {"新建文件夹失败", "新建文件夹失败", "新建文件夹失败"}, [&](database::Transaction& tx) {
          database::OrFail("新建文件夹失败", [&] {
            ft::LockTree(tx, s);
            if (ft::NameTaken(tx, s, req.pfileid, name))
              throw HttpError("新建文件夹失败", name + " was taken meanwhile");
            // The parent read again: it may have been renamed or moved since.
            const auto now_parent = ft::LiveFolder(tx, s, req.pfileid);
            if (!now_parent) throw HttpError("新建文件夹失败", "the folder " + req.pfileid + " is gone");
            f.path = now_parent->path + "/" + name;
            f.deep = now_parent->deep + 1;
            disk.Mkdir(f.path);
            ft::InsertEntry(tx, s, f);
            disk.Record(tx);
            tx.Exec("insert into dravo_journal (batch,server,root,op,src,dst,addtime) values (?,?,?,?,?,?,?)",
                    "unzip-" + fid, ft::ServerId(), s.root, kUnzipPending, fid, archive->path,
                    static_cast<int64_t>(now));
          });
        });
    if (disk.Finish(hold.db())) throw HttpError("新建文件夹失败");
    ft::SendNotices(s, {{hub::kFileSyncDownload, ft::SyncEntry(f, f.path)}});
    // A refused job leaves the new folder empty (its promise goes to the next start); the caller
    // is told.
    if (!tasks::Background().Submit(
            "unzip " + archive->name,
            [job = UnzipJob{archive_disk->string(), archive->path, s, drive.path, fid,
                            drive.capacity + drive.addition}](const tasks::StopToken& stop) { Setjieya(job, stop); }))
      throw HttpError("添加解压任务失败");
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
  database::OrFail("请选择文件", [&] { rows = ft::GetEntries(db, s, req.fileids); });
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
  const auto root = utils::ResolveBeneath(s.root, parent_path);
  if (!root) throw HttpError("请选择文件");
  // Two requests of one second would choose the same name: the later one takes "_2", "_3", ...
  const std::string stem = base + "_" + ft::Stamp(std::time(nullptr));
  job.name = stem + ".zip";
  std::error_code ec;
  for (int n = 2; fs::exists(*root / job.name, ec); ++n) job.name = stem + "_" + std::to_string(n) + ".zip";
  job.root = root->string();
  job.scope = s;
  job.ploypath = drive.path;
  job.pfileid = req.pfileid;
  job.uid = uid;
  job.driveid = req.driveid;
  job.capacity = drive.capacity + drive.addition;
  // The archive takes about what it holds: refused at once when the drive cannot take that.
  if (FreeCapacity(uid, job.driveid, job.capacity) < SelectedBytes(job.root, job.selected))
    throw HttpError(utils::Refusal::kNoRoom, "存储空间容量不足");
  const std::string name = "zip " + job.name;
  if (!tasks::Background().Submit(name, [job = std::move(job)](const tasks::StopToken& stop) {
        Querenyasuo(job, stop);
      }))
    throw HttpError("添加压缩任务失败");
  c.JSON(200, {{"status", 1}, {"msg", "添加压缩任务成功"}});
}

int FinishInterruptedUnzips(const std::string& server) {
  auto& db = database::GetDB();
  std::vector<database::Row> pending;
  try {
    pending = db.Query("select id,src,dst from dravo_journal where op=? and server=? order by id", kUnzipPending,
                       server);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("读取解压任务记录失败: ") + e.what());
    return 0;
  }
  for (const auto& p : pending) {
    const std::string folder_id = p.Text("src"), archive = p.Text("dst");
    // Each job is run again from its archive, here, before anything is served; one that cannot
    // be leaves a note in its folder and a log line naming the archive.
    std::string why;
    std::optional<models::Files> folder;
    std::optional<ft::TreeScope> scope;
    std::string ploypath;
    try {
      auto at = db.QueryOne("select uid,drive_id from dravo_files where file_id=? and type='folder' and status=1",
                            folder_id);
      if (at) {
        const auto drive = files::access::DriveOrFail(at->Int("uid"), at->Int("drive_id"), "获取存储空间失败");
        scope = ft::TreeScope::Personal(at->Int("uid"), drive);
        ploypath = drive.path;
        folder = ft::GetEntry(db, *scope, folder_id, 1);
        if (folder) {
          DLOG_INFO("重新解压（服务曾中途停止）: " + archive + " -> " + folder->path);
          const auto source = ft::FindByPath(db, *scope, archive);
          const auto disk = utils::ResolveBeneath(scope->root, archive);
          std::error_code ec;
          // The folder's own making may still wait among the journal's steps.
          if (auto err = utils::MkdirBeneath(scope->root, folder->path)) {
            why = *err;
          } else if (!source || source->type != "file" || !disk || !fs::is_regular_file(*disk, ec)) {
            why = "压缩包已不存在";
          } else if (auto err = Setjieya({disk->string(), archive, *scope, ploypath, folder_id,
                                          drive.capacity + drive.addition, true},
                                         tasks::StopToken())) {
            why = *err;
          }
        }
      }
      if (!folder) why = "目标文件夹已不存在";
    } catch (const HttpError& e) {
      why = e.msg;
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (why.empty()) continue;
    try {
      ForgetUnzip(db, folder_id);
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("解压: 删除任务记录失败: ") + e.what());
    }
    DLOG_ERROR("解压未完成（服务曾中途停止）: " + archive + "，" + why);
    if (!folder || !scope) continue;
    if (auto err = LeaveUnzipNote(*scope, ploypath, *folder,
                                  "压缩包 " + archive + " 未能解压到此文件夹（服务曾中途停止）: " + why + "\n")) {
      DLOG_ERROR("解压: 写入说明文件失败: " + *err);
    }
  }
  return static_cast<int>(pending.size());
}

}  // namespace dravo::controller::apis
