// The registry of team libraries: the libraries a caller may see with the caller's rights on
// each, one library, creation on the library folder or a storage policy, renaming and deletion
// with every row that belongs to the library. Library content on storage is never touched here.
#include "controller/apis/library/library.h"
#include "utils/paths.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/library/library_common.h"
#include "database/schema.h"
#include "database/unit.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/paging.h"

namespace dravo::controller::apis {

using utils::HttpError;
namespace lib = library;
namespace ft = files::tree;

namespace {

// Tells whether the storage policy's alc is "public". An id of 0 or below answers false without a
// query, and so does a missing row. A database error is logged and also answers false, so a failed
// lookup never fails the list or info request around it.
bool PublicAlc(int64_t ployid) {
  if (ployid <= 0) return false;
  try {
    auto row = database::GetDB().QueryOne("select alc from dravo_ploy where id=?", ployid);
    return row && row->Text("alc") == "public";
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("获取策略失败: ") + e.what());
    return false;
  }
}

// The rights on the entries that both the list and the info show.
void ContentFlags(const LibUser& u, models::Library& l) {
  l.canuploadfile = getlibauth(u, LibAction::kCreateFiles, l.id);
  l.cancreatefolder = getlibauth(u, LibAction::kCreateFolder, l.id);
  l.canrenamefile = getlibauth(u, LibAction::kRename, l.id);
  l.candeletefile = getlibauth(u, LibAction::kDeleteFiles, l.id);
  l.canmove = getlibauth(u, LibAction::kMove, l.id);
  l.candownloadfile = getlibauth(u, LibAction::kDownload, l.id);
  // Costs one more query for each library with a policy, so the list runs it once per row.
  l.publicalc = PublicAlc(l.ployid);
}

// The order of the list: an allow-listed column in the given direction, else the name ascending.
std::string ListOrder(const FileReq& r) {
  // A column name cannot be bound as a parameter. The client's text is therefore only compared
  // with these names, and what enters the SQL is the array's own text.
  static const char* kColumns[] = {"id", "uid", "name", "path", "addtime", "status", "ployid", "type", "mname",
                                   "ployname"};
  std::string col;
  for (const char* k : kColumns)
    if (r.order_by == k) col = k;
  // Both parts must be valid: order_by "addtime" without a direction, or "size" with one, falls
  // back to the name.
  if (col.empty() || (r.order_direction != "ascend" && r.order_direction != "descend")) return " order by l.name asc";
  // mname and ployname are aliases made by the select of GetLibraryList, so they take no table
  // prefix. The others need it because the joined policy table has an id, name and path too:
  // "addtime" with "descend" gives " order by l.addtime desc".
  if (col != "mname" && col != "ployname") col = "l." + col;
  return " order by " + col + (r.order_direction == "ascend" ? " asc" : " desc");
}

// The record of the save routes: strict types (a number where a text belongs answers HTTP 400).
models::Library BindLibrary(router::Context& c) {
  const nlohmann::json body = BindObject(c, "绑定数据失败");
  models::Library l;
  // An absent or null key keeps the field's default, which is how a request without an id reaches
  // Save as a creation. Quoted numbers and fractions such as 1.0 are refused.
  auto integer = [&](const char* key, int64_t& out) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return;
    if (!it->is_number_integer()) throw HttpError(400, -1, "绑定数据失败", std::string(key) + " is not an integer");
    out = it->get<int64_t>();
  };
  auto text = [&](const char* key, std::string& out) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return;
    if (!it->is_string()) throw HttpError(400, -1, "绑定数据失败", std::string(key) + " is not a text");
    out = it->get<std::string>();
  };
  // Only these four keys are taken over, so a client cannot set the owner, the status or the type
  // through the body.
  integer("id", l.id);
  integer("ployid", l.ployid);
  text("name", l.name);
  text("path", l.path);
  return l;
}

