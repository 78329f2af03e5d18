#include "controller/webdav/copy.h"

#include "controller/webdav/common.h"
#include "log/logger.h"
#include "utils/error.h"

namespace dravo::controller::webdav {

namespace {

// The unit's refusals a COPY answers by kind; WebDAV never shows their texts.
constexpr const char* kChanged = "复制源或目标已改变";
constexpr const char* kTaken = "复制目标已存在";
constexpr const char* kFailed = "复制失败";

}  // namespace

files::tree::CopyOptions DavCopyOptions(const std::string& name, bool deep) {
  files::tree::CopyOptions o;
  o.name = name;
  o.deep = deep;
  o.notify_each = false;
  o.folder_items = true;
  o.msgs.gone = kChanged;
  o.msgs.target = kChanged;
  o.msgs.no_folder = kChanged;
  o.msgs.taken = kTaken;
  o.msgs.in_way = kTaken;
  o.msgs.content = kFailed;
  o.msgs.failed = kFailed;
  return o;
}

int CopyFailure(const std::exception& e, const std::string& disk) {
  if (const auto* h = dynamic_cast<const utils::HttpError*>(&e)) {
    // A COPY refused for a name in use answers 412 (the destination is there), not MKCOL's 405.
    using utils::Refusal;
    const int status = h->kind == Refusal::kConflict ? 409 : h->kind == Refusal::kNameTaken ? 412 : h->http == 503 ? 503 : 0;
    if (status != 0) {
      DLOG_INFO("webdav: 复制未完成: " + h->msg + " " + h->detail);
      return status;
    }
  }
  return WriteFailure(e, kFailed, disk);
}

}  // namespace dravo::controller::webdav
