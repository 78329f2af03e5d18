/*
 * Presents local disk, object stores, Upyun and OneDrive to the walk through one pair of
 * interfaces: a Source lists a folder by its path below the root, and the Listing it returns hands
 * out entries until Next is false. Object stores have no folders, so ListKeys first collects the
 * flat keys, Fold turns them into a tree, and StoreTree answers each folder from memory. The other
 * sources ask their storage when a folder is reached. Failure shows in two ways: List returns null
 * when a folder cannot be read, or Complete stays false when paging broke off midway. NewFile
 * supplies a new file's content hash, a digest of real bytes only on local disk.
 */
#include "controller/indexing/sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "drive/onedrive/client.h"
#include "drive/upyun/client.h"
#include "files/stores/stores/stores.h"
#include "log/logger.h"
#include "models/share.h"
#include "utils/paths.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::indexing {

namespace dc = files::stores::drivecommon;

// Looks the name up in index_, which holds positions in Children rather than pointers. The two
// must change together: reordering or erasing Children alone would make a lookup return the wrong
// node.
TreeNode* TreeNode::Find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : Children[it->second].get();
}

// Returns the existing node for a repeated name, so a folder shared by many keys is created once.
// The reference outlives later growth of Children, because the vector moves only the owning
// pointers, not the nodes; Fold relies on this while it descends.
TreeNode& TreeNode::Child(const std::string& name) {
  if (TreeNode* n = Find(name)) return *n;
  // The size before the push is the position the new node is about to take.
  index_.emplace(name, Children.size());
  Children.push_back(std::make_unique<TreeNode>());
  Children.back()->Path = name;
  return *Children.back();
}

// Walks each key from the root, creating folders on the way. "a//b.txt" gives "a" and then
// "b.txt": the empty part between the slashes is passed over. Nodes on the way keep the type they
// were created with; the last one is marked as a file. If a key occurs twice, the later size wins.
std::unique_ptr<TreeNode> Fold(const std::vector<KeyEntry>& entries) {
  auto root = std::make_unique<TreeNode>();
  root->Path = "/";
  for (const auto& e : entries) {
    TreeNode* node = root.get();
    bool any = false;
    std::size_t start = 0;
    while (start <= e.relpath.size()) {
      std::size_t slash = e.relpath.find('/', start);
      if (slash == std::string::npos) slash = e.relpath.size();
      if (slash > start) {
        node = &node->Child(e.relpath.substr(start, slash - start));
        any = true;
      }
      start = slash + 1;
    }
    // A key with no named part, such as "" or "/", would otherwise turn the root itself into a
    // file.
    if (!any) continue;
    node->Size = e.size;
    node->Type = "file";
  }
  return root;
}

namespace {

// A listing held whole.
class WholeListing : public Listing {
 public:
  explicit WholeListing(std::vector<Listed> entries) : entries_(std::move(entries)) {}
  bool Next(Listed& e) override {
    if (next_ >= entries_.size()) return false;
    e = entries_[next_++];
    return true;
  }
  // Holds because a source builds this listing only after its read succeeded; a failed read yields
  // no listing at all.
  bool Complete() const override { return true; }

