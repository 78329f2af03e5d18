// Saves of the browser's text editor into a personal file or a library file on any storage kind,
// through the one content replacement of content_save.h.
#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/content_save.h"
#include "controller/apis/files.h"
#include "controller/apis/library/library.h"
#include "controller/apis/library/library_common.h"
#include "database/database.h"
#include "database/unit.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "router/context.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

namespace ft = files::tree;
using database::DatabaseError;
using utils::HttpError;

void SaveFileEditor(router::Context& c) {
  const auto body = BindTextMap(c);
  const std::string content = Text(body, "content");
  const std::string fileid = Text(body, "fileid");
  const std::string driveid = Text(body, "driveid");
  if (content.empty() || fileid.empty() || driveid.empty()) throw HttpError("参数错误");
  const int64_t uid = UserID(c);
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  const auto s = ft::TreeScope::Personal(uid, drive);

  std::optional<models::Files> f;
  database::OrFail("获取文件信息失败", [&] { f = ft::GetEntry(database::GetDB(), s, fileid); });
  if (!f || f->type != "file") throw HttpError("获取文件信息失败");

  NewContent nc;
  nc.text = content;
  nc.hash = utils::Sha1s(content);
  nc.size = static_cast<int64_t>(content.size());
  ft::Gate("unit");
  // A save may not take the drive past its capacity, as an upload may not: refused at once when
  // it cannot fit now, and charged in the unit that writes the row.
  if (!database::OrFail("保存文件失败", [&] { return FitsCapacity(uid, drive, *f, nc.size); }))
    throw HttpError(utils::Refusal::kNoRoom, "存储空间容量不足");
  SaveEntryContent(s, ContentStore::OfDrive(drive), *f, nc, {"大于4M文件无法编辑"});
  c.JSON(200, {{"status", 1}, {"msg", "保存成功"}});
}

void LibrarySaveFileEditor(router::Context& c) {
  const auto body = BindTextMap(c);
  const std::string content = Text(body, "content");
  const std::string fileid = Text(body, "fileid");
  const std::string libid = Text(body, "libid");
  if (content.empty() || fileid.empty() || libid.empty()) throw HttpError("参数错误");
  const auto u = library::CallerOrFail(c);
  const int64_t id = library::LibId(libid);
  library::RequireRight(u, LibAction::kSaveEdit, id);
  const auto lib = library::LibraryOrFail(id);
  auto s = library::Scope(u.id, lib);

  // A file in the trash may be saved; a folder may not.
  std::optional<models::Files> f;
  database::OrFail("获取文件信息失败", [&] { f = ft::GetEntry(database::GetDB(), s, fileid); });
  if (!f || f->type != "file") throw HttpError("获取文件信息失败");

  NewContent nc;
  nc.text = content;
  nc.hash = utils::Sha1s(content);
  nc.size = static_cast<int64_t>(content.size());
  files::stores::drivecommon::DriveInfo info;
  if (s.Local()) {
    // A library without a folder has nowhere to keep local content.
    if (s.root.empty()) throw HttpError("保存文件失败", "library " + libid + " has no folder");
    info.type = "local";
    info.path = lib.path;
  } else {
    info = library::StoreOrFail(lib);
  }
  // Each library file owns its content: the save writes over it where it lies.
  const auto store = ContentStore::OfLibrary(lib, info);
  s.kind = store.kind;
  SaveEntryContent(s, store, *f, nc, {"大于4M文件无法编辑"});
  c.JSON(200, {{"status", 1}, {"msg", "保存成功"}});
}

}  // namespace dravo::controller::apis
