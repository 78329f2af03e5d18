#include "controller/webdav/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <istream>
#include <memory>
#include <sstream>

#include "controller/webdav/common.h"
#include "controller/webdav/dir.h"
#include "controller/webdav/props.h"
#include "controller/webdav/xml.h"
#include "database/database.h"
#include "database/unit.h"
#include "files/access/drive.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "models/models.h"
#include "router/context.h"
#include "router/delivery.h"
#include "router/mime.h"
#include "utils/paths.h"
#include "utils/unique_fd.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::webdav {

namespace {

namespace ft = apis::filetree;
using router::HttpError;

constexpr int kLocalVariant = 1;
constexpr std::size_t kMaxInfinite = 10000;
constexpr int kMaxCopyDepth = 1000;
// Uploads in progress lie beside their target under this prefix; listings leave them out.
constexpr std::string_view kPartPrefix = ".dravo-put-";

struct Request {
  router::Context& ctx;
  const models::Webdav& acct;
  models::Drive drive;
  ft::TreeScope scope;
  Dir dir;
  std::shared_ptr<LockSystem> locks;
};

std::string IndexPath(const Request& r, const std::string& rp) {
  const std::string clean = SlashClean(rp);
  return clean == "/" ? r.acct.path : r.acct.path + clean;
}

void SplitPath(const std::string& clean, std::string& parent, std::string& name) {
  const auto slash = clean.rfind('/');
  parent = slash == std::string::npos || slash == 0 ? "/" : clean.substr(0, slash);
  name = slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// Names that are not in the namespace: the drive's trash folder (for an account of the drive's
// top) and uploads in progress.
bool Hidden(const Request& r, const std::string& rp) {
  const std::string clean = SlashClean(rp);
  if (r.acct.path.empty() && (clean == "/trash" || clean.rfind("/trash/", 0) == 0)) return true;
  const auto slash = clean.rfind('/');
  return clean.compare(slash + 1, kPartPrefix.size(), kPartPrefix) == 0;
}

std::optional<FileInfo> StatOf(const Request& r, const std::string& rp) {
  if (Hidden(r, rp)) return std::nullopt;
  return r.dir.Stat(rp);
}

std::optional<models::Files> RowAt(database::Executor& db, const Request& r, const std::string& ip) {
  if (ip.empty()) return std::nullopt;
  return ft::FindByPath(db, r.scope, ip);
}

// The folder row new rows go under; nullopt when the folder has no row (disk only).
std::optional<ft::Target> TargetAt(database::Executor& db, const Request& r, const std::string& ip) {
  if (ip.empty()) return ft::Target{};
  auto row = RowAt(db, r, ip);
  if (!row || row->type != "folder") return std::nullopt;
  return ft::Target{row->file_id, row->deep, ip};
}

int NameStatus(const std::string& name) {
  if (!ft::AcceptableName(name)) return 400;
  try {
    ft::CheckEntryName(name);
  } catch (const HttpError&) {
    return 403;
  }
  return 0;
}

std::string ContentTypeOf(const Request& r, const std::string& rp, const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string t = router::TypeByExtension(name.substr(dot));
    if (!t.empty()) return t;
  }
  const int fd = r.dir.Open(rp, O_RDONLY);
  if (fd < 0) return "application/octet-stream";
  char head[512];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  std::string t = router::SniffContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
  return t.empty() ? "application/octet-stream" : t;
}

Resource ResourceOf(const Request& r, const std::string& rp, const FileInfo& f, bool root) {
  Resource res;
  res.collection = f.dir;
  res.root = root;
  res.name = f.name;
  res.size = f.size;
  res.modified_ns = f.modified_ns;
  const Request* rq = &r;
  res.content_type = [rq, rp, name = f.name] { return ContentTypeOf(*rq, rp, name); };
  return res;
}

// The entity tag of a request path now (the form of getetag and every ETag header).
std::optional<std::string> CurrentETag(const Request& r, const std::string& rp) {
  auto st = StatOf(r, rp);
  if (!st) return std::nullopt;
  if (st->dir) return std::string();
  return ETagOf(ResourceOf(r, rp, *st, false));
}

ETagFinder ETags(const Request& r) {
  return [&r](const std::string& rp) { return CurrentETag(r, rp); };
}

std::string Join(const std::string& rp, const std::string& name) {
  std::string base = SlashClean(rp);
  return base == "/" ? "/" + name : base + "/" + name;
}

int Options(Request& r, const std::string& rp) {
  auto st = StatOf(r, rp);
  return AnswerOptions(r.ctx, st.has_value(), st && st->dir);
}

int Get(Request& r, const std::string& rp) {
  auto st = StatOf(r, rp);
  if (!st) return 404;
  if (st->dir) return 405;
  const int fd = r.dir.Open(rp, O_RDONLY);
  if (fd < 0) return 404;
  const std::string etag = ETagOf(ResourceOf(r, rp, *st, false));
  // If-None-Match is the delivery routine's, against the same tag.
  if (Preconditions(r.ctx, etag) == 412) {
    ::close(fd);
    return 412;
  }
  r.ctx.SetHeader("ETag", etag);
  router::FileReply reply;
  reply.user_content = true;
  if (const auto dot = st->name.rfind('.'); dot != std::string::npos)
    reply.content_type = router::TypeByExtension(st->name.substr(dot));
  const bool served = router::ServeFile(r.ctx, fd, reply);
  ::close(fd);
  return served ? 0 : 404;
}

int ServePropfind(Request& r, const std::string& rp) {
  auto target = StatOf(r, rp);
  if (!target) return 404;
  const auto depth = ParseDepth(r.ctx.Header("Depth"));
  if (!depth) return 400;
  auto body = XmlBody(r.ctx);
  if (!body) return 413;
  Propfind pf;
  std::string error;
  if (int st = ReadPropfind(*body, pf, error)) return st;

  struct Item {
    std::string rp;
    FileInfo info;
  };
  std::vector<Item> items{{SlashClean(rp), *target}};
  // `at` is a copy: the list it came from grows while the walk runs.
  std::function<bool(std::string, int)> walk = [&](std::string at, int d) {
    auto list = r.dir.List(at);
    if (!list) return true;
    for (auto& f : *list) {
      const std::string child = Join(at, f.name);
      if (Hidden(r, child)) continue;
      if (items.size() > kMaxInfinite) return false;
      const bool dir = f.dir;
      items.push_back({child, std::move(f)});
      if (dir && d < 0 && !walk(child, d)) return false;
    }
    return true;
  };
  if (target->dir && *depth != 0) {
    if (!walk(items[0].rp, *depth) || (*depth < 0 && items.size() > kMaxInfinite + 1)) {
      r.ctx.Data(403, "text/xml; charset=utf-8",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/>"
                 "</D:error>");
      return 0;
    }
  }
  MultistatusWriter w([&]() -> std::ostream& { return r.ctx.Stream(207, "text/xml; charset=utf-8"); });
  for (const auto& it : items) {
    const bool root = it.rp == "/";
    const Resource res = ResourceOf(r, it.rp, it.info, root);
    std::vector<Propstat> groups;
    if (pf.propname) {
      Propstat g;
      for (auto& n : PropNames(res)) g.props.push_back({n, "", ""});
      groups.push_back(std::move(g));
    } else if (pf.allprop) {
      groups = AllProp(res, pf.include);
    } else {
      groups = Props(res, pf.prop);
    }
    std::string href = std::string(kPrefix) + (root ? "/" : it.rp);
    if (it.info.dir && !root) href += "/";
    w.Write(MakePropstatResponse(href, std::move(groups)));
  }
  w.Close();
  return 0;
}

int ServeProppatch(Request& r, const std::string& rp) {
  LockHold hold;
  if (int st = ConfirmLocks(r.ctx, *r.locks, rp, "", hold, ETags(r))) return st;
  if (!StatOf(r, rp)) return 404;
  auto body = XmlBody(r.ctx);
  if (!body) return 413;
  std::vector<Proppatch> patches;
  std::string error;
  if (int st = ReadProppatch(*body, patches, error)) return st;
  MultistatusWriter w([&]() -> std::ostream& { return r.ctx.Stream(207, "text/xml; charset=utf-8"); });
  w.Write(MakePropstatResponse(r.ctx.Path(), Patch(patches)));
  w.Close();
  return 0;
}

// A file being written beside its target; removed unless it was renamed into place.
struct Part {
  const Dir& dir;
  std::string rp;
  bool placed = false;
  ~Part() {
    if (!rp.empty() && !placed) dir.RemoveAll(rp);
  }
};

// Renames `from` over `to` in the same folder (both request paths); with `replace` false, an
// entry at `to` stays and the rename fails with EEXIST.
bool RenameOver(const Request& r, const std::string& parent, const std::string& from, const std::string& to,
                bool replace = true) {
  const int pfd = r.dir.Open(parent, O_PATH | O_DIRECTORY);
  if (pfd < 0) return false;
  const int rc = ::renameat2(pfd, from.c_str(), pfd, to.c_str(), replace ? 0 : RENAME_NOREPLACE);
  const int err = errno;
  ::close(pfd);
  errno = err;
  return rc == 0;
}

// Answer of WriteFile with `only_new` when something is at the path already.
constexpr int kAlreadyThere = 200;

// Writes the file `rp` from `in` through a part file renamed over it once the row is written.
// 0, or the status of the failure. With `only_new`, an entry found at `rp` (before or while
// writing) is left as it is and kAlreadyThere answered.
int WriteFile(Request& r, const std::string& rp, std::istream& in, bool& created, bool only_new = false) {
  const std::string clean = SlashClean(rp);
  std::string parent_rp, name;
  SplitPath(clean, parent_rp, name);
  if (int st = NameStatus(name)) return st;
  auto parent = StatOf(r, parent_rp);
  if (!parent || !parent->dir) return 409;
  auto old = StatOf(r, clean);
  if (old && only_new) return kAlreadyThere;
  if (old && old->dir) return 405;
  created = !old;

  Part part{r.dir, Join(parent_rp, std::string(kPartPrefix) + utils::GetRandomString(12))};
  const int fd = r.dir.Open(part.rp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    part.rp.clear();
    return 500;
  }
  std::vector<char> buf(1 << 20);
  int64_t size = 0;
  bool failed = false;
  while (!failed) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = in.gcount();
    if (got <= 0) break;
    size += got;
    for (std::streamsize off = 0; off < got;) {
      const ssize_t n = ::write(fd, buf.data() + off, static_cast<std::size_t>(got - off));
      if (n <= 0) {
        failed = true;
        break;
      }
      off += n;
    }
  }
  if (in.bad()) failed = true;
  if (::close(fd) != 0) failed = true;
  if (failed) return 500;

