#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dravo::controller::bapis {

// The request record of every partner request, bound from the JSON body by the partner
// middleware and handed to the partner handlers under the context key "postreq".
struct CommonReq {
  std::int64_t uid = 0;
  std::string username, email, mobile, password;
  std::int64_t date = 0;
  std::string keyid;
  std::int64_t page = 0, limit = 0;
  std::string order_by, order_direction, p_file_id, type, category, keywords, shareid, month, libid, zhuangtai,
      leixing, name;
  std::int64_t special = 0;
  std::string fileid, auth, projectfileid, driveid, cdkey;
  std::int64_t storageid = 0, vipid = 0;
};

// Binds a JSON object: absent and null members keep their zero value; a member of another JSON
// type throws nlohmann::json::type_error (the binding fails).
void from_json(const nlohmann::json& j, CommonReq& r);
void to_json(nlohmann::json& j, const CommonReq& r);

}  // namespace dravo::controller::bapis
