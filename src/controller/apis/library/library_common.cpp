/*
 * Shared steps of the library handlers: they turn request text into a library id, find the caller,
 * check a right, and load the library's row and its store. Each of these steps either returns a
 * usable value or throws the HttpError the client sees, so handlers call them in sequence without
 * testing results. The last functions fix the library scope or table for the tree core and run on
 * the executor they are handed, inside the caller's transaction if it has one.
 */
#include "controller/apis/library/library_common.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "controller/apis/delivery/common.h"
#include "database/unit.h"
#include "files/tree/units.h"
#include "router/context.h"
#include "router/request.h"

namespace dravo::controller::apis::library {

using utils::HttpError;

// The whole text must be one number in range: "12" gives 12, while "12a" and a value too large for
// 64 bits give 0. A sign is accepted, so "-5" gives -5.
int64_t LibId(const std::string& text) {
  if (text.empty()) return 0;
  // strtoll sets errno only on failure, so a value left by an earlier call would otherwise reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return 0;
  return v;
}

LibUser CallerOrFail(const router::Context& c) {
  auto u = getusernadgroupids(std::to_string(router::UserID(c)));
  if (!u) throw HttpError(403, 403, "您没有权限");
  return *u;
}

void RequireRight(const LibUser& u, LibAction action, int64_t libid, const char* msg) {
  if (!getlibauth(u, action, libid)) throw HttpError(403, 403, msg);
}

models::Library LibraryOrFail(int64_t libid, const char* msg) {
  auto lib = database::OrFail(msg, [&] {
    return database::GetDB().Get<models::Library>("select id,uid,name,path,ployid,type from dravo_library where id=?",
                                                  libid);
  });
  // A missing row answers the same `msg` as a failed read; the id goes along as separate detail.
  if (!lib) throw HttpError(msg, "no library " + std::to_string(libid));
  return *lib;
}

files::stores::drivecommon::DriveInfo StoreOrFail(const models::Library& lib, const char* msg) {
  auto info = database::OrFail(msg, [&] { return delivery::LibraryStore(lib); });
  if (!info) throw HttpError(msg, "no policy " + std::to_string(lib.ployid));
  return *info;
}

void EnsureRoot(const models::Library& lib, const char* msg) {
  if (lib.path.empty()) throw HttpError(msg, "library " + std::to_string(lib.id) + " has no folder");
  // With an error_code the call reports failure without throwing, and a folder that already exists
  // is no error.
  std::error_code ec;
  std::filesystem::create_directories(lib.path, ec);
  if (ec) throw HttpError(msg, lib.path + ": " + ec.message());
}

// The longest folder that holds both `a` and `b` ("/" at least).
std::string CommonFolder(const std::string& a, const std::string& b) {
  size_t end = 0;
  // `end` advances only where both paths finish an element at the same index. "/data/lib" and
  // "/data/library" agree up to index 9, but there only the first ends, so `end` stays 5 and the
  // result is "/data".
  for (size_t i = 0; i <= a.size() && i <= b.size(); ++i) {
    const bool a_end = i == a.size() || a[i] == '/', b_end = i == b.size() || b[i] == '/';
    if (a_end && b_end) end = i;
    if (i == a.size() || i == b.size() || a[i] != b[i]) break;
  }
  return end == 0 ? "/" : a.substr(0, end);
}

std::vector<int64_t> LibrariesOf(const std::vector<models::Files>& entries) {
  std::vector<int64_t> out;
  for (const auto& e : entries)
    if (std::find(out.begin(), out.end(), e.libid) == out.end()) out.push_back(e.libid);
  return out;
}

}  // namespace dravo::controller::apis::library

namespace dravo::controller::apis {

void libforeachdelete(database::Executor& tx, const files::tree::TreeScope& s, const std::string& folder,
                      const std::string& old_prefix, const std::string& new_prefix) {
  files::tree::Repath r;
  // The prefixes are captured by copy, so the function stored in `r` doesn't depend on the
  // arguments' lifetime.
  r.path = [old_prefix, new_prefix](const std::string& p) { return files::tree::ReplacePrefix(p, old_prefix, new_prefix); };
  r.status = 0;
  r.trash = true;
  r.now = std::time(nullptr);
  files::tree::RepathSubtree(tx, s, folder, r, nullptr, "更新数据失败");
}

void libforeachrename(database::Executor& tx, const files::tree::TreeScope& s, const std::string& folder,
                      const std::string& name, int64_t deep, std::vector<files::tree::ObjectCopy>& copies,
                      std::vector<files::tree::Notice>& notices) {
  files::tree::RepathRenamed(tx, s, folder, name, deep, copies, &notices);
}

bool panduanlibfolder(database::Executor& db, const std::string& file_id, const std::string& ancestor) {
  return files::tree::Contains(db, files::tree::Table::LibFiles, file_id, ancestor);
}

}  // namespace dravo::controller::apis
