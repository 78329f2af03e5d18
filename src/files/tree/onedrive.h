#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drive/onedrive/client.h"

// OneDrive work of the tree operations: the item renames and moves that follow a committed row
// change run after the commit on a task of their own and report only through the log.
namespace dravo::files::tree {

// One item to rename or move: from its drive path into the folder `parent` under `name`; on
// success its new path, parent + "/" + name, becomes the `object` of row `rowid` (of
// dravo_libfiles when `libid` > 0, else of dravo_files).
struct OneDriveMove {
  std::string from;
  std::string parent;
  std::string name;
  int64_t rowid = 0;
  int64_t libid = 0;
  bool rename = false;  // RenameItem in place, else MoveItem (which makes a missing trash folder)
};

// A client for the storage policy `ployid`, which must be of kind "onedrive". Throws
// utils::HttpError "获取策略错误" or "无法初始化 OneDrive 客户端".
std::unique_ptr<drive::onedrive::Client> OneDriveClient(int64_t ployid);

// Renames or moves one item, then records its new path in the row; when Graph refuses, no row
// changes. Throws drive::onedrive::Error (a failed row write too).
void MoveOneDriveItem(drive::onedrive::Client& client, const drive::request::Context& ctx, const OneDriveMove& m);

// Runs the moves in order on one background task with a copy of `client` (an item moved into a
// folder that an earlier move of the same list still has to move reaches its place in turn), or,
// `now`, on the caller's thread before it returns. A failed move is logged either way.
void StartOneDriveMoves(const drive::onedrive::Client& client, std::vector<OneDriveMove> moves, bool now = false);

}  // namespace dravo::files::tree
