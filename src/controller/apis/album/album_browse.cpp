// Album browsing: the two lists, the thumbnail link (renditions made on first use, in the
// thumbnail service's pool) and the full-size download, both sent by the delivery routine.
#include "controller/apis/album/album.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vips/vips8>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "controller/apis/album/album_common.h"
#include "controller/apis/common.h"
#include "controller/apis/delivery/delivery.h"
#include "database/database.h"
#include "database/unit.h"
#include "log/logger.h"
#include "router/bind.h"
#include "router/common_post.h"
#include "router/context.h"
#include "router/delivery.h"
#include "utils/paging.h"
#include "utils/paths.h"
#include "utils/unique_fd.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

using database::Value;
using nlohmann::json;
using utils::HttpError;

namespace {

// The newer list's request.
struct CommonAlbumPost {
  // Zero or less in either field makes GetAlbumListV2 fall back to the first 50 rows.
  std::int64_t page = 0, limit = 0;
  std::string type, deviceid;
  // Consulted only when deviceid is empty.
  std::int64_t groupid = 0;
};

// nlohmann finds this by argument-dependent lookup, so it must stay in the namespace of
// CommonAlbumPost.
void from_json(const json& j, CommonAlbumPost& r) {
  namespace bind = router::bind;
  // An array or a bare value is turned down here, before the readers below look up keys in it.
  if (!j.is_object()) throw json::type_error::create(302, "body must be a JSON object", &j);
  bind::Int(j, "page", r.page);
  bind::Int(j, "limit", r.limit);
  bind::Text(j, "type", r.type);
  bind::Text(j, "deviceid", r.deviceid);
  bind::Int(j, "groupid", r.groupid);
}

// Ends inside the where clause: the first parameter bound must be the uid, and whatever a list
// appends has to start with " and" or " order by".
constexpr const char* kListColumns =
    "select id,drive_id,deviceid,file_id,cover,name,extension,filehash,resourceSize,creationDate,resourceType,"
    "localIdentifier from dravo_album where uid=?";

// Runs a finished statement whose placeholders match params in number and order. No matching row
// is still a success, with an empty array as "data".
void ReplyList(router::Context& c, const std::string& sql, const std::vector<Value>& params) {
  std::vector<models::Album> items;
  database::OrFail("获取失败", [&] {
    for (const auto& row : database::GetDB().QueryValues(sql, params)) {
      models::Album a;
      models::FromRow(row, a);
      items.push_back(std::move(a));
    }
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", items}});
}

// The kind and status conditions shared by both lists.
void KindAndStatus(const std::string& type, std::string& sql, std::vector<Value>& params) {
  sql += " and status=?";
  // Only "trash" selects status 0; an empty or unknown type lists the live items. The trash list
  // therefore holds pictures and videos together, as no kind condition follows for it.
  params.emplace_back(std::int64_t{type == "trash" ? 0 : 1});
  if (type == "image" || type == "video") {
    sql += " and resourceType=?";
    params.emplace_back(type);
  }
}

// libvips is started once per process. A failed start is remembered in ok, so later calls throw as
// well instead of trying again.
void InitVips() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = VIPS_INIT("dravo") == 0; });
  if (!ok) throw std::runtime_error("libvips cannot start");
}

// Pictures whose header the thumbnail link reads: JPEG, PNG, GIF and TIFF from the open file,
// BMP (which only ImageMagick reads, and only from a named file) from its path. Anything else,
// WebP among them, is refused.
bool ReadableLoader(const char* loader) {
  // These are libvips class names, compared exactly; a loader under another name is refused even
  // if it reads one of the same formats.
  static const char* accepted[] = {"VipsForeignLoadJpegSource",  "VipsForeignLoadPngSource",
                                   "VipsForeignLoadSpngSource",  "VipsForeignLoadNsgifSource",
                                   "VipsForeignLoadGifSource",   "VipsForeignLoadTiffSource",
                                   "VipsForeignLoadMagickFile",  "VipsForeignLoadMagick7File"};
  // libvips returns null when it recognises no format.
  if (!loader) return false;
  for (const char* a : accepted)
    if (std::string_view(loader) == a) return true;
  return false;
}

