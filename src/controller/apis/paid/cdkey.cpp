// Redeem codes: generation, list and deletion by administrators, and redemption behind a captcha.
#include "controller/apis/paid/cdkey.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/paid/grant.h"
#include "controller/apis/paid/paid.h"
#include "controller/user/admin.h"
#include "controller/user/captcha.h"
#include "controller/user/rules.h"
#include "database/unit.h"
#include "models/paid.h"
#include "router/bind.h"
#include "router/context.h"
#include "router/request.h"
#include "utils/paging.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis::paid {

using nlohmann::json;
using utils::HttpError;

namespace {

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Reads an optional text field. A missing key or a JSON null leaves `out` untouched, so the empty
// default of the request struct means "not given". A number is refused rather than converted:
// {"cpid": 3} throws, {"cpid": "3"} passes.
void Text(const json& j, const char* k, std::string& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw json::type_error::create(302, std::string(k) + " must be a text", &j);
  out = it->get<std::string>();
}

}  // namespace

// Filters and page of the list. A page or limit of 0 stands for "not given" and is replaced by a
// default in ZarnGetCdkeyList; an empty text drops its filter.
struct CdkeyListReq {
  int64_t page = 0, limit = 0;
  std::string keywords, cpid, vipid, status;
};
void from_json(const json& j, CdkeyListReq& r) {
  if (!j.is_object()) throw json::type_error::create(302, "not an object", &j);
  // Both numbers follow one rule, so the loop pairs each key with the member it fills. A fraction
  // such as 1.5 or a quoted "1" is refused, while null counts as missing.
  for (auto [k, out] : {std::pair{"page", &r.page}, std::pair{"limit", &r.limit}}) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer()) throw json::type_error::create(302, std::string(k) + " must be an integer", &j);
    *out = it->get<int64_t>();
  }
  Text(j, "keywords", r.keywords);
  Text(j, "cpid", r.cpid);
  Text(j, "vipid", r.vipid);
  Text(j, "status", r.status);
}

// `leixing` says whether `id` is a pack ("cpid") or a membership offer ("vipid"). `num` arrives as
// text and is parsed in ZarnSaveCdkey.
struct CdkeySaveReq {
  std::string leixing, id, num;
};
void from_json(const json& j, CdkeySaveReq& r) {
  if (!j.is_object()) throw json::type_error::create(302, "not an object", &j);
  Text(j, "leixing", r.leixing);
  Text(j, "id", r.id);
  Text(j, "num", r.num);
}

struct CheckCdkeyReq {
  std::string captchaid, cdkey, verifycode, driveid;
};
void from_json(const json& j, CheckCdkeyReq& r) {
  if (!j.is_object()) throw json::type_error::create(302, "not an object", &j);
  Text(j, "captchaid", r.captchaid);
  Text(j, "cdkey", r.cdkey);
  Text(j, "verifycode", r.verifycode);
  Text(j, "driveid", r.driveid);
}

// Builds one join and one condition and runs them twice: once with limit and offset for the rows,
// once as a count for the pager. Placeholders are filled by position, so each value must be pushed
// in the order its "?" is appended.
void ZarnGetCdkeyList(router::Context& c) {
  CdkeyListReq req;
  try {
    req = router::BindStrict<CdkeyListReq>(c);
  } catch (const HttpError& e) {
    throw HttpError("数据获取失败", e.detail);
  }
  // A condition that is there from the start lets every filter below be appended with " and ",
  // whether or not another one came before it.
  std::string where = " where a.id>0";
  std::vector<database::Value> params;
  const std::string keywords = user::admin::Trim(req.keywords);
  if (!keywords.empty()) {
    where += " and a.sn like ?";
    params.emplace_back("%" + keywords + "%");
  }
  // The column names come from this fixed list and are joined into the SQL as text; what the
  // request sent is only ever bound as a value.
  for (auto [column, value] : {std::pair{"a.cpid", &req.cpid}, std::pair{"a.vipid", &req.vipid},
                               std::pair{"a.status", &req.status}}) {
    if (value->empty()) continue;
    where += std::string(" and ") + column + "=?";
    params.emplace_back(*value);
  }
  const int64_t limit = req.limit < 1 ? 50 : req.limit, page = req.page < 1 ? 1 : req.page;
  // Left joins keep a code in the list when one of its offers has no row. That is the normal case,
  // since a pack code carries vipid 0 and a membership code cpid 0; coalesce then turns the
  // missing title into an empty text.
  const std::string from =
      " from dravo_cdkey a left join dravo_capacitypack c on a.cpid=c.id left join dravo_vipgroup v on a.vipid=v.id";
  // The count query has no limit and offset placeholders, so the two page values go into a copy
  // and `params` stays as the condition needs it.
  auto page_params = params;
  page_params.emplace_back(limit);
  page_params.emplace_back(utils::PageOffset(page, limit));
  json data = json::array();
  database::OrFail("数据获取失败", [&] {
    for (const auto& row : database::GetDB().QueryValues(
             "select a.*,coalesce(c.title,'') as cpname,coalesce(v.title,'') as vipname" + from + where +
                 " order by a.id desc limit ? offset ?",
             page_params)) {
      models::Cdkey k;
      FromRow(row, k);
      data.push_back(k);
    }
  });
  int64_t total = 0;
  database::OrFail("获取失败", [&] {
    // A count without grouping gives one row even when nothing matches, so front() has a row to
    // read.
    total = database::GetDB().QueryValues("select count(a.id) as n" + from + where, params).front().Int("n");
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}, {"total", total}});
}