  auto& db = database::GetDB();
  const std::string ip = IndexPath(r, clean);
  auto row = RowAt(db, r, ip);
  const int64_t growth = size - (row ? row->size : (old ? old->size : 0));
  if (growth > 0) {
    const int64_t used = models::GetHasUseed(db, std::to_string(r.acct.uid), std::to_string(r.acct.driveid));
    if (r.drive.capacity + r.drive.addition - used < growth) return 507;
  }
  utils::Error herr;
  const std::string hash = util::GetSha1(r.dir.Path(part.rp), &herr);
  if (herr) return 500;
  const std::string part_name = part.rp.substr(part.rp.rfind('/') + 1);
  bool taken = false;
  try {
    const auto t = TargetAt(db, r, IndexPath(r, parent_rp));
    std::optional<models::Files> written;
    database::InTransaction(db, {}, [&](database::Transaction& tx) {
      const int64_t now = std::time(nullptr);
      if (row) {
        tx.Exec("update dravo_files set updatetime=?,content_hash=?,content_hash_name='sha1',size=? where id=?", now,
                hash, size, row->id);
        written = *row;
        written->updatetime = now;
        written->content_hash = hash;
        written->content_hash_name = "sha1";
        written->size = size;
      } else if (t) {
        models::Files f = ft::NewFileRow(ft::NewFileId(), t->id, *t, name);
        f.content_hash = hash;
        f.content_hash_name = "sha1";
        f.content_type = util::GetContentType(f.file_extension);
        f.size = size;
        ft::InsertEntry(tx, r.scope, f);
        written = f;
      }
      // The old file is replaced only once its row is: a failure before leaves both as they were.
      if (!RenameOver(r, parent_rp, part_name, name, !only_new)) {
        taken = only_new && errno == EEXIST;
        throw HttpError("写入文件失败", "rename over " + clean);
      }
      part.placed = true;
    });
    // Open browsers and sync clients see the new content as they see an upload's.
    if (written) ft::SendNotices(r.scope, {{ws::kFileSyncDownload, ft::SyncEntry(*written, written->path)}});
  } catch (const std::exception& e) {
    if (taken) return kAlreadyThere;
    DLOG_ERROR("webdav: 写入文件失败: " + std::string(e.what()));
    return 500;
  }
  return 0;
}