// Makes the folder when it is missing; true when this call made it.
bool MakeFolder(const std::string& path) {
  std::error_code ec;
  // If the check itself fails, exists answers false and create_directories then reports the error.
  if (std::filesystem::exists(path, ec)) return false;
  std::filesystem::create_directories(path, ec);
  if (ec) throw HttpError("新建文件夹失败", path + ": " + ec.message());
  return true;
}

// Picks the folder and kind, checks that name and path are free, then makes the folder and writes
// the row. A super administrator may choose a policy and a path; for everyone else the path sent
// is ignored and the library goes to the library folder under its name.
void Create(router::Context& c, const LibUser& u, const models::Library& req) {
  const bool super = IsLibSuperAdmin(u.username);
  const std::string librarypath = settings::GetConfig().librarypath;
  const std::string default_path = (std::filesystem::path(librarypath) / req.name).string();
  std::string path = default_path, kind = "local";
  if (super && req.ployid > 0) {
    auto ploy = database::OrFail("策略错误", [&] {
      return database::GetDB().QueryOne("select id,title,name,path from dravo_ploy where id=? and status=1",
                                        req.ployid);
    });
    if (!ploy) throw HttpError("策略错误");
    // The kind comes from the policy's name column and is stored as the library's type; the title
    // is only what the list shows as ployname.
    kind = ploy->Text("name");
    const std::string ploypath =
        kind == "local" ? utils::ProgramPath(ploy->Text("path")).string() : ploy->Text("path");
    // A path in the request is used as it is. Without one, a policy path of "/data" and the name
    // "team" give "/data/library/team".
    path = !req.path.empty() ? req.path : (std::filesystem::path(ploypath) / "library" / req.name).string();
  } else if (super) {
    path = !req.path.empty() ? req.path : default_path;
  }
  // Checked before the folder and the row exist, so a refusal here leaves nothing to undo.
  database::RequireFits("dravo_library", "path", path, "资料库路径");
  // A local library's folder inside the program folder is stored relative to it (rows read it back
  // as this site's folder), so that a copy of the program folder elsewhere keeps its libraries.
  const bool local = files::stores::drivecommon::ParseStoreKind(kind) == files::stores::drivecommon::StoreKind::Local;
  const std::string stored = local ? utils::ProgramRelative(path) : path;
  auto& db = database::GetDB();
  // Both spellings of the path are compared, since a row may hold either the full or the
  // program-relative form. There is no status condition, so a library that is not live still holds
  // its name and path.
  const bool taken = database::OrFail("添加资料库失败", [&] {
    return db.QueryOne("select id from dravo_library where name=? or path=? or path=?", req.name, path, stored)
        .has_value();
  });
  if (taken) throw HttpError("路径或名称已存在");
  // The folder comes only for a library that will have its row; one made here goes again when
  // the row cannot be written.
  const bool made =
      super && files::stores::drivecommon::ParseStoreKind(kind) == files::stores::drivecommon::StoreKind::Local && MakeFolder(path);
  try {
    database::OrFail("添加资料库失败", [&] {
      db.Exec("insert into dravo_library (uid,name,path,status,addtime,ployid,type) values (?,?,?,1,?,?,?)", u.id,
              req.name, stored, static_cast<int64_t>(std::time(nullptr)), req.ployid, kind);
    });
  } catch (const HttpError&) {
    // The removal has its own error code, so that a failure here cannot replace the insert's
    // error, which is thrown on. remove takes only an empty folder: anything put there meanwhile
    // stays, as does a folder that existed before.
    std::error_code ec;
    if (made) std::filesystem::remove(path, ec);
    throw;
  }
  c.Envelope(1, "添加资料库成功");
}

