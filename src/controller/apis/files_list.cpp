// Listings of the caller's personal drives: folder tree, folder contents, the recursive list,
// search, favourites and trash, one entry. They change nothing.
#include "controller/apis/files.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/library/libauth.h"
#include "database/database.h"
#include "database/unit.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/context.h"
#include "settings/config.h"

namespace dravo::controller::apis {

namespace ft = files::tree;
using database::DatabaseError;
using utils::HttpError;

namespace {

// The scope is built from the ids alone, without loading the drive. Handlers that must refuse an
// unknown drive call DriveOrFail themselves.
ft::TreeScope Scope(int64_t uid, const std::string& driveid) {
  ft::TreeScope s;
  s.uid = uid;
  s.owner = ParseId(driveid);
  return s;
}

std::vector<models::Files> ListOrFail(const ft::TreeScope& s, const ft::ListQuery& q) {
  return database::OrFail("获取失败", [&] { return ft::List(database::GetDB(), s, q); });
}

// Only sorting and paging are carried over. Each handler sets the filters it wants, so a request
// field such as type or category has no effect unless the handler copies it.
ft::ListQuery Query(const FileReq& r) {
  ft::ListQuery q;
  q.order.by = r.order_by;
  q.order.direction = r.order_direction;
  q.page = r.page;
  q.limit = r.limit;
  return q;
}

// A page of entries, written row by row into the reply.
void ReplyList(router::Context& c, const std::vector<models::Files>& list) {
  c.EnvelopeWith(1, "获取成功", [&list](std::string& out) { models::AppendJson(out, list); });
}

// The folder path prefixes of "/a/b/c": "/a", "/a/b", "/a/b/c".
std::vector<std::string> Prefixes(std::string path) {
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::vector<std::string> out;
  std::string acc;
  size_t start = 0;
  // For "a/b" the first slash is at 1, giving "/a" and start 2; no further slash is found, so
  // "/a/b" is added and the loop ends. A path of slashes only has been trimmed to nothing and
  // gives no prefixes.
  while (!path.empty() && start <= path.size()) {
    size_t slash = path.find('/', start);
    acc += "/" + path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out.push_back(acc);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// The reply is one flat list: the folders under the requested parent, followed by those under each
// folder on the way to tofileid.
void GetFilesFolderList(router::Context& c) {
  const FileReq r = BindFileReq(c);
  if (r.driveid.empty()) throw HttpError("参数错误");
  const auto s = Scope(UserID(c), r.driveid);
  ft::ListQuery q = Query(r);
  q.parent = r.p_file_id.empty() ? "root" : r.p_file_id;
  q.type = "folder";
  q.folders_first = false;
  q.id_last = true;
  auto list = ListOrFail(s, q);
  // The levels down to `tofileid`, so that one request fills the browser's folder tree.
  if (!r.tofileid.empty() && r.tofileid != "root") {
    // The extra levels are optional: on a database error the first listing is still sent.
    try {
      auto& db = database::GetDB();
      auto to = ft::GetEntry(db, s, r.tofileid, 1);
      if (to && to->type == "folder") {
        const auto prefixes = Prefixes(to->path);
        // The values follow the placeholders in the statement below: uid, drive, then one per
        // path.
        std::vector<database::Value> params{s.uid, s.owner};
        for (const auto& p : prefixes) params.emplace_back(p);
        std::vector<std::string> ids;
        if (!prefixes.empty()) {
          // The path of an entry includes its own name, so the target folder is among the ids and
          // its subfolders are listed too.
          for (const auto& row : db.QueryValues("select file_id from dravo_files where uid=? and drive_id=? and "
                                                "type='folder' and status=1 and path in (" +
                                                    database::Placeholders(prefixes.size()) + ")",
                                                params))
            ids.push_back(row.Text("file_id"));
        }
        if (!ids.empty()) {
          // The single parent gives way to the list of parents; type, order, page and limit stay
          // as in the first listing.
          q.parent.reset();
          q.parents = ids;
          auto more = ft::List(db, s, q);
          // Rows are appended as they come. With the default start at root nothing repeats,
          // because the prefixes begin one level below it.
          list.insert(list.end(), more.begin(), more.end());
        }
      }
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("获取目录链失败: ") + e.what());
    }
  }
  ReplyList(c, list);
}

void GetFilesList(router::Context& c) {
  const FileReq r = BindFileReq(c);
  const int64_t uid = UserID(c);
  const auto s = Scope(uid, r.driveid);
  ft::ListQuery q = Query(r);
  if (r.type == "folder") q.type = "folder";
  // A category replaces the parent filter, so matches come from the whole drive and not just the
  // open folder.
  if (r.category.empty()) q.parent = r.p_file_id;
  else q.category = r.category;
  q.keywords = r.keywords;
  q.id_last = true;
  auto list = ListOrFail(s, q);
  // The returned drive is not used: the call is there to fail the request, before anything is
  // sent, when the drive cannot be had for this caller.
  DriveOrFail(uid, ParseId(r.driveid), "获取存储空间失败");
  ReplyList(c, list);
}

// Walks the tree below p_file_id with one query per folder, ignoring the request's order and
// paging. An empty p_file_id gives an empty list.
void GetFilesDownList(router::Context& c) {
  const FileReq r = BindFileReq(c);
  const auto s = Scope(UserID(c), r.driveid);
  std::vector<models::Files> out;
  // Each folder's children as one block, the blocks in depth-first order of the folders.
  std::function<void(const std::string&)> collect = [&](const std::string& parent) {
    ft::ListQuery q;
    q.parent = parent;
    q.order = ft::Order{};  // no order asked: the listing's fallback
    const auto kids =
        database::OrFail("获取失败", [&] { return ft::List(database::GetDB(), s, q); });
    // The whole block goes in before any descent: for a folder holding a/, b.txt and c/ the output
    // is a, b.txt, c, then all below a, then all below c.
    out.insert(out.end(), kids.begin(), kids.end());
    for (const auto& k : kids)
      if (k.type == "folder") collect(k.file_id);
  };
  if (!r.p_file_id.empty()) collect(r.p_file_id);
  ReplyList(c, out);
}

// No parent is set, so the search covers the whole drive.
void GetSearchList(router::Context& c) {
  const FileReq r = BindFileReq(c);
  const int64_t uid = UserID(c);
  const auto s = Scope(uid, r.driveid);
  ft::ListQuery q = Query(r);
  q.type = r.type;
  q.category = r.category;
  q.keywords = r.keywords;
  q.always_paged = true;
  auto list = ListOrFail(s, q);
  DriveOrFail(uid, ParseId(r.driveid), "获取存储空间失败");
  ReplyList(c, list);
}

// Two choices combine: type picks favourites or trash, and leixing picks the personal drive or the
// libraries. The query is prepared once and run against either scope.
void GetFavotiteList(router::Context& c) {
  const FileReq r = BindFileReq(c);
  const int64_t uid = UserID(c);
  ft::ListQuery q = Query(r);
  if (r.type == "favorite") {
    q.favorite = true;
  } else if (r.type == "trash") {
    // Status 0 marks trashed rows, the same value Restore selects on.
    q.status = 0;
    q.trash_top = true;
  } else {
    throw HttpError("参数错误");
  }
  q.category = r.category;
  q.always_paged = true;
  const std::string leixing = r.leixing.empty() ? "file" : r.leixing;
  if (leixing == "file") {
    auto list = ListOrFail(Scope(uid, r.driveid), q);
    DriveOrFail(uid, ParseId(r.driveid), "获取存储空间失败");
    return ReplyList(c, list);
  }
  // An unknown leixing is answered with a successful empty list, unlike an unknown type, which is
  // an error.
  if (leixing != "library") return c.Envelope(1, "获取成功", nlohmann::json::array());
  ft::TreeScope s;
  // This scope gets no owner, because the rows may belong to many libraries; the condition on
  // libid below does the narrowing.
  s.table = ft::Table::LibFiles;
  s.uid = uid;
  // The libraries the caller may read, as one condition of the listing's own statement.
  const auto user = getusernadgroupids(std::to_string(uid));
  if (!user) return c.Envelope(1, "获取成功", nlohmann::json::array());
  const LibCondition readable = ReadableLibraries(*user, "libid");
  // The text and its parameters belong together and must be set as a pair, or the placeholders
  // would no longer match their values.
  q.owners_sql = readable.sql;
  q.owners_params = readable.params;
  ReplyList(c, ListOrFail(s, q));
}

void GetFilesInfo(router::Context& c) {
  const auto body = BindTextMap(c);
  const int64_t uid = UserID(c);
  const std::string driveid = Text(body, "driveid");
  ft::ListQuery q;
  q.file_id = Text(body, "file_id");
  auto list = ListOrFail(Scope(uid, driveid), q);
  // This check must come before front(), which is undefined on an empty vector.
  if (list.empty()) throw HttpError("获取失败");
  DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  c.Envelope(1, "获取成功", nlohmann::json(list.front()));
}

}  // namespace dravo::controller::apis
