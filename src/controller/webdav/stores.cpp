#include "controller/webdav/stores.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <istream>

#include <nlohmann/json.hpp>

#include "controller/webdav/account.h"
#include "controller/webdav/common.h"
#include "controller/webdav/copy.h"
#include "controller/webdav/fs.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/cache/cache.h"
#include "drive/request/context.h"
#include "drive/response/response.h"
#include "drive/s3/transport.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/newhandler.h"
#include "files/tree/copy.h"
#include "files/tree/journal.h"
#include "files/tree/onedrive.h"
#include "files/tree/store.h"
#include "files/tree/tree.h"
#include "files/tree/units.h"
#include "files/upload/multipart.h"
#include "files/upload/tree.h"
#include "log/logger.h"
#include "models/models.h"
#include "router/context.h"
#include "utils/error.h"
#include "settings/config.h"
#include "utils/paths.h"
#include "utils/url.h"
#include "utils/utils.h"

namespace dravo::controller::webdav {

namespace {

namespace ft = files::tree;
using files::stores::drivecommon::StoreKind;
using utils::HttpError;

// The largest body a PUT takes, counted as it arrives.
constexpr int64_t kMaxPut = int64_t{1} << 30;

Entry EntryOf(const models::Files& f) {
  Entry e;
  e.name = f.name;
  e.folder = f.type == "folder";
  e.size = f.size;
  e.modified_ns = f.updatetime * 1000000000;
  e.content_type = f.content_type;
  return e;
}

class StoreFs final : public FileSystem {
 public:
  StoreFs(const models::Webdav& account, const models::Drive& drive)
      : t_(account, drive) {}

  std::optional<Entry> Stat(const std::string& path) override {
    auto row = Lookup(database::GetDB(), path);
    if (!row) return std::nullopt;
    Entry e = EntryOf(*row);
    if (path == "/") e.name.clear();
    return e;
  }

  std::vector<Entry> List(const std::string& path) override {
    auto& db = database::GetDB();
    std::vector<Entry> out;
    auto row = Lookup(db, path);
    if (!row || row->type != "folder") return out;
    for (const auto& c : Children(db, row->file_id)) out.push_back(EntryOf(c));
    return out;
  }

  bool Held(const std::string& path) override {
    auto row = Lookup(database::GetDB(), path);
    return row && row->special > 0;
  }

  std::string ContentType(const std::string&, const Entry& e) override { return e.content_type; }

  int64_t Room() override { return t_.Room(); }

  int Read(router::Context& ctx, const std::string& path, const Entry&) override {
    auto row = Lookup(database::GetDB(), path);
    if (!row) return 404;
    const std::string key = "webdavfiledown" + row->content_hash + row->file_id;
    std::string link;
    if (auto cached = drive::cache::Get(key)) link = *cached;
    if (link.empty()) {
      try {
        auto handler = files::stores::NewHandler(t_.store);
        link = handler->Source(drive::request::Context(), row->object, 900, true, 0, row->name);
        if (t_.scope.OneDrive() && !link.empty())
          link += std::string(link.find('?') == std::string::npos ? "?" : "&") + "fullfilename=" +
                  utils::PercentEncode(row->name);
      } catch (const std::exception& e) {
        DLOG_ERROR("webdav: 获取下载链接失败: " + std::string(e.what()));
        return 404;
      }
      if (link.empty()) return 404;
      drive::cache::Set(key, link, std::chrono::seconds(900));
    }
    ctx.Redirect(302, link);
    return 0;
  }

  int MakeFolder(const std::string& path) override {
    try {
      auto& db = database::GetDB();
      const auto [parent, name] = AccountTree::Split(path);
      const auto into = FolderAt(db, parent);
      if (!into) return 409;
      ft::CreateFolder(t_.scope, t_.store, into->id, name, {.live_folder_only = true});
    } catch (const HttpError& e) {
      return WriteFailure(e, "创建文件夹失败");
    } catch (const std::exception& e) {
      return WriteFailure(e, "创建文件夹失败");
    }
    return 0;
  }

