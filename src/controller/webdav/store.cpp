/*
 * Serves WebDAV for drives kept in an object store or on OneDrive, with database rows as the
 * namespace. ServeStore builds a Request, and Dispatch turns the URL into an index path below the
 * account's folder and picks a handler by method. A handler returns the status to answer, or 0
 * when it has written the reply itself. Those that change rows confirm the client locks first and
 * keep the hold until they return. GET redirects to a store link; PUT stages the body on disk,
 * stores it, and only then writes the row.
 */
#include "controller/webdav/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <set>

#include "controller/webdav/common.h"
#include "controller/webdav/props.h"
#include "controller/webdav/xml.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/cache/cache.h"
#include "drive/request/context.h"
#include "drive/response/response.h"
#include "drive/s3/transport.h"
#include "files/access/drive.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/newhandler.h"
#include "files/tree/onedrive.h"
#include "files/tree/store.h"
#include "files/tree/tree.h"
#include "files/upload/multipart.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "models/models.h"
#include "router/context.h"
#include "utils/tempfile.h"
#include "utils/url.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::webdav {

namespace {

namespace ft = apis::filetree;
using driver::drivecommon::StoreKind;
using router::HttpError;

// The largest body a PUT takes, counted as it arrives.
constexpr int64_t kMaxPut = int64_t{1} << 30;
// PROPFIND of depth infinity answers 403 for a subtree larger than this.
constexpr std::size_t kMaxInfinite = 10000;
// COPY does not descend further than this.
constexpr int kMaxCopyDepth = 1000;
// The same number as kStoreLocks in serve.cpp, so both name the same lock table for an account.
constexpr int kStoreVariant = 2;

// What one request carries between the functions here. ctx and acct are references, so a Request
// must not outlive the call that built it; drive is a copy, and locks shares ownership of the lock
// system.
struct Request {
  router::Context& ctx;
  const models::Webdav& acct;
  models::Drive drive;
  ft::TreeScope scope;
  std::shared_ptr<LockSystem> locks;
};

// Joins the account's folder and the request path and drops trailing slashes: "/docs" and "/a/"
// give "/docs/a", while "/" and "/" give "", the form Lookup takes for the drive's top.
std::string IndexPath(const Request& r, const std::string& rp) {
  std::string p = r.acct.path + rp;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// The parent's index path and the last element.
void SplitPath(const std::string& ip, std::string& parent, std::string& name) {
  // "/docs/a.txt" gives "/docs" and "a.txt"; "/docs" gives "" and "docs", so the parent is then
  // the drive's top.
  const auto slash = ip.rfind('/');
  parent = slash == std::string::npos ? "" : ip.substr(0, slash);
  name = slash == std::string::npos ? ip : ip.substr(slash + 1);
}

// The drive's top, which has no row: a folder of its own.
models::Files TopRow() {
  // Callers recognise the top by the file_id "root", and must do so before using the row for a
  // change, since no stored row stands behind it.
  models::Files f;
  f.file_id = "root";
  f.type = "folder";
  f.status = 1;
  return f;
}

// The live row at an index path ("" is the drive's top). Rows in the trash are not in the
// namespace.
std::optional<models::Files> Lookup(database::Executor& db, const Request& r, const std::string& ip) {
  if (ip.empty()) return TopRow();
  return ft::FindByPath(db, r.scope, ip);
}

// The live children of a folder, oldest row first.
std::vector<models::Files> Children(database::Executor& db, const Request& r, const std::string& file_id) {
  auto rows = ft::Children(db, r.scope, file_id);
  // The tree function can return rows that are not live; those with a status other than 1 are
  // dropped here.
  std::erase_if(rows, [](const models::Files& f) { return f.status != 1; });
  std::sort(rows.begin(), rows.end(), [](const models::Files& a, const models::Files& b) { return a.id < b.id; });
  return rows;
}

// The folder new entries go into at an index path.
std::optional<ft::Target> FolderAt(database::Executor& db, const Request& r, const std::string& ip) {
  auto row = Lookup(db, r, ip);
  if (!row || row->type != "folder") return std::nullopt;
  ft::Target t;
  t.id = row->file_id;
  // The top counts as depth 0 whatever its made-up row holds, and new entries take their own depth
  // from this target.
  t.deep = row->file_id == "root" ? 0 : row->deep;
  t.path = ip;
  return t;
}

Resource ResourceOf(const models::Files& f, bool root);

// The entity tag of a row now, in the form of getetag; "" for a folder, nullopt without a row.
std::optional<std::string> CurrentETag(database::Executor& db, const Request& r, const std::string& ip) {
  auto row = Lookup(db, r, ip);
  if (!row) return std::nullopt;
  if (row->type == "folder") return std::string();
  return ETagOf(ResourceOf(*row, false));
}

ETagFinder ETags(const Request& r) {
  // The finder keeps a reference to the request, so it may be used only while the request lives.
  // It reads the row anew at each call, so a condition is tested against the state at that moment.
  return [&r](const std::string& rp) { return CurrentETag(database::GetDB(), r, IndexPath(r, rp)); };
}

Resource ResourceOf(const models::Files& f, bool root) {
  Resource res;
  res.collection = f.type == "folder";
  res.root = root;
  res.name = f.name;
  res.size = f.size;
  // updatetime is in seconds and the resource wants nanoseconds. A time of 1 and a size of 16
  // become 3b9aca00 and 10 in hex, so ETagOf gives "3b9aca0010" in quotes.
  res.modified_ns = f.updatetime * 1000000000;
  const std::string type = f.content_type;
  // The type is captured by value, so the resource stays usable after the row is gone.
  res.content_type = [type] { return type; };
  return res;
}

// The href of a row: its path below the account's folder, under "/webdav".
std::string HrefOf(const Request& r, const models::Files& f) {
  std::string rel = f.path;
  // With the account's folder at "/docs", the row "/docs/a" leaves "/a", which becomes
  // "/webdav/a". Without this step the client would see a path that IndexPath would then join to
  // "/docs" a second time.
  if (rel.rfind(r.acct.path, 0) == 0) rel = rel.substr(r.acct.path.size());
  std::string href = SlashClean(std::string(kPrefix) + "/" + rel);
  // The slash is added after the cleaning and marks a collection.
  if (f.type == "folder" && href != "/") href += "/";
  return href;
}

// Null for the other store kinds, so callers use the pointer itself as the test for OneDrive.
std::unique_ptr<drive::onedrive::Client> OneDriveOf(const Request& r) {
  return r.scope.OneDrive() ? ft::OneDriveClient(r.drive.ployid) : nullptr;
}

// Whether a name may become an entry: 0, else the status to answer.
int NameStatus(const std::string& name) {
  // A name that is not acceptable at all gives 400; one that CheckEntryName refuses by throwing
  // HttpError gives 403. Other exceptions pass through to the caller.
  if (!ft::AcceptableName(name)) return 400;
  try {
    ft::CheckEntryName(name);
  } catch (const HttpError&) {
    return 403;
  }
  return 0;
}

int Options(Request& r, const std::string& ip) {
  auto row = Lookup(database::GetDB(), r, ip);
  return AnswerOptions(r.ctx, row.has_value(), row && row->type == "folder");
}

// Collects the rows first and writes afterwards. The checks run in a fixed order: 404 for no row,
// 400 for a bad Depth, 413 for a body that cannot be taken, then what the XML reader decides.
int ServePropfind(Request& r, const std::string& ip) {
  auto& db = database::GetDB();
  auto target = Lookup(db, r, ip);
  if (!target) return 404;
  const auto depth = ParseDepth(r.ctx.Header("Depth"));
  if (!depth) return 400;
  auto body = XmlBody(r.ctx);
  if (!body) return 413;
  Propfind pf;
  std::string error;
  if (int st = ReadPropfind(*body, pf, error)) return st;

  // Every row to describe, each folder before its contents.
  std::vector<models::Files> rows{*target};
  // A file has no children, so any valid Depth describes it alone, as Depth 0 does for a folder.
  if (target->type == "folder" && *depth != 0) {
    if (*depth == 1) {
      for (auto& c : Children(db, r, target->file_id)) rows.push_back(std::move(c));
    } else {
      std::vector<std::size_t> stack;
      // Starts with the target, so the size is one more than the number of descendants found.
      std::vector<models::Files> order{*target};
      // Depth first: children are put right after their folder.
      std::function<bool(const std::string&)> walk = [&](const std::string& id) {
        for (auto& c : Children(db, r, id)) {
          // Tested before each push: at size 10001 there are 10000 descendants, and one more row
          // ends the walk. A subtree of exactly 10000 is still answered.
          if (order.size() > kMaxInfinite) return false;
          const bool folder = c.type == "folder";
          // Copied before the move below empties the row, because the recursion needs the id.
          const std::string cid = c.file_id;
          order.push_back(std::move(c));
          if (folder && !walk(cid)) return false;
        }
        return true;
      };
      if (!walk(target->file_id) || order.size() > kMaxInfinite + 1) {
        // This answer is still possible because nothing has been sent: the 207 stream is opened
        // only after the walk has ended.
        r.ctx.Data(403, "text/xml; charset=utf-8",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/>"
                   "</D:error>");
        return 0;
      }
      rows = std::move(order);
    }
  }
  MultistatusWriter w([&]() -> std::ostream& { return r.ctx.Stream(207, "text/xml; charset=utf-8"); });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& f = rows[i];
    // Only the first row can be the account's own folder. It is flagged so that its display name
    // is empty and its href is the prefix itself, not a path built from its row.
    const bool root = i == 0 && ip == r.acct.path;
    const Resource res = ResourceOf(f, root);
    std::vector<Propstat> groups;
    if (pf.propname) {
      Propstat g;
      for (auto& n : PropNames(res)) g.props.push_back({n, "", ""});
      // propname reports names without values, so both text fields stay empty.
      groups.push_back(std::move(g));
    } else if (pf.allprop) {
      groups = AllProp(res, pf.include);
    } else {
      groups = Props(res, pf.prop);
    }
    const std::string href = f.file_id == "root" || root ? std::string(kPrefix) + "/" : HrefOf(r, f);
    w.Write(MakePropstatResponse(href, std::move(groups)));
  }
  w.Close();
  return 0;
}

// Nothing is stored, yet the locks are confirmed as for a real change, so a client without the
// lock token gets the lock's status and not a property report.
int ServeProppatch(Request& r, const std::string& rp, const std::string& ip) {
  LockHold hold;
  if (int st = ConfirmLocks(r.ctx, *r.locks, rp, "", hold, ETags(r))) return st;
  if (!Lookup(database::GetDB(), r, ip)) return 404;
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

// Sends no content itself: GET, HEAD and POST get a redirect to a link made by the store, and
// folders get 405.
int GetHeadPost(Request& r, const std::string& ip) {
  auto row = Lookup(database::GetDB(), r, ip);
  if (!row) return 404;
  if (row->type == "folder") return 405;
  const std::string etag = ETagOf(ResourceOf(*row, false));
  // Set before the preconditions are judged, so a 304 carries the tag too.
  r.ctx.SetHeader("ETag", etag);
  if (int st = Preconditions(r.ctx, etag)) {
    if (st != 304) return st;
    r.ctx.Status(304);
    return 0;
  }
  // The content hash is part of the key, so a file overwritten with other content does not get the
  // link cached for its old content.
  const std::string key = "webdavfiledown" + row->content_hash + row->file_id;
  std::string link;
  if (auto cached = drive::cache::Get(key)) link = *cached;
  if (link.empty()) {
    try {
      auto handler = driver::NewHandler(driver::drivecommon::ToDriveInfo(r.drive));
      link = handler->Source(drive::request::Context(), row->object, 900, true, 0, row->name);
      // The name goes after "?" when the link has no query yet and after "&" when it has one,
      // percent-encoded so that its characters cannot end the parameter.
      if (r.scope.OneDrive() && !link.empty())
        link += std::string(link.find('?') == std::string::npos ? "?" : "&") + "fullfilename=" + utils::PercentEncode(row->name);
    } catch (const std::exception& e) {
      DLOG_ERROR("webdav: 获取下载链接失败: " + std::string(e.what()));
      return 404;
    }
    // An empty link is not cached, so the next request asks the store again.
    if (link.empty()) return 404;
    drive::cache::Set(key, link, std::chrono::seconds(900));
  }
  r.ctx.Redirect(302, link);
  return 0;
}

// A staging file of one request, removed on every way out.
using Staged = utils::TempFile;

// Stages the body, stores the object, then writes the row, in that order: a failed upload returns
// 502 with the rows untouched, and a row does not name an object before it has been stored.
int Put(Request& r, const std::string& rp, const std::string& ip) {
  // An empty path is the drive's top and a trailing slash names a collection; neither can take a
  // file body.
  if (ip.empty() || rp.empty() || rp.back() == '/') return 405;
  LockHold hold;
  if (int st = ConfirmLocks(r.ctx, *r.locks, rp, "", hold, ETags(r))) return st;
  // Refuses a declared length that is too large before a byte is read. A body that declares no
  // length is caught by the count in the read loop.
  if (r.ctx.ContentLength() > kMaxPut) return 405;
  std::string parent_path, name;
  SplitPath(ip, parent_path, name);
  if (int st = NameStatus(name)) return st;
  auto& db = database::GetDB();
  const auto parent = FolderAt(db, r, parent_path);
  if (!parent) return 409;
  auto existing = ft::FindNamed(db, r.scope, parent->id, name);
  // A trashed entry of the same name does not block the upload or count as an overwrite; a new row
  // is written beside it.
  if (existing && existing->status != 1) existing.reset();
  if (existing && existing->type == "folder") return 405;
  // Without a live file the tag is nullopt, not an empty string, so conditions on existence can
  // tell a new file from an old one.
  if (int st = Preconditions(r.ctx, existing ? std::optional<std::string>(ETagOf(ResourceOf(*existing, false)))
                                             : std::nullopt))
    return st;
  if (r.scope.kind == StoreKind::Unknown || r.scope.Local()) return 405;

  // The body goes to a staging file of this request, hashed and counted as it arrives.
  std::error_code ec;
  std::filesystem::create_directories(r.acct.webdavpath, ec);
  Staged staged;
  staged.path = r.acct.webdavpath + "_put_" + utils::GetRandomString(16);
  // O_EXCL makes the open fail if the name is already taken, so the request writes only to a file
  // it created itself.
  const int fd = ::open(staged.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The open failed, so there is no file of this request to remove; with the path cleared, the
    // cleanup is not pointed at one created by someone else.
    staged.path.clear();
    DLOG_ERROR("webdav: 创建暂存文件失败: " + r.acct.webdavpath);
    return 500;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr);
  int64_t size = 0;
  bool failed = false;
  {
    std::istream& in = r.ctx.Body();
    std::vector<char> buf(1 << 20);
    while (true) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto got = in.gcount();
      // A short last read sets the stream's fail bit but still delivers its bytes, so the loop
      // ends on the count and not on the stream's state.
      if (got <= 0) break;
      size += got;
      if (size > kMaxPut) {
        ::close(fd);
        return 405;
      }
      EVP_DigestUpdate(sha.get(), buf.data(), static_cast<std::size_t>(got));
      // write may take only part of the buffer: if 4096 of 10000 bytes go out, the next turn
      // starts at offset 4096 with 5904 left.
      for (std::streamsize off = 0; off < got;) {
        const ssize_t n = ::write(fd, buf.data() + off, static_cast<std::size_t>(got - off));
        if (n <= 0) {
          failed = true;
          break;
        }
        off += n;
      }
      if (failed) break;
    }
    // A normal end sets eof and fail, not bad; bad means that reading broke, and the partial body
    // must not be stored.
    if (in.bad()) failed = true;
  }
  // close can report a write error that earlier writes did not, so its result counts as well.
  if (::close(fd) != 0) failed = true;
  if (failed) {
    DLOG_ERROR("webdav: 写入暂存文件失败: " + staged.path);
    return 500;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &dlen);
  const std::string hash = utils::HexLower(digest, dlen);

  // Only growth needs room: an overwrite that shrinks the file always fits.
  const int64_t growth = size - (existing ? existing->size : 0);
  if (growth > 0) {
    const int64_t used = models::GetHasUseed(db, std::to_string(r.acct.uid), std::to_string(r.acct.driveid));
    if (r.drive.capacity + r.drive.addition - used < growth) return 507;
  }

  const std::time_t now = std::time(nullptr);
  std::string object;
  try {
    if (r.scope.OneDrive()) {
      // On OneDrive the object is the item's path, so the bytes are uploaded to that path each
      // time, even if equal content exists elsewhere.
      object = r.scope.ContentPath(ip);
      auto client = OneDriveOf(r);
      drive::response::FileRSCloser stream(staged.path);
      client->Upload(drive::request::Context(), object, size, stream, "replace");
    } else {
      // Equal content in this scope shares one stored object, found by its SHA-1, and the upload
      // is skipped. Purge therefore has to ask whether other rows still name an object before
      // deleting it.
      if (auto same = ft::FindContent(db, r.scope, hash)) object = same->object;
      if (object.empty()) {
        const std::string key =
            apis::upload::DatedObjectKey(r.drive.path, name, r.scope.kind == StoreKind::Upyun, now);
        apis::upload::StoreObject(driver::drivecommon::ToDriveInfo(r.drive), key, drive::s3::Body::FromFile(staged.path));
        object = key;
      }
    }
  } catch (const HttpError& e) {
    DLOG_ERROR("webdav: 上传失败: " + e.msg + " " + e.detail);
    return 502;
  } catch (const std::exception& e) {
    DLOG_ERROR("webdav: 上传失败: " + std::string(e.what()));
    return 502;
  }

  models::Files written;
  try {
    if (existing) {
      // The row keeps its id, name and content type; only what follows from the new bytes changes.
      db.Exec("update dravo_files set updatetime=?,content_hash=?,content_hash_name='sha1',size=?,object=? where id=?",
              static_cast<int64_t>(now), hash, size, object, existing->id);
      // A copy of the old row with the new time and size, the two values that ETagOf reads, so the
      // header matches what a later lookup will compute.
      written = *existing;
      written.updatetime = now;
      written.size = size;
    } else {
      models::Files row = ft::NewFileRow(ft::NewFileId(), parent->id, *parent, name);
      row.content_hash = hash;
      row.content_hash_name = "sha1";
      row.content_type = util::GetContentType(row.file_extension);
      row.size = size;
      row.object = object;
      ft::InsertEntry(db, r.scope, row);
      written = row;
    }
  } catch (const std::exception& e) {
    DLOG_ERROR("webdav: 写入文件记录失败: " + std::string(e.what()));
    return 500;
  }
  r.ctx.SetHeader("ETag", ETagOf(ResourceOf(written, false)));
  return existing ? 204 : 201;
}

// Removes `e` and its subtree for good, as the drive's permanent delete does: the rows go in one
// transaction; then, best-effort, the stored objects that no other row names (on OneDrive the
// entry's item, which takes its contents with it). A store whose client cannot be built refuses
// before any row goes.
void Purge(Request& r, const models::Files& e) {
  auto& db = database::GetDB();
  std::vector<models::Files> rows{e};
  // The subtree is gathered before anything is deleted, because the walk finds it through the
  // rows.
  if (e.type == "folder") ft::WalkSubtree(db, r.scope, e.file_id, [&](const models::Files& f) { rows.push_back(f); });
  std::vector<int64_t> ids;
  for (const auto& f : rows) ids.push_back(f.id);
  std::vector<std::string> objects;
  std::set<std::string> seen;
  for (const auto& f : rows) {
    // Copies inside the subtree can name one object several times; `seen` keeps it from being
    // checked and deleted more than once.
    if (f.type != "file" || f.object.empty() || !seen.insert(f.object).second) continue;
    // The ids about to go are passed along so that they do not count as other users of the object.
    if (!ft::ContentShared(db, r.scope, f, r.drive.ployid, ids)) objects.push_back(f.object);
  }
  auto onedrive = OneDriveOf(r);
  // The empty list deletes nothing; the call is made early so that a store client that cannot be
  // built throws while the rows are still there.
  if (!onedrive) ft::DeleteStoredObjects(r.drive, {});
  database::InTransaction(db, {}, [&](database::Transaction& tx) { ft::DeleteRows(tx, r.scope, ids); });
  if (onedrive) {
    // Without an item path there is nothing to ask OneDrive to delete; the rows are already gone.
    if (e.object.empty()) return;
    const auto result = onedrive->BatchDelete(drive::request::Context(), {e.object});
    if (!result.ok()) DLOG_ERROR("webdav: OneDrive 删除失败: " + e.object + " " + result.error);
  } else {
    ft::DeleteStoredObjects(r.drive, objects);
  }
}

int Delete(Request& r, const std::string& rp, const std::string& ip) {
  LockHold hold;
  if (int st = ConfirmLocks(r.ctx, *r.locks, rp, "", hold, ETags(r))) return st;
  auto& db = database::GetDB();
  auto row = Lookup(db, r, ip);
  if (!row) return 404;
  // The account's own folder is not removed through it, as on local drives.
  if (row->file_id == "root" || row->special > 0 || SlashClean(rp) == "/") return 403;
  // A folder has no entity tag, so its conditions are judged against an empty one.
  if (int st = Preconditions(r.ctx, row->type == "folder" ? "" : ETagOf(ResourceOf(*row, false)))) return st;
  try {
    Purge(r, *row);
  } catch (const HttpError& e) {
    DLOG_ERROR("webdav: 删除失败: " + e.msg + " " + e.detail);
    return 500;
  } catch (const std::exception& e) {
    DLOG_ERROR("webdav: 删除失败: " + std::string(e.what()));
    return 500;
  }
  return 204;
}

int Mkcol(Request& r, const std::string& rp, const std::string& ip) {
  LockHold hold;
  if (int st = ConfirmLocks(r.ctx, *r.locks, rp, "", hold, ETags(r))) return st;
  // A body on MKCOL is not understood, whether its length is declared or it arrives in chunks.
  if (r.ctx.ContentLength() > 0 || r.ctx.Header("Transfer-Encoding") == "chunked") return 415;
  auto& db = database::GetDB();
  if (ip.empty()) return 405;
  // A folder that is already there is made: the request's outcome holds, and no second row is
  // written. A file of that name is no folder, so that stays a refusal.
  if (auto there = Lookup(db, r, ip)) return there->type == "folder" ? 201 : 405;
  std::string parent_path, name;
  SplitPath(ip, parent_path, name);
  if (int st = NameStatus(name)) return st;
  const auto parent = FolderAt(db, r, parent_path);
  if (!parent) return 409;
  // Looks by parent and name as well as by path, so a live entry holding the name is refused
  // before anything is created.
  if (auto taken = ft::FindNamed(db, r.scope, parent->id, name); taken && taken->status == 1) return 405;
  try {
    std::string object;
    if (auto client = OneDriveOf(r)) {
      const std::string where = parent->id == "root" ? r.scope.root : r.scope.ContentPath(parent->path);
      // The folder is made on OneDrive before its row is written, so a failure there leaves no row
      // for a folder that does not exist. Its object is the item's path; on other stores it stays
      // empty.
      client->CreateFolder(drive::request::Context(), where, name);
      object = r.scope.ContentPath(ip);
    }
    models::Files row = ft::NewFileRow(ft::NewFileId(), parent->id, *parent, name);
    // NewFileRow starts from a file, so the type is changed and the extension and category are
    // cleared, or a folder named "a.txt" would keep a file's attributes.
    row.type = "folder";
    row.file_extension.clear();
    row.category.clear();
    row.object = object;
    ft::InsertEntry(db, r.scope, row);
  } catch (const std::exception& e) {
    DLOG_ERROR("webdav: 创建文件夹失败: " + std::string(e.what()));
    return 500;
  }
  return 201;
}

// Copies `src` (and, with `deep`, its subtree) to `name` under `into`, inside the caller's
// transaction. Object stores share the objects; OneDrive copies each file's item.
void CopyTree(database::Executor& tx, Request& r, drive::onedrive::Client* onedrive, const models::Files& src,
              const ft::Target& into, const std::string& name, bool deep, int level) {
  // The top call is level 0, so level 999 is the last one copied. The throw leaves the caller's
  // transaction uncommitted.
  if (level >= kMaxCopyDepth) throw HttpError("webdav: recursion too deep");
  models::Files row = ft::NewFileRow(ft::NewFileId(), into.id, into, name);
  const std::string parent_place = into.id == "root" ? r.scope.root : r.scope.ContentPath(into.path);
  if (src.type == "folder") {
    row.type = "folder";
    row.file_extension.clear();
    row.category.clear();
    if (onedrive) {
      onedrive->CreateFolder(drive::request::Context(), parent_place, name);
      row.object = r.scope.ContentPath(row.path);
    }
  } else {
    row.content_hash = src.content_hash;
    row.content_hash_name = src.content_hash_name;
    row.content_type = src.content_type;
    row.size = src.size;
    // The copy names the same stored object as its source, so no bytes move. For OneDrive this is
    // replaced below by the path of the copied item.
    row.object = src.object;
    if (onedrive) {
      onedrive->CopyItem(drive::request::Context(), src.object, parent_place, name);
      row.object = parent_place + "/" + name;
    }
  }
  ft::InsertEntry(tx, r.scope, row);
  // Without `deep` a folder is copied as an empty folder; for a file the flag changes nothing.
  if (src.type != "folder" || !deep) return;
  ft::Target inner{row.file_id, row.deep, row.path};
  // The children are read after the new row is inserted. This ends only because CopyMove refuses a
  // target inside the source, where the copy would find itself among the children.
  for (const auto& c : Children(tx, r, src.file_id)) CopyTree(tx, r, onedrive, c, inner, c.name, true, level + 1);
}

int CopyMove(Request& r, const std::string& rp, const std::string& ip, bool move) {
  std::string dst_rp;
  if (int st = DestinationPath(r.ctx, dst_rp)) return st;
  // Both paths are cleaned before comparing, so "/a" and "/a/" count as the same place.
  if (SlashClean(dst_rp) == SlashClean(rp)) return 403;
  auto& db = database::GetDB();
  auto src = Lookup(db, r, ip);
  if (!src) return 404;
  if (src->file_id == "root") return 403;
  LockHold hold;
  // A move changes both ends and needs both locks; a copy only reads its source, so that path is
  // left empty.
  if (int st = ConfirmLocks(r.ctx, *r.locks, move ? rp : "", dst_rp, hold, ETags(r))) return st;
  const auto depth = ParseDepth(r.ctx.Header("Depth"));
  // Depth 1 has no meaning for either method, and a move must take the whole subtree, which -1
  // stands for. A copy may also use 0, the folder alone.
  if (!depth || *depth == 1 || (move && *depth != -1)) return 400;
  const std::string ow = r.ctx.Header("Overwrite");
  if (!ow.empty() && ow != "T" && ow != "F") return 400;
  // Without the header a copy overwrites and a move does not, so a move onto a live entry then
  // gives 412.
  const bool overwrite = ow.empty() ? !move : ow == "T";
  if (move && src->special > 0) return 403;

  const std::string dst_ip = IndexPath(r, dst_rp);
  if (dst_ip.empty()) return 403;
  // Nothing goes into its own subtree.
  if (src->type == "folder" && dst_ip.rfind(src->path + "/", 0) == 0) return 403;
  std::string parent_path, name;
  SplitPath(dst_ip, parent_path, name);
  if (int st = NameStatus(name)) return st;
  const auto parent = FolderAt(db, r, parent_path);
  if (!parent) return 409;
  auto in_way = ft::FindNamed(db, r.scope, parent->id, name);
  // Only a live entry is in the way; one in the trash neither needs Overwrite nor turns the answer
  // into 204.
  if (in_way && in_way->status != 1) in_way.reset();
  if (in_way && !overwrite) return 412;
  if (in_way && in_way->special > 0) return 403;

  try {
    auto onedrive = OneDriveOf(r);
    ft::Journal disk(r.scope.root);
    // OneDrive moves are only noted while the transaction runs and started after it, so a rollback
    // does not leave items moved away from where the rows say they are.
    std::vector<ft::OneDriveMove> moves;
    const std::time_t now = std::time(nullptr);
    database::InTransaction(db, {}, [&](database::Transaction& tx) {
      // A file copied onto a file takes its place in that row, which keeps its id.
      if (!move && in_way && in_way->type == "file" && src->type == "file" && !onedrive) {
        // Only on object stores, where pointing the row at the source's object is the whole copy.
        // On OneDrive the object is a path, so the old entry goes to the trash and a new item is
        // made.
        tx.Exec("update dravo_files set updatetime=?,content_hash=?,content_hash_name=?,size=?,object=?,"
                "content_type=? where id=?",
                static_cast<int64_t>(now), src->content_hash, src->content_hash_name, src->size, src->object,
                src->content_type, in_way->id);
        return;
      }
      if (in_way) {
        auto e = ft::GetEntry(tx, r.scope, in_way->file_id, 1);
        if (!e) throw HttpError("信息错误");
        // The old entry goes to the trash before the new one takes its name, which keeps a single
        // live row for the path.
        const std::string trashed = ft::Trash(tx, r.scope, *e, now, disk);
        if (onedrive) moves.push_back({e->object, r.scope.ContentPath("/trash"), trashed, e->id, 0, false});
      }
      if (move) {
        // Read again inside the transaction: the row found earlier may have been moved or deleted
        // since, and then the whole operation is given up.
        auto e = ft::GetEntry(tx, r.scope, src->file_id, 1);
        if (!e) throw HttpError("信息错误");
        models::Files renamed = *e;
        renamed.name = name;
        std::vector<ft::Notice> notices;
        const auto moved = ft::MoveEntry(tx, r.scope, renamed, *parent, false, now, disk, notices, "移动失败");
        if (onedrive) {
          const std::string place = parent->id == "root" ? r.scope.root : r.scope.ContentPath(parent->path);
          // Uses the name MoveEntry returned, so that the item on OneDrive is called what the row
          // is called.
          moves.push_back({e->object, place, moved.name, e->id, 0, false});
        }
      } else {
        CopyTree(tx, r, onedrive.get(), *src, *parent, name, *depth != 0, 0);
      }
      // Recorded in the same transaction as the row changes, so the two are committed together;
      // Finish runs after the commit.
      disk.Record(tx);
    });
    if (disk.Finish(db)) return 500;
    if (onedrive && !moves.empty()) ft::StartOneDriveMoves(*onedrive, std::move(moves));
  } catch (const HttpError& e) {
    DLOG_ERROR("webdav: 复制或移动失败: " + e.msg + " " + e.detail);
    // The 403 depends on this exact message text; with any other wording the error is answered
    // with 500.
    return e.msg == "移入文件夹错误" ? 403 : 500;
  } catch (const std::exception& e) {
    DLOG_ERROR("webdav: 复制或移动失败: " + std::string(e.what()));
    return 500;
  }
  return in_way ? 204 : 201;
}

int Dispatch(Request& r) {
  const std::string& m = r.ctx.Method();
  auto rp = StripPrefix(r.ctx.Path());
  // A path outside the prefix belongs to no account folder.
  if (!rp) return 404;
  const std::string ip = IndexPath(r, *rp);
  if (m == "OPTIONS") return Options(r, ip);
  if (m == "GET" || m == "HEAD" || m == "POST") return GetHeadPost(r, ip);
  if (m == "PUT") return Put(r, *rp, ip);
  if (m == "DELETE") return Delete(r, *rp, ip);
  if (m == "MKCOL") return Mkcol(r, *rp, ip);
  if (m == "COPY" || m == "MOVE") return CopyMove(r, *rp, ip, m == "MOVE");
  // The lock methods get no index path, since they work on the request and the lock table rather
  // than on rows.
  if (m == "LOCK") return HandleLock(r.ctx, *r.locks);
  if (m == "UNLOCK") return HandleUnlock(r.ctx, *r.locks);
  if (m == "PROPFIND") return ServePropfind(r, ip);
  if (m == "PROPPATCH") return ServeProppatch(r, *rp, ip);
  return 400;
}

}  // namespace

void ServeStore(router::Context& ctx, const models::Webdav& account) {
  ServeAccount(ctx, account, [&](const models::Drive& drive) {
    // Built inside the callback because the drive is known only there. The request refers to ctx
    // and account, which both outlast the callback's run.
    Request r{ctx, account, drive, ft::TreeScope::Personal(account.uid, drive), AccountLocks(kStoreVariant, account.id)};
    return Dispatch(r);
  });
}

}  // namespace dravo::controller::webdav
