#pragma once

#include <string>
#include <string_view>

#include "database/database.h"
#include "files/tree/journal.h"
#include "files/tree/tree.h"
#include "utils/utils.h"

// Content a unit of work on a local tree prepares before it takes the tree: written into a
// scratch folder on the file system of the tree's folder (so that it is renamed into place, never
// copied again under the lock), and moved into the tree by the unit's journal once the rows that
// name it commit. A refused unit leaves nothing: the scratch folder goes with what it holds.
namespace dravo::files::tree {

// Where a local tree takes prepared content. `root` is the folder the scratch folders and the
// journal work in: the folder above the tree's own (scratch folders stay out of the tree), or the
// tree's folder itself when the one above lies on another file system, where no rename reaches;
// `folder` is the tree's folder relative to it ("/7", or "" for the tree's folder itself).
struct Place {
  std::string root, folder;
  // An entry path ("/a/b.txt") relative to `root` ("7/a/b.txt"); "." for the tree's folder.
  std::string At(std::string_view path) const;
};
// The place of the local tree `s`; its folder is made when missing (HttpError `fail` when it
// cannot be).
Place PlaceOf(const TreeScope& s, const char* fail);

// Copies the regular file `from` beneath `from_root` to the new file `to` beneath `to_root`
// (never following a link, never replacing what lies at `to`), through copy_file_range where the
// file system shares extents. The error's text on failure (a partial copy is removed).
utils::Error CopyFileBeneath(const std::string& from_root, std::string_view from, const std::string& to_root,
                             std::string_view to);

// One unit's prepared content: the scratch folder (Staging, whose removal is committed before
// anything is written) and the journals that bring its entries into the tree. The unit writes into
// Path(name) before it takes the tree; then, for each attempt of its transaction, Begin(), the
// moves it needs (Put, or Exists/Aside/Move), Record(tx) with its rows; after the commit Finish().
class Prepared {
 public:
  // HttpError `fail` when the scratch folder cannot be made.
  Prepared(const TreeScope& s, const char* fail);
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  const Place& place() const { return place_; }
  // Where the prepared item `name` lies: relative to place().root, and on disk.
  std::string Rel(std::string_view name) const;
  std::string Path(std::string_view name) const;

  // A fresh attempt of the unit's transaction: the moves recorded so far are forgotten.
  void Begin();
  // True when content lies at the entry path `path` (counting the renames recorded so far).
  bool Exists(std::string_view path) const;
  // What lies at `path` without a row goes aside into the scratch folder, and with it. Runs after
  // the commit before every move, in a journal of its own: a replay never moves aside what a move
  // of the same unit has put there.
  void Aside(std::string_view path);
  // The prepared `name` goes to the entry path `path`.
  void Move(std::string_view name, std::string_view path);
  // True when a folder (not a link to one) lies at the entry path `path` (counting the renames
  // recorded so far).
  bool IsFolder(std::string_view path) const;
  // True when the entry path `path` lies in the tree's folder also after following the links of
  // the part of it that exists (a move into place never goes through a link that leads out).
  bool Beneath(std::string_view path) const;
  // The prepared file `name` takes the entry path `path`: the folder that holds it is made when it
  // is missing on disk (the rows say it is there), and what lies at `path` without a row goes
  // aside first. HttpError `fail` (before anything is recorded) when something other than a folder
  // lies where that folder belongs, or the path leads out of the tree's folder.
  void Put(std::string_view name, std::string_view path);
  // In the unit's transaction: the scratch folder is handed to the moves (removed after them) and
  // both journals are recorded. Throws DatabaseError.
  void Record(database::Executor& tx);
  // After the commit: the steps run, the content aside first. The first failure's text (the
  // steps left stay recorded for the next start).
  utils::Error Finish(database::Executor& db);

 private:
  const char* fail_;
  Place place_;
  Staging staging_;
  Journal aside_, moves_;
};

}  // namespace dravo::files::tree
