#include "drive/aria2list/aria2list.h"

#include "controller/database/database.h"
#include "drive/logger/logger.h"

namespace dravo::drive::aria2list {

// The supervisors come with the offline-download subsystem; until then the nodes are only read.
void Init() {
  try {
    auto rows = controller::database::GetDB().Query("select id from dravo_aria2");
    DLOG_DEBUG("remote download nodes: " + std::to_string(rows.size()));
  } catch (const std::exception&) {
    DLOG_INFO("暂无远程下载节点");
  }
}

}  // namespace dravo::drive::aria2list