int Put(Request& r, const std::string& rp) {
  if (rp.empty() || rp.back() == '/' || SlashClean(rp) == "/") return 405;
  LockHold hold;
  if (int st = ConfirmLocks(r.ctx, *r.locks, rp, "", hold, ETags(r))) return st;
  if (int st = Preconditions(r.ctx, CurrentETag(r, rp))) return st;
  bool created = false;
  if (int st = WriteFile(r, rp, r.ctx.Body(), created)) return st;
  if (auto st = r.dir.Stat(rp)) r.ctx.SetHeader("ETag", ETagOf(ResourceOf(r, rp, *st, false)));
  return created ? 201 : 204;
}

int Mkcol(Request& r, const std::string& rp) {
  LockHold hold;
  if (int st = ConfirmLocks(r.ctx, *r.locks, rp, "", hold, ETags(r))) return st;
  if (r.ctx.ContentLength() > 0 || r.ctx.Header("Transfer-Encoding") == "chunked") return 415;
  const std::string clean = SlashClean(rp);
  if (clean == "/" || StatOf(r, clean)) return 405;
  std::string parent_rp, name;
  SplitPath(clean, parent_rp, name);
  if (int st = NameStatus(name)) return st;
  auto parent = StatOf(r, parent_rp);
  if (!parent || !parent->dir) return 409;
  auto& db = database::GetDB();
  try {
    std::optional<models::Files> made;
    database::InTransaction(db, {}, [&](database::Transaction& tx) {
      if (auto t = TargetAt(tx, r, IndexPath(r, parent_rp))) {
        models::Files f = ft::NewFileRow(ft::NewFileId(), t->id, *t, name);
        f.type = "folder";
        f.file_extension.clear();
        f.category.clear();
        ft::InsertEntry(tx, r.scope, f);
        made = f;
      }
      if (r.dir.Mkdir(clean, 0777) != 0) throw HttpError("创建文件夹失败", clean);
    });
    if (made) ft::SendNotices(r.scope, {{ws::kFileSyncDownload, ft::SyncEntry(*made, made->path)}});
  } catch (const std::exception& e) {
    DLOG_ERROR("webdav: 创建文件夹失败: " + std::string(e.what()));
    return 500;
  }
  return 201;
}

