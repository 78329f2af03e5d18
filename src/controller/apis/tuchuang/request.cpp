/*
 * Fills the image-hosting request record from a JSON body, key by key, and throws at the first
 * value that does not bind, so a caller must not use a record whose binding threw.
 */
#include "controller/apis/tuchuang/request.h"

#include "router/common_post.h"

namespace dravo::controller::apis::tuchuang {

void from_json(const nlohmann::json& j, CommonTcReq& r) {
  using namespace router::bind;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "body must be a JSON object", &j);
  Int(j, "id", r.id);
  Text(j, "keywords", r.keywords);
  Int(j, "limit", r.limit);
  Text(j, "order_by", r.order_by);
  Text(j, "order_direction", r.order_direction);
  Text(j, "p_file_id", r.p_file_id);
  Int(j, "page", r.page);
  Int(j, "tcid", r.tcid);
  Text(j, "filehash", r.filehash);
  Int(j, "filesize", r.filesize);
  Text(j, "folderid", r.folderid);
  Text(j, "folderpath", r.folderpath);
  // The drive id is text here, unlike the sync routes' record, where it is a number.
  Text(j, "driveid", r.driveid);
  Text(j, "filetype", r.filetype);
  Text(j, "filename", r.filename);
  Text(j, "pfileid", r.pfileid);
  Text(j, "extension", r.extension);
  Text(j, "fileid", r.fileid);
  Text(j, "uploadid", r.uploadid);
  // Copied without a type check, so a route that reads it must check its shape itself.
  if (auto it = j.find("partlist"); it != j.end()) r.partlist = *it;
  Text(j, "truepath", r.truepath);
  Text(j, "outputfmt", r.outputfmt);
  Texts(j, "fileids", r.fileids);
  Bool(j, "del", r.del);
  Int(j, "groupid", r.groupid);
}

}  // namespace dravo::controller::apis::tuchuang
