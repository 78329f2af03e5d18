#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Library rights: who may do what in a team library. Every caller (sharing, library listings,
// editor saves, document-server callbacks) asks these two, never reads the grants itself.
namespace dravo::controller::database {
class Executor;
}

namespace dravo::controller::apis {

// A user as the library rights see it: the name (for the super-administrator list) and the
// groups whose grants reach the user.
struct LibUser {
  int64_t id = 0;
  std::string username;
  // The groups of the user's active memberships, then every group below them, each once.
  std::vector<std::string> groupids;
};

// The user with id `uid` (decimal text) and its groups; nullopt, logged at error level, when the
// user does not exist or a query fails.
std::optional<LibUser> getusernadgroupids(const std::string& uid);
std::optional<LibUser> getusernadgroupids(database::Executor& db, const std::string& uid);

// Whether the user may perform `action` in library `libid`. Yes for a name of `auth_admin_user`
// and for the library's owner; no when the library does not exist; otherwise the user's first
// grant on the library decides (personal grants before group grants, each by row id) by its
// level: 1 manages the library, 2 reads and writes, 3 downloads, 4 views. A failing query is a
// refusal (logged).
bool getlibauth(const std::string& username, const std::string& action, int64_t uid, int64_t libid,
                const std::vector<std::string>& groupids);
bool getlibauth(database::Executor& db, const std::string& username, const std::string& action, int64_t uid,
                int64_t libid, const std::vector<std::string>& groupids);

// The same for a user id alone: getusernadgroupids, then getlibauth; a user that cannot be read
// is refused.
bool HasLibAuth(int64_t uid, int64_t libid, const std::string& action);

// Whether a grant of `level` admits `action` (the table behind getlibauth).
bool LevelAdmits(int64_t level, const std::string& action);

}  // namespace dravo::controller::apis