// Checks the whole request before the transaction opens, then inserts `count` codes that all point
// at the same offer and share one creation time.
void ZarnSaveCdkey(router::Context& c) {
  const auto req = user::admin::BindStrictAs<CdkeySaveReq>(c, "绑定数据失败");
  if (req.leixing.empty() || req.id.empty() || req.num.empty()) throw HttpError("参数错误");
  // strtod sets errno on a range error but does not clear it on success, so a leftover ERANGE
  // would refuse a good number.
  errno = 0;
  char* end = nullptr;
  const double num = std::strtod(req.num.c_str(), &end);
  // Refuses text without a leading number ("abc"), text with something after it ("10x"), values
  // out of range, and "inf" or "nan", which strtod accepts as numbers.
  if (end == req.num.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(num))
    throw HttpError("数量错误", "num is not a number: " + req.num);
  // One of the two gets the id and the other stays "0". RedeemCode depends on this, as it takes a
  // code with cpid above 0 for a pack.
  std::string cpid = "0", vipid = "0";
  if (req.leixing == "cpid") {
    cpid = req.id;
  } else if (req.leixing == "vipid") {
    vipid = req.id;
  } else {
    throw HttpError("类型错误");
  }
  const double whole = std::trunc(num);
  // The bound is tested on the double, before the cast, because converting a double that does not
  // fit int64_t is undefined. "10000.9" is cut to 10000 and passes; "10001" is refused.
  if (whole > static_cast<double>(kMaxCodesPerGeneration)) throw HttpError("数量错误", "num above the bound");
  // Anything that is cut to less than 1 still makes one code: "0", "0.5" and "-3" all give a count
  // of 1.
  const int64_t count = whole < 1 ? 1 : static_cast<int64_t>(whole);
  // Codes are 16 bytes of the secure random source: unguessable, and one generation is one
  // transaction, so a failure leaves none of its codes behind.
  database::InTransaction(database::GetDB(), {}, [&](database::Transaction& tx) {
    const int64_t now = Now();
    for (int64_t i = 0; i < count; ++i) {
      unsigned char bytes[16];
      if (!utils::SecureRandomBytes(bytes, sizeof bytes)) throw HttpError("生成Sn错误", "no secure random bytes");
      // Two hex digits a byte make a code of 32 characters.
      std::string sn = utils::HexLower(bytes, sizeof bytes);
      database::OrFail("添加失败", [&] {
        tx.Exec("insert into dravo_cdkey (sn,cpid,vipid,addtime,status) values(?,?,?,?,1)", sn, cpid, vipid, now);
      });
    }
  });
  c.Envelope(1, "生成完成");
}

void ZarnDelCdkey(router::Context& c) {
  json body;
  if (!c.BindJSON(body) || !body.is_object()) throw HttpError(400, -1, "绑定数据失败");
  // A missing id becomes a JSON null, which is neither number nor text and so fails the check
  // below.
  const json id = body.contains("id") ? body["id"] : json();
  const bool usable = (id.is_number() && id != 0) || (id.is_string() && !id.get<std::string>().empty());
  if (!usable) throw HttpError("参数错误");
  // Binds the id in the kind it was sent in, as text, integer or double. An id that matches no row
  // still answers success.
  const database::Value bound =
      id.is_string() ? database::Value(id.get<std::string>())
                     : (id.is_number_integer() ? database::Value(id.get<int64_t>()) : database::Value(id.get<double>()));
  database::OrFail("删除失败", [&] { database::GetDB().ExecValues("delete from dravo_cdkey where id=?", {bound}); });
  c.Envelope(1, "删除成功");
}

