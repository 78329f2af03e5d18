// The application's own check and the session check of an end-user's token for one project
// folder, which also takes back the user's grants that have run out.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "controller/bapis/common.h"
#include "controller/bapis/partner.h"
#include "controller/user/rules.h"
#include "controller/user/session.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/jwt/jwt.h"
#include "files/tree/tree.h"
#include "router/context.h"
#include "router/ordered.h"
#include "router/request.h"
#include "settings/config.h"
#include "utils/paths.h"
#include "version.h"

namespace dravo::controller::bapis {

namespace ft = files::tree;
using utils::HttpError;

void CheckAuth(router::Context& c) {
  c.JSON(200, {{"status", 1}, {"msg", "验证成功"}, {"leixing", App(c).leixing}});
}

void CheckToken(router::Context& c) {
  RequireKind(c, "应用类型错误");
  const auto& app = App(c);
  const auto& req = Req(c);
  if (req.projectfileid.empty()) throw HttpError("参数错误");
  auto cfg = settings::GetConfig();
  if (!std::filesystem::exists(utils::ExePath("conf/install.lock"))) {
    c.JSON(200, {{"status", -1},
                 {"msg", "系统未初始化"},
                 {"domain_title", cfg.domain.title},
                 {"auth_admin_user", cfg.auth_admin_user}});
    return;
  }
  const std::string reguser = cfg.reguser.empty() ? "0" : cfg.reguser;
  // The sign travels in the query or the cookie, so the header is free for the user's token.
  auto mw = drive::jwt::Standard("header:Authorization,query:token,cookie:token");
  drive::jwt::Identity token = mw.CheckToken(c);
  // A token counts only while its device row exists and its account is active, as everywhere.
  if (token.ok && !drive::jwt::TokenStillValid(token.id, token.device)) token = {};
  if (!token.ok || token.fzid.empty()) throw HttpError("您没有权限1");
  const int64_t uid = router::ParseId(token.id), owner = router::ParseId(token.fzid);
  if (uid == 0 || owner == 0) throw HttpError("您没有权限1");
  auto& db = database::GetDB();
  if (uid != owner) {
    bool granted = false;
    database::OrFail("您没有权限2", [&] {
      granted = db.QueryOne("select id from dravo_auth_folder where uid=? and fileid=?", uid, req.projectfileid)
                    .has_value();
    });
    if (!granted) throw HttpError("您没有权限2");
  }
  int64_t driveid = 0;
  if (req.projectfileid == "root") {
    const auto id = database::OrFail("获取空间失败", [&] { return AppDriveId(uid, app.ployid); });
    if (!id) throw HttpError("获取空间失败");
    driveid = *id;
  } else {
    // A project is a live folder of the token's owner; another owner's folder is not its project.
    std::optional<models::Files> folder;
    database::OrFail("您没有权限3", [&] {
      folder = ft::FindEntry(db, ft::Table::Files, req.projectfileid, owner, 1, "type='folder'");
    });
    if (!folder) throw HttpError("您没有权限3");
    driveid = folder->drive_id;
  }
  user::SessionUser u;
  if (!user::ReadSessionUser(uid, true, u)) throw HttpError("用户不存在或者禁用");
  const auto groups = user::GroupNames(u);
  user::UndoExpired(u, groups);
  nlohmann::ordered_json drives = user::DriveList(owner, driveid);
  const bool canaria2 = user::CheckAuth(uid, "api/aria2/list");
  router::JSONWith(c, 200, {{"status", 1},
                            {"msg", "获取成功"},
                            {"data", user::SessionUserJSON(u)},
                            {"drivelist", nullptr},
                            {"reguser", reguser},
                            {"domainurl", user::DomainURL(c)},
                            {"domaintitle", cfg.domain.title},
                            {"version", kVersion},
                            {"canaria2", canaria2},
                            {"copyright", cfg.copyright},
                            {"notice", user::NewestNotice()}}, "drivelist", drives);
}

}  // namespace dravo::controller::bapis
