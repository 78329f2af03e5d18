#pragma once

#include <cstdint>
#include <vector>

#include "models/account.h"

namespace dravo::router {
class Context;
}

// The permission groups (a tree kept by parent id and by a materialised path such as "/1/5"),
// their rule grants, and the group picker.
namespace dravo::controller::user {

// The groups of `list` whose pid is `pid`, in list order, each with `level` set to `level` and
// `children` set to the same tree one level down (empty, shown as null, for a leaf). Groups whose
// parent is not in the list are left out.
std::vector<models::AuthGroup> MemberAuthGroupTree(int64_t pid, int64_t level,
                                                   const std::vector<models::AuthGroup>& list);

// POST /api/set/getgrouplist
void GetGroupList(router::Context& c);
// POST /api/set/savegroup: creates (no "id") or edits and moves a group with its subtree.
void SaveGroup(router::Context& c);
// POST /api/set/delgroup: a group with its whole subtree.
void DelGroup(router::Context& c);
// POST /api/set/getaccesslist: the rule tree and the group's granted rule ids.
void GetAccessList(router::Context& c);
// POST /api/set/setaccess
void SetAccess(router::Context& c);
// POST /api/file/getpublicgroup and /api/set/getpublicgroup: the tree of enabled groups.
void GetPublicGroupList(router::Context& c);

}  // namespace dravo::controller::user