// Looks up the code and its offer before the transaction, so those refusals have nothing to undo.
// Inside it the order is user lock, membership check, claim, order, grant; a throw at any of these
// steps undoes the ones before it.
std::string RedeemCode(database::DB& db, int64_t uid, const std::string& code) {
  std::optional<models::Cdkey> key;
  database::OrFail("兑换码错误",
                   [&] { key = db.Get<models::Cdkey>("select * from dravo_cdkey where sn=? and status=1", code); });
  if (!key) throw HttpError("兑换码错误");
  const bool pack = key->cpid > 0;
  if (!pack && key->vipid < 1) throw HttpError("兑换码错误");
  std::optional<Offer> offer;
  database::OrFail("该兑换码已不可用", [&] {
    // ReadOffer defaults to offers on sale, so a code whose offer was withdrawn is refused here,
    // before the claim, and stays unused.
    offer = ReadOffer(db, pack ? OfferKind::Pack : OfferKind::Membership, pack ? key->cpid : key->vipid);
  });
  if (!offer) throw HttpError("该兑换码已不可用");
  database::InTransaction(db, {"建立事务错误"}, [&](database::Transaction& tx) {
    database::OrFail("兑换错误2", [&] { LockUser(tx, uid); });
    const int64_t now = Now();
    // Under the user's lock, so that two redemptions of one user cannot both pass it.
    if (!pack) {
      // A membership that has not ended blocks another one. Packs skip this test, so their
      // capacity can be added on top of a running membership.
      bool member = false;
      database::OrFail("兑换错误2", [&] {
        member = tx.QueryOne("select id from dravo_expired where uid=? and leixing=2 and endtime>? and groupid>0", uid,
                             now).has_value();
      });
      if (member) throw HttpError("您已是付费用户,系统暂不支持升级购买,莫慌");
    }
    // The claim: only one redemption moves the code from unused.
    int64_t claimed = 0;
    database::OrFail("兑换错误7", [&] {
      claimed = tx.Exec("update dravo_cdkey set useby=?,usetime=?,status=2 where id=? and status=1",
                        std::to_string(uid), now, key->id)
                    .affected;
    });
    // The first lookup ran outside the transaction, so the code may have been taken since. The
    // condition on status in the update decides, and the loser gets the same answer as for an
    // unknown code.
    if (claimed == 0) throw HttpError("兑换码错误");
    utils::Error sn_error;
    const std::string sn = utils::GetSn(utils::RandInt64(1, 1020), &sn_error);
    if (sn.empty()) throw HttpError(pack ? "获取sn错误1" : "获取sn错误", sn_error.value_or("no order number"));
    database::OrFail("兑换错误2", [&] {
      tx.Exec("insert into dravo_order(uid,sn,leixing,cpid,vipid,cdkeyid,addtime,paytime,paytype,status,subject) "
              "values(?,?,?,?,?,?,?,?,?,?,?)",
              std::to_string(uid), sn, pack ? 1 : 2, pack ? offer->id : 0, pack ? 0 : offer->id, key->id, now, now,
              "cdkey", 2, (pack ? "兑换容量包:" : "兑换Vip:") + offer->title);
    });
    // Grant reports a database failure in its result instead of throwing. It has to become an
    // exception here, or the claim and the paid order would be committed without the capacity.
    const GrantResult g = Grant(tx, uid, *offer);
    if (!g.ok()) {
      const char* msg = "兑换错误4";
      switch (*g.failed) {
        case GrantStep::Addition: msg = "兑换错误3"; break;
        case GrantStep::DriveInsert: msg = "兑换错误4"; break;
        case GrantStep::DriveId: msg = "兑换错误5"; break;
        case GrantStep::ExpiryInsert: msg = "兑换错误6"; break;
        case GrantStep::MembershipInsert: msg = "兑换错误8"; break;
      }
      throw HttpError(msg, g.error);
    }
  });
  // Reached only after the transaction has succeeded. Packs skip it because Grant adds a group row
  // for memberships alone.
  if (!pack) user::ForgetRights(uid);
  return (pack ? "容量包:「" : "Vip用户:「") + offer->title + "」兑换成功";
}

void CheckCdkey(router::Context& c) {
  const int64_t uid = router::UserID(c);
  const auto req = user::admin::BindStrictAs<CheckCdkeyReq>(c, "绑定参数错误");
  if (req.captchaid.empty() || req.cdkey.empty() || req.verifycode.empty()) throw HttpError("绑定参数错误");
  // The captcha is checked before the code is looked up, so a wrong answer to it reveals nothing
  // about whether the code exists.
  if (!user::captcha::Verify(req.captchaid, req.verifycode)) throw HttpError("验证码错误");
  c.Envelope(1, RedeemCode(database::GetDB(), uid, req.cdkey));
}

}  // namespace dravo::controller::apis::paid
