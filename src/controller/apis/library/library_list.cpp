// Listings of library entries: one page of a view (a folder, its sub-folders, the shared entries
// of a library; the favourites, the trash and a name search over every library the caller may
// read), the whole live tree below a folder, and one entry.
#include "controller/apis/library/library.h"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/library/library_common.h"
#include "database/unit.h"
#include "files/tree/tree.h"
#include "router/context.h"

namespace dravo::controller::apis {

using utils::HttpError;
namespace lib = library;
namespace ft = files::tree;

namespace {

// A scope on the library table only (rows are read by the query's own owner condition).
ft::TreeScope TableScope(int64_t libid) {
  ft::TreeScope s;
  s.table = ft::Table::LibFiles;
  s.owner = libid;
  return s;
}

std::string TrimSpaces(const std::string& s) {
  const auto a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

nlohmann::json ToJson(const std::vector<models::Files>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : list) out.push_back(f);
  return out;
}

}  // namespace

void GetLibraryFileList(router::Context& c) {
  const FileReq r = BindFileReq(c);
  const LibUser u = lib::CallerOrFail(c);
  ft::ListQuery q;
  bool parent_filter = false;
  const bool across = r.type == "favorite" || r.type == "trash" || r.type == "search";
  if (r.type == "folder") {
    q.type = "folder";
    parent_filter = true;
  } else if (r.type == "favorite") {
    q.favorite = true;
  } else if (r.type == "share") {
    q.shared = true;
  } else if (r.type == "trash") {
    q.status = 0;
    q.trash_top = true;
  } else if (r.type != "search") {
    parent_filter = true;
  }
  const int64_t libid = lib::LibId(r.libid);
  if (across) {
    // One statement over the readable libraries, so that paging counts only the rows kept.
    const LibCondition readable = ReadableLibraries(u, "libid");
    q.owners_sql = readable.sql;
    q.owners_params = readable.params;
  } else {
    lib::RequireRight(u, LibAction::kInfo, libid);
  }
  q.category = r.category;
  q.keywords = TrimSpaces(r.keywords);
  if (parent_filter && q.category.empty() && q.keywords.empty()) q.parent = r.p_file_id;
  // With a direction, the column must be one the browser offers.
  const bool directed = r.order_direction == "ascend" || r.order_direction == "descend";
  if (directed && r.order_by != "name" && r.order_by != "size" && r.order_by != "addtime" &&
      r.order_by != "updatetime")
    throw HttpError("获取失败", "order_by " + r.order_by);
  q.order.by = r.order_by;
  q.order.direction = r.order_direction;
  q.page = r.page;
  q.limit = r.limit;
  q.with_libname = true;
  auto list = database::OrFail("获取失败", [&] { return ft::List(database::GetDB(), TableScope(libid), q); });
  c.Envelope(1, "获取成功", ToJson(list));
}

void GetLibraryFileDownList(router::Context& c) {
  const FileReq r = BindFileReq(c);
  const LibUser u = lib::CallerOrFail(c);
  const int64_t libid = lib::LibId(r.libid);
  lib::RequireRight(u, LibAction::kDownload, libid);
  const ft::TreeScope s = TableScope(libid);
  auto& db = database::GetDB();
  std::vector<models::Files> out;
  // Each folder's children, then below each child folder in turn. A live row below a live
  // folder is reached once; a damaged tree that loops is cut at the folders already visited.
  std::vector<std::string> seen;
  std::function<void(const std::string&)> visit = [&](const std::string& folder) {
    if (std::find(seen.begin(), seen.end(), folder) != seen.end()) return;
    seen.push_back(folder);
    ft::ListQuery q;
    q.parent = folder;
    q.order.fallback = "id asc";
    auto kids = database::OrFail("获取失败", [&] { return ft::List(db, s, q); });
    const size_t from = out.size();
    out.insert(out.end(), kids.begin(), kids.end());
    for (size_t i = from; i < from + kids.size(); ++i)
      if (out[i].type == "folder") visit(std::string(out[i].file_id));
  };
  visit(r.p_file_id);
  c.Envelope(1, "获取成功", ToJson(out));
}

void GetLibraryFileInfo(router::Context& c) {
  const auto body = BindTextMap(c);
  const LibUser u = lib::CallerOrFail(c);
  const int64_t libid = lib::LibId(Text(body, "libid"));
  lib::RequireRight(u, LibAction::kInfo, libid);
  ft::ListQuery q;
  q.file_id = Text(body, "file_id");
  auto list = database::OrFail("获取失败", [&] { return ft::List(database::GetDB(), TableScope(libid), q); });
  if (list.empty()) throw HttpError("获取失败");
  c.Envelope(1, "获取成功", nlohmann::json(list.front()));
}

}  // namespace dravo::controller::apis
