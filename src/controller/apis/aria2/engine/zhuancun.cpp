// The transfer of a finished download into its drive: one walk of the download's folder for every
// storage kind, and one member per kind that puts the content where the kind keeps it.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <openssl/evp.h>

#include "controller/apis/aria2/engine/aria2.h"
#include "controller/apis/aria2/engine/console.h"
#include "controller/apis/aria2/engine/engine.h"
#include "database/database.h"
#include "database/held.h"
#include "database/unit.h"
#include "drive/onedrive/client.h"
#include "drive/response/response.h"
#include "files/access/drive.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/stores/stores.h"
#include "files/tree/hold.h"
#include "files/tree/onedrive.h"
#include "files/tree/place.h"
#include "files/tree/tree.h"
#include "files/tree/units.h"
#include "files/upload/common.h"
#include "files/upload/multipart.h"
#include "log/logger.h"
#include "utils/error.h"
#include "tasks/tasks.h"
#include "utils/paths.h"
#include "utils/unique_fd.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis::aria2::engine {

namespace {


using files::stores::drivecommon::StoreKind;
using nlohmann::json;

// A failure of the transfer; its text goes into the row's `error`.
struct TransferError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using utils::UniqueFd;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads all of `fd` from offset 0 (the caller's position is left alone) into SHA-1; `sink`, when
// given, receives every piece as well.
std::string HashFd(int fd, const std::function<void(const char*, size_t)>& sink = {}) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
  std::vector<char> buf(1 << 20);
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw TransferError(Errno("读取文件失败"));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    if (sink) sink(buf.data(), static_cast<size_t>(n));
    at += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return utils::HexLower(md, len);
}

// A downloaded file as the walk hands it to a member.
struct Source {
  int dirfd = -1;    // its folder in the download
  std::string name;  // its name there
  int fd = -1;       // open for reading
  int64_t size = 0;
  std::string hash;  // filled by whoever reads it first
};

// What differs between the storage kinds in storing a file (folders are the tree's CreateFolder).
// Store fills `row.content_hash` and `row.object`: the content is stored, or on local disk prepared
// beside the tree, before the row's unit of work; the unit then asks for the steps that go with the
// row (Begin for each attempt, Rows in its transaction, Placed after its commit).
class Member {
 public:
  virtual ~Member() = default;
  virtual void Store(Source& src, models::Files& row) = 0;
  // The row's unit holds the tree through its disk step (local disk).
  virtual bool Held() const { return false; }
  // A fresh attempt of the row's transaction.
  virtual void Begin() {}
  // In the row's transaction: content lies at the entry path `path` without a row (local disk).
  virtual bool Taken(const std::string& path) const { return false; }
  // In the row's transaction, under the tree's lock: the disk steps that go with the row.
  virtual void Rows(database::Executor& tx, const models::Files& row) {}
  // After the row's commit, the tree still held: the steps run. The first failure's text.
  virtual utils::Error Placed(database::Executor& db) { return std::nullopt; }
  // The row of the file last stored could not be written: put things back where possible.
  virtual void Undo(Source& src, const models::Files& row) noexcept = 0;
};

// Reuse of content the drive already holds: the same hash and size, with an object.
std::string StoredObject(const files::tree::TreeScope& scope, const std::string& hash, int64_t size) {
  try {
    auto row = files::tree::FindContent(database::GetDB(), scope, hash, size, true);
    return row ? row->object : "";
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("stored content lookup: ") + e.what());
    return "";
  }
}

// ---- local disk

// The downloaded file moves (or, from another file system, is copied) into a scratch folder on
// the file system of the tree's folder before the row's unit; the unit records its move into
// place with the row, and the move runs after the commit while the tree is held. A refused row
// puts the file back into the download's folder.
class LocalMember final : public Member {
 public:
  explicit LocalMember(const files::tree::TreeScope& scope) : scope_(scope) {
    files::tree::PlaceOf(scope_, "转存文件错误");
  }

