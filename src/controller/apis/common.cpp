/*
 * Turns request bodies into checked values and carries out the favourite update. Listing requests
 * are filled field by field through the JSON conversion, while other bodies are first taken as a
 * plain object from which the favourite request is picked. A body that does not fit ends in an
 * HttpError before the database is touched. The parsed favourite request is then handed to the
 * update, which also writes the reply.
 */
#include "controller/apis/common.h"

#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/unit.h"
#include "log/logger.h"
#include "router/bind.h"
#include "router/context.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

using utils::HttpError;

namespace {

// The body as a JSON object through the lenient binding; anything else throws `msg` with `http`.
nlohmann::json ParseBody(router::Context& c, const char* msg, int http) {
  nlohmann::json body;
  std::string why;
  const bool ok = router::BindBody(
      c, false,
      [&](const nlohmann::json& j) {
        // A list or a bare text is valid JSON too, so parsing alone would let it through to code
        // that looks up keys.
        if (!j.is_object()) throw nlohmann::json::type_error::create(302, "body is not a JSON object", &j);
        body = j;
      },
      &why);
  if (!ok) throw HttpError(http, -1, msg, why);
  return body;
}

}  // namespace

// A missing or null key leaves the field at its default, and unknown keys are ignored. The
// conversion stops at the first key of a wrong type.
void from_json(const nlohmann::json& j, FileReq& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "body is not a JSON object", &j);
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    // get throws type_error for a value that is not a text: "uid":"5" is taken, "uid":5 is
    // refused.
    if (it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  auto integer = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    // Checked by hand because get<int64_t> would quietly turn 2.7 into 2.
    if (!it->is_number_integer()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not an integer", &*it);
    out = it->get<int64_t>();
  };
  text("driveid", r.driveid);
  integer("page", r.page);
  integer("limit", r.limit);
  text("order_by", r.order_by);
  text("order_direction", r.order_direction);
  text("p_file_id", r.p_file_id);
  text("type", r.type);
  text("category", r.category);
  text("keywords", r.keywords);
  text("shareid", r.shareid);
  text("uid", r.uid);
  text("status", r.status);
  text("leixing", r.leixing);
  text("tofileid", r.tofileid);
  integer("albumid", r.albumid);
  text("libid", r.libid);
  text("month", r.month);
}

FileReq BindFileReq(router::Context& c) {
  std::string why;
  auto r = router::BindLenient<FileReq>(c, &why);
  if (!r) {
    throw HttpError("数据获取失败", why);
  }
  return *r;
}

nlohmann::json BindObject(router::Context& c, const char* refusal) { return ParseBody(c, refusal, 400); }

FavoriteReq BindFavorite(router::Context& c) {
  const auto body = BindObject(c);
  auto ids = TextList(body, "fileids");
  if (!ids) throw HttpError("数据错误");
  auto fav = body.find("favorite");
  // Values such as 1 or "true" are refused here instead of being read as false.
  if (fav != body.end() && !fav->is_boolean() && !fav->is_null()) throw HttpError("数据错误");
  return {std::move(*ids), fav != body.end() && fav->is_boolean() && fav->get<bool>()};
}

// `table` becomes part of the SQL text, so it must be a fixed name from the code and never request
// data. The values follow the order of the placeholders: for user 7 and two ids, setting the flag
// binds 1, the time, 7, then both ids.
void MarkFavorites(router::Context& c, const char* table, std::optional<int64_t> uid, const FavoriteReq& f) {
  std::vector<database::Value> params{int64_t{f.on ? 1 : 0}, static_cast<int64_t>(std::time(nullptr))};
  if (uid) params.emplace_back(*uid);
  for (const auto& id : f.ids) params.emplace_back(id);
  const std::string sql = std::string("update ") + table + " set favorite=?,updatetime=? where " +
                          (uid ? "uid=? and " : "") + "file_id in (" + database::Placeholders(f.ids.size()) + ")";
  database::OrFail("设置状态失败", [&] { database::GetDB().ExecValues(sql, params); });
  c.Envelope(1, f.on ? "添加收藏成功" : "取消收藏成功");
}

}  // namespace dravo::controller::apis
