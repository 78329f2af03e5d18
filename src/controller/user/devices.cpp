#include "controller/user/devices.h"

#include <nlohmann/json.hpp>

#include "controller/database/database.h"
#include "controller/user/common.h"
#include "controller/ws/hub.h"
#include "controller/util/bind.h"
#include "controller/util/common_post.h"
#include "drive/jwt/jwt.h"
#include "drive/logger/logger.h"
#include "models/account.h"
#include "router/http/context.h"

namespace dravo::controller::user {

void GetDeviceList(router::Context& c) {
  std::vector<models::Device> list;
  try {
    list = database::GetDB().Select<models::Device>(
        "select id,uid,deviceid,addtime,name,leixing,arch,lasttime from dravo_device where uid=? "
        "order by lasttime desc",
        UserID(c));
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("获取设备列表失败: ") + e.what());
    return c.Envelope(-1, "获取失败");
  }
  c.Envelope(1, "获取成功", list);
}

void DeleteDevice(router::Context& c) {
  // Only "id" is read, but a known key of the wrong type still refuses the body.
  const int64_t id = util::BindStrict<util::CommonPost>(c).id;
  if (id <= 0) return c.Envelope(-1, "参数错误");
  const int64_t uid = UserID(c);
  std::optional<std::string> deviceid;
  try {
    auto& db = database::GetDB();
    if (auto row = db.QueryOne("select deviceid from dravo_device where uid=? and id=?", uid, id))
      deviceid = row->Text("deviceid");
    db.Exec("delete from dravo_device where uid=? and id=?", uid, id);
    drive::jwt::ForgetCheckedTokens(uid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("删除设备失败: ") + e.what());
    return c.Envelope(-1, "删除失败");
  }
  // The device is signed out: its open websockets end with it, as they do at a password change.
  if (deviceid) ws::CloseDeviceClients(std::to_string(uid), *deviceid);
  c.Envelope(1, "删除成功");
}

}  // namespace dravo::controller::user
