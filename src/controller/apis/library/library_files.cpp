// New folders and files in a library, and the rename of an entry. Content follows its path on
// every kind: a disk rename (journaled with the rows), a OneDrive rename after the commit, or on
// the object stores a copy to the new key before the commit and the old key's delete after it.
#include "controller/apis/library/library.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/library/library_common.h"
#include "database/unit.h"
#include "drive/request/context.h"
#include "drive/response/response.h"
#include "files/tree/onedrive.h"
#include "files/tree/store.h"
#include "files/tree/tree.h"
#include "files/tree/units.h"
#include "files/upload/common.h"
#include "files/upload/multipart.h"
#include "files/upload/protocol.h"
#include "log/logger.h"
#include "router/context.h"
#include "utils/paths.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

using utils::HttpError;
namespace lib = library;
namespace ft = files::tree;
namespace dc = files::stores::drivecommon;

namespace {

// The 12 bytes of a new file.
constexpr const char* kNewFileContent = "新建文件";

// The live folder `id` of the library ("root" for the top); "获取数据失败" otherwise.
ft::Target FolderOrFail(const ft::TreeScope& s, const std::string& id) {
  auto t = database::OrFail("获取数据失败", [&] { return ft::LiveFolder(database::GetDB(), s, id); });
  if (!t) throw HttpError("获取数据失败", "no live folder " + id);
  return *t;
}

}  // namespace

void LibraryFileCreateFolder(router::Context& c) {
  const auto body = BindTextMap(c);
  const std::string name = Text(body, "name"), libid = Text(body, "libid"), pfid = Text(body, "p_file_id");
  if (name.empty() || libid.empty() || pfid.empty()) throw HttpError("参数错误");
  const LibUser u = lib::CallerOrFail(c);
  lib::RequireRight(u, LibAction::kCreateFolder, lib::LibId(libid));
  if (!ft::AcceptableName(name)) throw HttpError("不能包含特殊字符");
  ft::CheckEntryName(name);
  const models::Library l = lib::LibraryOrFail(lib::LibId(libid));
  const ft::TreeScope s = lib::Scope(u.id, l);
  // A folder upload continues into a live folder of the name, never into a file or the trash.
  dc::DriveInfo store;
  store.type = l.type;
  store.ployid = l.ployid;
  const auto made = ft::CreateFolder(s, store, pfid, name, {.live_folder_only = true});
  ft::ReplyNewFolder(c, made, pfid, name);
}

void AddLibNewFile(router::Context& c) {
  const auto body = BindTextMap(c, "绑定数据失败");
  std::string name = Text(body, "name");
  const std::string libid = Text(body, "libid"), pfid = Text(body, "p_file_id");
  if (name.empty() || pfid.empty() || libid.empty()) throw HttpError("参数错误");
  const LibUser u = lib::CallerOrFail(c);
  lib::RequireRight(u, LibAction::kCreateFolder, lib::LibId(libid));
  if (!ft::AcceptableName(name)) throw HttpError("不能包含特殊字符");
  const models::Library l = lib::LibraryOrFail(lib::LibId(libid));
  const ft::TreeScope s = lib::Scope(u.id, l);
  const ft::Target parent = FolderOrFail(s, pfid);
  dc::DriveInfo store;
  store.type = l.type;
  store.ployid = l.ployid;
  ft::NewFileOptions o;
  o.content = kNewFileContent;
  o.put_object = [&](const std::string& key, const std::string& content) {
    const dc::DriveInfo policy = lib::StoreOrFail(l, "获取策略失败");
    files::upload::Protocol([&] { files::upload::StoreEmptyObject(policy, key, content); });
  };
  const models::Files f = ft::CreateFile(s, store, parent, pfid, name, o);
  c.JSON(200, {{"status", 1}, {"fileid", f.file_id}});
}

void LibraryFileRename(router::Context& c) {
  const auto body = BindTextMap(c);
  const std::string name = Text(body, "name"), libid = Text(body, "libid"), fileid = Text(body, "fileid");
  if (name.empty() || libid.empty() || fileid.empty()) throw HttpError("参数错误");
  const LibUser u = lib::CallerOrFail(c);
  lib::RequireRight(u, LibAction::kRename, lib::LibId(libid));
  if (!ft::AcceptableName(name)) throw HttpError("不能包含特殊字符");
  ft::CheckEntryName(name);
  const models::Library l = lib::LibraryOrFail(lib::LibId(libid));
  const ft::TreeScope s = lib::Scope(u.id, l);
  auto& db = database::GetDB();
  // Entries in the trash are not renamed: their paths no longer follow their depth.
  auto e = database::OrFail("文件信息错误", [&] { return ft::GetEntry(db, s, fileid, 1); });
  if (!e) throw HttpError("文件信息错误");
  if (name == e->name) throw HttpError("名称一致，无需更改");
  if (database::OrFail("已存在该名称", [&] { return ft::NameTaken(db, s, e->p_file_id, name); }))
    throw HttpError(utils::Refusal::kNameTaken, "已存在该名称");
  // Content follows the entry: the policy is read for keyed stores, only its id is needed else.
  dc::DriveInfo store;
  store.type = l.type;
  store.ployid = l.ployid;
  if (s.StoreKeys()) store = lib::StoreOrFail(l);
  ft::Rename(s, store, *e, name, {.notify_descendants = true});
  c.Envelope(1, "成功");
}

}  // namespace dravo::controller::apis
