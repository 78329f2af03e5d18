#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/storage.h"

namespace dravo::router {
class Context;
}

// Request plumbing shared by the personal file handlers.
namespace dravo::controller::apis {

// The acting user from the request context key "userID" (0 when absent or not a number).
int64_t UserID(const router::Context& c);

// The listing request: texts and the two integers "page" and "limit".
struct FileReq {
  std::string driveid;
  int64_t page = 0;
  int64_t limit = 0;
  std::string order_by, order_direction, p_file_id, type, category, keywords, leixing, tofileid;
  std::string shareid, uid, status;
};
// A JSON object; a known key of another JSON type throws nlohmann::json::type_error.
void from_json(const nlohmann::json& j, FileReq& r);
// Binds a listing request; a body that is not such an object (a known key of the wrong type)
// throws HttpError "数据获取失败" with HTTP 200.
FileReq BindFileReq(router::Context& c);

// The body as a JSON object; anything else throws HttpError 400 with `refusal`.
nlohmann::json BindObject(router::Context& c, const char* refusal = "数据提交错误");
// The body as a JSON object whose values are all texts; else HttpError 400 with `refusal`.
nlohmann::json BindTextMap(router::Context& c, const char* refusal = "数据提交错误");
// The text of a key of a bound object; "" when absent or not a text.
std::string Text(const nlohmann::json& m, const char* key);
// A non-empty list of texts under `key`; nullopt when absent, empty or holding anything else.
std::optional<std::vector<std::string>> TextList(const nlohmann::json& m, const char* key);
// A drive id given as a JSON number or a decimal text; 0 when neither.
int64_t DriveIdOf(const nlohmann::json& m, const char* key = "driveid");
// Decimal text to a positive id; 0 otherwise.
int64_t ParseId(const std::string& s);

// The caller's drive joined with its storage policy (policy name as `ployname`); nullopt when it
// is not the caller's or its policy row is missing. Database failures throw.
std::optional<models::Drive> LoadDrive(int64_t uid, int64_t driveid);

}  // namespace dravo::controller::apis
