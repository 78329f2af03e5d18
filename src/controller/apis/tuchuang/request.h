#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dravo::controller::apis::tuchuang {

// The JSON body of the image-hosting routes (and of the album group removal). Each route reads
// the few keys it needs; every key is still bound, so a known key of the wrong JSON type fails
// the binding for all of them. Integers are JSON numbers without a fraction, never text.
struct CommonTcReq {
  std::int64_t id = 0;
  std::string keywords;
  std::int64_t limit = 0;
  std::string order_by, order_direction, p_file_id;
  std::int64_t page = 0;
  std::int64_t tcid = 0;
  std::string filehash;
  std::int64_t filesize = 0;
  std::string folderid, folderpath, driveid, filetype, filename, pfileid, extension, fileid, uploadid;
  nlohmann::json partlist;  // any JSON value; null when absent
  std::string truepath, outputfmt;
  std::vector<std::string> fileids;
  bool del = false;
  std::int64_t groupid = 0;
};

// Binds a JSON object; a body that is not an object, or a known key of another JSON type, throws
// nlohmann::json::type_error.
void from_json(const nlohmann::json& j, CommonTcReq& r);

}  // namespace dravo::controller::apis::tuchuang
