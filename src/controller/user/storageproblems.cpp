/*
 * Lists the recorded storage problems page by page and dismisses single ones. Both handlers bind
 * the request first and run their database call inside database::OrFail, which is given the
 * message for a failure.
 */
#include "controller/user/storageproblems.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "controller/user/admin.h"
#include "controller/user/common.h"
#include "database/database.h"
#include "database/unit.h"
#include "files/tree/journal.h"
#include "router/context.h"
#include "utils/error.h"

namespace dravo::controller::user {
namespace {

using nlohmann::json;
using utils::HttpError;


}  // namespace

void GetStorageProblemList(router::Context& c) {
  const admin::UserReq req = admin::BindUserReq(c, "数据获取失败");
  int64_t total = 0;
  std::vector<files::tree::StorageProblem> problems;
  database::OrFail("获取失败",
                   [&] { problems = files::tree::StorageProblems(database::GetDB(), req.page, req.limit, total); });
  // An explicit array, so an empty page answers [] and not null.
  json list = json::array();
  for (const auto& p : problems)
    list.push_back({{"id", p.id},
                    {"server", p.server},
                    {"root", p.root},
                    {"op", p.op},
                    {"src", p.src},
                    {"dst", p.dst},
                    {"msg", p.msg},
                    {"addtime", p.addtime}});
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", list}, {"total", total}});
}

void DelStorageProblem(router::Context& c) {
  const auto req = admin::BindStrictAs<IdReq>(c, "绑定数据失败");
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(req.id.data(), req.id.data() + req.id.size(), id);
  // The whole text has to be one number that fits int64_t: "12" passes, while "12a" stops at the
  // "a", " 12" fails on the space and too many digits set an error in ec.
  if (req.id.empty() || ec != std::errc() || end != req.id.data() + req.id.size()) throw HttpError("参数错误");
  database::OrFail("删除失败", [&] { files::tree::DismissStorageProblem(database::GetDB(), id); });
  c.Envelope(1, "删除成功");
}

}  // namespace dravo::controller::user
