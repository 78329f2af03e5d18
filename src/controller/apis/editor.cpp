// Saves of the browser's text editor into a personal file on any storage kind. Stored content is
// never changed in place where other rows may name it: local files are replaced by a rename of a
// finished temporary file, object stores get a new object (or one of the drive that already holds
// the content).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/files.h"
#include "controller/apis/filetree/onedrive.h"
#include "controller/apis/filetree/tree.h"
#include "controller/apis/upload/common.h"
#include "controller/apis/upload/multipart.h"
#include "controller/database/database.h"
#include "controller/driver/drivecommon/drivecommon.h"
#include "controller/util/paths.h"
#include "controller/util/util.h"
#include "drive/logger/logger.h"
#include "drive/onedrive/client.h"
#include "drive/request/context.h"
#include "drive/response/response.h"
#include "models/helpers.h"
#include "router/http/context.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

namespace ft = filetree;
namespace up = upload;
using database::DatabaseError;
using router::HttpError;

namespace {

bool ObjectStoreKind(const std::string& k) {
  return k == "oss" || k == "obs" || k == "upyun" || k == "s3" || k == "cos" || k == "qiniu";
}

// Writes `content` to a temporary file beside `rel` (beneath `root`) and renames it over `rel`.
utils::Error ReplaceLocal(const std::filesystem::path& root, const std::string& rel, const std::string& content) {
  const auto target = util::ResolveBeneath(root, rel);
  if (!target) return "path outside the drive: " + rel;
  const std::string tmp = target->string() + ".dravo-save-" + util::GetSn(1);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "create " + tmp + ": " + std::strerror(errno);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      std::string msg = "write " + tmp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return msg;
    }
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string msg = "close " + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return msg;
  }
  ::chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    std::string msg = "rename " + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return msg;
  }
  return std::nullopt;
}

}  // namespace

void SaveFileEditor(router::Context& c) {
  const auto body = BindTextMap(c);
  const std::string content = Text(body, "content");
  const std::string fileid = Text(body, "fileid");
  const std::string driveid = Text(body, "driveid");
  if (content.empty() || fileid.empty() || driveid.empty()) throw HttpError("参数错误");
  const int64_t uid = UserID(c);
  std::optional<models::Drive> d;
  try {
    d = LoadDrive(uid, ParseId(driveid));
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("获取存储空间失败: ") + e.what());
  }
  if (!d) throw HttpError("获取存储空间失败");
  const auto& drive = *d;
  const auto s = ft::TreeScope::Personal(uid, drive);
  auto& db = database::GetDB();

  std::optional<models::Files> f;
  try {
    f = ft::GetEntry(db, s, fileid);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("获取文件信息失败: ") + e.what());
  }
  if (!f || f->type != "file") throw HttpError("获取文件信息失败");

  const std::string hash = utils::Sha1s(content);
  const auto size = static_cast<int64_t>(content.size());
  // A save may not take the drive past its capacity, as an upload may not.
  try {
    const int64_t used = models::GetHasUseed(db, std::to_string(uid), std::to_string(drive.id));
    if (size > f->size && drive.capacity + drive.addition - used < size - f->size) {
      throw HttpError("存储空间容量不足");
    }
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("获取已用容量失败: ") + e.what());
    throw HttpError("保存文件失败");
  }

  std::string reused;
  try {
    for (const auto& row : db.Query("select object from dravo_files where drive_id=? and content_hash=? limit 1",
                                    drive.id, hash)) {
      reused = row.Text("object");
    }
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("查找相同内容失败: ") + e.what());
  }

  const std::string& kind = drive.type;
  std::string object = f->object;
  if (kind == "local") {
    if (auto err = ReplaceLocal(s.root, f->path, content)) {
      DLOG_ERROR("保存文件失败: " + *err);
      throw HttpError("保存文件失败");
    }
  } else if (kind == "onedrive") {
    auto client = ft::OneDriveClient(drive.ployid);
    if (size >= drive::onedrive::kSimpleUploadLimit) throw HttpError("大于4M文件无法编辑");
    drive::response::StringRSCloser stream(content);
    try {
      client->SimpleUploadEdit(drive::request::Context(), f->object, stream, size,
                               {drive::onedrive::WithConflictBehavior("replace")});
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("上传文件错误: ") + e.what());
      throw HttpError("上传文件错误");
    }
  } else if (ObjectStoreKind(kind)) {
    if (!reused.empty()) {
      object = reused;
    } else {
      object = up::DatedObjectKey(drive.path, f->name, true, std::time(nullptr));
      try {
        up::StoreEmptyObject(driver::drivecommon::ToDriveInfo(drive), object, content);
      } catch (const up::UploadError& e) {
        throw HttpError(e.what());
      }
    }
  } else {
    throw HttpError("其他策略暂不支持");
  }

  const int64_t now = std::time(nullptr);
  try {
    db.Exec("update dravo_files set updatetime=?, content_hash=?, size=?, object=? where id=?", now, hash, size,
            object, f->id);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("保存失败: ") + e.what());
    throw HttpError("保存失败");
  }
  f->content_hash = hash;
  f->size = size;
  ft::SendNotices(s, {{ws::kFileSyncSaveEditor, ft::SyncEntry(*f, f->path)}});
  c.JSON(200, {{"status", 1}, {"msg", "保存成功"}});
}

}  // namespace dravo::controller::apis
