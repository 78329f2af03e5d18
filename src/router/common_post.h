#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dravo::router {

// The common JSON request of many handlers. Each handler reads the few keys it needs; every
// key is still bound, so a known key of the wrong JSON type fails the binding for all of them.
struct CommonPost {
  std::int64_t page = 0, limit = 0;
  std::int64_t id = 0, uid = 0, libid = 0, groupid = 0;
  std::int64_t capacity = 0;
  std::int64_t saomiaoid = 0;  // a drive id (the scan requests)
  std::int64_t david = 0;      // a WebDAV account id
  std::string fileid, driveid, keywords, sn, password, unit;
  std::vector<std::string> fileids;
  bool backup = false;
};

// Binds a JSON object: absent and null members keep their zero value; a member of another JSON
// type (or a body that is not an object) throws nlohmann::json::type_error. An integer may be
// sent as a JSON number with no fraction (3 or 3.0), never as text.
void from_json(const nlohmann::json& j, CommonPost& r);
void to_json(nlohmann::json& j, const CommonPost& r);

// The member binders of the records above, for other request records with the same rules: an
// absent or null member leaves `out` as it is; a member of another JSON type throws
// nlohmann::json::type_error.
namespace bind {
void Text(const nlohmann::json& j, const char* key, std::string& out);
void Int(const nlohmann::json& j, const char* key, std::int64_t& out);
void Bool(const nlohmann::json& j, const char* key, bool& out);
void Texts(const nlohmann::json& j, const char* key, std::vector<std::string>& out);
// The chat and assistant records take an integer only as a JSON integer (3, never 3.0), and no
// integer beyond the signed 64-bit range.
void IntNoFraction(const nlohmann::json& j, const char* key, std::int64_t& out);
void IntsNoFraction(const nlohmann::json& j, const char* key, std::vector<std::int64_t>& out);
}  // namespace bind

}  // namespace dravo::router
