#include "controller/apis/common.h"

#include <charconv>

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
}

int64_t UserID(const router::Context& c) { return ParseId(c.GetString("userID")); }

int64_t ParseId(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return 0;
  return v;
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

nlohmann::json BindTextMap(router::Context& c, const char* refusal) {
  nlohmann::json b = ParseBody(c, refusal, 400);
  for (const auto& [k, v] : b.items()) {
    if (!v.is_string()) throw HttpError(400, -1, refusal, k + " is not a text");
  }
  return b;
}

std::string Text(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::vector<std::string>> TextList(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

int64_t DriveIdOf(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>() > 0 ? it->get<int64_t>() : 0;
  if (it->is_string()) return ParseId(it->get<std::string>());
  return 0;
}

std::optional<models::Drive> LoadDrive(int64_t uid, int64_t driveid) {
  if (uid <= 0 || driveid <= 0) return std::nullopt;
  return controller::database::GetDB().Get<models::Drive>(
      "select d.id,d.uid,d.ployid,d.name,d.type,d.addby,d.capacity,d.addtime,d.addition,d.used,d.def,"
      "p.name as ployname,p.path,p.region,p.endpoint,p.accesskeyid,p.accesskeysecret,p.bucket,p.domain,p.alc,"
      "p.thumb,p.odredirect,p.oddriver,p.forcepathstyle,p.disablessl "
      "from dravo_drive d join dravo_ploy p on p.id=d.ployid where d.id=? and d.uid=?",
      driveid, uid);
}

}  // namespace dravo::controller::apis