  void Store(Source& src, models::Files& row) override {
    prep_.reset();
    prep_.emplace(scope_, "转存文件错误");
    sdfd_ = UniqueFd(utils::OpenBeneath(prep_->place().root, prep_->Rel(""), O_DIRECTORY | O_RDONLY));
    if (!sdfd_) throw TransferError(Errno("转存文件错误"));
    renamed_ = false;
    // On one file system the file moves; its hash is read once, before or after.
    if (::renameat2(src.dirfd, src.name.c_str(), sdfd_.get(), kName, RENAME_NOREPLACE) == 0) {
      renamed_ = true;
      try {
        if (src.hash.empty()) src.hash = HashFd(src.fd);
      } catch (...) {
        Undo(src, row);
        throw;
      }
    } else if (errno == EXDEV) {
      UniqueFd out(::openat(sdfd_.get(), kName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!out) throw TransferError(Errno("转存文件错误"));
      src.hash = HashFd(src.fd, [&](const char* p, size_t n) {
        while (n > 0) {
          ssize_t w = ::write(out.get(), p, n);
          if (w < 0) {
            if (errno == EINTR) continue;
            throw TransferError(Errno("写入文件失败"));
          }
          p += w;
          n -= static_cast<size_t>(w);
        }
      });
    } else {
      throw TransferError(Errno("转存文件错误"));
    }
    row.content_hash = src.hash;
  }

  bool Held() const override { return true; }
  void Begin() override { prep_->Begin(); }
  bool Taken(const std::string& path) const override { return prep_->Exists(path); }
  // The name is free on disk (Taken); a folder missing on disk is made.
  void Rows(database::Executor& tx, const models::Files& row) override {
    prep_->Put(kName, row.path);
    prep_->Record(tx);
  }
  utils::Error Placed(database::Executor& db) override {
    auto err = prep_->Finish(db);
    prep_.reset();
    return err;
  }

  void Undo(Source& src, const models::Files&) noexcept override {
    if (renamed_ && sdfd_) ::renameat2(sdfd_.get(), kName, src.dirfd, src.name.c_str(), RENAME_NOREPLACE);
    renamed_ = false;
    sdfd_.reset();
    prep_.reset();  // the scratch folder goes with what is left in it
  }

 private:
  static constexpr const char* kName = "file";
  files::tree::TreeScope scope_;
  std::optional<files::tree::Prepared> prep_;
  UniqueFd sdfd_;
  bool renamed_ = false;
};

// ---- object stores

// The body of bytes [at, at + len) of an open file.
drive::s3::Body Piece(int fd, int64_t at, int64_t len) {
  auto pos = std::make_shared<int64_t>(at);
  const int64_t end = at + len;
  return drive::s3::Body::FromReader(
      [fd, pos, end](char* buf, size_t n) -> size_t {
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(n), end - *pos);
        if (want <= 0) return 0;
        ssize_t got;
        do got = ::pread(fd, buf, static_cast<size_t>(want), *pos);
        while (got < 0 && errno == EINTR);
        if (got <= 0) throw std::runtime_error("读取文件失败");
        *pos += got;
        return static_cast<size_t>(got);
      },
      len);
}

class ObjectMember final : public Member {
 public:
  ObjectMember(const models::Drive& drive, const files::tree::TreeScope& scope, int64_t download_id)
      : info_(files::stores::drivecommon::ToDriveInfo(drive)), scope_(scope), download_id_(download_id) {
    kind_ = files::stores::drivecommon::ParseStoreKind(drive.type);
    try {
      if (kind_ != StoreKind::Upyun) store_ = files::upload::OpenMultipartStore(info_);
    } catch (const std::exception& e) {
      throw TransferError(e.what());
    }
    if (kind_ != StoreKind::Upyun && !store_) throw TransferError("策略错误");
  }

  void Store(Source& src, models::Files& row) override {
    if (src.hash.empty()) src.hash = HashFd(src.fd);
    row.content_hash = src.hash;
    row.object = StoredObject(scope_, src.hash, src.size);
    if (!row.object.empty()) return;
    const std::string key = files::upload::DatedObjectKey(info_.path, row.name, false, std::time(nullptr));
    try {
      if (src.size <= files::upload::kPartSize) {
        files::upload::StoreObject(info_, key, Piece(src.fd, 0, src.size));
        Progress(100);
      } else if (kind_ == StoreKind::Upyun) {
        auto client = files::stores::stores::Upyun(info_);
        client->PutInStages(key, src.size, files::upload::kPartSize,
                            [&](int64_t at, int64_t len) { return Piece(src.fd, at, len); });
      } else {
        Multipart(src, key);
      }
    } catch (const files::upload::UploadError& e) {
      throw TransferError(e.what());
    } catch (const std::exception& e) {
      throw TransferError(std::string("上传文件失败: ") + e.what());
    }
    row.object = key;
  }