// The two widths give three cases: up to 300 pixels no rendition is made, from 301 to 1200 only
// the thumbnail, and above 1200 the mid rendition too.
constexpr int kThumbWidth = 300;
constexpr int kMidWidth = 1200;

// `image` scaled to `width` by nearest neighbour, the height in proportion (halves up, at least
// 1), saved at `path` in the format its extension names: written beside it under a hidden name
// and renamed into place, so that a reader never sees half a picture.
void SaveScaled(const vips::VImage& image, int width, const std::string& path, const std::string& ext) {
  // 4000x3000 at width 300 gives 225. A 4000x5 strip gives 0.375, which rounds to 0 and is raised
  // to 1, since an image cannot have no height.
  const int height = std::max(1, static_cast<int>(std::floor(static_cast<double>(image.height()) * width /
                                                                 image.width() + 0.5)));
  // The vertical scale comes from the rounded height, not from the width's scale: 1000x333 at
  // width 300 is 99.9 high, rounded to 100, so vscale is 100/333 rather than 0.3.
  vips::VImage scaled = image.resize(static_cast<double>(width) / image.width(),
                                     vips::VImage::option()
                                         ->set("vscale", static_cast<double>(height) / image.height())
                                         ->set("kernel", VIPS_KERNEL_NEAREST));
  const auto slash = path.rfind('/');
  // The temporary name keeps the folder, so the rename stays within one directory, and the
  // extension, because libvips picks the saver from the file name's suffix.
  const std::string tmp = path.substr(0, slash + 1) + ".part-" + utils::GetRandomString(10) + "." + ext;
  try {
    scaled.write_to_file(tmp.c_str());
  } catch (...) {
    std::remove(tmp.c_str());
    throw;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error("rename " + tmp + ": " + std::strerror(errno));
  }
}

// Stores the absolute path of the rendition. Its "/album/" part is what AlbumThumb looks for, so
// the next request opens the file directly instead of making it again.
void SetCover(int64_t id, const std::string& cover) {
  database::OrFail("生成缩略图失败7", [&] { database::GetDB().Exec("update dravo_album set cover=? where id=?", cover, id); });
}

// What the thumbnail link sends: the chosen file, open, and the mid rendition made beside it.
struct Chosen {
  utils::UniqueFd fd;
  std::string path;
  std::string mid;  // empty: none made here
};

// The thumbnail of a picture item without one: made from the full-size file in a slot of the
// thumbnail pool. A picture up to 300 pixels wide is itself the thumbnail.
Chosen PictureThumb(int64_t uid, const models::Album& row) {
  const std::string thumbs = album::ThumbPath();
  // The folder is that of the month in which the rendition is made, not of the capture time.
  const std::string rel = "album/" + album::MonthFolder(std::time(nullptr));
  if (auto e = album::MakeFolder(thumbs, rel)) throw HttpError("生成缩略图失败1", *e);
  utils::UniqueFd original(album::OpenOriginal(uid, row));
  if (!original) throw HttpError("生成缩略图失败2", "open " + row.path);
  // Taken only after the original is open, so a missing file uses no slot; it lives until the
  // return and so spans the decoding and both saves.
  delivery::ThumbSlot slot;
  vips::VImage image;
  try {
    InitVips();
    const auto options = [] { return vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM); };
    // libvips works on its own duplicate of the descriptor, so original stays open and can be
    // handed back below for a small picture.
    vips::VSource source = vips::VSource::new_from_descriptor(original.get());
    if (const char* loader = vips_foreign_find_load_source(source.get_source())) {
      // Checked before the image is opened, so a refused format never reaches its decoder.
      if (!ReadableLoader(loader)) throw std::runtime_error(std::string("refused format ") + loader);
      image = vips::VImage::new_from_source(source, "", options());
    } else {
      // No loader accepts the open file, so the search is repeated by path for the formats that
      // need a named file; the same list of accepted loaders applies.
      auto path = album::OriginalPath(uid, row);
      if (!path || !ReadableLoader(vips_foreign_find_load(path->c_str()))) throw std::runtime_error("unknown format");
      image = vips::VImage::new_from_file(path->c_str(), options());
    }
  } catch (const std::exception& e) {
    throw HttpError("生成缩略图失败3", std::string(e.what()) + ": " + row.path);
  }
  // Nothing is saved and the cover is left as it was, so each later request for this item comes
  // through here again.
  if (image.width() <= kThumbWidth) return {std::move(original), row.path, ""};
  const std::string base = thumbs + "/" + rel + "/" + row.file_id;
  const std::string thumb = base + "." + row.extension;
  try {
    // Decodes the whole picture into memory once, and both renditions are scaled from that copy.
    // Damaged pixel data shows up here, not during a save.
    image = image.copy_memory();
  } catch (const std::exception& e) {
    throw HttpError("生成缩略图失败4", std::string(e.what()) + ": " + row.path);
  }
  try {
    SaveScaled(image, kThumbWidth, thumb, row.extension);
  } catch (const std::exception& e) {
    throw HttpError("生成缩略图失败5", e.what());
  }
  std::string mid;
  // A 4000 pixel wide picture gets both files. One of 800 pixels gets only the thumbnail, mid
  // stays empty, and a request for "mid" then falls back to the full-size file.
  if (image.width() > kMidWidth) {
    mid = base + "_mid." + row.extension;
    try {
      SaveScaled(image, kMidWidth, mid, row.extension);
    } catch (const std::exception& e) {
      throw HttpError("生成缩略图失败6", e.what());
    }
  }
  // Done after the saves, so the row never names a rendition whose writing failed.
  SetCover(row.id, thumb);
  utils::UniqueFd fd(album::OpenThumb(thumb, O_RDONLY));
  return {std::move(fd), thumb, mid};
}

