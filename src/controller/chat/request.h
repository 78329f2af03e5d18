#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dravo::controller::chat {

// The JSON body of the chat routes. Absent and null keys keep their zero value; a key of another
// JSON type (a quoted number) or a body that is not an object fails the binding. The assistant's
// request extends it with its own keys.
struct Commpnreq {
  int64_t id = 0, page = 0, limit = 0, friendid = 0, msgid = 0;
  std::string keywords;
  int64_t touid = 0;
  std::string fileid, filename;
  int64_t filesize = 0;
  std::string extension, msgtype;
  int64_t recenttime = 0;
  bool agree = false;
  int64_t chatid = 0;
  std::string message, title;
  std::vector<int64_t> uids;
  int64_t groupid = 0, uid = 0;
};
// Throws nlohmann::json::type_error when `j` is no object or a key has the wrong type.
void from_json(const nlohmann::json& j, Commpnreq& r);

}  // namespace dravo::controller::chat
