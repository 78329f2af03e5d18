#include "controller/webdav/handler.h"

#include <algorithm>
#include <functional>
#include <istream>
#include <sstream>

#include "controller/webdav/common.h"
#include "controller/webdav/fs.h"
#include "controller/webdav/lock.h"
#include "controller/webdav/props.h"
#include "controller/webdav/xml.h"
#include "files/tree/tree.h"
#include "router/context.h"
#include "utils/error.h"

namespace dravo::controller::webdav {

namespace {

namespace ft = files::tree;

// PROPFIND of depth infinity answers 403 for a subtree larger than this.
constexpr std::size_t kMaxInfinite = 10000;
// COPY does not descend further than this (deeper paths fit neither the rows nor the disks).
constexpr int kMaxCopyDepth = 1000;

// One request: its context, the drive's tree and the account's locks.
struct Request {
  router::Context& ctx;
  FileSystem& fs;
  LockSystem& locks;
};

void SplitPath(const std::string& clean, std::string& parent, std::string& name) {
  const auto slash = clean.rfind('/');
  parent = slash == std::string::npos || slash == 0 ? "/" : clean.substr(0, slash);
  name = slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string Join(const std::string& path, const std::string& name) {
  return path == "/" ? "/" + name : path + "/" + name;
}

// Whether a name may become an entry: 0, else the status to answer.
int NameStatus(const std::string& name) {
  if (!ft::AcceptableName(name)) return 400;
  try {
    ft::CheckEntryName(name);
  } catch (const utils::HttpError&) {
    return 403;
  }
  return 0;
}

// What an entry at `path` shows of itself, but its content type.
Resource PlainResource(const std::string& path, const Entry& e) {
  Resource res;
  res.collection = e.folder;
  res.root = path == "/";
  res.name = e.name;
  res.size = e.size;
  res.modified_ns = e.modified_ns;
  return res;
}

Resource ResourceOf(Request& r, const std::string& path, const Entry& e) {
  Resource res = PlainResource(path, e);
  // Asked for within the request, while `path` and `e` are there.
  res.content_type = [fs = &r.fs, p = &path, en = &e] { return fs->ContentType(*p, *en); };
  return res;
}

// The entity tag of a path now: nullopt when nothing is there, "" for a folder.
std::optional<std::string> CurrentETag(Request& r, const std::string& path) {
  auto e = r.fs.Stat(path);
  if (!e) return std::nullopt;
  if (e->folder) return std::string();
  return ETagOf(ResourceOf(r, path, *e));
}

int Confirm(Request& r, const std::string& src, const std::string& dst, LockHold& hold) {
  return ConfirmLocks(r.ctx, r.locks, src, dst, hold,
                      [&r](const std::string& p) { return CurrentETag(r, SlashClean(p)); });
}

// The parent of `path` as a place for a new entry: 0 when it is a folder, else 409.
int ParentStatus(Request& r, const std::string& path, std::string& name) {
  std::string parent;
  SplitPath(path, parent, name);
  if (int st = NameStatus(name)) return st;
  auto p = r.fs.Stat(parent);
  return p && p->folder ? 0 : 409;
}

int Options(Request& r, const std::string& path) {
  auto e = r.fs.Stat(path);
  return AnswerOptions(r.ctx, e.has_value(), e && e->folder);
}

int Get(Request& r, const std::string& path) {
  auto e = r.fs.Stat(path);
  if (!e) return 404;
  if (e->folder) return 405;
  const std::string etag = ETagOf(ResourceOf(r, path, *e));
  r.ctx.SetHeader("ETag", etag);
  if (int st = Preconditions(r.ctx, etag)) {
    if (st != 304) return st;
    r.ctx.Status(304);
    return 0;
  }
  return r.fs.Read(r.ctx, path, *e);
}

std::ostream& MultistatusStream(router::Context& ctx) { return ctx.Stream(207, "text/xml; charset=utf-8"); }

int ServePropfind(Request& r, const std::string& path) {
  auto target = r.fs.Stat(path);
  if (!target) return 404;
  const auto depth = ParseDepth(r.ctx.Header("Depth"));
  if (!depth) return 400;
  auto body = XmlBody(r.ctx);
  if (!body) return 413;
  Propfind pf;
  std::string error;
  if (int st = ReadPropfind(*body, pf, error)) return st;

  // Depth infinity: every entry below, each folder before its contents, counted before a byte is
  // sent (a subtree past the bound is refused).
  struct Item {
    std::string path;
    Entry entry;
  };
  std::vector<Item> items;
  if (target->folder && *depth < 0) {
    // `at` is a copy: the list it came from grows while the walk runs.
    std::function<bool(std::string)> walk = [&](std::string at) {
      auto list = r.fs.List(at);
      if (items.capacity() < items.size() + list.size())
        items.reserve(std::max(items.size() + list.size(), 2 * items.capacity()));
      for (auto& e : list) {
        if (items.size() >= kMaxInfinite) return false;
        const std::string child = Join(at, e.name);
        const bool folder = e.folder;
        items.push_back({child, std::move(e)});
        if (folder && !walk(child)) return false;
      }
      return true;
    };
    if (!walk(path) || items.size() > kMaxInfinite) {
      r.ctx.Data(403, "text/xml; charset=utf-8",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/>"
                 "</D:error>");
      return 0;
    }
  }

  // Each response is written into the reply as its entry is read (Depth 1: straight from the
  // folder's listing), the reply leaving in pieces as it grows.
  const PropPlan plan(pf);
  MultistatusWriter w([&]() -> std::ostream& { return MultistatusStream(r.ctx); });
  std::string href(kPrefix);
  auto describe = [&](const std::string& at, const Entry& e) {
    // As ResourceOf, with the content type asked through one pointer (no allocation per entry).
    struct Asked {
      FileSystem& fs;
      const std::string& path;
      const Entry& entry;
    } asked{r.fs, at, e};
    Resource res = PlainResource(at, e);
    res.content_type = [a = &asked] { return a->fs.ContentType(a->path, a->entry); };
    href.resize(kPrefix.size());
    href += at;
    if (e.folder && at != "/") href += '/';
    plan.Append(res, w.BeginResponse(href));
    w.EndResponse();
  };
  describe(path, *target);
  if (target->folder && *depth == 1) {
    std::string child;
    r.fs.Each(path, [&](Entry& e) {
      child = Join(path, e.name);
      describe(child, e);
    });
  }
  for (const auto& it : items) describe(it.path, it.entry);
  w.Close();
  return 0;
}

int ServeProppatch(Request& r, const std::string& path) {
  LockHold hold;
  if (int st = Confirm(r, path, "", hold)) return st;
  if (!r.fs.Stat(path)) return 404;
  auto body = XmlBody(r.ctx);
  if (!body) return 413;
  std::vector<Proppatch> patches;
  std::string error;
  if (int st = ReadProppatch(*body, patches, error)) return st;
  MultistatusWriter w([&]() -> std::ostream& { return MultistatusStream(r.ctx); });
  w.Write(MakePropstatResponse(r.ctx.Path(), Patch(patches)));
  w.Close();
  return 0;
}

// A write of `growth` more bytes than the entry had: 507 when the drive cannot take them.
int RoomFor(Request& r, int64_t growth) { return growth > 0 && r.fs.Room() < growth ? 507 : 0; }

// Writes `path` from `body` after the checks every write makes: the name, the parent, no folder
// in the way and the room (a declared length is checked before a byte is read).
int WriteChecked(Request& r, const std::string& path, std::istream& body, int64_t declared, bool only_new,
                 bool& created) {
  std::string name;
  if (int st = ParentStatus(r, path, name)) return st;
  auto old = r.fs.Stat(path);
  if (old && only_new) return kAlreadyThere;
  if (old && old->folder) return 405;
  created = !old;
  if (declared >= 0) {
    if (int st = RoomFor(r, declared - (old ? old->size : 0))) return st;
  }
  return r.fs.Write(path, body, declared, old, only_new);
}

int Put(Request& r, const std::string& raw, const std::string& path) {
  if (raw.empty() || raw.back() == '/' || path == "/") return 405;
  LockHold hold;
  if (int st = Confirm(r, path, "", hold)) return st;
  if (int st = Preconditions(r.ctx, CurrentETag(r, path))) return st;
  bool created = false;
  if (int st = WriteChecked(r, path, r.ctx.Body(), r.ctx.ContentLength(), false, created)) return st;
  if (auto e = r.fs.Stat(path)) r.ctx.SetHeader("ETag", ETagOf(ResourceOf(r, path, *e)));
  return created ? 201 : 204;
}

int Mkcol(Request& r, const std::string& path) {
  LockHold hold;
  if (int st = Confirm(r, path, "", hold)) return st;
  if (r.ctx.ContentLength() > 0 || r.ctx.Header("Transfer-Encoding") == "chunked") return 415;
  if (path == "/") return 405;
  if (auto there = r.fs.Stat(path)) return there->folder && r.fs.FolderThereIsMade() ? 201 : 405;
  std::string name;
  if (int st = ParentStatus(r, path, name)) return st;
  if (int st = r.fs.MakeFolder(path)) return st;
  return 201;
}

int Delete(Request& r, const std::string& path) {
  LockHold hold;
  if (int st = Confirm(r, path, "", hold)) return st;
  auto e = r.fs.Stat(path);
  if (!e) return 404;
  // The account's own folder is not removed through it.
  if (path == "/" || r.fs.Held(path)) return 403;
  if (int st = Preconditions(r.ctx, e->folder ? std::string() : ETagOf(ResourceOf(r, path, *e)))) return st;
  if (int st = r.fs.Remove(path)) return st;
  return 204;
}

// What a COPY of `path` (with `deep` its subtree) adds: the bytes of its files, within the depth
// bound. False when it lies deeper than kMaxCopyDepth; the walk stops there, so a refusal is fast.
bool Measure(Request& r, const std::string& path, const Entry& e, bool deep, int level, int64_t& bytes) {
  if (level >= kMaxCopyDepth) return false;
  if (!e.folder) {
    bytes += e.size;
    return true;
  }
  if (!deep) return true;
  for (const auto& c : r.fs.List(path))
    if (!Measure(r, Join(path, c.name), c, true, level + 1, bytes)) return false;
  return true;
}

int CopyMove(Request& r, const std::string& path, bool move) {
  std::string dst_raw;
  if (int st = DestinationPath(r.ctx, dst_raw)) return st;
  const std::string dst = SlashClean(dst_raw);
  if (path == dst) return 403;
  auto src = r.fs.Stat(path);
  if (!src) return 404;
  if (path == "/" || dst == "/") return 403;
  LockHold hold;
  if (int st = Confirm(r, move ? path : "", dst, hold)) return st;
  const auto depth = ParseDepth(r.ctx.Header("Depth"));
  if (!depth || *depth == 1 || (move && *depth != -1)) return 400;
  const std::string ow = r.ctx.Header("Overwrite");
  if (!ow.empty() && ow != "T" && ow != "F") return 400;
  const bool overwrite = ow.empty() ? !move : ow == "T";
  // Nothing goes into its own subtree.
  if (src->folder && dst.rfind(path + "/", 0) == 0) return 403;
  std::string name;
  if (int st = ParentStatus(r, dst, name)) return st;
  auto in_way = r.fs.Stat(dst);
  if (in_way && !overwrite) return 412;
  if (move && r.fs.Held(path)) return 403;
  if (in_way && r.fs.Held(dst)) return 403;
  if (move) {
    if (int st = r.fs.Move(path, dst, in_way)) return st;
    return in_way ? 204 : 201;
  }
  int64_t bytes = 0;
  if (!Measure(r, path, *src, *depth != 0, 0, bytes)) return 403;
  // The room is the copy's own check, made once with its rows under the tree's lock (a file copied
  // onto a file is a write of its bytes, which checks the growth). Only what is in the way of a
  // copy, which goes to the trash first, is spared by an early look: a copy that cannot fit does
  // not move it there.
  const bool onto_file = in_way && !in_way->folder && !src->folder;
  if (in_way && !onto_file) {
    if (int st = RoomFor(r, bytes)) return st;
  }
  if (int st = r.fs.Copy(path, *src, dst, in_way, *depth != 0)) return st;
  return in_way ? 204 : 201;
}

// A lock on a path where nothing exists makes the locked empty resource there, as a PUT of no
// bytes would (with the same checks).
int LockNull(Request& r, const std::string& path) {
  if (path == "/" || r.fs.Stat(path)) return 200;
  std::istringstream empty;
  bool created = false;
  const int st = WriteChecked(r, path, empty, 0, true, created);
  if (st == kAlreadyThere) return 200;
  return st ? st : 201;
}

int Dispatch(Request& r) {
  const std::string& m = r.ctx.Method();
  auto raw = StripPrefix(r.ctx.Path());
  if (!raw || raw->find('\0') != std::string::npos) return 404;
  const std::string path = SlashClean(*raw);
  if (m == "OPTIONS") return Options(r, path);
  if (m == "GET" || m == "HEAD" || m == "POST") return Get(r, path);
  if (m == "PUT") return Put(r, *raw, path);
  if (m == "DELETE") return Delete(r, path);
  if (m == "MKCOL") return Mkcol(r, path);
  if (m == "COPY" || m == "MOVE") return CopyMove(r, path, m == "MOVE");
  if (m == "LOCK") {
    if (!r.fs.LockMakesFile()) return HandleLock(r.ctx, r.locks);
    return HandleLock(r.ctx, r.locks, [&](const std::string& p) { return LockNull(r, SlashClean(p)); });
  }
  if (m == "UNLOCK") return HandleUnlock(r.ctx, r.locks);
  if (m == "PROPFIND") return ServePropfind(r, path);
  if (m == "PROPPATCH") return ServeProppatch(r, path);
  return 400;
}

}  // namespace

int Serve(router::Context& ctx, FileSystem& fs, LockSystem& locks) {
  Request r{ctx, fs, locks};
  return Dispatch(r);
}

}  // namespace dravo::controller::webdav
