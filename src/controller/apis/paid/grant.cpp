/*
 * Reads an offer together with its storage policy and turns it into capacity, an end time and, for
 * a membership, a group row. ReadOffer supplies the policy and group fields that Grant later
 * writes, so the two are used in that order. Grant works inside a transaction the caller owns and
 * returns a database failure as the step that was running, which GrantStepMessage can put into
 * words.
 */
#include "controller/apis/paid/grant.h"

#include <ctime>

namespace dravo::controller::apis::paid {

std::optional<Offer> ReadOffer(database::Executor& db, OfferKind kind, int64_t id, bool on_sale) {
  const bool pack = kind == OfferKind::Pack;
  // The inner join drops an offer whose policy row is gone, so the caller sees nullopt instead of
  // an offer without a policy.
  const std::string sql = std::string("select a.*,b.title as ployname,b.name as ploytype from ") +
                          (pack ? "dravo_capacitypack" : "dravo_vipgroup") +
                          " a join dravo_ploy b on a.ployid=b.id where a.id=?" + (on_sale ? " and a.status=1" : "");
  auto row = db.QueryOne(sql, id);
  if (!row) return std::nullopt;
  Offer o;
  o.kind = kind;
  o.id = row->Int("id");
  o.title = row->Text("title");
  o.expire = row->Int("expire");
  o.size = row->Int("size");
  o.price = row->Double("price");
  o.ployid = row->Int("ployid");
  if (!pack) o.groupid = row->Int("groupid");
  o.ployname = row->Text("ployname");
  o.ploytype = row->Text("ploytype");
  return o;
}

const char* GrantStepMessage(GrantStep step) {
  switch (step) {
    case GrantStep::DriveInsert: return "添加空间错误";
    case GrantStep::DriveId: return "获取空间id错误";
    case GrantStep::Addition: return "更新空间容量失败";
    case GrantStep::ExpiryInsert: return "添加Expired信息失败";
    case GrantStep::MembershipInsert: return "更新用户用户组失败";
  }
  return "添加空间错误";
}

void LockUser(database::Transaction& tx, int64_t uid) { tx.Exec("update dravo_users set id=id where id=?", uid); }

GrantResult Grant(database::Transaction& tx, int64_t uid, const Offer& offer) {
  GrantResult r;
  // `step` is moved on before each statement it names, so the catch below reports the one that was
  // running. A failure of the lock or the drive lookup counts as DriveInsert.
  GrantStep step = GrantStep::DriveInsert;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  try {
    LockUser(tx, uid);
    auto drive = tx.QueryOne("select id from dravo_drive where uid=? and ployid=? order by def desc, id asc limit 1",
                             uid, offer.ployid);
    if (drive) {
      step = GrantStep::Addition;
      r.driveid = drive->Int("id");
      tx.Exec("update dravo_drive set addition=addition+? where id=?", offer.size, r.driveid);
    } else {
      auto ins = tx.Exec(
          "insert into dravo_drive (uid,ployid,name,type,addby,capacity,addition,used,addtime) values(?,?,?,?,?,?,?,?,?)",
          uid, offer.ployid, offer.ployname, offer.ploytype, "back", 0, offer.size, 0, now);
      step = GrantStep::DriveId;
      r.driveid = ins.last_insert_id;
      // Thrown as a DatabaseError so that the catch below reports it like a failed statement,
      // under DriveId.
      if (r.driveid <= 0) throw database::DatabaseError("no id for the new drive");
    }
    step = GrantStep::ExpiryInsert;
    // Integer division drops the started hour: an `expire` of 9000 gives 2 * 3600 = 7200 seconds,
    // and anything under 3600 ends at `now`.
    const int64_t endtime = now + 3600 * (offer.expire / 3600);
    const bool membership = offer.kind == OfferKind::Membership;
    tx.Exec("insert into dravo_expired (uid,driveid,groupid,capacity,addtime,endtime,leixing) values(?,?,?,?,?,?,?)",
            uid, r.driveid, membership ? offer.groupid : 0, offer.size, now, endtime, membership ? 2 : 1);
    if (membership) {
      step = GrantStep::MembershipInsert;
      // A user already in the group keeps the existing row, so repeated grants do not pile up
      // duplicates.
      if (!tx.QueryOne("select id from dravo_auth_user where uid=? and groupid=?", uid, offer.groupid))
        tx.Exec("insert into dravo_auth_user(uid,groupid,status,def) values(?,?,1,0)", uid, offer.groupid);
    }
  } catch (const database::DatabaseError& e) {
    r.failed = step;
    r.error = e.what();
  }
  return r;
}

}  // namespace dravo::controller::apis::paid
