#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dravo::router {
class Context;
}
namespace dravo::database {
class Executor;
class Row;
}

// Shares of personal and library entries: creation and re-saving, the settings read, the owner's
// list and removal (user token, POST, JSON bodies); shares addressed to the caller.
namespace dravo::controller::apis {

void SetShare(router::Context& c);      // /api/file/setshare
void AppSetShare(router::Context& c);   // /api/file/appsetshare
void GetFileShare(router::Context& c);  // /api/file/getshare
void GetShareList(router::Context& c);  // /api/file/sharelist
void GetAppShareList(router::Context& c);  // /api/file/appsharelist
void ClearShare(router::Context& c);    // /api/file/clearshare
void DeleteShare(router::Context& c);   // /api/file/sharedelete
void DeleteShares(router::Context& c);  // /api/file/appdeleteshares

void LibrarySetShare(router::Context& c);      // /api/library/setshare
void AppLibrarySetShare(router::Context& c);   // /api/library/appsetshare
void LibraryGetFileShare(router::Context& c);  // /api/library/getshare
void LibraryClearShare(router::Context& c);    // /api/library/clearshare
void LibraryDeleteShare(router::Context& c);   // /api/library/sharedelete

void GetShareTome(router::Context& c);      // /api/file/sharetome
void GetShareFileDwon(router::Context& c);  // GET /api/file/sharedown/:shareid/:fileid/:name

// The list filter of a share kind (" and s.linkshare=1" ...); "" (every share) for "all", empty
// or unknown kinds.
std::string ShareKindFilter(const std::string& type);

// How a share row names the users and groups it is addressed to: looked up by name, as empty
// lists, or not at all (null).
enum class Addressees { kLookup, kEmpty, kNull };
// One share row as the lists answer it: the row read into the `Share` record, whose column names
// the list queries give the joined values (`name`, `size`, `type`, ..., `fpath`, `libname`;
// optional `p_file_id`, `username`, `ployid`, `ployname`, `ploytype`).
nlohmann::json ShareRowJson(const database::Row& r, Addressees addressees);

// After a share of an entry was deleted inside the caller's unit of work: sets the entry's
// `share` column to 0 (in dravo_files for `libid` 0, else in dravo_libfiles of that library)
// unless another share of the entry remains, as when several members share one library entry.
// Throws DatabaseError.
void ReleaseShareFlag(database::Executor& db, int64_t libid, const std::string& file_id);

}  // namespace dravo::controller::apis
