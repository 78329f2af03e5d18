#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

// Library rights: who may do what in a team library. Every caller (sharing, library listings and
// changes, editor saves, document-server callbacks, sync clients) asks these, never reads the
// grants itself.
namespace dravo::controller::apis {

// The closed set of library actions. Levels admit them as LevelAdmits says; kTransfer is in no
// level's set (only the owner and super administrators pass it).
enum class LibAction {
  kAuthList,       // "getlibauthlist": list grants (flag cansetauth)
  kAddAuth,        // "addlibraryauth": add or change a grant
  kDelAuth,        // "dellibraryauth"
  kUpdate,         // "updatelibrary": rename the library (flag canupdate)
  kScan,           // "saomiaolibrary": index its storage (flag cansaomiao)
  kDelete,         // "deletelibrary" (flag candelete)
  kCreateFolder,   // "createfolder": new folders and files, the target of a move between libraries
  kRename,         // "filerename": rename, favourites
  kDeleteFiles,    // "deletefiles": trash, purge, clear trash
  kMove,           // "movefiles"
  kRestore,        // "restorefiles"
  kCreateFiles,    // "createfiles": upload start
  kUploadFiles,    // "uploadfiles": chunks
  kCompleteUpload, // "complateupload"
  kInfo,           // "getlibinfo": read the library, its listings and entries
  kSaveEdit,       // "savefileedit"
  kDownload,       // "downloadfile"
  kTransfer,       // "zhuanranglib": hand the library to another user
};

// The action's wire name ("getlibinfo", ...).
std::string_view LibActionName(LibAction a);

// A user as the library rights see it: the name (for the super-administrator list) and the
// groups whose grants reach the user.
struct LibUser {
  int64_t id = 0;
  std::string username;
  // The groups of the user's active memberships, then every group below them in the group tree
  // (a grant to /1/5 reaches the members of /1), each once.
  std::vector<std::string> groupids;
};

// The user with id `uid` (decimal text) and its groups; nullopt, logged at error level, when the
// user does not exist or a query fails.
std::optional<LibUser> getusernadgroupids(const std::string& uid);
std::optional<LibUser> getusernadgroupids(database::Executor& db, const std::string& uid);

// Whether `username` is one of the comma-separated `auth_admin_user` names (compared exactly as
// written), read afresh from the configuration.
bool IsLibSuperAdmin(const std::string& username);

// Whether the user may perform `action` in library `libid`. Yes for a super administrator (any
// id, even one naming no library) and for the library's owner; no when the library does not
// exist; otherwise the user's first grant on the library decides (personal grants before group
// grants, each by row id) by its level: 1 manages the library, 2 reads and writes, 3 downloads,
// 4 views, any other level nothing. A failing query is a refusal (logged).
bool getlibauth(const std::string& username, LibAction action, int64_t uid, int64_t libid,
                const std::vector<std::string>& groupids);
bool getlibauth(database::Executor& db, const std::string& username, LibAction action, int64_t uid, int64_t libid,
                const std::vector<std::string>& groupids);
inline bool getlibauth(const LibUser& u, LibAction action, int64_t libid) {
  return getlibauth(u.username, action, u.id, libid, u.groupids);
}

// The same for a user id alone: getusernadgroupids, then getlibauth; a user that cannot be read
// is refused.
bool HasLibAuth(int64_t uid, int64_t libid, LibAction action);

// Whether a grant of `level` admits `action` (the table behind getlibauth).
bool LevelAdmits(int64_t level, LibAction action);

// The libraries `u` may read (getlibinfo) as one SQL condition on `column` (a library id column of
// the caller's statement) with its bound values: every library for a super administrator, else
// the libraries it owns and those whose first grant reaching it has a level 1 to 4. The listings
// across libraries put it into their own statement, so that paging counts only readable rows.
struct LibCondition {
  std::string sql;
  std::vector<database::Value> params;
};
LibCondition ReadableLibraries(const LibUser& u, std::string_view column);

}  // namespace dravo::controller::apis
