/*
 * Gives an account its group membership, its default drive and, on OneDrive, its storage folder,
 * and checks that names are free. AddDefaultDrive picks the storage policy and hands it to
 * AddDriveOn, which inserts the drive and returns the policy's connection fields;
 * MakeStorageFolder takes those fields, so the policy need not be read again. The inserts run on
 * the caller's executor and can share its transaction.
 */
#include "controller/user/account.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "database/database.h"
#include "database/unit.h"
#include "drive/onedrive/client.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/stores/stores.h"
#include "log/logger.h"
#include "models/storage.h"
#include "router/context.h"
#include "utils/paths.h"
#include "utils/utils.h"

namespace dravo::controller::user {

using utils::HttpError;

// The whole text must be a number: "10" with "GB" gives 10737418240, while "10GB", " 10" and an
// empty text give 0. A unit other than GB or TB counts as MB.
int64_t CapacityBytes(const std::string& capacity, const std::string& unit) {
  int64_t n = 0;
  try {
    size_t used = 0;
    n = std::stoll(capacity, &used, 10);
    // stoll skips leading blanks and stops at the first non-digit without complaint, so both cases
    // are checked here.
    if (used != capacity.size() || capacity.empty() || isspace(static_cast<unsigned char>(capacity[0]))) n = 0;
  } catch (...) {
    n = 0;
  }
  int64_t mult = 1048576;
  if (unit == "GB") mult = 1073741824LL;
  if (unit == "TB") mult = 1099511627776LL;
  return n * mult;
}

void AddDefaultMembership(database::Executor& tx, int64_t uid) {
  database::OrFail("添加用户失败", [&] {
    tx.Exec("insert into dravo_auth_user (uid,groupid,status,def) values (?,?,?,?)", uid, 1, 1, 1);
  });
}

// Capacity and unit are read only when they are JSON strings: {"capacity":"5","unit":"GB"} gives
// 5368709120, but a numeric 5 counts as absent and gives 0, as does text that is no object.
int64_t OptionsCapacity(const std::string& options) {
  auto j = nlohmann::json::parse(options, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return 0;
  auto text_of = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string unit = text_of("unit");
  if (unit.empty()) unit = "MB";
  return CapacityBytes(text_of("capacity"), unit);
}

DefaultPolicy AddDriveOn(database::Executor& tx, int64_t uid, const database::Row& policy, const char* addby) {
  DefaultPolicy p;
  p.id = policy.Int("id");
  p.kind = policy.Text("name");
  p.endpoint = policy.Text("endpoint");
  p.domain = policy.Text("domain");
  p.oddriver = policy.Text("oddriver");
  p.odredirect = policy.Text("odredirect");
  p.accesskeyid = policy.Text("accesskeyid");
  p.accesskeysecret = policy.Text("accesskeysecret");
  p.bucket = policy.Text("bucket");
  // Only a local path is resolved through ProgramPath; for other kinds it is a path within the
  // remote store and stays as written.
  p.path = p.kind == "local" ? utils::ProgramPath(policy.Text("path")).string() : policy.Text("path");
  database::OrFail("添加默认空间失败", [&] {
    tx.Exec("insert into dravo_drive (uid,ployid,name,type,addby,capacity,addtime,def) values (?,?,?,?,?,?,?,?)",
            uid, p.id, "默认空间", p.kind, addby, OptionsCapacity(policy.Text("options")),
            static_cast<int64_t>(std::time(nullptr)), 1);
  });
  return p;
}

DefaultPolicy AddDefaultDrive(database::Executor& tx, int64_t uid) {
  std::vector<database::Row> rows;
  rows = database::OrFail("获取存储策略失败", [&] {
    return database::GetDB().Query(
        "select id,title,endpoint,name,domain,oddriver,odredirect,accesskeyid,accesskeysecret,bucket,path,"
        "options from dravo_ploy where status=1");
  });
  if (rows.empty()) throw HttpError("获取存储策略失败");
  const database::Row* chosen = nullptr;
  for (const auto& r : rows) {
    std::string text = r.Text("options");
    if (text.empty()) continue;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto def = j.find("def");
    // The mark must be a JSON number, so "1" as a string does not count. The loop runs on after a
    // match: if several policies are marked, the last row read wins.
    if (def != j.end() && def->is_number() && def->get<double>() == 1) chosen = &r;
  }
  if (!chosen) throw HttpError("系统没有设置默认存储策略，请联系管理员确认");
  return AddDriveOn(tx, uid, *chosen, "user");
}

void MakeStorageFolder(router::Context& c, const DefaultPolicy& policy, int64_t uid) {
  // Other kinds of store need no folder made here, so they return before a client is built.
  if (files::stores::drivecommon::ParseStoreKind(policy.kind) != files::stores::drivecommon::StoreKind::OneDrive) return;
  models::Ploy ploy;
  ploy.id = policy.id;
  ploy.name = policy.kind;
  ploy.endpoint = policy.endpoint;
  ploy.domain = policy.domain;
  ploy.oddriver = policy.oddriver;
  ploy.accesskeyid = policy.accesskeyid;
  ploy.accesskeysecret = policy.accesskeysecret;
  ploy.bucket = policy.bucket;
  ploy.odredirect = policy.odredirect;
  ploy.path = policy.path;
  const auto client = files::stores::stores::OneDrive(ploy);
  try {
    client->CreateFolder(drive::request::Context(), policy.path, std::to_string(uid));
  } catch (const drive::onedrive::Error& e) {
    DLOG_ERROR(std::string("创建 OneDrive 用户目录失败: ") + e.what());
    throw HttpError(e.what());
  }
}

// Each name is compared with all three columns, so a username equal to someone's email is taken as
// well. Empty names are skipped, since they would match any account with an empty email or mobile.
std::optional<std::string> TakenName(database::Executor& db, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (name.empty()) continue;
    if (db.QueryOne("select id from dravo_users where username=? or email=? or mobile=? limit 1", name, name, name))
      return name;
  }
  return std::nullopt;
}

// Suffixes pile up until a name is free: "bob" may become "bob-4821" and then "bob-4821-1377". An
// empty name starts from "User-" and the current Unix time.
std::string CheckUsername(const std::string& name) {
  std::string candidate = name.empty() ? "User-" + std::to_string(std::time(nullptr)) : name;
  for (;;) {
    try {
      if (!database::GetDB().QueryOne("select id from dravo_users where username=?", candidate)) return candidate;
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("查询用户失败: ") + e.what());
      // When the query fails the name is returned unchecked, which also keeps the loop from
      // spinning while the database is down.
      return candidate;
    }
    candidate += "-" + std::to_string(utils::RandInt64(1000, 9999));
  }
}

}  // namespace dravo::controller::user
