// The administration of remote download nodes. Node tokens are write-only: no reply carries one.
#include <nlohmann/json.hpp>

#include "controller/apis/aria2/aria2.h"
#include "controller/apis/aria2/nodes/aria2list.h"
#include "controller/apis/common.h"
#include "database/database.h"
#include "database/unit.h"
#include "log/logger.h"
#include "router/context.h"
#include "router/request.h"
#include "utils/paging.h"

namespace dravo::controller::apis::aria2 {

namespace {

using nlohmann::json;
using utils::HttpError;

// Only spaces are stripped, so tabs and line breaks stay. For "  a b " the first kept index is 2
// and the last is 4, giving substr(2, 3) = "a b"; a text of nothing but spaces gives "".
std::string Trim(const std::string& s) {
  const auto a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

}  // namespace

// The page query and the count share one condition text and one value list, so `total` counts
// every match and not just the rows of this page.
void ZarnGetAria2List(router::Context& c) {
  const FileReq req = BindFileReq(c);
  // A condition to begin with, so that each filter below can simply append " and ...".
  std::string where = "id>0";
  std::vector<database::Value> p;
  const std::string kw = Trim(req.keywords);
  if (!kw.empty()) {
    where += " and (title like ? or address like ?)";
    // One value for each of the two placeholders, in their order in the text.
    p.push_back("%" + kw + "%");
    p.push_back("%" + kw + "%");
  }
  // Any other status, the empty one included, lists nodes of both states.
  if (req.status == "1") where += " and online=1";
  else if (req.status == "2") where += " and online=0";
  // A request without a limit arrives here as 0 and gets 50 rows, as does a negative one.
  const int64_t limit = req.limit > 0 ? req.limit : 50;
  const int64_t offset = utils::PageOffset(req.page, limit);
  std::vector<models::Aria2list> rows;
  auto& db = database::GetDB();
  database::OrFail("数据获取失败", [&] {
    // Paging values go into a copy: the count below has no placeholders for them and must bind `p`
    // alone.
    auto q = p;
    q.emplace_back(limit);
    q.emplace_back(offset);
    for (const auto& r : db.QueryValues("select * from dravo_aria2 where " + where + " order by id desc limit ? offset ?",
                                        q)) {
      models::Aria2list n;
      FromRow(r, n);
      rows.push_back(std::move(n));
    }
  });
  int64_t total = 0;
  database::OrFail("获取失败", [&] {
    auto r = db.QueryValues("select count(*) as n from dravo_aria2 where " + where, p);
    total = r.empty() ? 0 : r.front().Int("n");
  });
  json data = json::array();
  for (auto& n : rows) {
    // `select *` loaded the token too, so it has to be emptied before the node is turned into
    // JSON.
    n.token.clear();
    data.push_back(n);
  }
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}, {"total", total}});
}

// An empty id adds a node, any other id edits that one. The duplicate check and the write share
// one transaction, and a throw from it skips the success reply at the end.
void ZarnSaveAria2(router::Context& c) {
  const json body = router::BindTextMap(c, "绑定数据失败");
  const std::string id = router::Text(body, "id"), title = router::Text(body, "title"),
                    address = router::Text(body, "address"), port = router::Text(body, "port"),
                    token = router::Text(body, "token");
  // An edit without a token keeps the stored one; an add needs one.
  if (title.empty() || address.empty() || port.empty() || (id.empty() && token.empty())) throw HttpError("参数错误");
  std::string ok;
  database::InTransaction(database::GetDB(), {"建立事务错误"}, [&](database::Transaction& tx) {
    if (id.empty()) {
      database::OrFail("添加失败", [&] {
        // Address and port together identify a node: the same address on another port counts as a
        // new one.
        if (tx.QueryOne("select id from dravo_aria2 where address=? and port=?", address, port))
          throw HttpError("服务器已存在");
        tx.Exec("insert into dravo_aria2 (title,address,port,token) values (?,?,?,?)", title, address, port, token);
      });
      ok = "添加成功";
      return;
    }
    const auto row =
        database::OrFail("获取信息失败", [&] { return tx.QueryOne("select id from dravo_aria2 where id=?", id); });
    if (!row) throw HttpError("获取信息失败", "no node " + id);
    const int64_t nid = row->Int("id");
    database::OrFail("编辑失败", [&] {
      // The node's own row is left out of the check; otherwise an edit that keeps address and port
      // would be refused as a duplicate of itself.
      if (tx.QueryOne("select id from dravo_aria2 where address=? and port=? and id<>?", address, port, nid))
        throw HttpError("服务器已存在");
      // The statement without the token column is what keeps the stored token; the other one would
      // overwrite it with "".
      if (token.empty())
        tx.Exec("update dravo_aria2 set title=?,address=?,port=? where id=?", title, address, port, nid);
      else
        tx.Exec("update dravo_aria2 set title=?,address=?,port=?,token=? where id=?", title, address, port, token, nid);
    });
    ok = "编辑成功";
  });
  c.Envelope(1, ok);
}

// The id may come as several JSON types, so two forms are kept: `id` is bound to the delete as it
// was sent, while `nid` is the integer by which the supervisor is stopped.
void ZarnDelAria2(router::Context& c) {
  json body;
  if (!c.BindJSON(body) || !body.is_object()) throw HttpError(400, -1, "绑定数据失败");
  auto it = body.find("id");
  database::Value id;
  int64_t nid = 0;
  if (it != body.end() && it->is_number_integer() && it->get<int64_t>() != 0) {
    nid = it->get<int64_t>();
    id = nid;
  } else if (it != body.end() && it->is_number_float() && it->get<double>() != 0) {
    id = it->get<double>();
  } else if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) {
    id = it->get<std::string>();
    nid = router::ParseId(it->get<std::string>());
  } else if (it != body.end() && it->is_boolean() && it->get<bool>()) {
    id = int64_t{1};
    nid = 1;
  } else {
    // Reached by a missing key, null, 0, 0.0, "", false, and by lists and objects.
    throw HttpError("参数错误");
  }
  // The row goes first: a delete that throws leaves the node's supervisor running. The number of
  // deleted rows is not looked at, so an id without a row still gets the success reply.
  database::OrFail("删除失败", [&] { database::GetDB().ExecValues("delete from dravo_aria2 where id=?", {id}); });
  // A deleted node is no longer watched, and writes nothing more.
  if (nid > 0) nodes::StopAria2list(nid);
  c.Envelope(1, "删除成功");
}

void ZarnConnectAria2(router::Context& c) {
  const json body = router::BindTextMap(c, "绑定数据失败");
  const std::string id = router::Text(body, "id");
  if (id.empty()) throw HttpError("参数错误");
  std::optional<models::Aria2list> node;
  // A database failure is only logged here; `node` stays empty and the request ends in the same
  // refusal as an unknown id.
  try {
    node = database::GetDB().Get<models::Aria2list>("select * from dravo_aria2 where id=?", id);
  } catch (const database::DatabaseError& e) {
    DLOG_INFO(std::string("获取信息失败: ") + e.what());
  }
  if (!node) {
    DLOG_INFO("获取信息失败");
    throw HttpError("获取信息失败");
  }
  // Replaces a supervisor already running for the node.
  nodes::NewAria2list(*node);
  c.Envelope(1, "提交成功");
}

}  // namespace dravo::controller::apis::aria2
