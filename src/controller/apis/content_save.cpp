/*
 * Replaces the content of an existing entry and then brings its row up to date. The store
 * description selects the path: local disk prepares a temporary file, OneDrive uploads over the
 * item, and object stores upload or reuse an object. The row is written in one transaction, in
 * which a local file is also renamed into place. If that fails, the temporary file or new object
 * is removed and the error passed on; notices go out only after the commit. The capacity helpers
 * let a caller learn beforehand how large an entry may become.
 */
#include "controller/apis/content_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/unit.h"
#include "drive/onedrive/client.h"
#include "drive/request/context.h"
#include "drive/response/response.h"
#include "drive/s3/transport.h"
#include "files/stores/drivecommon/drivecommon.h"
#include "files/tree/onedrive.h"
#include "files/tree/tree.h"
#include "files/upload/common.h"
#include "files/upload/multipart.h"
#include "files/upload/tree.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "utils/error.h"
#include "settings/config.h"
#include "utils/paths.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

namespace ft = files::tree;
using database::DatabaseError;
using utils::HttpError;

namespace {

// Reads errno, so it must be called straight after the failing call, before any cleanup that could
// change it.
utils::Error Failed(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Writes `content` into a new temporary file `tmp` (0644, never through a link).
utils::Error WriteTemp(const std::string& tmp, std::string_view content) {
  // O_EXCL makes the open fail when the name already exists, so no other file is ever overwritten.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Failed("create", tmp);
  size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than asked. If 4096 of 10000 are taken, the next round starts at
    // offset 4096 with 5904 left.
    const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      auto msg = Failed("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return msg;
    }
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto msg = Failed("close", tmp);
    ::unlink(tmp.c_str());
    return msg;
  }
  return std::nullopt;
}

// Puts the finished temporary file `tmp` in place of `rel` beneath `root`.
utils::Error RenameInto(const std::filesystem::path& root, const std::string& rel, const std::string& tmp) {
  // On this early return the temporary file still exists; SaveEntryContent removes it, since its
  // `tmp` is still set.
  const auto target = utils::ResolveBeneath(root, rel);
  if (!target) return "path outside the drive: " + rel;
  ::chmod(tmp.c_str(), 0644);
  // rename swaps the name in one step, so a reader sees the old file or the new one, never half of
  // each. It works only within one file system, which is why SaveTempPath puts local temporary
  // files beside the target.
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    auto msg = Failed("rename", tmp);
    ::unlink(tmp.c_str());
    return msg;
  }
  return std::nullopt;
}

// A file name takes precedence over the text, as everywhere in this save.
std::unique_ptr<drive::response::RSCloser> StreamOf(const NewContent& c) {
  if (c.file.empty()) return std::make_unique<drive::response::StringRSCloser>(std::string(c.text));
  return std::make_unique<drive::response::FileRSCloser>(c.file);
}

}  // namespace

// `in_place` stays false, so a save to an object store gets a new or reused key and the old object
// is not written over.
ContentStore ContentStore::OfDrive(const models::Drive& drive) {
  ContentStore out;
  out.kind = files::stores::drivecommon::ParseStoreKind(drive.type);
  out.ployid = drive.ployid;
  out.info = files::stores::drivecommon::ToDriveInfo(drive);
  out.reuse_drive = drive.id;
  return out;
}

ContentStore ContentStore::OfLibrary(const models::Library& lib, const files::stores::drivecommon::DriveInfo& info) {
  using files::stores::drivecommon::StoreKind;
  ContentStore out;
  // A library without a type counts as local, and a local library stays local whatever `info`
  // says. `reuse_drive` stays 0, so no search for equal content is made.
  const StoreKind own = lib.type.empty() ? StoreKind::Local : files::stores::drivecommon::ParseStoreKind(lib.type);
  out.kind = own == StoreKind::Local ? own
             : files::stores::drivecommon::ParseStoreKind(info.type) == StoreKind::Oss ? StoreKind::Oss
                                                                               : own;
  out.ployid = lib.ployid;
  out.info = info;
  out.in_place = true;
  return out;
}

// With capacity 100, addition 20, 90 used and an entry of 30, the free part is 30 and the entry
// may hold 60. With 130 used the free part is cut to 0, and the entry may still keep its 30.
int64_t CapacityAllowance(int64_t uid, const models::Drive& drive, const models::Files& f) {
  const int64_t used = models::GetHasUseed(database::GetDB(), std::to_string(uid), std::to_string(drive.id));
  return f.size + std::max<int64_t>(0, drive.capacity + drive.addition - used);
}

bool FitsCapacity(int64_t uid, const models::Drive& drive, const models::Files& f, int64_t new_size) {
  // The first test spares the database query when the entry does not grow, and lets it be saved
  // even in an overfull drive.
  return new_size <= f.size || new_size <= CapacityAllowance(uid, drive, f);
}

