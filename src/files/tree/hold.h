#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "database/held.h"
#include "files/tree/tree.h"

// What a unit of work on a tree holds through its disk step, and the paths the disk can keep.
namespace dravo::files::tree {

// Holds a tree (or two) for one whole unit of work: taken before the unit's transaction begins and
// kept until its disk steps after the commit are done, so that no other unit of the same tree
// runs between a commit and its disk step, and the disk steps of one tree follow the order of
// the commits. Every unit that takes the tree's lock (LockTree) and has disk steps runs inside
// one, on its session (db()). MySQL: a named lock of the database server (GET_LOCK) on that
// session, which every server of a site waits for and which goes with the connection; SQLite
// (one server): a lock of the process. A thread that holds a tree already holds it again at no
// cost. A lock not had within 50 s answers the database's unavailability.
class TreeHold {
 public:
  explicit TreeHold(const TreeScope& s);
  // Both trees (a move between libraries).
  TreeHold(const TreeScope& a, const TreeScope& b);
  // Every tree of `trees` (a save from several sharers' drives), in one order for every hold.
  explicit TreeHold(const std::vector<TreeScope>& trees);
  ~TreeHold();
  TreeHold(const TreeHold&) = delete;
  TreeHold& operator=(const TreeHold&) = delete;
  // The session the unit runs its transaction and its journal on.
  database::Session& db() { return *session_; }

 private:
  void Take(const std::string& key);
  void Release();
  std::optional<database::Session> session_;
  std::vector<std::string> taken_;  // the keys this hold took, in order
};

// The path rule of local trees: content at a path longer than the disks keep (kMaxPathBytes bytes
// with the tree's folder) is refused with HttpError "名称过长" before anything is made.
inline constexpr std::size_t kMaxPathBytes = 4095;
void CheckPathLength(const TreeScope& s, std::string_view path);
}  // namespace dravo::files::tree
