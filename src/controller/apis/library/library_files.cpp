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
#include "controller/apis/filetree/onedrive.h"
#include "controller/apis/filetree/store.h"
#include "controller/apis/filetree/tree.h"
#include "controller/apis/filetree/units.h"
#include "controller/apis/library/library_common.h"
#include "controller/apis/upload/common.h"
#include "controller/apis/upload/multipart.h"
#include "controller/database/unit.h"
#include "controller/util/paths.h"
#include "controller/util/util.h"
#include "drive/logger/logger.h"
#include "drive/request/context.h"
#include "drive/response/response.h"
#include "router/http/context.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

using router::HttpError;
namespace lib = library;
namespace ft = filetree;
namespace dc = driver::drivecommon;

namespace {

// The 12 bytes of a new file.
constexpr const char* kNewFileContent = "新建文件";

// The live folder `id` of the library ("root" for the top); "获取数据失败" otherwise.
ft::Target FolderOrFail(const ft::TreeScope& s, const std::string& id) {
  auto t = database::OrFail("获取数据失败", [&] { return ft::LiveFolder(database::GetDB(), s, id); });
  if (!t) throw HttpError("获取数据失败", "no live folder " + id);
  return *t;
}

// Writes the new file's content at `rel` beneath the library's folder unless something is there.
void WriteLocal(const models::Library& l, const std::string& rel) {
  lib::EnsureRoot(l, "创建文件夹失败");
  const auto parent = rel.substr(0, rel.rfind('/'));
  if (auto err = util::MkdirBeneath(l.path, parent)) throw HttpError("创建文件失败", *err);
  const int fd = util::OpenBeneath(l.path, rel, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return;  // a file already there is left as it is
    throw HttpError("创建文件失败", rel + ": " + std::strerror(errno));
  }
  const std::string body = kNewFileContent;
  const bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ::close(fd);
  if (!ok) throw HttpError("创建文件失败", rel + ": short write");
}

void WriteStored(const models::Library& l, const std::string& key) {
  const dc::DriveInfo store = lib::StoreOrFail(l);
  const dc::StoreKind kind = dc::ParseStoreKind(store.type);
  if (kind == dc::StoreKind::OneDrive) {
    auto client = ft::OneDriveClient(l.ployid);
    drive::response::StringRSCloser body(kNewFileContent);
    try {
      client->SimpleUpload(drive::request::Context(), key, body, std::strlen(kNewFileContent),
                           {drive::onedrive::WithConflictBehavior("replace")});
    } catch (const std::exception& e) {
      throw HttpError("上传文件错误", e.what());
    }
    return;
  }
  if (!dc::ObjectStore(kind)) throw HttpError("策略错误");
  try {
    upload::StoreEmptyObject(store, key, kNewFileContent);
  } catch (const upload::UploadError& e) {
    throw HttpError(e.what());
  }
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
  auto& db = database::GetDB();
  // A folder upload continues into a live folder of the name, never into a file or the trash.
  auto named = database::OrFail("添加失败", [&] { return ft::FindNamed(db, s, pfid, name); });
  if (named) {
    if (named->type == "folder" && named->status == 1)
      return c.JSON(200, {{"status", 1}, {"msg", "文件夹已存在"}, {"fileid", named->file_id}});
    throw HttpError("已存在该名称");
  }
  const ft::Target parent = FolderOrFail(s, pfid);
  models::Files f;
  f.path = parent.path + "/" + name;
  if (s.Local()) {
    lib::EnsureRoot(l, "新建文件夹失败");
    if (auto err = util::MkdirBeneath(l.path, f.path)) throw HttpError("新建文件夹失败", *err);
  }
  f.file_id = ft::NewFileId();
  f.p_file_id = pfid;
  f.name = name;
  f.addtime = f.updatetime = std::time(nullptr);
  f.status = 1;
  f.type = "folder";
  f.deep = parent.deep + 1;
  try {
    ft::InsertEntry(db, s, f);
  } catch (const database::DatabaseError& e) {
    throw HttpError("添加失败", e.what());
  }
  ft::SendNotices(s, {{ws::kFileSyncDownload, ft::SyncEntry(f, f.path)}});
  c.JSON(200, {{"status", 1},
               {"msg", "添加成功"},
               {"fileid", f.file_id},
               {"data", {{"fileid", f.file_id}, {"pfileid", pfid}, {"type", "folder"}, {"name", name}}}});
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
  if (name.find('.') == std::string::npos) name += ".md";
  ft::CheckEntryName(name);
  auto& db = database::GetDB();
  if (database::OrFail("写入数据失败", [&] { return ft::NameTaken(db, s, pfid, name); })) throw HttpError("文件已存在");
  models::Files f = ft::NewFileRow(ft::NewFileId(), pfid, parent, name);
  f.content_hash = utils::Sha1(kNewFileContent);
  f.content_hash_name = "sha1";
  f.content_type = util::GetContentType(f.file_extension);
  f.size = static_cast<int64_t>(std::strlen(kNewFileContent));
  if (s.Local()) {
    WriteLocal(l, f.path);
  } else {
    f.object = s.ContentPath(f.path);
    WriteStored(l, f.object);
  }
  database::OrFail("写入数据失败", [&] { ft::InsertEntry(db, s, f); });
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
    throw HttpError("已存在该名称");
  // Content follows the entry: the policy is read for keyed stores, only its id is needed else.
  dc::DriveInfo store;
  store.type = l.type;
  store.ployid = l.ployid;
  if (s.StoreKeys()) store = lib::StoreOrFail(l);
  ft::Rename(s, store, *e, name, {.notify_descendants = true});
  c.Envelope(1, "成功");
}

}  // namespace dravo::controller::apis