std::string SaveTempPath(const ft::TreeScope& s, const models::Files& f) {
  // The random part keeps two saves of the same entry from meeting at one temporary name.
  const std::string suffix = ".dravo-save-" + utils::GetRandomString(12);
  if (s.Local()) {
    const auto target = utils::ResolveBeneath(s.root, f.path);
    if (!target) {
      throw HttpError("保存文件失败", "path outside the drive: " + f.path);
    }
    return target->string() + suffix;
  }
  const std::string tmp = settings::FreshConfig()->tmppath;
  utils::MkdirWithCreatePath(tmp);
  return tmp + "/" + suffix;
}

// `f` is a copy, so the caller's entry keeps its old hash, size and object. Content goes to a
// remote store before the transaction, while on local disk only the temporary file is written by
// then.
void SaveEntryContent(const ft::TreeScope& s, const ContentStore& store, models::Files f, const NewContent& content,
                      const SaveTexts& texts) {
  auto& db = database::GetDB();
  // An object of this drive that already holds the content (the row's own included).
  std::string reused;
  // This search only spares an upload, so its failure is logged and the save goes on as if nothing
  // had been found.
  if (store.reuse_drive > 0) {
    try {
      if (auto same = ft::FindContent(db, s, content.hash)) reused = same->object;
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("查找相同内容失败: ") + e.what());
    }
  }

  const auto kind = store.kind;
  std::string object = f.object;
  // On local disk the finished temporary file takes the entry's place inside the unit of work,
  // after the quota took the growth, so that a refused save changes nothing.
  std::string tmp;
  bool fresh_object = false;  // a new key of this save, to remove when the row is refused
  if (s.Local()) {
    // From here on a non-empty `tmp` means a file that this save still has to rename or remove.
    tmp = content.file;
    if (tmp.empty()) {
      tmp = SaveTempPath(s, f);
      if (auto err = WriteTemp(tmp, content.text)) throw HttpError("保存文件失败", *err);
    }
  } else if (kind == files::stores::drivecommon::StoreKind::OneDrive) {
    auto client = ft::OneDriveClient(store.ployid);
    if (content.size >= drive::onedrive::kSimpleUploadLimit) throw HttpError(texts.onedrive_too_large);
    try {
      auto stream = StreamOf(content);
      // The upload addresses the item by the entry's present object, so the row's `object` stays
      // as it is.
      client->SimpleUploadEdit(drive::request::Context(), f.object, *stream, content.size,
                               {drive::onedrive::WithConflictBehavior("replace")});
    } catch (const std::exception& e) {
      throw HttpError("上传文件错误", e.what());
    }
  } else if (files::stores::drivecommon::ObjectStore(kind)) {
    // The reused object already holds these bytes: nothing is uploaded and only the row changes.
    if (!store.in_place && !reused.empty()) {
      object = reused;
    } else {
      if (!store.in_place) object = files::upload::DatedObjectKey(store.info.path, f.name, true, std::time(nullptr));
      // Only an in-place entry can bring an empty key from its row; there would be nothing to
      // write over.
      if (object.empty()) throw HttpError("保存文件失败", "entry " + f.file_id + " has no object");
      try {
        files::upload::StoreObject(store.info, object,
                        content.file.empty() ? drive::s3::Body::FromText(std::string(content.text))
                                             : drive::s3::Body::FromFile(content.file));
      } catch (const files::upload::UploadError& e) {
        throw HttpError(e.what());
      } catch (const std::exception& e) {
        throw HttpError("保存文件失败", e.what());
      }
      // An in-place key is never marked as new, because the cleanup below would then delete the
      // entry's own object.
      fresh_object = !store.in_place;
    }
  } else {
    throw HttpError("其他策略暂不支持");
  }

  // The row takes the new content through the upload's row step: under the tree's lock, the
  // quota charged with the growth in the statement that writes it.
  f.updatetime = std::time(nullptr);
  f.content_hash = content.hash;
  f.size = content.size;
  f.object = object;
  const database::TxMessages m{.begin = "保存失败", .commit = "保存失败", .rollback = "保存失败"};
  try {
    database::InTransaction(db, m, [&](database::Transaction& tx) {
      files::upload::WriteUploadRows(tx, s, f, true, {}, "保存失败");
      if (!tmp.empty()) {
        // The rename comes after the row step, so a refused quota leaves the old file untouched,
        // and a failed rename throws and rolls the row back.
        if (auto err = RenameInto(s.root, f.path, tmp)) throw HttpError("保存文件失败", *err);
        // The temporary name is gone after the rename; clearing it keeps the handler below from
        // unlinking it.
        tmp.clear();
      }
    });
  } catch (...) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    // Only a key uploaded by this save is deleted. A reused object belongs to other rows as well
    // and must stay.
    if (fresh_object) ft::DeleteStoredObjects(store.info, {object});
    throw;
  }
  f.content_hash = content.hash;
  f.size = content.size;
  // Sent after the transaction, so nobody is told of a save that was rolled back.
  ft::SendNotices(s, {{hub::kFileSyncSaveEditor, ft::SyncEntry(f, f.path)}});
}

}  // namespace dravo::controller::apis
