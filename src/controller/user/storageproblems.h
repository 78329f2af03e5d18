#pragma once

namespace dravo::router {
class Context;
}

// The administrators' list of storage problems: disk steps of the file trees that can never be
// done (content gone from the disk before the journal could move it), which the journal records
// instead of trying them again at every start.
namespace dravo::controller::user {

// POST /api/set/getstorageproblemlist {"page", "limit" (20 when 0)}: {"status": 1, "msg": "获取成功",
// "data": the problems, newest first: "id", "server" (the server that met it), "root" (the folder
// the step works in), "op" ("rename", "remove", "mkdir"), "src", "dst" (relative to "root"),
// "msg" (what happened), "addtime" (Unix seconds); "total"}. A body that does not bind answers
// "数据获取失败".
void GetStorageProblemList(router::Context& c);

// POST /api/set/delstorageproblem {"id": number or text}: forgets a problem the administrator has
// seen to: "删除成功"; "参数错误" without an id; "删除失败" when the database refuses.
void DelStorageProblem(router::Context& c);

}  // namespace dravo::controller::user
