#include "controller/apis/common.h"

#include <nlohmann/json.hpp>

#include "controller/database/database.h"
#include "controller/util/bind.h"
#include "drive/logger/logger.h"
#include "router/http/context.h"

namespace dravo::controller::apis {

using router::HttpError;

namespace {

// The body as a JSON object through the lenient binding; anything else throws `msg` with `http`.
nlohmann::json ParseBody(router::Context& c, const char* msg, int http) {
  nlohmann::json body;
  std::string why;
  const bool ok = util::BindBody(
      c, false,
      [&](const nlohmann::json& j) {
        if (!j.is_object()) throw nlohmann::json::type_error::create(302, "body is not a JSON object", &j);
        body = j;
      },
      &why);
  if (!ok) throw HttpError(http, -1, msg, why);
  return body;
}

}  // namespace

void from_json(const nlohmann::json& j, FileReq& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "body is not a JSON object", &j);
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  auto integer = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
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
  text("libid", r.libid);
}

FileReq BindFileReq(router::Context& c) {
  std::string why;
  auto r = util::BindLenient<FileReq>(c, &why);
  if (!r) {
    throw HttpError("数据获取失败", why);
  }
  return *r;
}

nlohmann::json BindObject(router::Context& c, const char* refusal) { return ParseBody(c, refusal, 400); }

}  // namespace dravo::controller::apis
