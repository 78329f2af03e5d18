#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drive/onedrive/client.h"

// OneDrive work of the tree operations: the item renames and moves that follow a committed row
// change. They run after the commit on a task of their own and report only through the log.
namespace dravo::controller::apis::filetree {

// One item to move or rename: from its current location into `parent` under `name`; on success
// the row `rowid` of `table` records parent + "/" + name as its `object`.
struct OneDriveMove {
  std::string from;
  std::string parent;
  std::string name;
  int64_t rowid = 0;
  bool library = false;
};

// The policy of a OneDrive drive by id, checked to be of kind "onedrive", and a client built from
// it. Throws router::HttpError "获取策略错误" or "无法初始化 OneDrive 客户端".
drive::onedrive::PolicyFields OneDrivePolicy(int64_t ployid);

// Starts the moves in order on one background task with a client of its own.
void StartOneDriveMoves(const drive::onedrive::PolicyFields& policy, std::vector<OneDriveMove> moves);

}  // namespace dravo::controller::apis::filetree