  void Undo(Source&, const models::Files&) noexcept override {}

 private:
  void Multipart(Source& src, const std::string& key) {
    auto up = store_->Start(key);
    try {
      std::vector<files::upload::CompletedPart> parts;
      int n = 1;
      for (int64_t at = 0; at < src.size; at += files::upload::kPartSize, ++n) {
        const int64_t len = std::min(files::upload::kPartSize, src.size - at);
        parts.push_back({n, store_->UploadPart(up, n, Piece(src.fd, at, len))});
        Progress(static_cast<int>((at + len) * 100 / src.size));
      }
      store_->Complete(up, parts);
    } catch (...) {
      try {
        store_->Abort(up);
      } catch (const std::exception&) {
      }
      throw;
    }
  }

  // The OSS uploads report each part into the download's row.
  void Progress(int percent) {
    if (kind_ != StoreKind::Oss) return;
    try {
      database::GetDB().Exec("update dravo_download set zcpersent=? where id=?", percent, download_id_);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR("download " + std::to_string(download_id_) + ": progress not recorded: " + e.what());
    }
  }

  files::stores::drivecommon::DriveInfo info_;
  files::tree::TreeScope scope_;
  int64_t download_id_;
  StoreKind kind_;
  std::unique_ptr<files::upload::MultipartStore> store_;
};

// ---- OneDrive

// An open file as the Graph client reads it.
class FdStream final : public drive::response::RSCloser {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  void Close() override {}
  size_t Read(char* buf, size_t n) override {
    ssize_t got;
    do got = ::pread(fd_, buf, n, at_);
    while (got < 0 && errno == EINTR);
    if (got < 0) throw std::runtime_error("读取文件失败");
    at_ += got;
    return static_cast<size_t>(got);
  }
  int64_t Seek(int64_t offset, int whence) override {
    if (whence == 0) at_ = offset;
    else if (whence == 1) at_ += offset;
    else {
      struct stat st{};
      ::fstat(fd_, &st);
      at_ = st.st_size + offset;
    }
    return at_;
  }

 private:
  int fd_;
  int64_t at_ = 0;
};

// The item path of an entry: policy path, user id and the entry's path, cleaned.
std::string ItemPath(const std::string& policy_path, int64_t uid, const std::string& path) {
  std::string joined = policy_path + "/" + std::to_string(uid) + "/" + path;
  std::string out;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string seg = joined.substr(i, j - i);
    if (!seg.empty() && seg != ".") out += (out.empty() ? "" : "/") + seg;
    i = j + 1;
  }
  return (!policy_path.empty() && policy_path[0] == '/' ? "/" : "") + out;
}

class OneDriveMember final : public Member {
 public:
  OneDriveMember(const models::Drive& drive, const files::tree::TreeScope& scope) : scope_(scope), uid_(drive.uid) {
    try {
      auto ploy = database::GetDB().Get<models::Ploy>("select * from dravo_ploy where id=?", drive.ployid);
      if (!ploy || files::stores::drivecommon::ParseStoreKind(ploy->name) != StoreKind::OneDrive) {
        throw TransferError("策略错误");
      }
      path_ = ploy->path;
      client_ = files::tree::OneDriveClient(drive.ployid);
    } catch (const utils::HttpError& e) {
      throw TransferError(e.msg);
    } catch (const database::DatabaseError& e) {
      throw TransferError(e.what());
    }
  }

  void Store(Source& src, models::Files& row) override {
    if (src.hash.empty()) src.hash = HashFd(src.fd);
    row.content_hash = src.hash;
    const std::string item = ItemPath(path_, uid_, row.path);
    const std::string found = StoredObject(scope_, src.hash, src.size);
    try {
      if (!found.empty()) {
        const std::string folder = item.substr(0, item.rfind('/') == std::string::npos ? 0 : item.rfind('/'));
        const std::string monitor = client_->CopyItem(ctx_, found, folder, row.name);
        if (!monitor.empty()) client_->WaitCopy(ctx_, monitor, std::chrono::minutes(30));
      } else {
        FdStream stream(src.fd);
        client_->Upload(ctx_, item, src.size, stream);
      }
    } catch (const drive::onedrive::Error& e) {
      DLOG_ERROR(std::string("OneDrive转存: ") + e.what());
      throw TransferError(e.what());
    }
    row.object = item;
  }

  void Undo(Source&, const models::Files&) noexcept override {}

