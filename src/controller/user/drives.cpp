/*
 * Lets administration list, create, edit and delete users' drives, and lets users read their used
 * space and change their own drives. Handlers bind the request, check it and then run SQL with
 * bound values; database::OrFail pairs a query with the message for its failure. Saving and
 * deleting change their rows inside a transaction, while ChangeDriveInfo runs separate statements.
 */
#include "controller/user/drives.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "controller/user/admin.h"
#include "controller/user/common.h"
#include "database/database.h"
#include "database/unit.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "models/account.h"
#include "models/helpers.h"
#include "models/ordered.h"
#include "models/storage.h"
#include "router/common_post.h"
#include "router/context.h"
#include "router/ordered.h"
#include "utils/paging.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;

// The user's own change of a drive.
struct DriveInfoReq {
  // Absent or null members keep these defaults. ChangeDriveInfo writes name and def each time, so
  // a caller must send both even to change one.
  int64_t def = 0, id = 0;
  std::string name;
};
void from_json(const nlohmann::json& j, DriveInfoReq& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "type must be object", &j);
  if (auto it = j.find("def"); it != j.end() && !it->is_null()) r.def = it->get<int64_t>();
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) r.id = it->get<int64_t>();
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) r.name = it->get<std::string>();
}

// The whole text must be used up: for "10GB" stoll stops after two characters, so the result is
// empty. Empty and out-of-range texts make stoll throw and end the same way. Leading spaces and a
// sign are accepted, so "-5" parses.
std::optional<int64_t> ParseInt(const std::string& t) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(t, &used, 10);
    if (used == t.size()) return v;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

void GetDriveList(router::Context& c) {
  auto req = admin::BindUserReq(c);
  // Starting with a condition lets each filter begin with " and ". Values must be added to params
  // in the order of their question marks; the keyword is added twice because it is compared with
  // two columns.
  std::string where = " where d.id>0";
  std::vector<database::Value> params;
  if (!req.leixing.empty()) {
    where += " and d.type=?";
    params.emplace_back(req.leixing);
  }
  if (!req.uid.empty()) {
    where += " and d.uid=?";
    params.emplace_back(req.uid);
  }
  if (!req.keywords.empty()) {
    where += " and (d.name like ? or d.type like ?)";
    params.emplace_back(admin::Contains(req.keywords));
    params.emplace_back(admin::Contains(req.keywords));
  }
  // Column names cannot be bound as parameters, so the sortable ones are listed here. The "d."
  // prefix is needed because the joined tables also have an id column.
  const std::string order = admin::OrderBy(
      req.order_by, req.order_direction,
      {"id", "uid", "ployid", "name", "type", "capacity", "addition", "addtime", "addby"}, "d.id desc", "d.");
  const int64_t limit = req.limit < 1 ? 30 : req.limit;
  // Takes the corrected limit, not the one sent, so that the offset fits the page size the query
  // uses.
  const int64_t skip = utils::PageOffset(req.page, limit);
  // Limit and offset go into a copy, because the count query below shares the filters but has no
  // placeholders for these two.
  std::vector<database::Value> page = params;
  page.emplace_back(limit);
  page.emplace_back(skip);
  auto& db = database::GetDB();
  std::vector<models::Drive> list;
  database::OrFail("获取数据错误", [&] {
    // The policy's keys stay out of the list.
    for (const auto& row : db.QueryValues(
               "select d.id,d.uid,d.ployid,d.name,d.type,d.capacity,d.addition,d.addtime,d.addby,p.path,p.endpoint,"
               "p.bucket,p.domain,p.alc,coalesce(u.username,'') as username,p.title as ployname "
               "from dravo_drive d join dravo_ploy p on p.id=d.ployid left join dravo_users u on u.id=d.uid" +
                   where + order + " limit ? offset ?",
               page)) {
      models::Drive d;
      models::FromRow(row, d);
      list.push_back(std::move(d));
    }
  });
  int64_t total = 0;
  database::OrFail("提交失败", [&] {
    auto rows = db.QueryValues("select count(*) as n from dravo_drive d join dravo_ploy p on p.id=d.ployid "
                               "join dravo_users u on u.id=d.uid" +
                                   where,
                               params);
    if (!rows.empty()) total = rows.front().Int("n");
  });
  // Each drive's keys in the record's order.
  router::OrderedJSON(c, 200, nlohmann::ordered_json{{"data", list}, {"msg", "获取成功"}, {"status", 1}, {"total", total}});
}

