#include "controller/webdav/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <istream>
#include <limits>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "controller/webdav/account.h"
#include "controller/webdav/common.h"
#include "controller/webdav/copy.h"
#include "controller/webdav/dir.h"
#include "controller/webdav/fs.h"
#include "database/database.h"
#include "database/held.h"
#include "database/unit.h"
#include "files/tree/journal.h"
#include "files/tree/copy.h"
#include "files/tree/hold.h"
#include "files/tree/place.h"
#include "files/tree/tree.h"
#include "files/tree/units.h"
#include "files/upload/tree.h"
#include "log/logger.h"
#include "models/models.h"
#include "router/context.h"
#include "router/delivery.h"
#include "utils/error.h"
#include "router/mime.h"
#include "utils/paths.h"
#include "utils/unique_fd.h"

namespace dravo::controller::webdav {

namespace {

namespace ft = files::tree;
using utils::HttpError;

Entry EntryOf(const FileInfo& f) {
  Entry e;
  e.name = f.name;
  e.folder = f.dir;
  e.size = f.size;
  e.modified_ns = f.modified_ns;
  return e;
}

// Reads a descriptor as a stream (a file copied onto a file is written as a PUT of its bytes).
struct FdBuf : std::streambuf {
  int fd;
  char b[1 << 16];
  explicit FdBuf(int f) : fd(f) {}
  int underflow() override {
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return traits_type::eof();
    setg(b, b, b + n);
    return traits_type::to_int_type(b[0]);
  }
};

class DiskFs final : public FileSystem {
 public:
  DiskFs(const models::Webdav& account, const models::Drive& drive)
      : t_(account, drive), dir_(account.webdavpath), base_(t_.drive.path), user_(std::to_string(t_.acct.uid)) {
    // Bodies and copies are staged on the file system of the user's folder, so that they are
    // renamed into place: beside it in the policy's folder, or in the user's folder itself when
    // that lies on another file system.
    struct stat a {};
    struct stat b {};
    const std::string folder = base_ + "/" + user_;
    if (::stat(base_.c_str(), &a) == 0 && ::stat(folder.c_str(), &b) == 0 && a.st_dev != b.st_dev) {
      base_ = folder;
      user_.clear();
    }
  }

  std::optional<Entry> Stat(const std::string& path) override {
    if (Hidden(path)) return std::nullopt;
    auto st = dir_.Stat(path);
    if (!st) return std::nullopt;
    return EntryOf(*st);
  }

  std::vector<Entry> List(const std::string& path) override {
    std::vector<Entry> out;
    Each(path, [&](Entry& e) { out.push_back(std::move(e)); });
    return out;
  }

  void Each(const std::string& path, const std::function<void(Entry&)>& visit) override {
    // Only the trash folder of the drive's top is hidden: in the top, the one name; below it, all.
    if (Hidden(path)) return;
    const bool top = path == "/";
    dir_.Each(path, [&](FileInfo& f) {
      if (top && Hidden("/" + f.name)) return;
      Entry e;
      e.name = std::move(f.name);
      e.folder = f.dir;
      e.size = f.size;
      e.modified_ns = f.modified_ns;
      visit(e);
    });
  }

  bool Held(const std::string& path) override {
    auto row = RowAt(database::GetDB(), path);
    return row && row->special > 0;
  }

  std::string ContentType(const std::string& path, const Entry& e) override {
    const auto dot = e.name.rfind('.');
    if (dot != std::string::npos) {
      std::string t = router::TypeByExtension(e.name.substr(dot));
      if (!t.empty()) return t;
    }
    const utils::UniqueFd fd(dir_.Open(path, O_RDONLY));
    if (!fd) return "application/octet-stream";
    char head[512];
    const ssize_t n = ::read(fd.get(), head, sizeof head);
    std::string t = router::SniffContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
    return t.empty() ? "application/octet-stream" : t;
  }

  int64_t Room() override { return t_.Room(); }

  int Read(router::Context& ctx, const std::string& path, const Entry& e) override {
    const utils::UniqueFd fd(dir_.Open(path, O_RDONLY));
    if (!fd) return 404;
    router::FileReply reply;
    reply.user_content = true;
    if (const auto dot = e.name.rfind('.'); dot != std::string::npos)
      reply.content_type = router::TypeByExtension(e.name.substr(dot));
    return router::ServeFile(ctx, fd.get(), reply) ? 0 : 404;
  }

