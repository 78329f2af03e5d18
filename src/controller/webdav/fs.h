#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace dravo::router {
class Context;
}

// The seam between the WebDAV protocol and what a drive stores: one drive's tree as the protocol
// sees it, below the folder of the signed-in account. The protocol (handler.h) makes every check
// a request needs (locks, preconditions, Depth, names, the destination, the room left) and then
// asks the file system for one step; the file systems (disk.h, stores.h) carry the step out
// through the tree's units, so that a WebDAV change is journaled, announced, counted and locked
// as a change made on any other road.
//
// Paths are request paths below "/webdav", cleaned (SlashClean): "/" is the account's folder.
// Every step answers 0 on success, else the HTTP status of its failure.
namespace dravo::controller::webdav {

struct Entry {
  std::string name;  // the last element ("" for the account's folder)
  bool folder = false;
  int64_t size = 0;
  int64_t modified_ns = 0;   // nanoseconds since 1970
  std::string content_type;  // as stored; empty where the file system computes it
};

// Answer of Write with `only_new` when something is at the path already.
inline constexpr int kAlreadyThere = 200;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual std::optional<Entry> Stat(const std::string& path) = 0;
  // The entries of the folder `path`, in the order the tree lists them.
  virtual std::vector<Entry> List(const std::string& path) = 0;
  // The same entries handed to `visit` one at a time, as they are read where the file system can
  // (a listing is then never held whole).
  virtual void Each(const std::string& path, const std::function<void(Entry&)>& visit) {
    for (auto& e : List(path)) visit(e);
  }
  // True when the entry at `path` is held by a feature: it is never moved, replaced or removed.
  virtual bool Held(const std::string& path) = 0;
  // The content type of the file `e` at `path` (getcontenttype).
  virtual std::string ContentType(const std::string& path, const Entry& e) = 0;
  // The bytes the drive can still take (the drive's capacity less what it holds).
  virtual int64_t Room() = 0;

  // Sends the content of the file `e` at `path` (the ETag and the preconditions are answered).
  virtual int Read(router::Context& ctx, const std::string& path, const Entry& e) = 0;
  // Makes the folder `path` (its parent is a folder, nothing is at `path`).
  virtual int MakeFolder(const std::string& path) = 0;
  // Writes the file `path` from `body` (`declared` bytes, -1 unknown) in place of the file `old`
  // (nullopt: nothing is there). With `only_new` an entry found at `path` meanwhile stays as it
  // is and kAlreadyThere is answered.
  virtual int Write(const std::string& path, std::istream& body, int64_t declared, const std::optional<Entry>& old,
                    bool only_new) = 0;
  // Removes `path` with everything below it for good.
  virtual int Remove(const std::string& path) = 0;
  // Copies `src` (the entry `e`; with `deep` everything below it) to `dst`, in place of
  // `in_way` (nullopt: `dst` is free): a file copied onto a file takes that file's place and
  // row; anything else in the way goes to the trash first.
  virtual int Copy(const std::string& src, const Entry& e, const std::string& dst, const std::optional<Entry>& in_way,
                   bool deep) = 0;
  // Moves `src` to `dst`; what is in the way goes to the trash first.
  virtual int Move(const std::string& src, const std::string& dst, const std::optional<Entry>& in_way) = 0;

  // What differs between the drives, as values:
  // MKCOL of a folder that is there answers 201 (object stores: clients that make each folder of
  // a path in turn find it made) instead of 405.
  virtual bool FolderThereIsMade() const = 0;
  // LOCK of a name where nothing is makes the locked empty file there (disk: the file and its row
  // exist whether or not the client writes before it unlocks); object stores make nothing.
  virtual bool LockMakesFile() const = 0;
};

}  // namespace dravo::controller::webdav