// Takes `rp` out of the namespace for good: its content leaves the disk and its row goes with
// every row below it (nothing goes to the trash). Disk content without a row is removed too.
void Remove(database::Executor& tx, Request& r, const std::string& rp, ft::Journal& disk,
            std::vector<ft::Notice>& notices) {
  const std::string ip = IndexPath(r, rp);
  if (auto row = RowAt(tx, r, ip)) {
    if (row->special > 0) throw HttpError("包含特殊文件(夹)，不可删除");
    std::vector<int64_t> ids{row->id};
    if (row->type == "folder")
      ft::WalkSubtree(tx, r.scope, row->file_id, [&](const models::Files& c) { ids.push_back(c.id); });
    ft::DeleteRows(tx, r.scope, ids);
    notices.push_back({ws::kFileSyncDelete, ft::SyncEntry(*row, row->path)});
  }
  disk.Remove(ip.empty() ? "" : ip.substr(1));
}

int Delete(Request& r, const std::string& rp) {
  LockHold hold;
  if (int st = ConfirmLocks(r.ctx, *r.locks, rp, "", hold, ETags(r))) return st;
  const std::string clean = SlashClean(rp);
  if (!StatOf(r, clean)) return 404;
  if (int st = Preconditions(r.ctx, CurrentETag(r, clean))) return st;
  if (clean == "/") return 403;
  auto& db = database::GetDB();
  if (auto row = RowAt(db, r, IndexPath(r, clean)); row && row->special > 0) return 403;
  try {
    ft::Journal disk(r.scope.root);
    std::vector<ft::Notice> notices;
    database::InTransaction(db, {}, [&](database::Transaction& tx) {
      Remove(tx, r, clean, disk, notices);
      disk.Record(tx);
    });
    if (disk.Finish(db)) return 500;
    ft::SendNotices(r.scope, notices);
  } catch (const std::exception& e) {
    DLOG_ERROR("webdav: 删除失败: " + std::string(e.what()));
    return 500;
  }
  return 204;
}

