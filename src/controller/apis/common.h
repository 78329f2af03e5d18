#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "files/access/drive.h"
#include "models/storage.h"
#include "router/request.h"

namespace dravo::router {
class Context;
}

// Request plumbing shared by the personal file handlers.
namespace dravo::controller::apis {

using router::DriveIdOf;
using router::IdOf;
using router::ParseId;
using router::Text;
using router::TextList;
using router::UserID;
using router::BindTextMap;
using files::access::LoadDrive;
using files::access::DriveOrFail;

// The listing request: texts and the two integers "page" and "limit".
struct FileReq {
  std::string driveid;
  int64_t page = 0;
  int64_t limit = 0;
  std::string order_by, order_direction, p_file_id, type, category, keywords, leixing, tofileid;
  std::string shareid, uid, status;
  int64_t albumid = 0;  // the older album list: items after this row id
  std::string libid;  // library listings: the library id as decimal text
  std::string month;  // notes: YYYY-MM
};
// A JSON object; a known key of another JSON type throws nlohmann::json::type_error.
void from_json(const nlohmann::json& j, FileReq& r);
// Binds a listing request; a body that is not such an object (a known key of the wrong type)
// throws HttpError "数据获取失败" with HTTP 200.
FileReq BindFileReq(router::Context& c);

// The body as a JSON object; anything else throws HttpError 400 with `refusal`.
nlohmann::json BindObject(router::Context& c, const char* refusal = "数据提交错误");

// The favourite request of personal files and team libraries: "fileids" (a list of texts) and
// "favorite" (true sets the flag; false, null or no key clears it). HttpError "数据错误" otherwise.
struct FavoriteReq {
  std::vector<std::string> ids;
  bool on = false;
};
FavoriteReq BindFavorite(router::Context& c);
// Sets the flag and `updatetime` of the rows of `table` ("dravo_files" or "dravo_libfiles") with
// the request's file ids (of user `uid` only, when given) and replies "添加收藏成功" or
// "取消收藏成功". HttpError "设置状态失败" when the write fails.
void MarkFavorites(router::Context& c, const char* table, std::optional<int64_t> uid, const FavoriteReq& f);

}  // namespace dravo::controller::apis
