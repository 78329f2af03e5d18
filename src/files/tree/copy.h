#pragma once

#include <string>
#include <vector>

#include "files/stores/drivecommon/drivecommon.h"
#include "files/tree/tree.h"

// The one subtree copy of the trees: entries and everything below them copied into a folder of
// a tree, as one unit of work, for every road that copies (a WebDAV COPY on local disk and on the
// stores, a save from a share).
namespace dravo::files::tree {

// One entry to copy: the tree it lies in (on local disk its `root` is where its content lies) and
// its row as the caller read it. It is copied only while it is still live at that path.
struct CopySource {
  TreeScope tree;
  models::Files entry;
};

// What a copy answers, by what refused it (the quota's refusal is always "存储空间容量不足").
struct CopyRefusals {
  // An entry is no longer live where the caller read it, or kept changing while it was copied.
  const char* gone = "文件错误1";
  // The target folder is no live folder of the tree.
  const char* target = "移入文件夹错误";
  // Local disk: the target folder has a row but no folder on disk.
  const char* no_folder = "转存文件失败1";
  // The name given (CopyOptions::name) is taken by a row.
  const char* taken = "已存在该名称";
  // Local disk: something lies on disk where a copy would go; nothing there is ever replaced.
  const char* in_way = "转存文件失败3";
  // The content of an entry cannot be copied (missing on disk, refused by OneDrive), or its move
  // into place after the commit failed (the step stays recorded for the next start).
  const char* content = "转存文件失败3";
  // A row or a scratch folder of the unit failed.
  const char* failed = "转存文件失败1";
};

struct CopyOptions {
  // The name of the copy of the one entry given: it must be free. Empty: each copy keeps its
  // entry's name, or takes the timestamp rename when a row of the target holds it.
  std::string name;
  // Everything below the copied folders too; else folders are copied alone.
  bool deep = true;
  // A "download" notice for every entry copied; else for the copies of the entries given only.
  bool notify_each = true;
  // OneDrive: the row of a copied folder names its item (else it names none).
  bool folder_items = false;
  CopyRefusals msgs;
};

// Copies `from` (each entry with, when `o.deep`, everything below it) into the live folder `into`
// of the tree `s` ("root" for its top), as one unit of work:
// - heavy bytes first, before any lock: on local disk every file is copied into a scratch folder
//   on the file system of the tree's folder (the source trees held meanwhile only while their
//   rows are read, so that no unit of them is between its commit and its disk step);
// - then, holding the target's and the sources' trees (TreeHold) and in one transaction under
//   their locks: the entries and their subtrees read again in one snapshot (changed since they
//   were prepared: prepared again, a bounded number of times, then refused with `o.msgs.gone`;
//   a source purged meanwhile is thus copied whole or refused), one room check for every byte the
//   copy adds (RequireRoom), the target folder, the names, on OneDrive the folders made and the
//   files copied by Graph, the rows, and the journaled moves of the prepared copies into place;
// - after the commit, still holding the trees, the moves; then the notices.
// Object stores copy rows only: each copy names its source's object. A refused or failed copy
// leaves no row and no byte. A unit MariaDB ends for a deadlock or a lock wait runs again.
// `store` is the target tree's storage (its `ployid` for OneDrive). Returns the rows made,
// parents before their children.
std::vector<models::Files> CopyEntries(const TreeScope& s, const files::stores::drivecommon::DriveInfo& store,
                                       const std::vector<CopySource>& from, const std::string& into,
                                       const CopyOptions& o = {});

}  // namespace dravo::files::tree