 private:
  std::vector<Listed> entries_;
  std::size_t next_ = 0;
};

// The entries of the open folder `fd` sorted by name in byte order; takes the descriptor. Only
// real folders and regular files: symbolic links and special files (devices, pipes, sockets) are
// passed over, so a walk never follows a link and never blocks on a pipe. nullopt when the
// listing fails or is cut short: its rows must then stay.
std::optional<std::vector<Listed>> ReadFolder(int fd) {
  std::vector<Listed> out;
  // From here on the stream owns the descriptor and closedir closes it; only when fdopendir fails
  // must it be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call so that a value left by an earlier call is not taken for a failed
    // read.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        ::closedir(dir);
        return std::nullopt;
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems do not report the type in the entry itself. The lookup does not follow
    // links, so a link to a folder stays a link and is dropped below.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != DT_DIR && type != DT_REG) continue;
    Listed l;
    l.name = std::move(name);
    l.folder = type == DT_DIR;
    out.push_back(std::move(l));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

// A local folder's listing, with a descriptor of the folder for its files' content.
class LocalListing : public WholeListing {
 public:
  LocalListing(std::vector<Listed> entries, int dirfd) : WholeListing(std::move(entries)), dirfd_(dirfd) {}
  // The listing owns the descriptor, so NewFile can use it only while the listing is alive.
  // Copying is disabled because a second owner would close the same number twice.
  ~LocalListing() override { ::close(dirfd_); }
  LocalListing(const LocalListing&) = delete;
  LocalListing& operator=(const LocalListing&) = delete;
  int dirfd() const { return dirfd_; }

 private:
  int dirfd_;
};

class Local : public Source {
 public:
  explicit Local(std::string root) : Source(Rules{.skip_ds_store = true}), root_(std::move(root)) {}

  std::unique_ptr<Listing> List(const std::string& relpath) override {
    // The top folder is "" and becomes "/"; "/a" becomes "/a/".
    const std::string rel = relpath + "/";
    const int fd = utils::OpenBeneath(root_, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
      DLOG_ERROR("扫描文件夹: open " + root_ + rel + ": " + std::strerror(errno));
      return nullptr;
    }
    // A second descriptor for the files' content: the listing's own is closed with it.
    const int content = ::dup(fd);
    if (content < 0) {
      DLOG_ERROR("扫描文件夹: dup " + root_ + rel + ": " + std::strerror(errno));
      ::close(fd);
      return nullptr;
    }
    // ReadFolder consumes fd whether it succeeds or not, so the failure path below has only the
    // duplicate left to close.
    auto entries = ReadFolder(fd);
    if (!entries) {
      DLOG_ERROR("扫描文件夹: list " + root_ + rel + ": " + std::strerror(errno));
      ::close(content);
      return nullptr;
    }
    return std::make_unique<LocalListing>(std::move(*entries), content);
  }

  // The size and content hash of the regular file, opened without following a link.
  void NewFile(Listing& listing, const Listed& e, models::Files& f) override {
    // The cast is valid only for a listing made by this source's own List, which creates no other
    // type.
    const int dirfd = static_cast<LocalListing&>(listing).dirfd();
    // The name may have been replaced since the folder was read. A link now makes the open fail,
    // and a pipe opens without waiting for a writer and is then refused by the file type check.
    const int fd = ::openat(dirfd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + e.name + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw std::runtime_error("open " + e.name + ": not a regular file");
    }
    f.size = static_cast<int64_t>(st.st_size);
    utils::Error err;
    // Hashes through the open descriptor instead of looking the name up again, so size and hash
    // come from the same file even if the name is replaced meanwhile. The descriptor must stay
    // open until the hash is done.
    f.content_hash = utils::GetSha1("/proc/self/fd/" + std::to_string(fd), &err);
    ::close(fd);
    if (err) throw std::runtime_error("hash " + e.name + ": " + *err);
  }

 private:
  std::string root_;
};

class StoreTree : public Source {
 public:
  StoreTree(std::unique_ptr<TreeNode> root, int64_t libid, std::time_t listed_at)
      : Source(Rules{.objects = true, .refresh = Refresh::Files, .log = "扫描Oss: "}),
        root_(std::move(root)),
        libid_(libid),
        listed_at_(listed_at) {}

  std::unique_ptr<Listing> List(const std::string& relpath) override {
    const TreeNode* node = root_.get();
    // Starts past the leading slash. For "/a/b" the loop finds "a", then "b"; for "" it does not
    // run and the root is listed. A part that is missing ends the descent with a null node.
    std::size_t start = 1;
    while (node && start <= relpath.size()) {
      std::size_t slash = relpath.find('/', start);
      if (slash == std::string::npos) slash = relpath.size();
      node = node->Find(relpath.substr(start, slash - start));
      start = slash + 1;
    }
    if (!node) {
      DLOG_ERROR("扫描Oss: 列表中没有 " + relpath);
      return nullptr;
    }
    std::vector<Listed> entries;
    for (const auto& c : node->Children) {
      Listed l;
      l.name = c->Path;
      l.folder = c->Type == "folder";
      l.size = c->Size;
      entries.push_back(std::move(l));
    }
    return std::make_unique<WholeListing>(std::move(entries));
  }

  // The hash identifies the row, not the bytes: it joins the decimal library id and the file id,
  // so file_id must be set before this call.
  void NewFile(Listing&, const Listed&, models::Files& f) override {
    f.content_hash = utils::Sha1(std::to_string(libid_) + f.file_id);
  }
  // The whole tree was listed before the walk reached any folder, so the time that counts for
  // removals is the start of that listing, not the moment List is called.
  std::optional<std::time_t> ListedAt() const override { return listed_at_; }

 private:
  std::unique_ptr<TreeNode> root_;
  int64_t libid_;
  std::time_t listed_at_;
};

// Upyun folders, ten entries per request, fetched as the walk takes them: a folder's listing
// waits while the walk is below it, and only one page per open folder is held.
constexpr int kUpyunPage = 10;

// Borrows the client from the Upyun source that created it and must not outlive that source.
class UpyunListing : public Listing {
 public:
  UpyunListing(const drive::upyun::UpyunClient& client, std::string path) : client_(client), path_(std::move(path)) {}
  bool Next(Listed& e) override {
    // A loop rather than a single test, because a page may come back empty and still name a next
    // one. With 23 entries the pages hold 10, 10 and 3; the call after the last entry finds done_
    // set and returns false.
    while (next_ >= page_.entries.size()) {
      if (done_ || failed_) return false;
      Fetch();
    }
    const auto& f = page_.entries[next_++];
    // Clears what the caller's entry still holds from the previous call, since only some fields
    // are filled here.
    e = Listed{};
    e.name = f.name;
    e.folder = f.folder;
    e.size = f.size;
    return true;
  }
  // Meaningful once Next has returned false: done_ is already set when the last page arrives,
  // before its entries are handed out.
  bool Complete() const override { return done_ && !failed_; }

 private:
  void Fetch() {
    try {
      page_ = client_.ListFolder(path_, iter_, kUpyunPage);
    } catch (const std::exception& ex) {
      DLOG_ERROR(std::string("扫描Upyun: ") + path_ + ": " + ex.what());
      failed_ = true;
      // Emptying the page keeps next_ at or past its end, so Next sees failed_ and stops instead
      // of repeating old entries.
      page_ = {};
      return;
    }
    next_ = 0;
    iter_ = page_.next;
    if (iter_.empty()) done_ = true;
  }

  const drive::upyun::UpyunClient& client_;
  std::string path_;
  drive::upyun::FolderPage page_;
  std::size_t next_ = 0;
  std::string iter_;
  bool done_ = false, failed_ = false;
};

class Upyun : public Source {
 public:
  Upyun(std::unique_ptr<drive::upyun::UpyunClient> client, std::string root, std::string libname)
      : Source(Rules{.any_type = true, .skip_trash_files = true, .objects = true, .refresh = Refresh::Both,
                     .log = "扫描Upyun: "}),
        client_(std::move(client)),
        root_(std::move(root)),
        libname_(std::move(libname)) {}

  std::unique_ptr<Listing> List(const std::string& relpath) override {
    return std::make_unique<UpyunListing>(*client_, root_ + relpath);
  }
  // Both file_id and p_file_id must be set before this call, as the hash is built from them and
  // not from content.
  void NewFile(Listing&, const Listed&, models::Files& f) override {
    f.content_hash = utils::Sha1(libname_ + f.file_id + f.p_file_id);
  }

 private:
  std::unique_ptr<drive::upyun::UpyunClient> client_;
  std::string root_, libname_;
};

// One class serves libraries and personal drives; the library flag decides whether rows are
// removed and how known rows are refreshed.
class OneDrive : public Source {
 public:
  OneDrive(std::unique_ptr<drive::onedrive::Client> client, std::string root, bool library)
      : Source(Rules{.any_type = true,
                     .skip_trash_files = true,
                     .removes = library,
                     .objects = true,
                     .refresh = library ? Refresh::Both : Refresh::Content,
                     .log = "扫描OneDrive: "}),
        client_(std::move(client)),
        root_(std::move(root)) {}

  std::unique_ptr<Listing> List(const std::string& relpath) override {
    std::vector<drive::onedrive::FileInfo> children;
    try {
      children = client_->ListChildren(drive::request::Context(), root_ + relpath);
    } catch (const std::exception& ex) {
      DLOG_ERROR(std::string("扫描OneDrive: ") + root_ + relpath + ": " + ex.what());
      return nullptr;
    }
    std::vector<Listed> entries;
    for (const auto& c : children) {
      // An item that is neither a folder nor a file (a package, a notebook) is not indexed.
      if (!c.IsFolder() && !c.MimeType) continue;
      Listed l;
      l.name = c.Name;
      l.folder = c.IsFolder();
      l.size = static_cast<int64_t>(c.Size);
      l.item_id = c.ID;
      entries.push_back(std::move(l));
    }
    return std::make_unique<WholeListing>(std::move(entries));
  }
  void NewFile(Listing&, const Listed& e, models::Files& f) override {
    // Digest of the item id, so it stays the same when the file's content changes under that id.
    f.content_hash = utils::Sha1(e.item_id);
    f.size = e.size;
  }

 private:
  std::unique_ptr<drive::onedrive::Client> client_;
  std::string root_;
};

// Keeps the part after the prefix: with "docs/", the key "docs/a.txt" becomes "a.txt", while
// "docs/" itself and the marker "docs/sub/" are dropped. A folder that exists only as a marker
// therefore never appears in the tree.
void AddPage(const drive::s3::ListPage& page, const std::string& prefix, std::vector<KeyEntry>& out) {
  for (const auto& o : page.objects) {
    if (o.key.size() <= prefix.size() || o.key.compare(0, prefix.size(), prefix) != 0) continue;
    if (o.key.back() == '/') continue;
    out.push_back({o.key.substr(prefix.size()), o.size});
  }
}

}  // namespace

std::unique_ptr<Source> LocalSource(const std::string& root) { return std::make_unique<Local>(root); }

// Pages are gathered in a local vector, so an exception from any request discards what came
// before. Each loop passes on the position the last page gave and ends at a page that is not
// truncated.
std::vector<KeyEntry> ListKeys(const dc::DriveInfo& store, const std::string& prefix) {
  std::vector<KeyEntry> out;
  const dc::StoreKind kind = dc::ParseStoreKind(store.type);
  std::string next;
  if (kind == dc::StoreKind::Oss) {
    auto client = files::stores::stores::Oss(store, files::stores::stores::Use::Control);
    do {
      auto page = client->ListObjectsV2(prefix, next);
      AddPage(page, prefix, out);
      next = page.truncated ? page.next : "";
    } while (!next.empty());
  } else if (kind == dc::StoreKind::Obs) {
    auto client = files::stores::stores::Obs(store, files::stores::stores::Use::Control);
    do {
      auto page = client->ListObjects(store.bucket, prefix, next);
      AddPage(page, prefix, out);
      next = page.truncated ? page.next : "";
    } while (!next.empty());
  } else {
    // Every kind other than OSS and OBS ends up here, so the caller must have ruled out kinds the
    // S3 API does not serve.
    auto client = files::stores::stores::S3(store, files::stores::stores::Use::Control);
    do {
      auto page = client->ListObjectsV2(store.bucket, prefix, next);
      AddPage(page, prefix, out);
      next = page.truncated ? page.next : "";
    } while (!next.empty());
  }
  return out;
}

std::unique_ptr<Source> StoreTreeSource(std::unique_ptr<TreeNode> root, int64_t libid, std::time_t listed_at) {
  return std::make_unique<StoreTree>(std::move(root), libid, listed_at);
}

// The source takes ownership of the client, which keeps it alive for the listings that refer to
// it.
std::unique_ptr<Source> UpyunSource(std::unique_ptr<drive::upyun::UpyunClient> client, const std::string& root,
                                    const std::string& libname) {
  return std::make_unique<Upyun>(std::move(client), root, libname);
}

std::unique_ptr<Source> OneDriveSource(std::unique_ptr<drive::onedrive::Client> client, const std::string& root,
                                       bool library) {
  return std::make_unique<OneDrive>(std::move(client), root, library);
}

}  // namespace dravo::controller::indexing
