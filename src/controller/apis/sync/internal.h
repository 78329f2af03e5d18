#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "controller/apis/common.h"
#include "controller/apis/delivery/delivery.h"
#include "files/tree/tree.h"
#include "files/upload/tree.h"

namespace dravo::drive::onedrive {
class Client;
}

// What the personal and the library sync routes share (common.cpp).
namespace dravo::controller::apis::sync {

// The upload rules of every sync upload: a changed file overwrites its entry in place, nothing is
// announced, and the start tells the parent and name that the completion sends back.
inline files::upload::UploadRules SyncRules() {
  files::upload::UploadRules r;
  r.overwrite = true;
  r.notify = false;
  r.echo_place = true;
  r.thumbnail = delivery::StartLocalFileThumb;
  return r;
}

// Makes the folder `place` in the tree (on local disk beneath the tree's folder; on OneDrive in
// Graph with the policy `ployid`) and its row, and answers "添加成功". A name already taken in the
// parent answers (`taken_status`, "文件夹已存在") without an id and changes nothing.
void MakeFolder(router::Context& c, const files::tree::TreeScope& s, int64_t ployid, const files::tree::SyncPlace& place,
                int taken_status);

// Moves the entry at the index path root + `truepath` into the trash with its subtree (the tree
// core's Trash), the disk step recorded with the rows; OneDrive items follow on a background task.
// "获取错误" for an unknown root, "信息错误" when no live entry lies at the path, "删除文件失败"
// when the disk step fails. With `refuse_special` entries marked special are refused.
void TrashByPath(const files::tree::TreeScope& s, int64_t ployid, const std::string& folderid,
                 const std::string& truepath, bool refuse_special);

// Stores the spooled chunk of `form` under the index `chunkname` in the staging folder of `t` for
// (`pfid`, `hash`, MD5 of `filename`) and answers with the chunks held. The staging folder may
// hold what the drive can take beside the entry the upload overwrites. "参数错误" for a chunk
// name that is not a decimal index or texts that cannot name a staging folder.
void SaveFormChunk(router::Context& c, const files::upload::UploadTree& t, const files::upload::FormChunk& form,
                   const std::string& chunkname, const std::string& pfid, const std::string& hash,
                   const std::string& filename);

// Whether `text` holds "/" or "\".
bool HasSeparator(const std::string& text);

}  // namespace dravo::controller::apis::sync