// The cover of a video item still held as Base64 text, written out once.
Chosen VideoCover(const models::Album& row) {
  const std::string thumbs = album::ThumbPath();
  const std::string rel = "album/" + album::DayFolder(std::time(nullptr));
  if (auto e = album::MakeFolder(thumbs, rel)) throw HttpError("创建文件夹失败", *e);
  const auto bytes = utils::Base64Decode(row.cover);
  if (!bytes) throw HttpError("缩略图错误");
  const std::string path = thumbs + "/" + rel + "/" + row.file_id + ".jpg";
  {
    // O_TRUNC lets a repeated request on the same day overwrite the file an earlier one left. The
    // enclosing block closes the descriptor before the row is updated and the file reopened for
    // reading.
    utils::UniqueFd out(album::OpenThumb(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!out) throw HttpError("创建文件失败", "create " + path);
    if (::write(out.get(), bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size()))
      throw HttpError("创建文件失败", "write " + path);
  }
  SetCover(row.id, path);
  utils::UniqueFd fd(album::OpenThumb(path, O_RDONLY));
  // The cover also stands as its own mid rendition, so a "mid" request that lands here gets the
  // picture and not the video.
  return {std::move(fd), path, path};
}

// Compares exactly, which relies on the lower-case extension that the completion stores in the
// row.
bool PictureExtension(const std::string& ext) {
  for (const char* e : {"gif", "png", "jpeg", "bmp", "webp", "jpg"})
    if (ext == e) return true;
  return false;
}

}  // namespace

void GetAlbumList(router::Context& c) {
  const FileReq req = BindFileReq(c);
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  std::string sql = kListColumns;
  std::vector<Value> params{Value{uid}};
  KindAndStatus(req.type, sql, params);
  // A positive albumid narrows the list to items with a higher id; zero applies no such bound.
  if (req.albumid > 0) {
    sql += " and id>?";
    params.emplace_back(req.albumid);
  }
  // Page and limit are corrected separately: page 0 with limit 20 gives the first 20 items, page 2
  // with limit 0 the second 50.
  const std::int64_t page = req.page < 1 ? 1 : req.page, limit = req.limit < 1 ? 50 : req.limit;
  sql += " order by creationDate desc limit ? offset ?";
  params.emplace_back(limit);
  params.emplace_back(utils::PageOffset(page, limit));
  ReplyList(c, sql, params);
}

