/*
 * Converts between a partner request's JSON body and CommonReq, with one line per member in each
 * direction. Reading goes through Text and Int, which write a member only when its key holds a
 * usable value, so the record's initial zeros stand for whatever the body left out. The first
 * member of a wrong type throws and ends the binding, with the members before it already written.
 */
#include "controller/bapis/common_req.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace dravo::controller::bapis {

namespace {

using nlohmann::json;

void Text(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw json::type_error::create(302, std::string("field ") + key + " must be a string", &j);
  out = it->get<std::string>();
}

void Int(const json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // True for signed and unsigned JSON integers alike; booleans and quoted digits such as "12"
  // match neither branch and throw.
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Accepts whole numbers that a client wrote as floats: 5.0 binds as 5, while 5.5 falls through
    // to the throw.
    if (d == std::trunc(d)) {
      out = static_cast<std::int64_t>(d);
      return;
    }
  }
  throw json::type_error::create(302, std::string("field ") + key + " must be an integer", &j);
}

}  // namespace

void from_json(const json& j, CommonReq& r) {
  // Needed because find on an array, string or null simply returns end(): without this check such
  // a body would bind as an all-zero record instead of failing.
  if (!j.is_object()) throw json::type_error::create(302, "body must be a JSON object", &j);
  Int(j, "uid", r.uid);
  Text(j, "username", r.username);
  Text(j, "email", r.email);
  Text(j, "mobile", r.mobile);
  Text(j, "password", r.password);
  Int(j, "date", r.date);
  Text(j, "keyid", r.keyid);
  Int(j, "page", r.page);
  Int(j, "limit", r.limit);
  Text(j, "order_by", r.order_by);
  Text(j, "order_direction", r.order_direction);
  Text(j, "p_file_id", r.p_file_id);
  Text(j, "type", r.type);
  Text(j, "category", r.category);
  Text(j, "keywords", r.keywords);
  Text(j, "shareid", r.shareid);
  Text(j, "month", r.month);
  Text(j, "libid", r.libid);
  Text(j, "zhuangtai", r.zhuangtai);
  Text(j, "leixing", r.leixing);
  Text(j, "name", r.name);
  Int(j, "special", r.special);
  Text(j, "fileid", r.fileid);
  Text(j, "auth", r.auth);
  Text(j, "projectfileid", r.projectfileid);
  Text(j, "driveid", r.driveid);
  Text(j, "cdkey", r.cdkey);
  Int(j, "storageid", r.storageid);
  Int(j, "vipid", r.vipid);
}

// Zero members are written too, so {"uid":7} read and written back gains "page":0 and an empty
// "username". Keys must match those in from_json for a record to survive the round trip.
void to_json(json& j, const CommonReq& r) {
  j = json{{"uid", r.uid},         {"username", r.username},
           {"email", r.email},     {"mobile", r.mobile},
           {"password", r.password}, {"date", r.date},
           {"keyid", r.keyid},     {"page", r.page},
           {"limit", r.limit},     {"order_by", r.order_by},
           {"order_direction", r.order_direction}, {"p_file_id", r.p_file_id},
           {"type", r.type},       {"category", r.category},
           {"keywords", r.keywords}, {"shareid", r.shareid},
           {"month", r.month},     {"libid", r.libid},
           {"zhuangtai", r.zhuangtai}, {"leixing", r.leixing},
           {"name", r.name},       {"special", r.special},
           {"fileid", r.fileid},   {"auth", r.auth},
           {"projectfileid", r.projectfileid}, {"driveid", r.driveid},
           {"cdkey", r.cdkey},     {"storageid", r.storageid},
           {"vipid", r.vipid}};
}

}  // namespace dravo::controller::bapis
