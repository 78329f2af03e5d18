/*
 * Binds the members of a JSON object to typed fields, one binder call per key. A binder looks its
 * key up through Member, returns early when there is nothing to bind, and otherwise checks the
 * JSON type before it writes. A mismatch ends in Wrong, whose exception leaves from_json at once:
 * fields bound earlier in the order keep their new values and later ones stay untouched.
 */
#include "router/common_post.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace dravo::router {

namespace {

using nlohmann::json;

// Throws the library's own exception type, so BindBody's catch of json::exception takes it like a
// failed conversion.
[[noreturn]] void Wrong(const json& j, const char* key, const char* type) {
  throw json::type_error::create(302, std::string("field ") + key + " must be " + type, &j);
}

// Folds absent and null into one nullptr. The pointer leads into `j` and holds only while `j` is
// unchanged.
const json* Member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// A JSON integer within the signed 64-bit range (positive numbers parse as unsigned).
bool SignedInteger(const json& v) {
  // is_number_integer() is true for signed and unsigned alike, hence the second test:
  // 9223372036854775808 parses as unsigned and would turn negative in the conversion.
  return v.is_number_integer() &&
         !(v.is_number_unsigned() &&
           v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

namespace bind {

void Text(const json& j, const char* key, std::string& out) {
  const json* v = Member(j, key);
  if (!v) return;
  if (!v->is_string()) Wrong(j, key, "a string");
  out = v->get<std::string>();
}

void Int(const json& j, const char* key, std::int64_t& out) {
  const json* v = Member(j, key);
  if (!v) return;
  if (v->is_number_integer()) {
    // An unsigned beyond the signed range does not fit the record.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      Wrong(j, key, "an integer");
    }
    out = v->get<std::int64_t>();
    return;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The bound lies just under 2^63 (about 9.223e18), so the cast cannot overflow. 3.0 gives 3;
    // 3.5 and 1e19 fall through to Wrong.
    if (d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return;
    }
  }
  Wrong(j, key, "an integer");
}

void Bool(const json& j, const char* key, bool& out) {
  const json* v = Member(j, key);
  if (!v) return;
  if (!v->is_boolean()) Wrong(j, key, "a boolean");
  out = v->get<bool>();
}

void Texts(const json& j, const char* key, std::vector<std::string>& out) {
  const json* v = Member(j, key);
  if (!v) return;
  if (!v->is_array()) Wrong(j, key, "a list of strings");
  // Filled aside and moved in at the end, so a wrong item halfway leaves `out` as it was.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) Wrong(j, key, "a list of strings");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
}

void IntNoFraction(const json& j, const char* key, std::int64_t& out) {
  const json* v = Member(j, key);
  if (!v) return;
  if (!SignedInteger(*v)) Wrong(j, key, "an integer");
  out = v->get<std::int64_t>();
}

void IntsNoFraction(const json& j, const char* key, std::vector<std::int64_t>& out) {
  const json* v = Member(j, key);
  if (!v) return;
  if (!v->is_array()) Wrong(j, key, "a list of integers");
  std::vector<std::int64_t> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    if (!SignedInteger(item)) Wrong(j, key, "a list of integers");
    list.push_back(item.get<std::int64_t>());
  }
  out = std::move(list);
}

}  // namespace bind

using namespace bind;

void from_json(const json& j, CommonPost& r) {
  // Needed before the binders: find() on an array or a scalar gives end(), so a body of [] would
  // otherwise bind as an empty record.
  if (!j.is_object()) throw json::type_error::create(302, "body must be a JSON object", &j);
  Int(j, "page", r.page);
  Int(j, "limit", r.limit);
  Int(j, "id", r.id);
  Int(j, "uid", r.uid);
  Int(j, "libid", r.libid);
  Int(j, "groupid", r.groupid);
  Int(j, "capacity", r.capacity);
  Int(j, "saomiaoid", r.saomiaoid);
  Int(j, "david", r.david);
  Text(j, "fileid", r.fileid);
  Text(j, "driveid", r.driveid);
  Text(j, "keywords", r.keywords);
  Text(j, "sn", r.sn);
  Text(j, "password", r.password);
  Text(j, "unit", r.unit);
  Texts(j, "fileids", r.fileids);
  Bool(j, "backup", r.backup);
}

void to_json(json& j, const CommonPost& r) {
  j = json{{"page", r.page},         {"limit", r.limit},       {"id", r.id},
           {"uid", r.uid},           {"libid", r.libid},       {"groupid", r.groupid},
           {"capacity", r.capacity}, {"saomiaoid", r.saomiaoid}, {"david", r.david},
           {"fileid", r.fileid},     {"driveid", r.driveid},   {"keywords", r.keywords},
           {"sn", r.sn},             {"password", r.password}, {"unit", r.unit},
           {"fileids", r.fileids},   {"backup", r.backup}};
}

}  // namespace dravo::router
