/*
 * Keeps the storage policies in dravo_ploy: lists them, adds, edits and deletes them, marks one as
 * the default, and clears "unsupport" thumbnail marks on the files they hold. SavePloy checks the
 * fields common to every kind, opens one transaction and passes it to AddPloy or EditPloy, which
 * branch on the store kind: Local, OneDrive, or the rest with Upyun as a variation. Columns change
 * meaning with the kind: for OneDrive, bucket is the client ID and accesskeyid the refresh token,
 * while Upyun keeps a token in region. That is why GetPloyList passes each row through
 * HideSecrets. The default policy is marked by its options text.
 */
#include "controller/user/ploys.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

#include "controller/user/admin.h"
#include "controller/user/common.h"
#include "database/database.h"
#include "database/unit.h"
#include "files/stores/drivecommon/kind.h"
#include "log/logger.h"
#include "models/ordered.h"
#include "models/storage.h"
#include "router/common_post.h"
#include "router/context.h"
#include "router/ordered.h"
#include "router/request.h"
#include "settings/config.h"
#include "utils/paging.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// A switch or number sent as text ("0", "1"); anything else counts as 0.
int64_t Num(const nlohmann::json& m, const char* key) {
  // stoll stops at the first character it cannot use, so the count of consumed characters must
  // equal the length: "12px" yields 12 with 2 of 4 used and becomes 0. Empty text makes stoll
  // throw, which also ends as 0.
  const std::string t = Text(m, key);
  try {
    size_t used = 0;
    int64_t v = std::stoll(t, &used);
    return used == t.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

// The secrets of a policy as a reply shows them: the client or store secret never, a OneDrive
// refresh token only as a marker, and an Upyun anti-leech token (kept in `region`) never.
void HideSecrets(models::Ploy& p) {
  // Only the copy built for the reply is changed, never the row. An empty OneDrive accesskeyid
  // stays empty, so the page can tell a policy without a refresh token from one that has it.
  p.accesskeysecret.clear();
  if (files::stores::drivecommon::ParseStoreKind(p.name) == files::stores::drivecommon::StoreKind::OneDrive && !p.accesskeyid.empty()) p.accesskeyid = kSecretMarker;
  if (files::stores::drivecommon::ParseStoreKind(p.name) == files::stores::drivecommon::StoreKind::Upyun) p.region.clear();
}

// Resets the thumbnail marks of the rows of `table` selected by `where` (one bound id) in
// statements of at most 100 ids.
void ResetMarks(const char* table, const std::string& where, int64_t id, const char* read_error) {
  // `table` and `where` are pasted into the SQL, so callers pass fixed text with exactly one
  // placeholder for `id`. The two mark tests sit in their own parentheses; without them the "or"
  // would reach rows outside `where`.
  auto& db = database::GetDB();
  std::vector<int64_t> ids;
  database::OrFail(read_error, [&] {
    for (const auto& row :
         db.Query(std::string("select id from ") + table + " where " + where +
                      " and (thumbnail='unsupport' or url='unsupport') order by id",
                  id)) {
      ids.push_back(row.Int("id"));
    }
  });
  // The ids are collected first and then updated in slices, which bounds the number of
  // placeholders per statement: 250 ids run as 100, 100 and 50. With no ids the loop does not run.
  for (size_t at = 0; at < ids.size(); at += 100) {
    const size_t n = std::min<size_t>(100, ids.size() - at);
    std::vector<database::Value> batch(ids.begin() + at, ids.begin() + at + n);
    try {
      db.ExecValues(std::string("update ") + table + " set thumbnail='',url='' where id in (" +
                        database::Placeholders(n) + ")",
                    batch);
    } catch (const database::DatabaseError& e) {
      // A failed slice is logged and ends the loop without an exception. Slices already written
      // are not undone here, and since the query picks only rows still marked, a later reset
      // continues with what is left.
      DLOG_ERROR(std::string("重置缩略图失败: ") + e.what());
      return;
    }
    std::printf("%d rows affected\n", static_cast<int>(n));
    std::fflush(stdout);
  }
}

// Runs inside SavePloy's transaction, so the duplicate checks and the insert belong to one unit.
// `b` is not const because the Upyun branch writes its endpoint into it. Each insert sets options
// to '', so a new policy does not start as the default.
void AddPloy(router::Context& c, database::Transaction& tx, nlohmann::json& b) {
  const std::string name = Text(b, "name"), title = Text(b, "title"), path = Text(b, "path");
  const auto kind = files::stores::drivecommon::ParseStoreKind(name);
  database::OrFail("添加策略失败", [&] {
    if (kind == files::stores::drivecommon::StoreKind::Local) {
      // For a local policy either match refuses: two policies may share neither a title nor a
      // folder.
      if (tx.QueryOne("select id from dravo_ploy where title=? or path=?", title, path)) {
        throw HttpError("路径或名称已存在");
      }
      tx.Exec("insert into dravo_ploy (title,name,addtime,path,status,thumb,accesskeyid,options) "
              "values (?,?,?,?,?,?,'','')",
              title, name, Now(), path, Num(b, "status"), Num(b, "thumb"));
    } else if (kind == files::stores::drivecommon::StoreKind::OneDrive) {
      if (Text(b, "onedrivetype").empty() || Text(b, "accesskeysecret").empty() || Text(b, "bucket").empty() ||
          Text(b, "alc").empty()) {
        throw HttpError("数据不能有空");
      }
      // For OneDrive, bucket holds the client ID, and one client ID may serve one policy only.
      if (tx.QueryOne("select id from dravo_ploy where bucket=?", Text(b, "bucket"))) {
        throw HttpError("已存在相同的客户端ID");
      }
      // The type picks the cloud and is not stored itself: "1" takes the sign-in host and Graph
      // base from the settings, "2" the China ones. GetPloyList works the type out again from the
      // domain column, so that column must keep the exact Graph base.
      const std::string type = Text(b, "onedrivetype");
      if (type != "1" && type != "2") throw HttpError("OneDrive类型错误");
      const bool global = type == "1";
      const auto od = settings::GetConfig().onedrive;
      // accesskeyid is inserted empty because the refresh token arrives only with the later
      // sign-in. odredirect has to be the address of the callback route, as the platform sends the
      // browser back there.
      tx.Exec("insert into dravo_ploy (title,name,addtime,path,status,endpoint,accesskeysecret,bucket,domain,alc,"
              "odredirect,oddriver,thumb,accesskeyid,options,region) values (?,?,?,?,?,?,?,?,?,?,?,?,?,'','',?)",
              title, name, Now(), path, Num(b, "status"),
              global ? od.global_login + "/common/oauth2/v2.0" : od.china_login + "/common/oauth2",
              Text(b, "accesskeysecret"), Text(b, "bucket"), global ? od.graph : std::string(kOneDriveChinaGraph),
              Text(b, "alc"), router::SiteBase(c) + "/api/callback/onedrive/auth", Text(b, "oddriver"),
              Num(b, "thumb"), Text(b, "region"));
    } else {
      // The host is filled in before the loop below, which would otherwise refuse an Upyun policy
      // sent without an endpoint. As it is the same for each Upyun policy, the duplicate check
      // that follows comes down to the bucket name.
      if (kind == files::stores::drivecommon::StoreKind::Upyun) b["endpoint"] = kUpyunApiHost;
      for (const char* key : {"accesskeyid", "accesskeysecret", "endpoint", "bucket", "path", "alc"}) {
        if (Text(b, key).empty()) throw HttpError("数据不能有空");
      }
      if (tx.QueryOne("select id from dravo_ploy where endpoint=? and bucket=?", Text(b, "endpoint"),
                      Text(b, "bucket"))) {
        throw HttpError("已存在相同地域及bucket");
      }
      tx.Exec("insert into dravo_ploy (title,name,addtime,path,status,endpoint,accesskeyid,accesskeysecret,bucket,"
              "domain,alc,region,thumb,options,forcepathstyle,disablessl) values (?,?,?,?,?,?,?,?,?,?,?,?,?,'',?,?)",
              title, name, Now(), path, Num(b, "status"), Text(b, "endpoint"), Text(b, "accesskeyid"),
              Text(b, "accesskeysecret"), Text(b, "bucket"), Text(b, "domain"), Text(b, "alc"), Text(b, "region"),
              Num(b, "thumb"), Num(b, "forcepathstyle"), Num(b, "disablessl"));
    }
  });
}

// The kind comes from the stored row, not from the request, and no update here writes the name
// column: a policy cannot move to another kind of store once it holds files.
void EditPloy(router::Context& c, database::Transaction& tx, const nlohmann::json& b) {
  const std::string id = Text(b, "id"), title = Text(b, "title"), path = Text(b, "path");
  std::optional<database::Row> stored;
  stored = database::OrFail("获取策略失败", [&] {
    return tx.QueryOne("select id,title,path,name,accesskeysecret,region from dravo_ploy where id=?", id);
  });
  if (!stored) throw HttpError("获取策略失败");
  database::OrFail("获取策略失败", [&] {
    // The policy's own row is left out of the search, so saving it with an unchanged title is not
    // taken for a duplicate.
    if (tx.QueryOne("select id from dravo_ploy where title=? and id<>?", title, stored->Int("id"))) {
      throw HttpError("策略名称已存在");
    }
  });
  const auto kind = files::stores::drivecommon::ParseStoreKind(stored->Text("name"));
  // A secret left empty keeps the stored one: replies never carry it back.
  auto secret = [&](const char* key, const char* column) {
    const std::string sent = Text(b, key);
    return sent.empty() ? stored->Text(column) : sent;
  };
  database::OrFail("编辑策略失败", [&] {
    if (kind == files::stores::drivecommon::StoreKind::Local) {
      tx.Exec("update dravo_ploy set title=?,path=?,status=?,thumb=? where id=?", title, path, Num(b, "status"),
              Num(b, "thumb"), stored->Int("id"));
    } else if (kind == files::stores::drivecommon::StoreKind::OneDrive) {
      // endpoint and domain are not updated, so the policy stays in the cloud it was created for.
      // odredirect is rebuilt from the current site address, so after a change of domain, saving
      // the policy again brings it up to date.
      tx.Exec("update dravo_ploy set title=?,path=?,status=?,alc=?,odredirect=?,region=?,thumb=?,accesskeysecret=?,"
              "bucket=? where id=?",
              title, path, Num(b, "status"), Text(b, "alc"), router::SiteBase(c) + "/api/callback/onedrive/auth",
              Text(b, "region"), Num(b, "thumb"), secret("accesskeysecret", "accesskeysecret"), Text(b, "bucket"),
              stored->Int("id"));
    } else {
      // For Upyun, region is a token that the list blanks out, so an empty value coming back means
      // "unchanged". For the other kinds it is an ordinary setting that the page does see, and
      // empty text clears it.
      const std::string region = kind == files::stores::drivecommon::StoreKind::Upyun ? secret("region", "region") : Text(b, "region");
      tx.Exec("update dravo_ploy set title=?,path=?,status=?,domain=?,alc=?,thumb=?,region=?,forcepathstyle=?,"
              "disablessl=? where id=?",
              title, path, Num(b, "status"), Text(b, "domain"), Text(b, "alc"), Num(b, "thumb"), region,
              Num(b, "forcepathstyle"), Num(b, "disablessl"), stored->Int("id"));
    }
  });
}

}  // namespace

void GetPloyList(router::Context& c) {
  auto req = admin::BindUserReq(c);
  // The condition that is always met lets each filter below start with " and". Each placeholder
  // added to `where` needs its value pushed to `params` in the same order, because the page query
  // and the count both use the pair.
  std::string where = " where id>0";
  std::vector<database::Value> params;
  // "1" asks for enabled policies and "2" for disabled ones, stored as 0. Other values leave the
  // status unfiltered.
  if (req.status == "1") where += " and status=1";
  if (req.status == "2") where += " and status=0";
  if (!req.leixing.empty()) {
    where += " and name=?";
    params.emplace_back(req.leixing);
  }
  if (!req.keywords.empty()) {
    where += " and (name like ? or title like ?)";
    params.emplace_back(admin::Contains(req.keywords));
    params.emplace_back(admin::Contains(req.keywords));
  }
  // A column name cannot be a bound parameter, so the sortable columns are listed here; a new
  // sortable column must be added to the list.
  const std::string order = admin::OrderBy(req.order_by, req.order_direction,
                                           {"id", "title", "name", "status", "addtime", "path"}, "id desc");
  const int64_t limit = req.limit < 1 ? 30 : req.limit;
  const int64_t skip = utils::PageOffset(req.page, limit);
  // The page query gets a copy with limit and offset at its end. `params` itself stays without
  // them, because the count query further down has no placeholders for them.
  std::vector<database::Value> page = params;
  page.emplace_back(limit);
  page.emplace_back(skip);
  auto& db = database::GetDB();
  std::vector<models::Ploy> list;
  database::OrFail("获取数据错误", [&] {
    for (const auto& row : db.QueryValues(
             "select id,title,name,status,addtime,path,endpoint,accesskeyid,accesskeysecret,bucket,domain,alc,"
             "odredirect,oddriver,options,region,thumb,forcepathstyle,disablessl from dravo_ploy" +
                 where + order + " limit ? offset ?",
             page)) {
      models::Ploy p;
      models::FromRow(row, p);
      list.push_back(std::move(p));
    }
  });
  const std::string global_graph = settings::GetConfig().onedrive.graph;
  for (auto& p : list) {
    // Derived for each kind of policy, though it only means something for OneDrive. It holds as
    // long as the graph setting is the one the policy was saved with: after a change of that
    // setting, older global policies compare unequal and show as "2".
    p.onedrivetype = p.domain == global_graph ? "1" : "2";
    if (!p.options.empty()) {
      try {
        p.optionsfmt = nlohmann::json::parse(p.options).get<models::PolyOption>();
      } catch (const nlohmann::json::exception&) {
        // Options text that does not parse costs this policy its formatted options, not the caller
        // the whole list.
        p.optionsfmt = {};
      }
    }
    HideSecrets(p);
  }
  int64_t total = 0;
  database::OrFail("获取失败", [&] {
    auto rows = db.QueryValues("select count(*) as n from dravo_ploy" + where, params);
    if (!rows.empty()) total = rows.front().Int("n");
  });
  // Each policy's keys in the record's order.
  router::OrderedJSON(c, 200, nlohmann::ordered_json{{"data", list}, {"msg", "获取成功"}, {"status", 1}, {"total", total}});
}

void SavePloy(router::Context& c) {
  nlohmann::json b;
  b = BindTextMap(c, "绑定数据失败", BodyFault::kBodyStatus);
  // These three are needed for every kind; AddPloy checks further fields by kind. Status is tested
  // as text, so "0" for a disabled policy passes.
  if (Text(b, "title").empty() || Text(b, "status").empty() || Text(b, "path").empty()) {
    throw HttpError("数据不能有空");
  }
  const bool add = Text(b, "id").empty();
  database::InTransaction(database::GetDB(), {"建立事务错误"}, [&](database::Transaction& tx) {
    if (add) AddPloy(c, tx, b);
    else EditPloy(c, tx, b);
  });
  c.Envelope(1, add ? "添加策略成功" : "编辑策略成功");
}

void SetPloyDef(router::Context& c) {
  auto req = admin::BindStrictAs<router::CommonPost>(c, "参数错误");
  if (req.id < 1) throw HttpError("策略ID错误");
  auto& db = database::GetDB();
  // This has to come before the updates: with an unknown id the first would match nothing while
  // the second emptied the options of every policy, leaving no default.
  database::OrFail("获取策略错误", [&] {
    if (!db.QueryOne("select id from dravo_ploy where id=?", req.id)) throw HttpError("获取策略错误");
  });
  // The capacity is stored as text and falls back to 50 when zero or negative: 0 becomes "50", 200
  // becomes "200".
  const nlohmann::json options = {
      {"capacity", std::to_string(req.capacity > 0 ? req.capacity : 50)}, {"def", 1}, {"unit", req.unit}};
  // Exactly one policy is the default afterwards, or nothing changed.
  database::InTransaction(db, {"设置失败", "设置失败", "设置失败"}, [&](database::Transaction& tx) {
    database::OrFail("设置失败", [&] {
      tx.Exec("update dravo_ploy set options=? where id=?", options.dump(), req.id);
      tx.Exec("update dravo_ploy set options='' where id<>?", req.id);
    });
  });
  c.Envelope(1, "设置成功");
}

void DelPloy(router::Context& c) {
  auto req = admin::BindStrictAs<router::CommonPost>(c, "参数错误");
  if (req.id < 1) throw HttpError("策略ID错误");
  auto& db = database::GetDB();
  database::OrFail("获取策略数据错误", [&] {
    if (!db.QueryOne("select id from dravo_ploy where id=?", req.id)) throw HttpError("获取策略数据错误");
  });
  // The count includes the policy about to go, so a count of 1 means it is the last one. A count
  // query returns one row even for an empty table, which is why the result is used without a test.
  int64_t count = 0;
  count = database::OrFail("获取数量失败", [&] { return db.QueryOne("select count(*) as n from dravo_ploy")->Int("n"); });
  if (count <= 1) throw HttpError("您至少需要一个存储策略");
  database::OrFail("获取策略数据错误", [&] {
    if (db.QueryOne("select id from dravo_drive where ployid=? limit 1", req.id)) {
      throw HttpError("有存储空间使用该策略，不可删除");
    }
    // A library keeps its files in its policy's store: the policy must outlive it.
    if (db.QueryOne("select id from dravo_library where ployid=? limit 1", req.id)) {
      throw HttpError("有资料库使用该策略，不可删除");
    }
  });
  // Capacity packs and VIP groups tied to the policy go in the same transaction, so none is left
  // pointing at a deleted policy. Drives and libraries block the deletion above instead, since
  // they hold files.
  database::InTransaction(database::GetDB(), {"创建事务错误"}, [&](database::Transaction& tx) {
    database::OrFail("删除策略失败", [&] { tx.Exec("delete from dravo_ploy where id=?", req.id); });
    database::OrFail("删除策略关联容量包失败", [&] { tx.Exec("delete from dravo_capacitypack where ployid=?", req.id); });
    database::OrFail("删除策略关联vip用户失败", [&] { tx.Exec("delete from dravo_vipgroup where ployid=?", req.id); });
  });
  c.Envelope(1, "删除策略成功");
}

void ResetPloyThumb(router::Context& c) {
  auto req = admin::BindStrictAs<router::CommonPost>(c, "参数错误");
  if (req.id < 1) throw HttpError("策略ID错误");
  // Files reach their policy through the drive, library files through the library, hence two
  // passes. An id that matches no policy selects no rows and still answers success.
  ResetMarks("dravo_files", "drive_id in (select id from dravo_drive where ployid=?)", req.id, "获取文件数据错误");
  ResetMarks("dravo_libfiles", "libid in (select id from dravo_library where ployid=?)", req.id,
             "获取资料库文件错误");
  c.Envelope(1, "重置成功");
}

void GetPublicPloyList(router::Context& c) {
  std::vector<models::Ploy> list;
  list = database::OrFail("获取失败", [&] {
    // Only these four columns are read, so keys and tokens never enter the list and HideSecrets is
    // not needed here.
    return database::GetDB().Select<models::Ploy>("select id,title,status,name from dravo_ploy where status=1");
  });
  router::OrderedJSON(c, 200, nlohmann::ordered_json{{"data", list}, {"msg", "获取成功"}, {"status", 1}});
}

}  // namespace dravo::controller::user
