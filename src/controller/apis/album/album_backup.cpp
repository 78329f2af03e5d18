// Album backup: the start (already backed up, or the chunks received so far), the chunks as forms
// or raw bodies, and the completion that moves the merged file into the album and writes the row.
// Chunk staging is the upload core's; albums add their checks, paths, cover and row.
#include "controller/apis/album/album.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "controller/apis/album/album_common.h"
#include "controller/apis/common.h"
#include "database/database.h"
#include "database/unit.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/tree.h"
#include "files/upload/chunks.h"
#include "files/upload/common.h"
#include "files/upload/protocol.h"
#include "files/upload/tree.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/context.h"
#include "tasks/tasks.h"
#include "utils/paths.h"
#include "utils/tempfile.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;

namespace {

// Unix seconds of the zero time (year 1, January 1st, UTC): the capture time of an item whose
// "createDate" is missing or unreadable.
constexpr std::int64_t kZeroTime = -62135596800;

bool LocalDrive(const models::Drive& d) {
  return files::stores::drivecommon::ParseStoreKind(d.type) == files::stores::drivecommon::StoreKind::Local;
}

using files::upload::Protocol;

// The staging folder of an album upload: one per user, drive, content hash and name.
std::string StagingOf(int64_t uid, int64_t driveid, const std::string& hash, const std::string& filename,
                      int http = 200) {
  return Protocol(
      [&] {
        return files::upload::StagingDir(album::TmpPath(), files::upload::DriveOwner(std::to_string(uid), std::to_string(driveid)), "",
                              hash, utils::Md5(filename));
      },
      http);
}

// The chunk routes stage only for a local drive of the caller.
models::Drive ChunkDrive(int64_t uid, const std::string& driveid, int http) {
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败", http);
  if (!LocalDrive(drive)) throw HttpError(http, -1, "获取存储空间失败");
  return drive;
}

// The capture time "YYYY-MM-DD hh:mm:ss" (two-digit fields, local time) as year, month and Unix
// seconds; the zero time when it does not read as such a date.
struct Captured {
  int year = 1, month = 1;
  std::int64_t unix = kZeroTime;
};

Captured ParseCaptured(const std::string& text) {
  static const char kShape[] = "dddd-dd-dd dd:dd:dd";
  if (text.size() != sizeof kShape - 1) return {};
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return {};
  }
  std::tm tm{};
  tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(text.substr(8, 2));
  tm.tm_hour = std::stoi(text.substr(11, 2));
  tm.tm_min = std::stoi(text.substr(14, 2));
  tm.tm_sec = std::stoi(text.substr(17, 2));
  tm.tm_isdst = -1;
  const std::tm want = tm;
  if (want.tm_mon > 11 || want.tm_mday < 1 || want.tm_hour > 23 || want.tm_min > 59 || want.tm_sec > 59) return {};
  const std::time_t t = std::mktime(&tm);
  // A day past its month's end (2024-02-30) is no date.
  if (t == -1 || tm.tm_mday != want.tm_mday || tm.tm_mon != want.tm_mon || tm.tm_year != want.tm_year) return {};
  return {want.tm_year + 1900, want.tm_mon + 1, static_cast<std::int64_t>(t)};
}

// The stored names to try for `filename`, in order: the name itself, then the part before its
// first "." with the local time of the completion as _YYYYMMDD_HHMMSS and the lower-case
// extension, then that with _2, _3, ... (two completions of one name in one second).
std::string Candidate(const std::string& filename, int attempt, std::time_t now) {
  if (attempt == 0) return filename;
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  std::string name = filename.substr(0, filename.find('.')) + "_" + stamp;
  if (attempt > 1) name += "_" + std::to_string(attempt);
  return name + "." + album::LowerExtension(filename);
}

constexpr int kNameAttempts = 100;

// Album chunks are not held against the capacity (the start and the completion check it).
constexpr std::int64_t kNoRoomLimit = std::numeric_limits<std::int64_t>::max();

}  // namespace

