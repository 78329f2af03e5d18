#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/apis/library/libauth.h"
#include "files/stores/drivecommon/drivecommon.h"
#include "files/tree/tree.h"
#include "models/share.h"

namespace dravo::router {
class Context;
}
namespace dravo::files::upload {
struct UploadTree;
}

// The library request preamble and what the library handlers share (library_common.cpp).
namespace dravo::controller::apis::library {

// A library id sent as decimal text; text that is no number counts as 0, which names no library.
int64_t LibId(const std::string& text);

// The acting user with its groups; a user that cannot be read answers HTTP 403 "您没有权限".
LibUser CallerOrFail(const router::Context& c);
// The right `action` on `libid`; a refusal answers HTTP 403 with status 403 and `msg`.
void RequireRight(const LibUser& u, LibAction action, int64_t libid, const char* msg = "您没有权限");

// The library row (id, uid, name, path, ployid, type); a missing row or a failed read answers
// "资料库错误" (or `msg`).
models::Library LibraryOrFail(int64_t libid, const char* msg = "资料库错误");

// The tree of a library as `uid` acts in it.
inline files::tree::TreeScope Scope(int64_t uid, const models::Library& lib) {
  return files::tree::TreeScope::Library(uid, lib);
}

// The store of a library that is not on local disk, from its policy; "获取策略失败" (or `msg`)
// when the policy cannot be read.
files::stores::drivecommon::DriveInfo StoreOrFail(const models::Library& lib, const char* msg = "获取策略失败");

// Makes the library's own folder on local disk when it is missing (its root is trusted as
// configured; every path below it resolves beneath it). HttpError `msg` on failure.
void EnsureRoot(const models::Library& lib, const char* msg);

// The longest folder that holds both folders `a` and `b` ("/" at least): the root of a journal
// whose steps move content between two libraries' folders.
std::string CommonFolder(const std::string& a, const std::string& b);

// The libraries of `entries` (each once, in order).
std::vector<int64_t> LibrariesOf(const std::vector<models::Files>& entries);

}  // namespace dravo::controller::apis::library

namespace dravo::controller::apis {

// The upload tree of library `lib` as `uid` uploads into it (library_upload.cpp); "获取策略失败"
// when the store's policy cannot be read.
files::upload::UploadTree LibraryUploadTree(int64_t uid, const models::Library& lib);
// The same for the request's user and the library `libid` (decimal text) after the right `action`
// (HTTP 403 "您没有权限" when refused) and the library's row ("资料库错误").
files::upload::UploadTree LibraryUploadTreeOf(const router::Context& c, const std::string& libid, LibAction action);

// Thin names of the tree core for the library callers (the sync client's library routes too).

// Marks the subtree of the trashed folder `folder` inside `tx`: status 0, updatetime now, the
// first occurrence of `old_prefix` in each path replaced by `new_prefix`, share and favourite 0,
// the entries' share rows removed. Throws HttpError "更新数据失败" / "清理分享失败".
void libforeachdelete(database::Executor& tx, const files::tree::TreeScope& s, const std::string& folder,
                      const std::string& old_prefix, const std::string& new_prefix);

// Re-paths the subtree of the renamed folder `folder` inside `tx`: path element `deep` of every
// descendant becomes `name`; on keyed store libraries each file's object goes to its new key (the
// copies to make are added to `copies`); one "rename" notice per descendant is added to `notices`.
// Throws HttpError "子文件路径修改失败".
void libforeachrename(database::Executor& tx, const files::tree::TreeScope& s, const std::string& folder,
                      const std::string& name, int64_t deep, std::vector<files::tree::ObjectCopy>& copies,
                      std::vector<files::tree::Notice>& notices);

// Is `file_id` the entry `ancestor` or below it among the live library entries?
bool panduanlibfolder(database::Executor& db, const std::string& file_id, const std::string& ancestor);

}  // namespace dravo::controller::apis
