// The catalogue: administrators keep capacity packs and membership offers; buyers and the
// partner application list the rows on sale.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/paid/paid.h"
#include "controller/user/admin.h"
#include "database/unit.h"
#include "log/logger.h"
#include "models/paid.h"
#include "router/context.h"
#include "utils/paging.h"

namespace dravo::controller::apis::paid {

using nlohmann::json;
using utils::HttpError;

namespace {

// A whole decimal number ("-12", "86400"); nullopt for anything else.
std::optional<int64_t> WholeNumber(const std::string& s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars skips no spaces and takes no plus sign, and the pointer must reach the end of the
  // text, so " 5", "+5", "12x" and a number too large for 64 bits all give nullopt.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A finite decimal number; nullopt for anything else.
std::optional<double> Decimal(const std::string& s) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan" as doubles, so the isfinite test is needed to refuse
  // them. Exponents are accepted: "1e3" gives 1000.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Bytes of `size` units ("MB" when the unit is not exactly "GB" or "TB"), rounded down; nullopt
// when the size is not a finite decimal number or the bytes do not fit.
std::optional<int64_t> Bytes(const std::string& size, const std::string& unit) {
  auto n = Decimal(size);
  if (!n) return std::nullopt;
  // Starts from megabytes and scales up for the larger units: "1.5" with "GB" is 1.5 * 1048576 *
  // 1024 = 1610612736 bytes.
  double bytes = *n * 1024 * 1024;
  if (unit == "GB") bytes *= 1024;
  if (unit == "TB") bytes *= 1024 * 1024;
  bytes = std::floor(bytes);
  // The bound lies a little below the largest int64_t, about 9.223e18. Casting a double outside
  // the integer's range is undefined, so this test must stay ahead of the cast.
  if (!std::isfinite(bytes) || bytes >= 9.2e18 || bytes <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

// Pack stands for rows of dravo_capacitypack, Offer for rows of dravo_vipgroup.
enum class Table { Pack, Offer };

// What the three save routes differ in.
struct SaveRules {
  Table table;
  bool price_checked;  // the price must be a number above 0 ("价格错误")
};

// Shared by the three save routes. An empty "id" adds a row, any other edits the row it names. All
// values are read and checked before the transaction opens, so refused input never reaches the
// database.
void Save(router::Context& c, const SaveRules& rules) {
  const json body = BindTextMap(c, "绑定数据失败");
  const bool offer = rules.table == Table::Offer;
  const std::vector<const char*> required =
      offer ? std::vector<const char*>{"title", "expire", "price", "groupid", "size", "ployid"}
            : std::vector<const char*>{"title", "expire", "size", "price", "ployid"};
  for (const char* key : required) {
    if (Text(body, key).empty()) throw HttpError("数据不能有空");
  }
  const std::string id_text = Text(body, "id");
  double price = 0;
  // Without `price_checked` a price that is not a number is stored as 0; with it, such a price is
  // refused, and so are 0 and negative prices.
  if (auto p = Decimal(Text(body, "price"))) {
    price = *p;
  } else if (rules.price_checked) {
    throw HttpError("价格错误");
  }
  if (rules.price_checked && !(price > 0)) throw HttpError("价格错误");
  auto bytes = Bytes(Text(body, "size"), Text(body, "unit"));
  if (!bytes) {
    // Only the first 64 bytes of the submitted size are logged, which bounds the log line whatever
    // the request sends.
    DLOG_ERROR("容量错误: " + Text(body, "size").substr(0, 64));
    throw HttpError("容量错误");
  }
  // Numeric columns take numbers: an absent optional value counts 0, anything but a whole number
  // is refused.
  auto number = [&](const char* key, bool required_key) -> int64_t {
    const std::string v = Text(body, key);
    if (v.empty() && !required_key) return 0;
    auto n = WholeNumber(v);
    if (!n) throw HttpError("参数错误");
    return *n;
  };
  const int64_t expire = number("expire", true), ployid = number("ployid", true), status = number("status", false);
  // A pack has neither column, so these two fields are not even parsed for one, and a bad value
  // there does not refuse the save.
  const int64_t groupid = offer ? number("groupid", true) : 0, tuijian = offer ? number("tuijian", false) : 0;
  const bool recommend = offer && Text(body, "tuijian") == "1";
  const std::string title = Text(body, "title"), content = Text(body, "content");
  const int64_t id = id_text.empty() ? 0 : ParseId(id_text);
  // Joined into the SQL as text, which a table name requires; it can only be one of these two
  // literals.
  const char* table = offer ? "dravo_vipgroup" : "dravo_capacitypack";
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  database::InTransaction(database::GetDB(), {"建立事务错误"}, [&](database::Transaction& tx) {
    if (id_text.empty()) {
      database::OrFail("添加失败", [&] {
        if (offer) {
          // Takes the recommendation from the offer that held it. It must run before the insert,
          // since afterwards it would clear the new row as well.
          if (recommend) tx.Exec("update dravo_vipgroup set tuijian=0 where tuijian=1");
          tx.Exec("insert into dravo_vipgroup (title,groupid,expire,price,content,addtime,status,tuijian,ployid,size) "
                  "values(?,?,?,?,?,?,?,?,?,?)",
                  title, groupid, expire, price, content, now, status, tuijian, ployid, *bytes);
        } else {
          tx.Exec("insert into dravo_capacitypack (title,expire,addtime,size,price,ployid,status) values(?,?,?,?,?,?,?)",
                  title, expire, now, *bytes, price, ployid, status);
        }
      });
      // Leaves only the lambda: the transaction ends normally and the success answer below is
      // still sent.
      return;
    }
    std::optional<database::Row> row;
    // An update that matches no row is not an error in SQL, so the row is looked up first;
    // otherwise editing an unknown id would be answered as a success.
    database::OrFail("获取信息失败",
                     [&] { row = tx.QueryOne(std::string("select id from ") + table + " where id=?", id); });
    if (!row) throw HttpError("获取信息失败");
    database::OrFail("编辑失败", [&] {
      if (offer) {
        // `addtime` is left out on purpose of the edit's columns, here and for packs: it keeps the
        // value written when the row was added.
        tx.Exec("update dravo_vipgroup set title=?,groupid=?,expire=?,price=?,content=?,status=?,tuijian=?,ployid=?,"
                "size=? where id=?",
                title, groupid, expire, price, content, status, tuijian, ployid, *bytes, id);
        // Here the id is known and excluded, so the clearing can follow the update without undoing
        // it.
        if (recommend) tx.Exec("update dravo_vipgroup set tuijian=0 where id<>? and tuijian=1", id);
      } else {
        tx.Exec("update dravo_capacitypack set title=?,expire=?,size=?,price=?,ployid=?,status=? where id=?", title,
                expire, *bytes, price, ployid, status, id);
      }
    });
  });
  c.Envelope(1, id_text.empty() ? "添加成功" : "编辑成功");
}

// `table` becomes part of the statement, so callers pass literals only. Deleting an id that has no
// row changes nothing and is still answered as a success.
void Delete(router::Context& c, const char* table) {
  const json body = BindObject(c, "绑定数据失败");
  const int64_t id = IdOf(body);
  if (id < 1) throw HttpError("参数错误");
  database::OrFail("删除失败",
                   [&] { database::GetDB().Exec(std::string("delete from ") + table + " where id=?", id); });
  c.Envelope(1, "删除成功");
}

// Runs a query and turns each row into JSON by way of the model R, which needs a FromRow and a
// JSON conversion. Values belong in `params`, since `sql` is run as written. With no rows the
// result is an empty array, not null.
template <class R>
json Rows(const std::string& sql, const std::vector<database::Value>& params = {}) {
  json data = json::array();
  database::OrFail("数据获取失败", [&] {
    for (const auto& row : database::GetDB().QueryValues(sql, params)) {
      R r;
      FromRow(row, r);
      data.push_back(r);
    }
  });
  return data;
}

}  // namespace

void GetPublicRongliangList(router::Context& c) {
  c.Envelope(1, "获取成功",
             Rows<models::Capacitypack>("select id,title from dravo_capacitypack where status=1 order by id desc"));
}

void GetPublicVipList(router::Context& c) {
  c.Envelope(1, "获取成功", Rows<models::Vipgroup>("select id,title from dravo_vipgroup where status=1 order by id desc"));
}

void ZarnGetRongliangList(router::Context& c) {
  const FileReq req = BindFileReq(c);
  // A limit below 1 becomes 50 and a page below 1 becomes the first, so a request that sets
  // neither gets the first 50 packs.
  const int64_t limit = req.limit < 1 ? 50 : req.limit, page = req.page < 1 ? 1 : req.page;
  std::string where;
  std::vector<database::Value> params;
  if (!req.keywords.empty()) {
    where = " where a.title like ?";
    params.emplace_back("%" + req.keywords + "%");
  }
  // Shared by the page query and the count, so that `total` counts what the pages show. The left
  // join keeps packs whose ployid matches no row of dravo_ploy; their ployname is then empty.
  const std::string from = " from dravo_capacitypack a left join dravo_ploy b on a.ployid=b.id";
  // A copy, because the count below binds only the keyword: its statement has no placeholders for
  // limit and offset.
  auto page_params = params;
  page_params.emplace_back(limit);
  page_params.emplace_back(utils::PageOffset(page, limit));
  json data = Rows<models::Capacitypack>(
      "select a.*,coalesce(b.title,'') as ployname" + from + where + " order by a.id desc limit ? offset ?",
      page_params);
  int64_t total = 0;
  database::OrFail("获取失败", [&] {
    // A count without grouping returns exactly one row even when nothing matches, so front() is
    // valid here.
    total = database::GetDB().QueryValues("select count(a.id) as n" + from + where, params).front().Int("n");
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}, {"total", total}});
}

void ZarnGetVipList(router::Context& c) {
  const FileReq req = BindFileReq(c);
  std::string where;
  std::vector<database::Value> params;
  if (!req.keywords.empty()) {
    where = " where a.title like ?";
    params.emplace_back("%" + req.keywords + "%");
  }
  // Unlike the pack list this one is not paged: every matching offer is returned, with the title
  // of its group or an empty text when the group has no row.
  c.Envelope(1, "获取成功",
             Rows<models::Vipgroup>("select a.*,coalesce(b.title,'') as groupname from dravo_vipgroup a left join "
                                    "dravo_auth_group b on a.groupid=b.id" +
                                        where + " order by a.id desc",
                                    params));
}

void ZarnSaveRongliang(router::Context& c) { Save(c, {Table::Pack, true}); }
void ZarnSaveVip(router::Context& c) { Save(c, {Table::Offer, true}); }
// Works on capacity packs, like ZarnSaveRongliang, and differs from it only in leaving the price
// unchecked.
void ZarnSaveOrder(router::Context& c) { Save(c, {Table::Pack, false}); }
void ZarnDelRongliang(router::Context& c) { Delete(c, "dravo_capacitypack"); }
void ZarnDelVip(router::Context& c) { Delete(c, "dravo_vipgroup"); }
// Deletes from the same table as ZarnDelRongliang, so an id given here is a pack's id.
void ZarnDelOrder(router::Context& c) { Delete(c, "dravo_capacitypack"); }

void GetStorageList(router::Context& c) {
  c.Envelope(1, "获取成功",
             Rows<models::Capacitypack>("select a.*,coalesce(b.title,'') as ployname from dravo_capacitypack a left "
                                        "join dravo_ploy b on a.ployid=b.id where a.status=1 order by a.id"));
}

void GetVipList(router::Context& c) {
  json data = Rows<models::Vipgroup>(
      "select a.*,coalesce(b.title,'') as ployname from dravo_vipgroup a left join dravo_ploy b on a.ployid=b.id "
      "where a.status=1 order by a.id");
  // Line feeds in the description become <br/> tags: "a", a line feed and "b" give "a<br/>b". The
  // change is made in the answer only; the stored text keeps its line feeds.
  for (auto& row : data) {
    if (!row.contains("content")) continue;
    std::string content = row["content"].get<std::string>(), out;
    for (char ch : content) {
      if (ch == '\n') {
        out += "<br/>";
      } else {
        out += ch;
      }
    }
    row["content"] = out;
  }
  c.Envelope(1, "获取成功", data);
}

}  // namespace dravo::controller::apis::paid