void AlbumCreate(router::Context& c) {
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  const json m = BindTextMap(c, "数据提交错误");
  const std::string name = Text(m, "name"), driveid = Text(m, "driveid"), hash = Text(m, "filehash"),
                    filesize = Text(m, "filesize");
  if (name.empty() || driveid.empty() || hash.empty() || filesize.empty() || Text(m, "localIdentifier").empty() ||
      Text(m, "deviceid").empty())
    throw HttpError("参数错误");
  if (!album::SingleComponent(name) || !album::SingleComponent(hash)) throw HttpError("不能包含特殊字符");
  const std::int64_t size = files::upload::ParseSize(filesize);
  if (size < 0) throw HttpError("参数错误");
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  auto& db = database::GetDB();
  const std::int64_t used = models::GetHasUseed(db, std::to_string(uid), std::to_string(drive.id));
  if (drive.capacity + drive.addition - used < size) throw HttpError(utils::Refusal::kNoRoom, "存储空间容量不足");
  if (!LocalDrive(drive)) throw HttpError("暂不支持其它空间");
  // Trashed items count too: their content is still in the album.
  auto same = database::OrFail("获取数据失败", [&] {
    return db.QueryOne("select id from dravo_album where filehash=? and drive_id=? and uid=? limit 1", hash, drive.id,
                       uid);
  });
  if (same) {
    c.JSON(200, {{"status", 1}, {"msg", "已备份"}, {"drivetype", "local"}});
    return;
  }
  const std::string tmp = album::TmpPath();
  if (!utils::PathExist(tmp)) {
    if (auto err = utils::MkdirWithCreatePath(tmp)) throw HttpError("创建tmp文件夹失败", *err);
  }
  const std::string dir = StagingOf(uid, drive.id, hash, name);
  std::vector<std::string> chunks;
  if (utils::PathExist(dir)) {
    chunks = Protocol([&] { return files::upload::ListChunks(dir, "文件读取失败"); });
  } else {
    try {
      files::upload::EnsureStagingDir(dir);
    } catch (const files::upload::UploadError& e) {
      throw HttpError("添加TEMP文件夹失败", e.what());
    }
  }
  c.JSON(200, {{"status", 2}, {"chunkList", chunks}, {"drivetype", "local"}});
}

void AlbumUploadChunk(router::Context& c) {
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  files::upload::FormChunk form(c, album::TmpPath());
  const std::string hash = form.fields["hash"], driveid = form.fields["driveid"];
  if (hash.empty() || driveid.empty() || form.fields["localIdentifier"].empty() || !album::SingleComponent(hash) ||
      !files::upload::ValidChunkName(form.name))
    throw HttpError("参数错误");
  const auto drive = ChunkDrive(uid, driveid, 200);
  const std::string dir = StagingOf(uid, drive.id, hash, form.fields["filename"]);
  Protocol([&] { files::upload::EnsureStagingDir(dir); });
  files::upload::SaveFormChunkIn(c, {dir, kNoRoomLimit}, form, form.name);
}

void PutAlbumChunk(router::Context& c) {
  constexpr int kRaw = 203;  // raw chunk routes answer failures with 203
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  const std::string hash = c.Query("hash"), driveid = c.Query("driveid"), savename = c.Query("savename");
  if (hash.empty() || driveid.empty() || c.Query("localidentifier").empty() || !album::SingleComponent(hash) ||
      !files::upload::ValidChunkName(savename))
    throw HttpError(kRaw, -1, "参数错误");
  const auto drive = ChunkDrive(uid, driveid, kRaw);
  const std::string dir = StagingOf(uid, drive.id, hash, c.Query("filename"), kRaw);
  Protocol([&] { files::upload::EnsureStagingDir(dir); }, kRaw);
  files::upload::SaveRawChunkIn(c, {dir, kNoRoomLimit}, savename, "chunksize");
}

