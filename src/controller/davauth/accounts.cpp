#include "controller/davauth/accounts.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/davauth/secret.h"
#include "database/database.h"
#include "database/schema.h"
#include "database/unit.h"
#include "drive/jwt/jwt.h"
#include "log/logger.h"
#include "models/models.h"
#include "router/bind.h"
#include "router/common_post.h"
#include "router/context.h"
#include "router/request.h"
#include "utils/utils.h"

namespace dravo::controller::davauth {

using utils::HttpError;

namespace {

// The characters of UTF-8 text (bytes that do not continue one).
std::size_t Characters(std::string_view text) {
  std::size_t n = 0;
  for (const unsigned char ch : text) n += (ch & 0xC0) != 0x80;
  return n;
}

}  // namespace

void GetWebdavList(router::Context& c) {
  (void)router::BindStrict<router::CommonPost>(c);
  const int64_t uid = router::UserID(c);
  auto list = database::OrFail("参数错误", [&] {
    return database::GetDB().Select<models::Webdav>(
        "select w.id,w.uid,w.driveid,w.fileid,w.path,w.password,w.addtime,w.name,"
        "coalesce(d.name,'') as drivename from dravo_webdav w left join dravo_drive d on d.id=w.driveid "
        "where w.uid=?",
        uid);
  });
  // A password is shown once, in the reply that made it; a listing never carries one.
  for (auto& a : list) a.password.clear();
  c.Envelope(1, "获取成功", list);
}

void AddWebdav(router::Context& c) {
  const nlohmann::json m = router::BindTextMap(c, "参数错误");
  const std::string name = router::Text(m, "name");
  const std::string fileid = router::Text(m, "fileid");
  const int64_t driveid = router::ParseId(router::Text(m, "driveid"));
  if (name.empty() || fileid.empty() || driveid <= 0) throw HttpError("参数错误");
  database::RequireFits("dravo_webdav", "name", name, "账号名称");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();

  std::string path;
  if (fileid == "root") {
    // The drive's top is an account root only on a drive of the user's own.
    auto drive = database::OrFail("获取文件夹失败", [&] {
      return db.QueryOne("select id from dravo_drive where id=? and uid=?", driveid, uid);
    });
    if (!drive) throw HttpError("获取文件夹失败");
  } else {
    // The account's root is a folder of the drive that is in the tree (not in the trash).
    auto row = database::OrFail("获取文件夹失败", [&] {
      return db.QueryOne("select path from dravo_files where uid=? and drive_id=? and file_id=? and "
                         "type='folder' and status=1",
                         uid, driveid, fileid);
    });
    if (!row) throw HttpError("获取文件夹失败");
    path = row->Text("path");
  }
  const std::string password = utils::GetRandomString(16);
  if (password.size() != 16) throw HttpError("添加错误", "no random source");
  database::OrFail("添加错误", [&] {
    db.Exec("insert into dravo_webdav (name,uid,driveid,fileid,path,password,addtime) values (?,?,?,?,?,?,?)", name,
            uid, driveid, fileid, path, SealWebdavPassword(password), static_cast<int64_t>(std::time(nullptr)));
  });
  c.Envelope(1, "添加成功", nlohmann::json{{"password", password}});
}

void DeleteWebdav(router::Context& c) {
  const auto req = router::BindStrict<router::CommonPost>(c);
  if (req.david <= 0) throw HttpError("参数错误");
  const auto done = database::OrFail("删除失败", [&] {
    return database::GetDB().Exec("delete from dravo_webdav where uid=? and id=?", router::UserID(c), req.david);
  });
  // An id that is none of the user's accounts deletes nothing, and says so.
  if (done.affected == 0) throw HttpError("删除失败");
  ForgetCredentials(req.david);
  c.Envelope(1, "删除成功");
}

void ChangeWebdavPass(router::Context& c) {
  const auto req = router::BindStrict<router::CommonPost>(c);
  const auto first = req.password.find_first_not_of(' ');
  if (first == std::string::npos) throw HttpError("密码不能为空");
  if (Characters(req.password) < kMinChosenPassword) throw HttpError(kChosenTooShort);
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  const auto read = [&](database::Executor& ex) {
    std::vector<std::pair<int64_t, std::string>> rows;
    database::OrFail("记录错误", [&] {
      for (const auto& row : ex.Query("select id,password from dravo_webdav where uid=? order by id", uid))
        rows.emplace_back(row.Int("id"), row.Text("password"));
    });
    return rows;
  };
  // The slow comparisons and the new form are made before the transaction (which holds the write
  // lock on SQLite); the transaction writes only while the user's passwords are still those
  // compared, so that two changes of one user cannot both give the same password.
  for (int round = 0;; ++round) {
    const auto rows = read(db);
    bool mine = false, taken = false;
    for (const auto& [id, stored] : rows) {
      if (id == req.id) mine = true;
      if (WebdavPasswordMatches(stored, req.password) != utils::PasswordMatch::kWrong) taken = true;
    }
    if (!mine || req.id <= 0) throw HttpError("记录错误");
    if (taken) throw HttpError("密码已存在");
    const std::string sealed = SealWebdavPassword(req.password);
    bool written = false;
    database::InTransaction(db, {}, [&](database::Transaction& tx) {
      if (read(tx) != rows) return;
      database::OrFail("修改失败", [&] {
        tx.Exec("update dravo_webdav set password=? where id=? and uid=?", sealed, req.id, uid);
      });
      written = true;
    });
    if (written) break;
    if (round == 3) throw HttpError("修改失败", "the accounts kept changing");
  }
  ForgetCredentials(req.id);
  c.Envelope(1, "修改成功");
}

}  // namespace dravo::controller::davauth