// Renames a library. A path in the request only takes part in the check for duplicates and is
// never written, and the folder on storage keeps its old name.
void Edit(router::Context& c, const LibUser& u, const models::Library& req) {
  lib::RequireRight(u, LibAction::kUpdate, req.id);
  auto& db = database::GetDB();
  auto found = database::OrFail("获取资料库失败",
                                [&] { return db.QueryOne("select id from dravo_library where id=?", req.id); });
  // Without this check an unknown id would update no row and still be answered as a success.
  if (!found) throw HttpError("获取资料库失败");
  // The row itself is left out, so saving an unchanged name passes. The condition path<>'' keeps
  // an empty path from matching other rows with an empty path.
  const bool taken = database::OrFail("编辑资料库失败", [&] {
    return db.QueryOne("select id from dravo_library where id<>? and (name=? or (path=? and path<>''))", req.id,
                       req.name, req.path)
        .has_value();
  });
  if (taken) throw HttpError("路径或名称已存在");
  // The status is written along with the name, so an edit also makes the library live again.
  database::OrFail("编辑资料库失败",
                   [&] { db.Exec("update dravo_library set name=?,status=1 where id=?", req.name, req.id); });
  c.Envelope(1, "编辑资料库成功");
}

// Common road of both save routes: a non-zero id edits, and 0 or no id creates where
// create_allowed permits it. The name checks come first and hold for both cases.
void Save(router::Context& c, bool create_allowed) {
  const models::Library req = BindLibrary(c);
  if (req.name.empty()) throw HttpError("资料库名称不能为空");
  // The name becomes one folder of the library folder: one path component only.
  if (!ft::AcceptableName(req.name)) throw HttpError("不能包含特殊字符");
  database::RequireFits("dravo_library", "name", req.name, "资料库名称");
  const LibUser u = lib::CallerOrFail(c);
  if (req.id != 0) return Edit(c, u, req);
  if (!create_allowed) throw HttpError(403, 403, "您没有权限");
  Create(c, u, req);
}

}  // namespace

// Builds one query from the caller's visibility, the filters, the order and the page, then adds
// the caller's rights to each row. Values are bound by position, so each push to params must
// follow the order of the question marks in the text.
void GetLibraryList(router::Context& c) {
  const FileReq r = BindFileReq(c);
  const auto u = getusernadgroupids(std::to_string(UserID(c)));
  if (!u) throw HttpError("数据获取失败");
  std::vector<database::Value> params;
  std::string where = " where l.status=1";
  // A super administrator gets no visibility condition and sees every library with status 1.
  if (!IsLibSuperAdmin(u->username)) {
    // A grant of any level, or ownership, makes a library visible.
    where += " and (l.uid=? or l.id in (select libid from dravo_auth_lib where (uid=? and uid<>0)";
    // The owner test and the user grant take the same id. User 7 in groups 3 and 5 binds 7, 7, 3,
    // 5, and the type filter's values follow.
    params = {u->id, u->id};
    // A caller without groups skips this part, since an empty "in ()" list is not valid SQL.
    if (!u->groupids.empty()) {
      where += " or (groupid<>0 and groupid in (" + database::Placeholders(u->groupids.size()) + "))";
      for (const auto& g : u->groupids) params.emplace_back(lib::LibId(g));
    }
    where += "))";
  }
  if (!r.type.empty()) {
    // Rows with an empty type count as local, so both spellings are matched.
    if (files::stores::drivecommon::ParseStoreKind(r.type) == files::stores::drivecommon::StoreKind::Local) {
      where += " and (l.type='local' or l.type='')";
    } else {
      where += " and l.type=?";
      params.emplace_back(r.type);
      // The libid narrows the list only together with a store type; with a local type or no type
      // it has no effect.
      if (!r.libid.empty()) {
        where += " and l.id=?";
        params.emplace_back(lib::LibId(r.libid));
      }
    }
  }
  // The inner join drops a library whose owner has no user row. The left join keeps one without a
  // policy and shows "无" for it.
  std::string sql =
      "select l.id,l.uid,l.name,l.path,l.addtime,l.status,l.ployid,l.type,u.username as mname,"
      "coalesce(p.title,'无') as ployname from dravo_library l join dravo_users u on u.id=l.uid "
      "left join dravo_ploy p on p.id=l.ployid" +
      where + ListOrder(r);
  // Without a page of at least 1 and a positive limit, the whole list is returned.
  if (r.page >= 1 && r.limit > 0)
    sql += " limit " + std::to_string(r.limit) + " offset " + std::to_string(utils::PageOffset(r.page, r.limit));
  std::vector<models::Library> list;
  database::OrFail("获取失败", [&] {
    for (const auto& row : database::GetDB().QueryValues(sql, params)) {
      models::Library l;
      FromRow(row, l);
      list.push_back(std::move(l));
    }
  });
  for (auto& l : list) {
    // These four rights concern the library itself and are set only in the list; GetLibraryInfo
    // fills in just the content flags.
    l.canupdate = getlibauth(*u, LibAction::kUpdate, l.id);
    l.cansaomiao = getlibauth(*u, LibAction::kScan, l.id);
    l.candelete = getlibauth(*u, LibAction::kDelete, l.id);
    l.cansetauth = getlibauth(*u, LibAction::kAuthList, l.id);
    ContentFlags(*u, l);
  }
  c.Envelope(1, "获取成功", nlohmann::json(list));
}