void AlbumComplateUpload(router::Context& c) {
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  const json m = BindTextMap(c, "参数错误");
  const std::string hash = Text(m, "hash"), filename = Text(m, "filename"), filesize = Text(m, "filesize"),
                    localid = Text(m, "localIdentifier"), driveid = Text(m, "driveid"),
                    deviceid = Text(m, "deviceid");
  if (hash.empty() || filename.empty() || filesize.empty() || localid.empty() || driveid.empty() || deviceid.empty())
    throw HttpError("参数错误");
  if (!album::SingleComponent(hash) || !album::SingleComponent(filename) || !album::SingleComponent(deviceid))
    throw HttpError("参数错误");
  const std::int64_t size = files::upload::ParseSize(filesize);
  if (size < 0) throw HttpError("参数错误");
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  if (!LocalDrive(drive)) throw HttpError("暂不支持其它策略");

  const std::string dir = StagingOf(uid, drive.id, hash, filename);
  utils::Error err;
  if (!utils::PathExists(dir, &err)) {
    if (err) throw HttpError("获取路径失败", *err);
    throw HttpError("文件夹不存在");
  }
  // The cover is decoded before anything is written.
  const auto cover_bytes = utils::Base64Decode(Text(m, "thumbcover"));
  if (!cover_bytes) throw HttpError("缩略图错误");

  const Captured when = ParseCaptured(Text(m, "createDate"));
  const std::string rel_folder = std::to_string(uid) + "/" + deviceid + "/" + std::to_string(when.year) + "/" +
                                 std::to_string(when.month);
  const std::string album_folder = drive.path + "/album";
  if (auto e = album::MakeFolder(album_folder, rel_folder)) throw HttpError("创建文件夹失败", *e);
  const std::string folder = album_folder + "/" + rel_folder;

  // The item's rows and cover are written in the unit of work that moves the merged file into
  // the album; a name taken by an item or a file moves on to the next candidate.
  const std::time_t now = std::time(nullptr);
  const std::string ext = album::LowerExtension(filename);
  utils::TempFile cover;  // removed unless the item is stored
  files::upload::UploadRules rules;
  rules.notify = false;
  rules.beside = files::upload::UploadRules::Beside{
      drive.path, "album/" + rel_folder, [&](database::Transaction& tx, const files::upload::Merged&, std::string& id) {
        std::string stored, final_path;
        for (int attempt = 0;; ++attempt) {
          if (attempt >= kNameAttempts) throw HttpError("创建文件失败", "no free name for " + filename);
          stored = Candidate(filename, attempt, now);
          final_path = folder + "/" + stored;
          const bool listed = database::OrFail("写入数据失败", [&] {
            return tx.QueryOne("select id from dravo_album where path=? limit 1", final_path).has_value();
          });
          if (!listed && !utils::PathExist(final_path)) break;
        }
        id = files::tree::NewFileId();
        const std::string cover_rel = "album/" + album::DayFolder(now);
        const std::string thumbs = album::ThumbPath();
        if (auto e = album::MakeFolder(thumbs, cover_rel)) throw HttpError("创建文件夹失败", *e);
        // Named by the item, never by the client's hash: no other upload can reach this file.
        const std::string path = thumbs + "/" + cover_rel + "/" + id + ".jpg";
        const int fd = album::OpenThumb(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) throw HttpError("创建文件失败", "create " + path);
        cover.path = path;
        const bool written =
            ::write(fd, cover_bytes->data(), cover_bytes->size()) == static_cast<ssize_t>(cover_bytes->size());
        ::close(fd);
        if (!written) throw HttpError("创建文件失败", "write " + path);
        database::OrFail("写入数据失败", [&] {
          tx.Exec(
              "insert into dravo_album (uid,drive_id,deviceid,file_id,cover,path,name,extension,filehash,resourceSize,"
              "creationDate,resourceType,localIdentifier,status) values (?,?,?,?,?,?,?,?,?,?,?,?,?,1)",
              uid, drive.id, deviceid, id, path, final_path, stored, ext, hash, size, when.unix,
              utils::GetAlbumCategory(ext), localid);
        });
        return stored;
      }};
  files::upload::CompleteUploadInto(c, files::upload::PersonalUploadTree(uid, drive), json::object(), hash, filename, filesize, "", rules);
  cover.Keep();
}

}  // namespace dravo::controller::apis