void GetAlbumListV2(router::Context& c) {
  std::string why;
  auto req = router::BindLenient<CommonAlbumPost>(c, &why);
  if (!req) throw HttpError("数据获取失败", why);
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  std::string sql = kListColumns;
  std::vector<Value> params{Value{uid}};
  // A device wins over a group when both are sent. The uid condition still applies to the group's
  // members, so a group id cannot bring in another user's items.
  if (!req->deviceid.empty()) {
    sql += " and deviceid=?";
    params.emplace_back(req->deviceid);
  } else if (req->groupid != 0) {
    sql += " and id in (select albumid from dravo_album_group_file where groupid=?)";
    params.emplace_back(req->groupid);
  }
  KindAndStatus(req->type, sql, params);
  std::int64_t limit = 50, offset = 0;
  // Unlike the older list, both values must be positive or both are ignored: page 2 with limit 0
  // gives the first 50 items.
  if (req->page > 0 && req->limit > 0) {
    limit = req->limit;
    offset = utils::PageOffset(req->page, req->limit);
  }
  sql += " order by creationDate desc limit ? offset ?";
  params.emplace_back(limit);
  params.emplace_back(offset);
  ReplyList(c, sql, params);
}

// Picks a file in steps: the stored cover, else a rendition made now, else the original; then
// "mid" may replace that choice. Status is not part of the query, so trashed items keep their
// thumbnails.
void AlbumThumb(router::Context& c) {
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  auto row = database::OrFail("获取文件失败", [&] {
    return database::GetDB().Get<models::Album>(
        "select id,drive_id,file_id,path,filehash,extension,cover,resourceType from dravo_album where file_id=? and "
        "uid=?",
        c.Param("fileid"), uid);
  });
  if (!row) throw HttpError("获取文件失败");
  Chosen chosen;
  // Tested first, so that once SetCover has stored a path the costly branches below are skipped.
  if (row->cover.find("/album/") != std::string::npos) {
    chosen.fd = utils::UniqueFd(album::OpenThumb(row->cover, O_RDONLY));
    chosen.path = row->cover;
  } else if (PictureExtension(row->extension)) {
    chosen = PictureThumb(uid, *row);
  } else if (row->resourceType == "video") {
    if (row->cover.empty()) {
      c.Redirect(302, router::SiteBase(c) + "/assets/loadingerror.png");
      return;
    }
    chosen = VideoCover(*row);
  } else {
    chosen.fd = utils::UniqueFd(album::OpenOriginal(uid, *row));
    chosen.path = row->path;
  }
  if (c.Query("type") == "mid") {
    const std::string mid =
        chosen.mid.empty() ? album::MidBeside(chosen.path, album::LowerExtension(chosen.path)) : chosen.mid;
    // A missing file or a path outside the thumbnail folder gives an empty descriptor here, which
    // means no mid rendition and is not an error. The original then takes its place, except for
    // heic items, which keep the file already chosen.
    utils::UniqueFd fd(album::OpenThumb(mid, O_RDONLY));
    if (fd) {
      chosen.fd = std::move(fd);
      chosen.path = mid;
    } else if (row->extension != "heic") {
      chosen.fd = utils::UniqueFd(album::OpenOriginal(uid, *row));
      chosen.path = row->path;
    }
  }
  // One check for all the branches above, whose opens report failure only through an empty
  // descriptor.
  if (!chosen.fd) throw HttpError("生成缩略图失败11");
  struct stat st{};
  if (::fstat(chosen.fd.get(), &st) != 0) throw HttpError("生成缩略图失败10", std::strerror(errno));
  router::FileReply reply;
  // Taken from the file chosen, not from the row: a video's cover is a jpg although the item's
  // extension is a video's.
  reply.content_type = utils::GetContentType(album::LowerExtension(chosen.path));
  reply.user_content = true;
  reply.etag = false;
  if (!router::ServeFile(c, chosen.fd.get(), reply)) throw HttpError("生成缩略图失败10", "not a regular file");
}

void AlbumView(router::Context& c) {
  const int64_t uid = UserID(c);
  album::RequireRight(uid);
  // The uid is part of the condition, so another user's file id is answered like one that does not
  // exist.
  auto row = database::OrFail("获取文件失败", [&] {
    return database::GetDB().Get<models::Album>(
        "select id,drive_id,name,path,filehash,extension from dravo_album where file_id=? and uid=?",
        c.Param("fileid"), uid);
  });
  if (!row) throw HttpError("获取文件失败");
  router::FileReply reply;
  reply.content_type = utils::GetContentType(row->extension);
  reply.attachment = row->name;
  reply.user_content = true;
  if (!album::ServeOriginal(c, uid, *row, reply)) throw HttpError("打开文件失败");
}

}  // namespace dravo::controller::apis
