#include "controller/user/devices.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "controller/user/common.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/jwt/jwt.h"
#include "drive/jwt/recent.h"
#include "hub/hub.h"
#include "log/logger.h"
#include "models/account.h"
#include "router/bind.h"
#include "router/common_post.h"
#include "router/context.h"

namespace dravo::controller::user {

namespace {

// The JSON text of the user's device list, written from its rows when they are read and
// forgotten with them: the requests of the lifetime that ask again are answered from the same
// rows, and building and writing their document again for each was a large part of the work.
using ListText = std::shared_ptr<const std::string>;

drive::jwt::RecentAnswers<ListText>& Lists() {
  static drive::jwt::RecentAnswers<ListText> lists(drive::jwt::kCheckLifetime);
  return lists;
}

}  // namespace

void ForgetDeviceList(std::int64_t uid) { Lists().Forget(uid); }

void ForgetAllDeviceLists() { Lists().ForgetAll(); }

void GetDeviceList(router::Context& c) {
  const int64_t uid = UserID(c);
  const std::string key = std::to_string(uid);
  auto& lists = Lists();
  ListText list = lists.Find(key).value_or(nullptr);
  if (!list) {
    const std::uint64_t generation = lists.generation();
    const nlohmann::json rows = database::OrFail("获取失败", [&] {
      return database::GetDB().Select<models::Device>(
          "select id,uid,deviceid,addtime,name,leixing,arch,lasttime from dravo_device where uid=? "
          "order by lasttime desc",
          uid);
    });
    list = std::make_shared<const std::string>(rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    lists.Remember(key, uid, list, generation);
  }
  c.EnvelopeWith(1, "获取成功", [&](std::string& out) { out.append(*list); });
}

void DeleteDevice(router::Context& c) {
  // Only "id" is read, but a known key of the wrong type still refuses the body.
  const int64_t id = router::BindStrict<router::CommonPost>(c).id;
  if (id <= 0) throw utils::HttpError("参数错误");
  const int64_t uid = UserID(c);
  std::optional<std::string> deviceid;
  database::OrFail("删除失败", [&] {
    auto& db = database::GetDB();
    if (auto row = db.QueryOne("select deviceid from dravo_device where uid=? and id=?", uid, id))
      deviceid = row->Text("deviceid");
    db.Exec("delete from dravo_device where uid=? and id=?", uid, id);
    drive::jwt::ForgetCheckedTokens(uid);
    ForgetDeviceList(uid);
  });
  // The device is signed out: its open websockets end with it, as they do at a password change.
  if (deviceid) hub::CloseDeviceClients(std::to_string(uid), *deviceid);
  c.Envelope(1, "删除成功");
}

}  // namespace dravo::controller::user
