#include "controller/user/ployauth.h"

#include <nlohmann/json.hpp>

#include "controller/user/admin.h"
#include "controller/user/common.h"
#include "controller/user/rules.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/cache/cache.h"
#include "drive/onedrive/client.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/stores/stores.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "models/storage.h"
#include "router/common_post.h"
#include "router/context.h"
#include "router/request.h"
#include "utils/utils.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;

// A pending sign-in lives this long under its state.
constexpr std::chrono::seconds kPending{120};

std::string PendingKey(const std::string& state) { return "onedrive_oauth_" + state; }

// The OneDrive policy `id`; anything else answers `refusal`.
models::Ploy ReadPolicy(int64_t id, const char* refusal) {
  const auto p = database::OrFail(refusal, [&] {
    return database::GetDB().Get<models::Ploy>(
        "select id,title,endpoint,name,domain,oddriver,odredirect,accesskeyid,accesskeysecret,bucket,path "
        "from dravo_ploy where id=?",
        id);
  });
  if (!p || files::stores::drivecommon::ParseStoreKind(p->name) != files::stores::drivecommon::StoreKind::OneDrive) throw HttpError(refusal);
  return *p;
}

// Looks up the SharePoint site the policy names by its address and stores the site's drive as the
// policy's drive resource, with the refresh token the client holds now.
void querySharePointSiteID(const drive::request::Context& ctx, models::Ploy& ploy) {
  auto client = drive::onedrive::NewClient(ploy);
  const std::string site = client->GetSiteIDByURL(ctx, ploy.oddriver);
  // The lookup may have renewed the refresh token: keep the one the client holds now.
  ploy.accesskeyid = client->Policy().accesskeyid;
  ploy.oddriver = "sites/" + site + "/drive";
  models::SaveAndClearCache(database::GetDB(), ploy);
}

}  // namespace

void GetPloyAuth(router::Context& c) {
  auto req = admin::BindStrictAs<router::CommonPost>(c, "参数错误");
  if (req.id < 1) throw HttpError("策略ID错误");
  auto ploy = ReadPolicy(req.id, "获取策略错误");
  auto client = files::stores::stores::OneDrive(ploy);
  // The state names this sign-in: the policy and the administrator's session that started it.
  const std::string state = utils::RandString(43);
  const nlohmann::json pending = {{"policy", ploy.id}, {"uid", UserID(c)}, {"device", c.GetString("device")}};
  if (state.empty()) throw HttpError("设置缓存失败", "onedrive sign-in state: no random value");
  drive::cache::Put(PendingKey(state), pending.dump(), kPending);
  drive::cache::Delete(drive::onedrive::CredentialCacheKey(ploy));
  const drive::request::Context ctx = drive::request::Context{}.WithBaseURL(router::SiteBase(c));
  std::string url = client->OAuthURL(ctx, {"offline_access", "files.readwrite.all"});
  url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("state=") + state;
  c.JSON(200, {{"status", 1}, {"data", url}});
}

void OneDriveAuthCallback(router::Context& c) {
  const std::string code = c.Query("code");
  if (code.empty()) throw HttpError("获取code失败");
  const std::string state = c.Query("state");
  std::optional<std::string> pending;
  if (!state.empty()) pending = drive::cache::Find(PendingKey(state));
  if (!pending) throw HttpError("获取策略id失败");
  int64_t policy = 0, uid = 0;
  std::string device;
  try {
    auto j = nlohmann::json::parse(*pending);
    policy = j.at("policy").get<int64_t>();
    uid = j.at("uid").get<int64_t>();
    device = j.at("device").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    throw HttpError("获取策略id失败", e.what());
  }
  // The administrator who started the sign-in must still be signed in on that device and still
  // hold the right to start it.
  const bool session = database::OrFail("您没有权限", [&] {
    return database::GetDB().QueryOne("select id from dravo_device where uid=? and deviceid=?", uid, device).has_value();
  });
  if (!session || !CheckAuth(uid, "api/set/getployauth")) throw HttpError("您没有权限");

  auto ploy = ReadPolicy(policy, "获取策略错误");
  auto client = files::stores::stores::OneDrive(ploy);
  const drive::request::Context ctx = drive::request::Context{}.WithBaseURL(router::SiteBase(c));
  drive::onedrive::Credential cred;
  try {
    cred = client->ObtainToken(ctx, {drive::onedrive::WithCode(code)});
  } catch (const std::exception& e) {
    throw HttpError("AccessToken 获取失败", e.what());
  }
  ploy.accesskeyid = cred.RefreshToken;
  if (ploy.oddriver.find("http") != std::string::npos) {
    try {
      querySharePointSiteID(ctx, ploy);
    } catch (const std::exception& e) {
      throw HttpError("保存 SharePoint ID错误", e.what());
    }
  } else {
    database::OrFail("AccessToken 更新失败", [&] { models::SaveAndClearCache(database::GetDB(), ploy); });
  }
  // A state is good for one successful callback; a failed one leaves it for a retry within its
  // window (the platform refuses a code used twice, so a retry carries a fresh one).
  drive::cache::Delete(PendingKey(state));
  c.Redirect(303, router::SiteBase(c) + "/setting/ploy?err=&msg=%E6%8E%88%E6%9D%83%E6%88%90%E5%8A%9F&status=1");
}

}  // namespace dravo::controller::user