  int Write(const std::string& path, std::istream& body, int64_t declared, const std::optional<Entry>&,
            bool) override {
    if (declared > kMaxPut) return 405;
    if (t_.scope.kind == StoreKind::Unknown || t_.scope.Local()) return 405;
    auto& db = database::GetDB();
    const auto [parent_path, name] = AccountTree::Split(path);
    const auto parent = FolderAt(db, parent_path);
    if (!parent) return 409;
    auto existing = ft::FindNamed(db, t_.scope, parent->id, name);
    if (existing && existing->status != 1) existing.reset();
    if (existing && existing->type == "folder") return 405;

    // The body goes to a staging folder of the server's temporary folder, whose removal is
    // recorded first (a kill while it arrives leaves nothing the next start does not remove).
    const std::string tmp = settings::GetConfig().tmppath;
    ft::Staging staging(tmp);
    if (auto err = staging.Open(db)) return WriteFailure(std::runtime_error(*err), "创建暂存文件失败", tmp);
    const std::string staged = staging.Path() + "/put";
    const int fd = utils::OpenBeneath(tmp, staging.rel() + "/put", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return WriteFailure(std::runtime_error(staged), "创建暂存文件失败", tmp);
    Received got;
    if (int st = ReceiveBody(body, fd, kMaxPut, declared, got)) {
      return st == 500 ? WriteFailure(std::runtime_error("write " + staged), "写入暂存文件失败", tmp) : st;
    }
    ft::CrashPoint("webdav.received");
    // Only growth needs room: an overwrite that shrinks the file always fits.
    const int64_t growth = got.size - (existing ? existing->size : 0);
    if (growth > 0 && Room() < growth) return 507;

    const std::time_t now = std::time(nullptr);
    models::Files f = existing ? *existing : files::upload::NewFile(ft::NewFileId(), parent->id, *parent, name);
    f.updatetime = now;
    f.content_hash = got.sha1;
    f.size = got.size;
    try {
      if (t_.scope.OneDrive()) {
        f.object = t_.scope.ContentPath(t_.IndexPath(path));
        drive::response::FileRSCloser stream(staged);
        ft::OneDriveClient(t_.drive.ployid)->Upload(drive::request::Context(), f.object, got.size, stream, "replace");
      } else {
        f.object.clear();
        if (auto same = ft::FindContent(db, t_.scope, got.sha1)) f.object = same->object;
        if (f.object.empty()) {
          const std::string key = files::upload::DatedObjectKey(t_.drive.path, name, t_.scope.kind == StoreKind::Upyun, now);
          files::upload::StoreObject(t_.store, key, drive::s3::Body::FromFile(staged));
          f.object = key;
        }
      }
    } catch (const std::exception& e) {
      DLOG_ERROR("webdav: 上传失败: " + std::string(e.what()));
      return 502;
    }
    files::upload::UploadRules rules;
    rules.overwrite = true;
    try {
      files::upload::RecordUpload(t_.scope, f, existing.has_value(), rules);
    } catch (const std::exception& e) {
      return WriteFailure(e, "写入文件记录失败");
    }
    files::upload::NotifyUploaded(t_.scope, f, rules);
    return 0;
  }

  int Remove(const std::string& path) override {
    try {
      auto row = Lookup(database::GetDB(), path);
      if (!row) return 404;
      ft::Purge(t_.scope, t_.store, {*row}, {.live = true});
    } catch (const std::exception& e) {
      return WriteFailure(e, "删除失败");
    }
    return 0;
  }

  int Copy(const std::string& src, const Entry&, const std::string& dst, const std::optional<Entry>& in_way,
           bool deep) override {
    try {
      auto& db = database::GetDB();
      auto from = Lookup(db, src);
      if (!from) return 404;
      const auto [parent_path, name] = AccountTree::Split(dst);
      const auto parent = FolderAt(db, parent_path);
      if (!parent) return 409;
      // A file copied onto a file takes its place in that row, which keeps its id (OneDrive copies
      // items, which cannot land on a taken name).
      if (in_way && !in_way->folder && from->type == "file" && !t_.scope.OneDrive()) {
        auto row = Lookup(db, dst);
        if (!row) return 409;
        models::Files f = *row;
        f.updatetime = std::time(nullptr);
        f.content_hash = from->content_hash;
        f.size = from->size;
        f.labels = from->labels;
        f.object = from->object;
        files::upload::UploadRules rules;
        rules.overwrite = true;
        files::upload::RecordUpload(t_.scope, f, true, rules);
        files::upload::NotifyUploaded(t_.scope, f, rules);
        return 0;
      }
      if (in_way) Displace(dst);
      // The trees' copy unit: the rows (each file's naming its source's object; on OneDrive the
      // items copied by Graph) in one transaction under the tree's lock and its hold, recorded
      // like every unit's (a store has no disk steps to journal), so that a crash leaves the whole
      // copy or none of it.
      ft::CopyEntries(t_.scope, t_.store, {{t_.scope, *from}}, parent->id, DavCopyOptions(name, deep));
    } catch (const std::exception& e) {
      return CopyFailure(e);
    }
    return 0;
  }

  int Move(const std::string& src, const std::string& dst, const std::optional<Entry>& in_way) override {
    try {
      auto& db = database::GetDB();
      auto from = Lookup(db, src);
      if (!from) return 404;
      const auto [parent_path, name] = AccountTree::Split(dst);
      const auto parent = FolderAt(db, parent_path);
      if (!parent) return 409;
      if (in_way) Displace(dst);
      ft::MoveOptions o;
      o.name = name;
      o.onedrive_now = true;
      ft::MoveEntries(t_.scope, t_.store, {*from}, *parent, o);
    } catch (const HttpError& e) {
      return WriteFailure(e, "移动失败");
    } catch (const std::exception& e) {
      return WriteFailure(e, "移动失败");
    }
    return 0;
  }

  bool FolderThereIsMade() const override { return true; }
  bool LockMakesFile() const override { return false; }

 private:
  // The live row at a path; the drive's top, which has no row, is a folder of its own. Rows in
  // the trash are not in the namespace.
  std::optional<models::Files> Lookup(database::Executor& db, const std::string& path) const {
    const std::string ip = t_.IndexPath(path);
    if (ip.empty()) {
      models::Files top;
      top.file_id = "root";
      top.type = "folder";
      top.status = 1;
      return top;
    }
    return ft::FindByPath(db, t_.scope, ip);
  }
  // The live children of a folder, oldest row first.
  std::vector<models::Files> Children(database::Executor& db, const std::string& file_id) const {
    auto rows = ft::Children(db, t_.scope, file_id);
    std::erase_if(rows, [](const models::Files& f) { return f.status != 1; });
    std::sort(rows.begin(), rows.end(), [](const models::Files& a, const models::Files& b) { return a.id < b.id; });
    return rows;
  }
  // The folder new entries go into at a path.
  std::optional<ft::Target> FolderAt(database::Executor& db, const std::string& path) const {
    auto row = Lookup(db, path);
    if (!row || row->type != "folder") return std::nullopt;
    return ft::Target{row->file_id, row->file_id == "root" ? 0 : row->deep, t_.IndexPath(path)};
  }
  std::unique_ptr<drive::onedrive::Client> OneDriveOf() const {
    return t_.scope.OneDrive() ? ft::OneDriveClient(t_.drive.ployid) : nullptr;
  }

  // What is in the way of a COPY or MOVE goes to the trash, as a delete in the browser sends it.
  void Displace(const std::string& path) {
    auto row = Lookup(database::GetDB(), path);
    if (!row) return;
    auto onedrive = OneDriveOf();
    const auto trashed = ft::TrashEntries(t_.scope, {*row});
    if (!onedrive) return;
    // The item leaves the name before the copy or the move takes it: moved later, by its path,
    // it would be the arriving item that went to the trash.
    for (const auto& t : trashed) {
      const ft::OneDriveMove m{t.entry.object, t_.scope.ContentPath("/trash"), t.name, t.entry.id, 0, false};
      try {
        ft::MoveOneDriveItem(*onedrive, drive::request::Context(), m);
      } catch (const std::exception& e) {
        DLOG_ERROR("webdav: OneDrive 移动失败: " + m.from + " -> " + m.parent + "/" + m.name + ": " + e.what());
      }
    }
  }

  AccountTree t_;
};

}  // namespace

std::unique_ptr<FileSystem> StoreFileSystem(const models::Webdav& account, const models::Drive& drive) {
  return std::make_unique<StoreFs>(account, drive);
}

}  // namespace dravo::controller::webdav