// One entry copied into a staging folder, as its row will have it.
struct Copied {
  std::string name;
  bool folder = false;
  int64_t size = 0;
  std::string hash;
  int parent = -1;  // index of the folder it lies in, -1 for the copy's top
};

// Copies the file `src` (a request path) to `rel` beneath `root`; the content's hash and size.
void CopyFileBeneath(Request& r, const std::string& src, const std::string& root, const std::string& rel,
                     Copied& out) {
  const int in = r.dir.Open(src, O_RDONLY);
  if (in < 0) throw HttpError("复制失败", "open " + src);
  const int fd = util::OpenBeneath(root, rel, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    ::close(in);
    throw HttpError("复制失败", "create " + root + "/" + rel);
  }
  std::vector<char> buf(1 << 20);
  bool ok = true;
  int64_t size = 0;
  while (ok) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) ok = false;
    for (ssize_t off = 0; ok && off < n;) {
      const ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w <= 0) ok = false;
      else off += w;
    }
    if (n > 0) size += n;
  }
  ::close(in);
  if (::close(fd) != 0) ok = false;
  if (!ok) throw HttpError("复制失败", "copy " + src);
  utils::Error err;
  out.hash = util::GetSha1(root + "/" + rel, &err);
  if (err) throw HttpError("复制失败", "hash " + rel + ": " + *err);
  out.size = size;
}

// Copies the disk entry `src` (a request path) to `rel` beneath `root` (a staging folder's
// place), and with `deep` everything below it, listing each entry made after its folder.
void CopyIntoStaging(Request& r, const std::string& src, const FileInfo& info, const std::string& root,
                     const std::string& rel, int parent, bool deep, int level, std::vector<Copied>& out) {
  if (level >= kMaxCopyDepth) throw HttpError("webdav: recursion too deep");
  Copied e;
  e.name = rel.substr(rel.rfind('/') + 1);
  e.folder = info.dir;
  e.parent = parent;
  if (!info.dir) {
    CopyFileBeneath(r, src, root, rel, e);
    out.push_back(std::move(e));
    ft::CrashPoint("webdav.copied");
    return;
  }
  if (auto err = util::MkdirBeneath(root, rel)) throw HttpError("复制失败", *err);
  out.push_back(std::move(e));
  const int self = static_cast<int>(out.size()) - 1;
  if (!deep) return;
  auto list = r.dir.List(src);
  if (!list) throw HttpError("复制失败", "list " + src);
  for (const auto& c : *list) {
    if (Hidden(r, Join(src, c.name))) continue;
    CopyIntoStaging(r, Join(src, c.name), c, root, rel + "/" + c.name, self, true, level + 1, out);
  }
}