 private:
  files::tree::TreeScope scope_;
  int64_t uid_;
  std::string path_;
  std::unique_ptr<drive::onedrive::Client> client_;
  drive::request::Context ctx_;
};

// ---- the walk

struct Entry {
  std::string name;
  bool folder = false;
};

// The regular files and folders of an open folder, by name; links and everything else are left.
std::vector<Entry> List(int dirfd) {
  int dup = ::dup(dirfd);
  if (dup < 0) throw TransferError(Errno("读取目录失败"));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    throw TransferError(Errno("读取目录失败"));
  }
  ::rewinddir(d);
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) out.push_back({name, true});
    else if (S_ISREG(st.st_mode)) out.push_back({name, false});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The files of a multi-file torrent left out of the choice, by their path below the download's
// folder. aria2 still writes the parts of pieces they share with chosen files, so such a file may
// lie there half-written: it is no file of the person's.
using LeftOut = std::set<std::string>;
LeftOut LeftOutFiles(const models::Download& d) {
  LeftOut out;
  const json st = json::parse(d.attrs, nullptr, false);
  if (!st.is_object() || !st.contains("files") || !st["files"].is_array()) return out;
  const std::string dir = std::filesystem::path(d.parent).lexically_normal().string() + "/";
  for (const auto& f : st["files"]) {
    if (!f.is_object() || !f.contains("selected") || f["selected"] != "false") continue;
    if (!f.contains("path") || !f["path"].is_string()) continue;
    const std::string path = std::filesystem::path(f["path"].get<std::string>()).lexically_normal().string();
    if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0) out.insert(path.substr(dir.size()));
  }
  return out;
}

