#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "files/tree/tree.h"

// The one walk of storage indexing: a tree of entries (a scope) brought in line with what a
// listing source holds, folder by folder. Sources differ in how a folder is listed, how a new
// file's content columns are found and which rows a known entry refreshes; the seen lists, the
// batched writes, the removal pass and its notices are the walk's.
namespace dravo::controller::indexing {

// One entry of a listed folder.
struct Listed {
  std::string name;
  bool folder = false;
  int64_t size = 0;
  std::string item_id;  // the store's own id (OneDrive items)
};

// One folder's listing, read entry by entry as it arrives.
class Listing {
 public:
  virtual ~Listing() = default;
  // The next entry; false at the end of the listing or when it failed.
  virtual bool Next(Listed& e) = 0;
  // True once every entry has been delivered: only then may rows of the folder be removed.
  virtual bool Complete() const = 0;
};

// What a known entry's row takes from the listing.
enum class Refresh {
  None,       // nothing changes (local disk)
  Files,      // files: updatetime, size, type (object-store listings); folders stay
  Both,       // files as above; folders updatetime, type, size 0 (Upyun, OneDrive libraries)
  Content,    // name, updatetime, type; files also extension, category, hash, content type, size
};

struct Rules {
  bool any_type = false;         // a row of either type matches an entry of its name
  bool skip_trash_files = false;  // files named "trash" are passed over as folders are
  bool skip_ds_store = false;     // ".DS_Store" files are passed over
  bool removes = true;            // rows whose entries are gone are removed
  bool objects = false;           // new rows carry their content's location in `object`
  Refresh refresh = Refresh::None;
  const char* log = "扫描文件夹: ";  // prefix of the walk's error lines
};

class Source {
 public:
  virtual ~Source() = default;
  const Rules& rules() const { return rules_; }
  // The listing of the folder at index path `relpath` ("" for the top of the tree). Null when
  // the folder cannot be listed at all (logged).
  virtual std::unique_ptr<Listing> List(const std::string& relpath) = 0;
  // The content columns of the new file row `f` (hash, size, content type) for entry `e` of
  // `listing`; throws when they cannot be had (the folder's pass then ends).
  virtual void NewFile(Listing& listing, const Listed& e, models::Files& f) = 0;
  // The second in which the listing of every folder began, when the whole tree was listed before
  // the walk (a store's folded listing); otherwise each folder's own listing tells it.
  virtual std::optional<std::time_t> ListedAt() const { return std::nullopt; }

 protected:
  explicit Source(Rules rules) : rules_(rules) {}
  Rules rules_;
};

// Walks the tree of `s` below the folder `folder_id` ("root" for the top) at index path `relpath`
// ("" or "/a/b") with `src`. New rows are written in transactions of up to a batch of rows, with
// a pause after each full batch; known rows refreshed as the source's rules say; rows whose entries
// are gone removed after a complete listing of their folder, unless they were written after it
// began. Failures are logged and end the pass of their folder; a failed batch write ends the walk.
void Walk(const files::tree::TreeScope& s, Source& src, const std::string& relpath, const std::string& folder_id);

}  // namespace dravo::controller::indexing