// Copies `src` to the free name `dst` (request paths) in one unit of work: the copy is written
// into a staging folder of the drive's policy (whose removal is recorded first), then the rows
// of what it holds (none when the destination folder has no row) and its move into place commit
// together (filetree::Journal). A crash at any point leaves either no trace or the whole copy
// with its rows. 0, or the status of the failure.
int CopyThroughStaging(Request& r, const std::string& src, const FileInfo& info, const std::string& dst, bool deep) {
  std::string parent_rp, name;
  SplitPath(dst, parent_rp, name);
  auto& db = database::GetDB();
  const std::string& root = r.drive.path;
  ft::Staging staging(root);
  if (auto err = staging.Open(db)) {
    DLOG_ERROR("webdav: 复制失败: " + *err);
    return 500;
  }
  std::vector<Copied> copied;
  CopyIntoStaging(r, src, info, root, staging.rel() + "/" + name, -1, deep, 0, copied);
  ft::CrashPoint("staging.filled");
  const std::string to = std::to_string(r.acct.uid) + IndexPath(r, dst);
  ft::Journal moves(root);
  bool free = true;
  database::InTransaction(db, {}, [&](database::Transaction& tx) {
    if (moves.Exists(to)) {
      free = false;
      return;
    }
    if (const auto into = TargetAt(tx, r, IndexPath(r, parent_rp))) {
      std::vector<ft::Target> made(copied.size());
      for (size_t i = 0; i < copied.size(); ++i) {
        const Copied& e = copied[i];
        const ft::Target& in = e.parent < 0 ? *into : made[static_cast<size_t>(e.parent)];
        models::Files f = ft::NewFileRow(ft::NewFileId(), in.id, in, e.name);
        if (e.folder) {
          f.type = "folder";
          f.file_extension.clear();
          f.category.clear();
        } else {
          f.content_hash = e.hash;
          f.content_hash_name = "sha1";
          f.content_type = util::GetContentType(f.file_extension);
          f.size = e.size;
        }
        ft::InsertEntry(tx, r.scope, f);
        if (e.folder) made[i] = ft::Target{f.file_id, f.deep, f.path};
      }
    }
    moves.Rename(staging.rel() + "/" + name, to);
    staging.Adopt(tx, moves);
    moves.Record(tx);
  });
  // Something took the name meanwhile: the copy goes with its staging folder.
  if (!free) return 412;
  staging.Committed();
  return moves.Finish(db) ? 500 : 0;
}

int CopyMove(Request& r, const std::string& rp, bool move) {
  std::string dst_rp;
  if (int st = DestinationPath(r.ctx, dst_rp)) return st;
  const std::string src = SlashClean(rp), dst = SlashClean(dst_rp);
  if (src == dst) return 403;
  auto src_info = StatOf(r, src);
  if (!src_info) return 404;
  if (src == "/" || dst == "/" || Hidden(r, dst)) return 403;
  LockHold hold;
  if (int st = ConfirmLocks(r.ctx, *r.locks, move ? src : "", dst, hold, ETags(r))) return st;
  const auto depth = ParseDepth(r.ctx.Header("Depth"));
  if (!depth || *depth == 1 || (move && *depth != -1)) return 400;
  const std::string ow = r.ctx.Header("Overwrite");
  if (!ow.empty() && ow != "T" && ow != "F") return 400;
  const bool overwrite = ow.empty() ? !move : ow == "T";
  if (src_info->dir && dst.rfind(src + "/", 0) == 0) return 403;
  std::string parent_rp, name;
  SplitPath(dst, parent_rp, name);
  if (int st = NameStatus(name)) return st;
  auto parent = StatOf(r, parent_rp);
  if (!parent || !parent->dir) return 409;
  auto in_way = StatOf(r, dst);
  if (in_way && !overwrite) return 412;
  auto& db = database::GetDB();
  auto src_row = RowAt(db, r, IndexPath(r, src));
  if (move && src_row && src_row->special > 0) return 403;
  if (in_way) {
    if (auto row = RowAt(db, r, IndexPath(r, dst)); row && row->special > 0) return 403;
  }

  // A file copied onto a file takes that file's place and row, which keeps its id.
  if (!move && in_way && !in_way->dir && !src_info->dir) {
    const utils::UniqueFd held(r.dir.Open(src, O_RDONLY));
    const int fd = held.get();
    if (fd < 0) return 404;
    ::lseek(fd, 0, SEEK_SET);
    // Read through a stream over the descriptor.
    struct FdBuf : std::streambuf {
      int fd;
      char b[1 << 16];
      explicit FdBuf(int f) : fd(f) {}
      int underflow() override {
        const ssize_t n = ::read(fd, b, sizeof b);
        if (n <= 0) return traits_type::eof();
        setg(b, b, b + n);
        return traits_type::to_int_type(b[0]);
      }
    } fbuf(fd);
    std::istream in(&fbuf);
    bool created = false;
    if (int st = WriteFile(r, dst, in, created)) return st;
    return 204;
  }

  try {
    if (in_way) {
      // What is in the way leaves first, so that the new content finds its place free on disk.
      ft::Journal gone(r.scope.root);
      std::vector<ft::Notice> removed;
      database::InTransaction(db, {}, [&](database::Transaction& tx) {
        Remove(tx, r, dst, gone, removed);
        gone.Record(tx);
      });
      if (gone.Finish(db)) return 500;
      ft::SendNotices(r.scope, removed);
    }
    if (!move) {
      if (int st = CopyThroughStaging(r, src, *src_info, dst, *depth != 0)) return st;
      return in_way ? 204 : 201;
    }
    ft::Journal disk(r.scope.root);
    std::vector<ft::Notice> notices;
    const std::time_t now = std::time(nullptr);
    database::InTransaction(db, {}, [&](database::Transaction& tx) {
      const auto into = TargetAt(tx, r, IndexPath(r, parent_rp));
      auto row = RowAt(tx, r, IndexPath(r, src));
      if (row && into) {
        models::Files renamed = *row;
        renamed.name = name;
        ft::MoveEntry(tx, r.scope, renamed, *into, false, now, disk, notices, "移动失败");
      } else {
        // Disk content without a row (or moving out of the indexed tree) moves on disk alone;
        // rows left without their content go.
        const std::string from = IndexPath(r, src), to = IndexPath(r, dst);
        disk.Rename(from.substr(1), to.substr(1));
        if (row) {
          std::vector<int64_t> ids{row->id};
          ft::WalkSubtree(tx, r.scope, row->file_id, [&](const models::Files& c) { ids.push_back(c.id); });
          ft::DeleteRows(tx, r.scope, ids);
        }
      }
      disk.Record(tx);
    });
    if (disk.Finish(db)) return 500;
    ft::SendNotices(r.scope, notices);
  } catch (const std::exception& e) {
    DLOG_ERROR("webdav: 复制或移动失败: " + std::string(e.what()));
    return 500;
  }
  return in_way ? 204 : 201;
}