  int MakeFolder(const std::string& path) override {
    try {
      auto& db = database::GetDB();
      const auto [parent, name] = AccountTree::Split(path);
      if (auto t = FolderRow(db, parent)) {
        ft::CreateFolder(t_.scope, t_.store, t->id, name, {.live_folder_only = true});
      } else if (!dir_.Stat(parent)) {
        return 409;  // the folder above was moved or deleted meanwhile
      } else if (dir_.Mkdir(path, 0777) != 0) {
        throw HttpError("新建文件夹失败", path);
      }
    } catch (const std::exception& e) {
      return WriteFailure(e, "创建文件夹失败", t_.drive.path);
    }
    return 0;
  }

  int Write(const std::string& path, std::istream& body, int64_t declared, const std::optional<Entry>& old,
            bool only_new) override {
    auto& db = database::GetDB();
    // The user's own folder of the policy is made by the first write into it.
    if (auto err = utils::MkdirBeneath(t_.drive.path, std::to_string(t_.acct.uid)))
      return WriteFailure(std::runtime_error(*err), "创建文件夹失败", t_.drive.path);
    // The body lands in a staging folder of the policy, whose removal is recorded first: a kill
    // while it arrives leaves nothing the next start does not remove.
    ft::Staging staging(base_, {"put", "replaced"});
    if (auto err = staging.Open(db)) return WriteFailure(std::runtime_error(*err), "创建暂存文件失败", t_.drive.path);
    const std::string staged = staging.Entry("put");
    const int fd = utils::OpenBeneath(base_, staged, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return WriteFailure(std::runtime_error(staged), "创建暂存文件失败", t_.drive.path);
    Received got;
    if (int st = ReceiveBody(body, fd, std::numeric_limits<int64_t>::max(), declared, got)) {
      return st == 500 ? WriteFailure(std::runtime_error("write " + staged), "写入文件失败", t_.drive.path) : st;
    }
    ft::CrashPoint("webdav.received");
    ft::Gate("unit");
    const auto [parent, name] = AccountTree::Split(path);
    const std::string to = Rel(path);
    bool taken = false;
    std::optional<models::Files> written;
    try {
      auto row = RowAt(db, path);
      if (int st = RoomFor(got.size - (row ? row->size : (old ? old->size : 0)))) return st;
      ft::Journal aside(base_), moves(base_);
      bool lost = false;
      // The moves follow the commit while the tree is still held.
      ft::TreeHold hold(t_.scope);
      // A unit MariaDB ends for a deadlock or a lock wait runs again, on the same hold.
      database::RetryContended([&] {
        aside = ft::Journal(base_);
        moves = ft::Journal(base_);
        taken = lost = false;
        written.reset();
        database::InTransaction(hold.db(), {}, [&](database::Transaction& tx) {
          // Under the tree's lock, the row of the name read again: another write of the same name
          // may have committed since.
          ft::LockTree(tx, t_.scope);
          row = RowAt(tx, path);
          if (moves.Exists(to)) {
            if (only_new) {
              taken = true;
              return;
            }
            aside.Rename(to, staging.Entry("replaced"));
          }
          const auto t = row ? std::nullopt : FolderRow(tx, parent);
          // The folder was moved, renamed or deleted meanwhile: nothing is written.
          if (!row && !t && !moves.Exists(Rel(parent))) {
            lost = true;
            return;
          }
          if (row || t) {
            models::Files f = row ? *row : files::upload::NewFile(ft::NewFileId(), t->id, *t, name);
            f.updatetime = std::time(nullptr);
            f.content_hash = got.sha1;
            f.size = got.size;
            files::upload::WriteUploadRows(tx, t_.scope, f, row.has_value(), Rules());
            t_.Charge(tx, got.size - (row ? row->size : 0));
            written = f;
          }
          moves.Rename(staged, to);
          staging.Adopt(tx, moves);
          aside.Record(tx);
          moves.Record(tx);
        });
      });
      if (taken) return kAlreadyThere;
      if (lost) return 409;
      staging.Committed();
      if (auto err = aside.Finish(hold.db())) throw HttpError("写入文件失败", *err);
      if (auto err = moves.Finish(hold.db())) throw HttpError("写入文件失败", *err);
    } catch (const std::exception& e) {
      return WriteFailure(e, "写入文件失败", t_.drive.path);
    }
    if (written) files::upload::NotifyUploaded(t_.scope, *written, Rules());
    return 0;
  }

  int Remove(const std::string& path) override {
    try {
      auto& db = database::GetDB();
      if (auto row = RowAt(db, path)) {
        ft::Purge(t_.scope, t_.store, {*row}, {.live = true});
      }
      // Content without a row (or left by its row) goes from the disk as well.
      if (dir_.Stat(path)) RemoveDisk(path);
    } catch (const std::exception& e) {
      return WriteFailure(e, "删除失败");
    }
    return 0;
  }

  int Copy(const std::string& src, const Entry& e, const std::string& dst, const std::optional<Entry>& in_way,
           bool deep) override {
    // A file copied onto a file takes that file's place and row, which keeps its id.
    if (in_way && !in_way->folder && !e.folder) {
      const utils::UniqueFd fd(dir_.Open(src, O_RDONLY));
      if (!fd) return 404;
      FdBuf buf(fd.get());
      std::istream in(&buf);
      return Write(dst, in, e.size, in_way, false);
    }
    try {
      if (in_way) Displace(dst);
      auto& db = database::GetDB();
      const auto [parent, name] = AccountTree::Split(dst);
      const auto row = RowAt(db, src);
      const auto into = FolderRow(db, parent);
      // Entries of the index are copied by the trees' copy unit, rows and disk as one; content
      // outside the index (no row, or into a folder without one) is copied on disk alone.
      if (row && into) {
        ft::CopyEntries(t_.scope, t_.store, {{t_.scope, *row}}, into->id, DavCopyOptions(name, deep));
        return 0;
      }
      return CopyOnDisk(src, e, dst, deep);
    } catch (const std::exception& ex) {
      return CopyFailure(ex, t_.drive.path);
    }
  }

  int Move(const std::string& src, const std::string& dst, const std::optional<Entry>& in_way) override {
    try {
      if (in_way) Displace(dst);
      auto& db = database::GetDB();
      const auto [parent, name] = AccountTree::Split(dst);
      auto row = RowAt(db, src);
      auto into = FolderRow(db, parent);
      if (row && into) {
        ft::MoveOptions o;
        o.name = name;
        ft::MoveEntries(t_.scope, t_.store, {*row}, *into, o);
        return 0;
      }
      // Disk content without a row (or moving out of the indexed tree) moves on disk alone; rows
      // left without their content go.
      ft::Journal disk(base_);
      bool lost = false;
      ft::TreeHold hold(t_.scope);
      database::InTransaction(hold.db(), {}, [&](database::Transaction& tx) {
        ft::LockTree(tx, t_.scope);
        // Read again under the lock: the source or the target folder may be gone meanwhile.
        row = RowAt(tx, src);
        if (!disk.Exists(Rel(src)) || !disk.Exists(Rel(parent)) || disk.Exists(Rel(dst))) {
          lost = true;
          return;
        }
        disk.Rename(Rel(src), Rel(dst));
        if (row) {
          std::vector<int64_t> ids{row->id};
          ft::WalkSubtree(tx, t_.scope, row->file_id, [&](const models::Files& c) { ids.push_back(c.id); });
          ft::DeleteRows(tx, t_.scope, ids);
        }
        disk.Record(tx);
      });
      if (lost) return 409;
      if (auto err = disk.Finish(hold.db())) throw HttpError("移动失败", *err);
    } catch (const HttpError& e) {
      return WriteFailure(e, "移动失败", t_.drive.path);
    } catch (const std::exception& e) {
      return WriteFailure(e, "移动失败", t_.drive.path);
    }
    return 0;
  }

  bool FolderThereIsMade() const override { return false; }
  bool LockMakesFile() const override { return true; }

 private:
  // The drive's trash folder is not in the namespace of an account of the drive's top.
  bool Hidden(const std::string& path) const {
    return t_.acct.path.empty() && (path == "/trash" || path.rfind("/trash/", 0) == 0);
  }
  // The path relative to the policy's folder, where the journal and the staging folders work.
  std::string Rel(const std::string& path) const {
    const std::string ip = t_.IndexPath(path);
    return user_.empty() ? (ip.empty() ? std::string(".") : ip.substr(1)) : user_ + ip;
  }
  std::optional<models::Files> RowAt(database::Executor& db, const std::string& path) const {
    const std::string ip = t_.IndexPath(path);
    if (ip.empty()) return std::nullopt;
    return ft::FindByPath(db, t_.scope, ip);
  }
  // The folder row new rows go under; nullopt when the folder has no row (disk only).
  std::optional<ft::Target> FolderRow(database::Executor& db, const std::string& path) const {
    const std::string ip = t_.IndexPath(path);
    if (ip.empty()) return ft::Target{};
    auto row = RowAt(db, path);
    if (!row || row->type != "folder") return std::nullopt;
    return ft::Target{row->file_id, row->deep, ip};
  }
  files::upload::UploadRules Rules() const {
    files::upload::UploadRules rules;
    rules.overwrite = true;
    return rules;
  }
  int RoomFor(int64_t growth) { return growth > 0 && Room() < growth ? 507 : 0; }

  void RemoveDisk(const std::string& path) {
    ft::TreeHold hold(t_.scope);
    ft::Journal disk(base_);
    disk.Remove(Rel(path));
    database::InTransaction(hold.db(), {}, [&](database::Transaction& tx) { disk.Record(tx); });
    if (auto err = disk.Finish(hold.db())) throw HttpError("删除失败", *err);
  }

  // What is in the way of a COPY or MOVE goes to the trash, as a delete in the browser sends it;
  // content without a row goes from the disk.
  void Displace(const std::string& path) {
    if (auto row = RowAt(database::GetDB(), path)) ft::TrashEntries(t_.scope, {*row});
    if (dir_.Stat(path)) RemoveDisk(path);
  }

  // Copies `src` to `rel` beneath the policy's folder (a staging folder's place), and with `deep`
  // everything below it.
  void CopyIntoStaging(const std::string& src, const Entry& e, const std::string& rel, bool deep) {
    if (!e.folder) {
      const auto from = Dir::Resolve(src);
      if (!from) throw HttpError("复制失败", "open " + src);
      if (auto err = ft::CopyFileBeneath(dir_.root(), *from, base_, rel)) throw HttpError("复制失败", *err);
      ft::CrashPoint("copy.copied");
      return;
    }
    if (auto err = utils::MkdirBeneath(base_, rel)) throw HttpError("复制失败", *err);
    if (!deep) return;
    for (const auto& child : List(src)) {
      CopyIntoStaging(src == "/" ? "/" + child.name : src + "/" + child.name, child, rel + "/" + child.name, true);
    }
  }

  // Copies content outside the index (`src` to the free name `dst`) on disk alone, in one unit of
  // work: the copy is written into a staging folder of the drive's policy (whose removal is
  // recorded first), then its move into place is recorded and runs while the tree is held. A
  // crash at any point leaves either no trace or the whole copy.
  int CopyOnDisk(const std::string& src, const Entry& e, const std::string& dst, bool deep) {
    const auto [parent, name] = AccountTree::Split(dst);
    auto& db = database::GetDB();
    ft::Staging staging(base_);
    if (auto err = staging.Open(db)) throw HttpError("复制失败", *err);
    CopyIntoStaging(src, e, staging.rel() + "/" + name, deep);
    ft::CrashPoint("staging.filled");
    const std::string to = Rel(dst);
    ft::Journal moves(base_);
    bool free = true, lost = false;
    ft::TreeHold hold(t_.scope);
    database::RetryContended([&] {
      moves = ft::Journal(base_);
      free = true;
      lost = false;
      database::InTransaction(hold.db(), {}, [&](database::Transaction& tx) {
        ft::LockTree(tx, t_.scope);
        if (moves.Exists(to)) {
          free = false;
          return;
        }
        if (!moves.Exists(Rel(parent))) {
          lost = true;
          return;
        }
        moves.Rename(staging.rel() + "/" + name, to);
        staging.Adopt(tx, moves);
        moves.Record(tx);
      });
    });
    // Something took the name meanwhile: the copy goes with its staging folder.
    if (!free) return 412;
    if (lost) return 409;
    staging.Committed();
    if (auto err = moves.Finish(hold.db())) throw HttpError("复制失败", *err);
    return 0;
  }

  AccountTree t_;
  Dir dir_;
  // Where the journal and the staging folders work (see the constructor), and the user's folder
  // relative to it ("" when it is the user's folder).
  std::string base_;
  std::string user_;
};

}  // namespace

std::unique_ptr<FileSystem> DiskFileSystem(const models::Webdav& account, const models::Drive& drive) {
  return std::make_unique<DiskFs>(account, drive);
}

}  // namespace dravo::controller::webdav
