// Library files handed to the browser without passing through the handler: thumbnails and view
// renditions from the thumbnail service, views and downloads as signed links served by
// /getlibfile, the office preview, and the public addresses of files in public buckets. Reading
// needs the library right to read (thumbnails, views) or to download (downloads, public links);
// a share admits thumbnails and views only as the share page would.
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/delivery/common.h"
#include "controller/apis/delivery/delivery.h"
#include "controller/apis/library/library.h"
#include "controller/apis/library/library_common.h"
#include "controller/apis/share_public.h"
#include "database/database.h"
#include "database/unit.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/context.h"

namespace dravo::controller::apis {

namespace ft = files::tree;
using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;

namespace {

// The live share a request names, or HttpError "分享文件错误".
models::Share LiveShareOrFail(const std::string& shareid) {
  auto share = database::OrFail("分享文件错误", [&] {
    return database::GetDB().Get<models::Share>(
        "select * from dravo_share where share_id=? and " + models::ShareLiveSql(), shareid,
        static_cast<std::int64_t>(std::time(nullptr)));
  });
  if (!share) throw HttpError("分享文件错误");
  return *share;
}

// Whether `share` opens `row` to this browser as the share page would: a share of this library
// that holds the file; a passcode link only with the share access token its passcode gave this
// browser ("authtoken" the browser's token, "passcode" the access token), an internal share only
// for the users and groups it is addressed to.
bool ShareOpens(const router::Context& c, const models::Share& share, const models::Files& row) {
  if (share.libid <= 0 || share.libid != row.libid) return false;
  auto& db = database::GetDB();
  if (!ft::Contains(db, ft::Table::LibFiles, row.file_id, share.file_id)) return false;
  if (share.linkshare == 1) return sharetoken::Admits(c.Query("authtoken"), c.Query("passcode"), share.id);
  if (share.linkshare == 0) {
    const int64_t uid = UserID(c);
    std::vector<std::string> groups;
    if (share.usegroup == 1) groups = models::GetUserGroupids(db, std::to_string(uid));
    return delivery::AddressedTo(share, uid, groups);
  }
  return true;
}

// The file row by its id alone (any status: a file in the trash is still delivered).
models::Files FileOrFail(const std::string& file_id) {
  auto row = database::OrFail("文件不存在", [&] {
    return ft::FindEntry(database::GetDB(), ft::Table::LibFiles, file_id);
  });
  if (!row) throw HttpError("文件不存在");
  return *row;
}

// The file of a thumbnail or view request, after the share or the library right to read.
models::Files ReadableFile(router::Context& c) {
  const std::string shareid = c.Query("shareid");
  std::optional<models::Share> share;
  if (!shareid.empty()) share = LiveShareOrFail(shareid);
  auto row = FileOrFail(c.Param("fileid"));
  if (share) {
    bool opens = false;
    try {
      opens = ShareOpens(c, *share, row);
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("share lookup: ") + e.what());
    }
    if (!opens) throw HttpError("分享文件错误");
  } else {
    library::RequireRight(library::CallerOrFail(c), LibAction::kInfo, row.libid);
  }
  return row;
}

files::stores::drivecommon::DriveInfo StoreOrFail(const models::Library& lib) {
  return library::StoreOrFail(lib, "获取策略失败");
}

void SendRenditionOf(router::Context& c, const models::Files& row, const models::Library& lib, int size,
                     const char* leixing) {
  const auto store = StoreOrFail(lib);
  auto job = delivery::RenditionJob(row, "libfile", size, leixing);
  drive::response::ContentResponse answer;
  try {
    answer = delivery::Getthumb(drive::request::Context().WithBaseURL(delivery::SiteBase(c)), job, store);
  } catch (const std::exception& e) {
    throw HttpError("failed", std::string("library rendition of ") + row.file_id + ": " + e.what());
  }
  delivery::SendRendition(c, answer);
}

// `link` signed for 900 seconds with its use ("type", "q") under the signature, so that a view
// link cannot be turned into a download.
std::string Signed(const router::Context& c, const std::string& link) {
  try {
    return delivery::SignedLink(c, link, 900, true);
  } catch (const std::exception& e) {
    throw HttpError("获取文件失败", std::string("library link: ") + e.what());
  }
}

}  // namespace