void GetDriveAdditionList(router::Context& c) {
  auto req = admin::BindUserReq(c);
  std::vector<models::Expired> list;
  list = database::OrFail("获取失败", [&] {
    return database::GetDB().Select<models::Expired>(
        "select * from dravo_expired where driveid=? and uid=? and status=0", req.driveid, req.uid);
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", list}});
}

void SaveDrive(router::Context& c) {
  nlohmann::json b;
  b = BindTextMap(c, "绑定数据失败", BodyFault::kBodyStatus);
  const std::string name = Text(b, "name"), uid = Text(b, "uid"), ployid = Text(b, "ployid");
  const std::string capacity = Text(b, "capacity"), id = Text(b, "id");
  if (name.empty() || uid.empty() || ployid.empty() || capacity.empty()) throw HttpError("数据不能有空");
  auto number = ParseInt(capacity);
  if (!number) throw HttpError("空间请输入整数");
  auto& db = database::GetDB();
  std::optional<database::Row> ploy, user;
  // The policy must exist with status 1 for an edit too, although an edit leaves the drive's
  // policy as it is.
  ploy = database::OrFail("获取存储策略失败", [&] {
    return db.QueryOne("select id,title,endpoint,name,domain,oddriver,odredirect,bucket,path from dravo_ploy "
                       "where id=? and status=1",
                       ployid);
  });
  if (!ploy) throw HttpError("获取存储策略失败");
  user = database::OrFail("获取用户信息失败", [&] {
    return db.QueryOne("select id,username from dravo_users where id=?", uid);
  });
  if (!user) throw HttpError("获取用户信息失败");
  // The number counts in the unit the form names; the column stores the converted value. A
  // conversion without a result is refused like a text that is no number.
  auto bytes = admin::UnitBytes(*number, Text(b, "unit"));
  if (!bytes) throw HttpError("空间请输入整数");
  database::InTransaction(database::GetDB(), {"建立事务错误"}, [&](database::Transaction& tx) {
    if (id.empty()) {
      database::OrFail("添加存储空间失败", [&] {
        // A user has at most one drive on each policy, so a second one for the same pair is
        // refused before the insert.
        if (tx.QueryOne("select id from dravo_drive where uid=? and ployid=?", user->Int("id"), ploy->Int("id"))) {
          throw HttpError("该用户已存在相同策略空间");
        }
        // The drive's type is copied from the policy's name column; DelDrive later hands it to
        // ParseStoreKind to decide whether there is a folder to remove.
        tx.Exec("insert into dravo_drive (uid,ployid,name,type,addby,capacity,addtime) values (?,?,?,?,'back',?,?)",
                user->Int("id"), ploy->Int("id"), name, ploy->Text("name"), *bytes,
                static_cast<int64_t>(std::time(nullptr)));
      });
    } else {
      database::OrFail("获取存储空间失败", [&] {
        // The drive must belong to the user named in the form. Once that holds, the update below
        // can go by id alone.
        if (!tx.QueryOne("select id,name,type,uid,addby from dravo_drive where id=? and uid=?", id, user->Int("id"))) {
          throw HttpError("获取存储空间失败");
        }
      });
      database::OrFail("编辑存储空间失败", [&] {
        // Only name and capacity change; the owner, policy and type stay as they were created.
        tx.Exec("update dravo_drive set name=?,capacity=? where id=?", name, *bytes, id);
      });
    }
  });
  c.Envelope(1, id.empty() ? "添加存储空间成功" : "编辑存储空间成功");
}

void DelDrive(router::Context& c) {
  auto req = admin::BindStrictAs<router::CommonPost>(c, "参数错误");
  if (req.id < 1) throw HttpError("空间ID错误");
  auto& db = database::GetDB();
  std::optional<database::Row> drive;
  drive = database::OrFail("获取存储空间错误", [&] {
    return db.QueryOne("select d.id,d.addby,d.uid,d.type,d.name,p.path from dravo_drive d "
                       "join dravo_ploy p on p.id=d.ployid where d.id=?",
                       req.id);
  });
  // The inner join means that a drive whose policy row is gone is not found either.
  if (!drive) throw HttpError("获取存储空间错误");
  const int64_t uid = drive->Int("uid");
  int64_t count = 0;
  try {
    count = db.QueryOne("select count(*) as n from dravo_drive where uid=?", uid)->Int("n");
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("获取存储空间数量失败: ") + e.what());
  }
  // A failed count leaves 0 and is refused here as well, so a drive is not deleted while the
  // number of drives is unknown.
  if (count <= 1) throw HttpError("该用户至少需要一个存储空间");
  if (files::stores::drivecommon::ParseStoreKind(drive->Text("type")) == files::stores::drivecommon::StoreKind::Local) {
    // The folder goes before the rows: if removing it fails, the database is unchanged and still
    // names the drive. A rollback further down cannot bring removed files back.
    if (auto err = admin::DropUserFolder(drive->Text("path"), uid, req.backup)) {
      throw HttpError("删除文件错误", *err);
    }
  }
  // The file tree, the shares and the drive row go in one transaction, so a failure at a later
  // step does not leave a drive without its files' records.
  database::InTransaction(database::GetDB(), {"创建事务错误"}, [&](database::Transaction& tx) {
    database::OrFail("删除文件数据库失败", [&] {
      files::tree::TreeScope tree;
      // The owner of a tree is the drive's id, not the user's; the user goes into uid.
      tree.owner = req.id;
      tree.uid = uid;
      files::tree::DropTree(tx, tree);
    });
    database::OrFail("删除分享数据库失败", [&] { tx.Exec("delete from dravo_share where drive_id=? and uid=?", req.id, uid); });
    database::OrFail("删除存储空间失败", [&] { tx.Exec("delete from dravo_drive where id=?", req.id); });
  });
  c.Envelope(1, "删除存储空间成功");
}

void GetUsedCapacity(router::Context& c) {
  auto req = admin::BindStrictAs<router::CommonPost>(c, "参数错误");
  if (req.driveid.empty()) throw HttpError("存储空间错误");
  int64_t used = 0;
  try {
    // The user id comes from the request's context and not from the body, so a driveid is always
    // passed together with the caller's own id.
    used = models::GetHasUseed(database::GetDB(), std::to_string(UserID(c)), req.driveid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("获取已用容量失败: ") + e.what());
  }
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", used}});
}

void ChangeDriveInfo(router::Context& c) {
  auto req = admin::BindStrictAs<DriveInfoReq>(c, "绑定数据失败");
  const int64_t uid = UserID(c);
  auto& db = database::GetDB();
  database::OrFail("空间信息错误", [&] {
    // The update does not look at how many rows it touched. Without this check, another user's
    // drive would stay unchanged and the answer would still report success.
    if (!db.QueryOne("select id from dravo_drive where id=? and uid=?", req.id, uid)) throw HttpError("空间信息错误");
  });
  database::OrFail("修改失败", [&] {
    db.Exec("update dravo_drive set name=?,def=? where id=? and uid=?", req.name, req.def, req.id, uid);
  });
  if (req.def == 1) {
    try {
      // Making this drive the default takes the mark from the user's other drives. A failure is
      // only logged, as the requested change is already stored by then.
      db.Exec("update dravo_drive set def=0 where uid=? and id<>?", uid, req.id);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("取消默认空间失败: ") + e.what());
    }
  }
  c.Envelope(1, "修改成功");
}

}  // namespace dravo::controller::user
