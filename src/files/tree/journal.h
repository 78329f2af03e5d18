#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "utils/utils.h"

// Disk changes that follow row changes, kept in step across a crash.
//
// A unit of work that changes rows and local content records its disk steps in dravo_journal in
// its own transaction, so that the new rows and the promise of the disk change commit together.
// The steps run after the commit, in order, and their record goes once they are done. A process
// killed in between leaves them recorded; FinishPending runs them at the next start, before the
// server serves. Every step can run again: it may have happened partly or fully before the kill.
//
// Content that gets its rows only later (an archive being extracted, files being copied) is
// written into a staging folder whose removal is recorded first and committed on its own: until
// the rows and the moves into the tree commit, a crash leaves nothing behind but the staging
// folder, which the next start removes. A job that gives its entries their rows in several
// transactions moves each batch out in the batch's own unit (Staging::Renew).
namespace dravo::files::tree {


class Journal {
 public:
  // Steps on paths relative to `root` (the folder of a tree, or the folder of a storage policy).
  explicit Journal(std::string root);

  // Renames `from` to `to` (a file or a whole folder); nothing at `to` is ever replaced. Done
  // when `from` is gone and `to` is there. A replay at the next start that finds both keeps what lies at `to` (the
  // rows' content), takes into a folder what only `from` holds and removes the rest of `from`.
  void Rename(std::string from, std::string to);
  // Removes `rel` with everything below it.
  void Remove(std::string rel);
  // Makes the folder `rel` with its missing parents.
  void Mkdir(std::string rel);

  bool empty() const { return steps_.empty(); }
  const std::string& root() const { return root_; }
  // Where the content that the recorded renames will bring to `rel` lies now: `rel` with the
  // renames undone, newest first. Lets a unit of several steps check the disk before it commits.
  std::string Before(std::string_view rel) const;
  // True when something (a file, folder or link) lies at Before(rel).
  bool Exists(std::string_view rel) const;

  // Writes the steps into the unit's transaction. Throws DatabaseError.
  void Record(database::Executor& tx);
  // After the commit: runs the steps in order and deletes their record. Returns the first
  // failure's text; that step and the ones after it stay recorded for the next start.
  utils::Error Finish(database::Executor& db);
  // Deletes the record without running anything (a unit that hands its steps to another).
  void Forget(database::Executor& db);

 private:
  friend class Staging;
  struct Step {
    std::string op, src, dst;
  };
  std::string root_;
  std::string batch_;
  std::vector<Step> steps_;
};

// The id this server signs its journal rows with, the same at every start and under any host
// name: kept in "data/serverid" of the program folder, written at the first start (as the digest
// of host name and folder that named the server before, so older rows stay its own). Servers
// sharing one database each finish only their own steps (the paths they name lie on their own
// disks).
const std::string& ServerId();

// A disk step that can never be done, as the administrators see it: a rename whose source is gone
// before its destination was reached (content removed from the disk by other means). The journal
// resolves such a step at once (it is not tried again at every start) and records it here, with
// the server that met it, the step's folder, kind and paths, and what happened.
struct StorageProblem {
  int64_t id = 0;
  std::string server, root, op, src, dst, msg;
  int64_t addtime = 0;
};
// The recorded problems, newest first, `limit` (20 when not above 0) of page `page` (from 1), and
// their number in `total`. Throws DatabaseError.
std::vector<StorageProblem> StorageProblems(database::Executor& db, int64_t page, int64_t limit, int64_t& total);
// Forgets the problem `id` once the administrator has seen to it; false when there is none.
// Throws DatabaseError.
bool DismissStorageProblem(database::Executor& db, int64_t id);

// Start-up: runs the steps this server recorded (ServerId) for every unit, oldest first; rows
// without a server id (written before rows were signed) are taken over first; rows of ops other
// than the journal's own (the promises of jobs) are left to their jobs. A unit whose step fails keeps
// that step and the ones after it (logged, tried again at the next start); the others go on. A
// step that can never be done is recorded as a StorageProblem and counts as done.
// Returns the number of units finished.
int FinishPending(database::Executor& db);
// The same for the rows of another server of a cluster that is gone (its lock lapsed): the
// server holding the site lease finishes them, the shared folder being the same on every server.
int FinishPending(database::Executor& db, const std::string& server);

// A scratch folder beneath a policy's folder (".staging/<random>") for content that gets its
// rows only later. Open() records and commits its removal before anything is written; the
// destructor removes it with its record unless Adopt() handed it to the unit that commits the
// rows. The record's commit does not wait for the disk (TxMode::Replayable): a killed process
// keeps it, and the next commit that waits makes it durable. A power cut may lose it while the
// staged content stays; the first Open of each folder in a process sweeps such entries away
// (SweepUnrecorded).
class Staging {
 public:
  // `root` is the folder of the storage policy (the parent of the users' folders). Given the names
  // of its `entries`, the staging is flat: no folder of its own, only the entries, each a file
  // beside it in ".staging" (Entry), whose removals are recorded one by one. A folder made and
  // removed for every small upload costs more than the rest of the upload on ext4.
  explicit Staging(std::string root, std::vector<std::string> entries = {});
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Records the removal and makes the folder; the error's text on failure.
  utils::Error Open(database::DB& db);
  // The folder relative to the root (".staging/<random>") and on disk.
  const std::string& rel() const { return rel_; }
  std::string Path() const { return root_ + "/" + rel_; }
  // Where the entry `name` lies relative to the root: "<rel>/<name>", or "<rel>.<name>" when the
  // staging is flat (`name` one of its entries).
  std::string Entry(std::string_view name) const;
  // Inside the transaction of the rows: the staging folder's own record goes, and `moves`
  // (renames out of it, then its removal, added here) takes over.
  void Adopt(database::Executor& tx, Journal& moves);
  // Inside the transaction of one batch of rows whose entries `moves` takes out of the folder
  // while more batches are to come: after `moves` is recorded, the folder's removal is recorded
  // again, behind it, so that a replay brings the batch's entries into the tree before it
  // removes what is left.
  void Renew(database::Executor& tx);
  // The transaction of Adopt() committed: the folder is left to `moves`.
  void Committed() { adopted_ = true; }

 private:
  // What the staging's removal takes: its folder, or each of its entries when flat.
  std::vector<std::string> Removed() const;
  std::string root_, rel_;
  std::vector<std::string> entries_;
  Journal removal_;
  bool open_ = false, adopted_ = false;
};

// Removes the entries of `root`/.staging that no journal row removes (their record was lost to a
// power cut) and that have been untouched for `min_age`; returns how many went. Every staged
// entry has its removal recorded before it is made and keeps a recorded removal until it is
// gone, on every server sharing the database. Throws DatabaseError.
int SweepUnrecorded(database::Executor& db, const std::string& root, std::chrono::seconds min_age, std::time_t now);

// A test hook: when the environment variable DRAVO_CRASH_AT is "<name>:<n>" (":<n>" may be
// left out for 1), the n-th pass of the process through the point `name` kills the process
// with SIGKILL, as a power cut or `kill -9` would.
void CrashPoint(const char* name);

// A test hook: when the environment variable DRAVO_GATE_AT is "<name>:<n>", requests that reach
// the point `name` wait there until n of them have arrived, and then go on together; the next n
// are held the same way. Tests use it to release several clients into one unit of work at once.
void Gate(const char* name);

}  // namespace dravo::files::tree