std::string Below(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// The bytes of the regular files below a folder (links not followed), without those left out.
int64_t Bytes(int dirfd, const LeftOut& left_out, const std::string& rel = "") {
  int64_t total = 0;
  for (const auto& e : List(dirfd)) {
    if (e.folder) {
      UniqueFd sub(::openat(dirfd, e.name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) total += Bytes(sub.get(), left_out, Below(rel, e.name));
    } else if (!left_out.count(Below(rel, e.name))) {
      struct stat st{};
      if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) total += st.st_size;
    }
  }
  return total;
}

class Walk {
 public:
  Walk(const files::tree::TreeScope& scope, const files::stores::drivecommon::DriveInfo& store, Member& member,
       const char* word, LeftOut left_out)
      : scope_(scope), store_(store), member_(member), word_(word), left_out_(std::move(left_out)) {}

  void Run(int dirfd, const files::tree::Target& target, const std::string& rel = "") {
    auto& db = database::GetDB();
    for (const auto& e : List(dirfd)) {
      if (!utils::ValidateFileName(e.name)) throw TransferError("文件名错误");
      if (e.folder) {
        if (e.name == "trash") continue;
        UniqueFd sub(::openat(dirfd, e.name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) throw TransferError(Errno("读取目录失败"));
        Run(sub.get(), Folder(target, e.name), Below(rel, e.name));
        continue;
      }
      if (e.name == ".DS_Store" || left_out_.count(Below(rel, e.name))) continue;
      UniqueFd fd(::openat(dirfd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) throw TransferError(Errno("打开文件失败"));
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      Source src{dirfd, e.name, fd.get(), static_cast<int64_t>(st.st_size), ""};
      models::Files f = files::tree::NewFileRow(files::tree::NewFileId(), target.id, target, e.name);
      if (auto same = files::tree::FindNamed(db, scope_, target.id, e.name, "file")) {
        // The same content under the same name: stored by an earlier pass.
        src.hash = HashFd(src.fd);
        if (same->content_hash == src.hash && same->size == src.size) continue;
        Rename(f, e.name, target, std::time(nullptr));
      }
      f.content_hash_name = "sha1";
      f.content_type = utils::GetContentType(f.file_extension);
      f.size = src.size;
      member_.Store(src, f);
      bool committed = false;
      try {
        Record(f, target, committed);
      } catch (...) {
        // Once the row committed the journal owns the file's move.
        if (!committed) member_.Undo(src, f);
        throw;
      }
      StdLog(std::string(word_) + " " + f.name + " pfileid: " + target.id);
    }
  }

 private:
  // A clash-free name in the target for the entry called `entry`.
  void Rename(models::Files& f, const std::string& entry, const files::tree::Target& target, std::time_t now) {
    models::Files original = f;
    original.name = entry;
    f.name = files::tree::ClashFreeName(database::GetDB(), scope_, target.id, original, now);
    f.path = target.path + "/" + f.name;
  }

  // The clash rename of `f` (asked as `asked`) in `target` that neither a row nor the disk holds.
  void PassOverDisk(database::Executor& tx, models::Files& f, const models::Files& asked,
                    const files::tree::Target& target) {
    const std::string stamp = files::tree::Stamp(std::time(nullptr));
    std::string name = files::tree::StampedName(asked, stamp);
    for (int n = 2; files::tree::NameTaken(tx, scope_, target.id, name) || member_.Taken(target.path + "/" + name);
         ++n) {
      if (n > 100) throw TransferError("文件已存在: " + f.path);
      name = files::tree::StampedName(asked, stamp + "_" + std::to_string(n));
    }
    f.name = name;
    f.path = target.path + "/" + name;
  }

  // The folder `name` in `target` through the tree's unit, which looks the name up under the
  // tree's lock: a live folder of the name is entered, a new one made (on disk, as an OneDrive
  // item, or as its row only). Where another entry holds the name the folder takes the clash
  // rename.
  files::tree::Target Folder(const files::tree::Target& target, const std::string& name) {
    const files::tree::NewFolderOptions o{.live_folder_only = true, .notify = false};
    files::tree::NewFolder made;
    try {
      made = files::tree::CreateFolder(scope_, store_, target.id, name, o);
    } catch (const utils::HttpError& e) {
      if (e.kind != utils::Refusal::kNameTaken) throw;
      models::Files f = files::tree::NewFileRow(files::tree::NewFileId(), target.id, target, name);
      f.type = "folder";
      made = files::tree::CreateFolder(
          scope_, store_, target.id, files::tree::ClashFreeName(database::GetDB(), scope_, target.id, f, std::time(nullptr)),
          o);
    }
    if (!made.existed) StdLog("新建文件夹: " + made.row.name);
    return {made.row.file_id, made.row.deep, made.row.path};
  }

  // The row of a stored file in one unit of work with its checks under the tree's lock: the
  // folder still where the walk found it, the name still free (where the content's place follows
  // the name, on local disk and OneDrive, a name taken meanwhile fails the transfer; elsewhere the
  // row takes the clash rename), and the quota charged with the row. On local disk the file's move
  // into place is recorded with the row and runs after the commit while the tree is held; a unit
  // MariaDB ends for a deadlock or a lock wait runs again. `committed` is set once the row is in.
  void Record(models::Files& f, const files::tree::Target& target, bool& committed) {
    const models::Files asked = f;
    std::optional<files::tree::TreeHold> hold;
    if (member_.Held()) hold.emplace(scope_);
    auto unit = [&](auto& db) {
      database::RetryContended([&] {
        f = asked;
        member_.Begin();
        // A failed statement fails the transfer with the database's own text.
        database::InTransaction(db, {"写入数据失败"}, [&](database::Transaction& tx) {
          files::tree::LockTree(tx, scope_);
          const auto live = files::tree::LiveFolder(tx, scope_, target.id);
          if (!live || live->path != target.path) throw TransferError("目标文件夹已改变: " + target.path);
          if (files::tree::NameTaken(tx, scope_, target.id, f.name)) {
            if (scope_.Local() || scope_.OneDrive()) throw TransferError("文件已存在: " + f.path);
            models::Files original = f;
            f.name = files::tree::ClashFreeName(tx, scope_, target.id, original, std::time(nullptr));
            f.path = target.path + "/" + f.name;
          }
          // A file lying on disk at the name without a row is never replaced: the row takes the
          // clash rename, one free in the rows and on disk.
          if (member_.Taken(f.path)) PassOverDisk(tx, f, asked, target);
          files::tree::InsertEntry(tx, scope_, f);
          member_.Rows(tx, f);
        });
      });
      committed = true;
      if (auto err = member_.Placed(db)) throw TransferError("转存文件错误: " + *err);
    };
    if (hold) {
      unit(hold->db());
    } else {
      unit(database::GetDB());
    }
  }

  const files::tree::TreeScope& scope_;
  const files::stores::drivecommon::DriveInfo& store_;
  Member& member_;
  const char* word_;
  const LeftOut left_out_;
};

// ---- the transfer task

std::mutex running_mu;
std::set<int64_t> running;  // row ids whose transfer runs

class Zhuancun {
 public:
  explicit Zhuancun(std::shared_ptr<models::Download> down) : down_(std::move(down)) {}

  void Update() {
    auto& d = *down_;
    std::string err;
    try {
      ZcFiles();
    } catch (const TransferError& e) {
      err = e.what();
    } catch (const utils::HttpError& e) {
      err = e.msg;
    } catch (const database::DatabaseError& e) {
      err = e.what();
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) {
      Print("转存文件失败 " + err);
      SetErrorStatus(err);
    }
    SendNotice(d, {{"id", d.id},
                   {"gid", d.gid},
                   {"total", d.totalsize},
                   {"downloaded", d.downloadedsize},
                   {"parent", d.parent},
                   {"speed", d.speed},
                   {"status", d.status},
                   {"zcstatus", err.empty() ? 1 : 3},
                   {"upspeed", "0"}});
  }

 private:
  void ZcFiles() {
    auto& d = *down_;
    auto drive = files::access::LoadDrive(d.uid, d.driveid);
    if (!drive) throw TransferError("网盘不存在");
    auto name = TempFolderName(d.parent);
    if (!name) throw TransferError("离线下载临时目录无效");
    UniqueFd dir(utils::OpenBeneath(DownloadRoot(), *name, O_DIRECTORY | O_RDONLY | O_NOFOLLOW));
    if (!dir) throw TransferError(Errno("读取目录失败"));
    LeftOut left_out = LeftOutFiles(d);
    if (FreeRoom(d.uid, d.driveid) < Bytes(dir.get(), left_out)) throw TransferError("存储空间容量不足");

    auto scope = files::tree::TreeScope::Personal(d.uid, *drive);
    std::unique_ptr<Member> member;
    const char* word = "";
    switch (scope.kind) {
      case StoreKind::Local:
        member = std::make_unique<LocalMember>(scope);
        word = "本地转存:";
        break;
      case StoreKind::OneDrive:
        member = std::make_unique<OneDriveMember>(*drive, scope);
        word = "OneDrive转存:";
        break;
      case StoreKind::S3:
      case StoreKind::Cos:
      case StoreKind::Qiniu:
      case StoreKind::Oss:
      case StoreKind::Obs:
      case StoreKind::Upyun:
        member = std::make_unique<ObjectMember>(*drive, scope, d.id);
        word = scope.kind == StoreKind::Oss ? "OSS转存:" : scope.kind == StoreKind::Obs ? "OBS转存:" : "转存:";
        break;
      default:
        throw TransferError("策略错误");
    }
    // A target that is no longer a live folder counts as the top.
    files::tree::Target target;
    if (auto t = files::tree::LiveFolder(database::GetDB(), scope, d.pfileid.empty() ? "root" : d.pfileid)) target = *t;
    const auto store = files::stores::drivecommon::ToDriveInfo(*drive);
    Walk(scope, store, *member, word, std::move(left_out)).Run(dir.get(), target);
    dir.reset();
    RemoveTempFolder(d.parent);
    d.zcstatus = 1;
    d.zcpersent = 100;
    database::GetDB().Exec("update dravo_download set zcstatus=1,zcpersent=100 where id=?", d.id);
  }

  void SetErrorStatus(const std::string& err) {
    auto& d = *down_;
    d.zcstatus = 3;
    d.error = err;
    try {
      database::GetDB().Exec("update dravo_download set zcstatus=3,error=? where id=?", err, d.id);
    } catch (const database::DatabaseError& e) {
      Print(std::string("无法更新转存状态，") + e.what());
    }
  }

  std::shared_ptr<models::Download> down_;
};

}  // namespace

void NewZhuancun(const models::Download& down) { NewZhuancun(std::make_shared<models::Download>(down)); }

void NewZhuancun(std::shared_ptr<models::Download> down) {
  if (!down || down->aid != 0 || down->status != 4 || down->zcstatus != 0) return;
  const int64_t id = down->id;
  {
    std::lock_guard<std::mutex> lk(running_mu);
    if (!running.insert(id).second) return;
  }
  auto done = [id] {
    std::lock_guard<std::mutex> lk(running_mu);
    running.erase(id);
  };
  if (!tasks::Background().Submit("aria2 transfer " + std::to_string(id), [down, done](const tasks::StopToken&) {
        Zhuancun(down).Update();
        done();
      }))
    done();
}

}  // namespace dravo::controller::apis::aria2::engine