// Answers one live library with the caller's content rights. The right is checked before the row
// is read, so a caller without it gets the same refusal whether or not the library exists.
void GetLibraryInfo(router::Context& c) {
  const FileReq r = BindFileReq(c);
  if (r.libid.empty()) throw HttpError("参数错误");
  const LibUser u = lib::CallerOrFail(c);
  const int64_t id = lib::LibId(r.libid);
  if (!getlibauth(u, LibAction::kInfo, id)) throw HttpError("没有权限");
  auto l = database::OrFail("获取失败", [&] {
    return database::GetDB().Get<models::Library>("select * from dravo_library where id=? and status=1", id);
  });
  if (!l) throw HttpError("获取失败");
  ContentFlags(u, *l);
  c.Envelope(1, "获取成功", nlohmann::json(*l));
}

void SaveLibraryInfo(router::Context& c) { Save(c, true); }

void UpdateLibraryInfo(router::Context& c) { Save(c, false); }

// Deletes the libraries the caller may delete and skips the others silently; the answer is a
// success even when none was left.
void DeleteLibrary(router::Context& c) {
  const nlohmann::json body = BindObject(c, "数据提交错误");
  auto it = body.find("libids");
  if (it == body.end() || !it->is_array() || it->empty()) throw HttpError("参数错误");
  std::vector<int64_t> ids;
  for (const auto& v : *it) {
    // One wrong element refuses the whole request, before anything is deleted.
    if (!v.is_number_integer()) throw HttpError("参数错误");
    ids.push_back(v.get<int64_t>());
  }
  const LibUser u = lib::CallerOrFail(c);
  std::vector<int64_t> kept;
  for (int64_t id : ids)
    if (getlibauth(u, LibAction::kDelete, id)) kept.push_back(id);
  if (!kept.empty()) {
    std::vector<database::Value> params(kept.begin(), kept.end());
    const std::string in = "(" + database::Placeholders(kept.size()) + ")";
    // Library rows, trees, shares and grants go in one transaction, so a failure part-way leaves
    // no entries or grants without their library.
    database::InTransaction(database::GetDB(), {"创建事务失败", "提交事务失败", "撤销失败"},
                            [&](database::Transaction& tx) {
                              database::OrFail("删除资料库错误", [&] {
                                tx.ExecValues("delete from dravo_library where id in " + in, params);
                                for (int64_t id : kept) {
                                  // Only the id is filled in: just rows are dropped here, and they
                                  // are found by their library.
                                  models::Library gone;
                                  gone.id = id;
                                  ft::DropTree(tx, lib::Scope(u.id, gone));
                                }
                                // The condition libid>0 protects rows that belong to no library,
                                // even if 0 is among the ids.
                                tx.ExecValues("delete from dravo_share where libid>0 and libid in " + in, params);
                                tx.ExecValues("delete from dravo_auth_lib where libid>0 and libid in " + in, params);
                              });
                            });
  }
  c.Envelope(1, "删除成功");
}

}  // namespace dravo::controller::apis
