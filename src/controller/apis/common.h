#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "controller/access/drive.h"
#include "controller/util/request.h"
#include "models/storage.h"

namespace dravo::router {
class Context;
}

// Request plumbing shared by the personal file handlers.
namespace dravo::controller::apis {

using util::DriveIdOf;
using util::IdOf;
using util::ParseId;
using util::Text;
using util::TextList;
using util::UserID;
using util::BindTextMap;
using access::LoadDrive;
using access::DriveOrFail;

// The listing request: texts and the two integers "page" and "limit".
struct FileReq {
  std::string driveid;
  int64_t page = 0;
  int64_t limit = 0;
  std::string order_by, order_direction, p_file_id, type, category, keywords, leixing, tofileid;
  std::string shareid, uid, status;
  std::string libid;  // library listings: the library id as decimal text
};
// A JSON object; a known key of another JSON type throws nlohmann::json::type_error.
void from_json(const nlohmann::json& j, FileReq& r);
// Binds a listing request; a body that is not such an object (a known key of the wrong type)
// throws HttpError "数据获取失败" with HTTP 200.
FileReq BindFileReq(router::Context& c);

// The body as a JSON object; anything else throws HttpError 400 with `refusal`.
nlohmann::json BindObject(router::Context& c, const char* refusal = "数据提交错误");

}  // namespace dravo::controller::apis