// A lock on a path where nothing exists makes the locked empty resource there: an empty file
// with its row, as a PUT of no bytes makes it (with the same checks), so that the index and the
// disk agree whether or not the client writes it before it unlocks.
int LockNull(Request& r, const std::string& path) {
  if (path == "/" || StatOf(r, path)) return 200;
  std::istringstream empty;
  bool created = false;
  const int st = WriteFile(r, path, empty, created, true);
  if (st == kAlreadyThere) return 200;
  return st ? st : 201;
}

int Dispatch(Request& r) {
  const std::string& m = r.ctx.Method();
  auto rp = StripPrefix(r.ctx.Path());
  if (!rp) return 404;
  if (rp->find('\0') != std::string::npos) return 404;
  if (m == "OPTIONS") return Options(r, *rp);
  if (m == "GET" || m == "HEAD" || m == "POST") return Get(r, *rp);
  if (m == "PUT") return Put(r, *rp);
  if (m == "DELETE") return Delete(r, *rp);
  if (m == "MKCOL") return Mkcol(r, *rp);
  if (m == "COPY" || m == "MOVE") return CopyMove(r, *rp, m == "MOVE");
  if (m == "LOCK") return HandleLock(r.ctx, *r.locks, [&](const std::string& path) { return LockNull(r, path); });
  if (m == "UNLOCK") return HandleUnlock(r.ctx, *r.locks);
  if (m == "PROPFIND") return ServePropfind(r, *rp);
  if (m == "PROPPATCH") return ServeProppatch(r, *rp);
  return 400;
}

}  // namespace

void ServeLocal(router::Context& ctx, const models::Webdav& account) {
  ServeAccount(ctx, account, [&](const models::Drive& drive) {
    Request r{ctx,
              account,
              drive,
              ft::TreeScope::Personal(account.uid, drive),
              Dir(account.webdavpath),
              AccountLocks(kLocalVariant, account.id)};
    return Dispatch(r);
  });
}

}  // namespace dravo::controller::webdav