void GetLibraryFileThumb(router::Context& c) {
  const auto row = ReadableFile(c);
  const auto lib = library::LibraryOrFail(row.libid);
  if (row.thumbnail == "unsupport") throw HttpError("no thumbnail");
  SendRenditionOf(c, row, lib, 300, "thumb");
}

void GetLibraryFileView(router::Context& c) {
  const auto row = ReadableFile(c);
  const auto lib = library::LibraryOrFail(row.libid, "获取资料库失败");
  const std::string view = Signed(c, "/getlibfile/" + delivery::PathSegment(row.file_id) + "/" +
                                         delivery::PathSegment(row.name) + "?q=" + router::QueryEscape(c.Query("q")) +
                                         "&method=" + router::QueryEscape(c.Query("method")));
  if (c.Query("type") == "office") {
    c.Redirect(302, delivery::OfficePreviewAddress(c, row.file_id, view, std::to_string(row.libid)));
    return;
  }
  if (delivery::TakesViewRendition(row)) return SendRenditionOf(c, row, lib, 1200, "view");
  c.Redirect(302, view);
}

void GetLibraryFileDwon(router::Context& c) {
  // A share id adds the condition that the share is live; it never stands in for the right.
  const std::string shareid = c.Query("shareid");
  if (!shareid.empty()) LiveShareOrFail(shareid);
  const auto u = library::CallerOrFail(c);
  const auto row = FileOrFail(c.Param("fileid"));
  library::RequireRight(u, LibAction::kDownload, row.libid);
  c.Redirect(302, Signed(c, "/getlibfile/" + delivery::PathSegment(row.file_id) + "?type=download"));
}

void GetLibraryPublicLinks(router::Context& c) {
  const json body = BindObject(c);
  const auto fileids = TextList(body, "fileids");
  if (!fileids) throw HttpError("数据错误");
  const auto lib = library::LibraryOrFail(IdOf(body, "libid"));
  const auto u = library::CallerOrFail(c);
  library::RequireRight(u, LibAction::kDownload, lib.id);
  using files::stores::drivecommon::StoreKind;
  if (lib.ployid < 1 || lib.type.empty() || files::stores::drivecommon::ParseStoreKind(lib.type) == StoreKind::Local)
    throw HttpError("本地不支持直链");
  auto& db = database::GetDB();
  const auto ploy = database::OrFail("获取策略失败", [&] {
    return db.Get<models::Ploy>("select * from dravo_ploy where id=?", lib.ployid);
  });
  if (!ploy) throw HttpError("获取策略失败");
  if (ploy->alc == "private") throw HttpError("该策略非公开");
  models::Drive store;
  store.ployid = ploy->id;
  store.type = ploy->name;
  store.path = ploy->path;
  store.region = ploy->region;
  store.endpoint = ploy->endpoint;
  store.bucket = ploy->bucket;
  store.domain = ploy->domain;
  store.alc = ploy->alc;
  store.forcepathstyle = ploy->forcepathstyle;
  store.disablessl = ploy->disablessl;
  // An OSS library is known by its own kind, every other one by its policy's.
  const StoreKind kind = files::stores::drivecommon::ParseStoreKind(lib.type) == StoreKind::Oss
                             ? StoreKind::Oss
                             : files::stores::drivecommon::ParseStoreKind(ploy->name);
  std::vector<models::Files> rows;
  database::OrFail("获取失败", [&] {
    rows = ft::GetEntries(db, library::Scope(u.id, lib), *fileids, "status=1");
  });
  json links = nullptr;
  for (const auto& f : rows) links.push_back(PublicStoreLink(store, kind, f.object));
  c.JSON(200, {{"status", 1}, {"data", links}});
}

}  // namespace dravo::controller::apis
