#include "controller/install/install.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "controller/apis/aria2/nodes/aria2list.h"
#include "controller/indexing/indexing.h"
#include "database/database.h"
#include "database/indexes.h"
#include "database/lease.h"
#include "database/schema.h"
#include "database/unit.h"
#include "database/updatesql.h"
#include "database/used.h"
#include "drive/auth/auth.h"
#include "drive/cache/cache.h"
#include "drive/thumb/thumb.h"
#include "drive/workwx/workwx.h"
#include "log/logger.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/password.h"
#include "utils/paths.h"
#include "utils/utils.h"
#include "version.h"

namespace dravo::controller::install {

namespace {

namespace db = database;
using nlohmann::json;
using utils::HttpError;

constexpr const char* kLockText = "删除该文件系统将初始化";
// A database named by the form that already holds an administrator: another site's, or this
// site's own from before its lock file went missing.
constexpr const char* kTakenDatabase =
    "已初始化：该数据库已有管理员账号（属于另一个站点，或本站原来的数据）；新建站点请换一个空数据库，"
    "继续使用原来的站点请放回它的 conf/install.lock 和 conf/config.yaml";
constexpr std::int64_t kOneTiB = 1099511627776;
// The agent catalogue that /initagents loads, relative to the working folder.
constexpr const char* kAgentsFile = "data/agents-zh.json";

// Installations are serialised: the second waits and then finds the system installed.
std::mutex g_install_mutex;

struct InstallFields {
  std::string domaintitle, sqltype, cachetype, mysqlhost, mysqlport, mysqlname, mysqluser, mysqlpassword, redishost,
      redispassword, adminname, adminpassword;
};

// Every member is text; absent or null members read as empty, any other type fails the binding.
bool Bind(const json& j, InstallFields& f) {
  if (!j.is_object()) return false;
  std::pair<const char*, std::string*> fields[] = {
      {"domaintitle", &f.domaintitle}, {"sqltype", &f.sqltype},       {"cachetype", &f.cachetype},
      {"mysqlhost", &f.mysqlhost},     {"mysqlport", &f.mysqlport},   {"mysqlname", &f.mysqlname},
      {"mysqluser", &f.mysqluser},     {"mysqlpassword", &f.mysqlpassword}, {"redishost", &f.redishost},
      {"redispassword", &f.redispassword}, {"adminname", &f.adminname}, {"adminpassword", &f.adminpassword}};
  for (auto& [key, out] : fields) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
  }
  return true;
}

std::filesystem::path LockPath() { return utils::ExePath("conf/install.lock"); }

bool Locked() { return utils::FileExist(LockPath().string()); }

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// True when the open database already has an administrator (a membership of group 2): such a
// system is installed even when its lock file went missing.
bool HasAdministrator(db::DB& handle) {
  try {
    auto row = handle.QueryOne("select count(*) as n from dravo_auth_user where groupid=2");
    return row && row->Int("n") > 0;
  } catch (const db::DatabaseError&) {
    return false;  // no schema yet
  }
}

// Why a database named by the installation form could not be opened, in words the person at the
// form can act on, with the server's own message after them (it never holds the password).
std::string OpenFailure(const db::Settings& settings, const std::exception& e) {
  std::string words;
  if (const auto* c = dynamic_cast<const db::ConnectError*>(&e)) {
    switch (c->code()) {
      case 2002:  // no local socket
      case 2003:  // nothing listens on the port
      case 2005:  // unknown host
      case 2006:
      case 2013:
        words = "无法连接数据库服务器";
        break;
      case 1045:
        words = "数据库用户名或密码错误";
        break;
      case 1044:
        words = "数据库用户无权访问该数据库";
        break;
      case 1049:
        words = "数据库不存在";
        break;
      default:
        break;
    }
  } else if (settings.sqltype == "sqlite") {
    words = "无法打开数据库文件 " + settings.sqlite_path.string();
  }
  std::string out = "初始化参数失败";
  if (!words.empty()) out += "：" + words;
  out += "（" + std::string(e.what()) + "）";
  return out;
}

// Opens the database the form names, before anything is written, so that a wrong choice leaves
// the settings as they were: a short-lived handle (the process-wide one once it is open). A MySQL
// database that does not exist is created when the account may. Answers "已初始化" when that
// database already holds an administrator.
void CheckTarget(const settings::Config& next) {
  if (db::IsInitialized()) {
    if (HasAdministrator(db::GetDB())) throw HttpError(kTakenDatabase, "the database already holds an administrator");
    return;
  }
  db::Settings settings = db::SettingsFromConfig(next);
  if (settings.sqltype != "sqlite" && settings.sqltype != "mysql") {
    throw HttpError("初始化参数失败：不支持的数据库类型 " + settings.sqltype, "unsupported sqltype " + settings.sqltype);
  }
  settings.max_open = 1;
  settings.max_idle = 1;
  std::unique_ptr<db::DB> handle;
  try {
    try {
      if (settings.sqltype == "sqlite") {
        std::error_code ec;
        std::filesystem::create_directories(settings.sqlite_path.parent_path(), ec);
      }
      handle = db::DB::Open(settings);
    } catch (const db::ConnectError& e) {
      if (e.code() != 1049) throw;
      db::CreateMysqlDatabase(settings);
      DLOG_INFO("confirminstall: created database " + settings.name);
      handle = db::DB::Open(settings);
    }
  } catch (const std::exception& e) {
    throw HttpError(OpenFailure(settings, e), e.what());
  }
  if (HasAdministrator(*handle)) throw HttpError(kTakenDatabase, "the database already holds an administrator");
}

// Puts the settings back as they were when an installation is refused after it wrote them.
class RestoreOnFailure {
 public:
  explicit RestoreOnFailure(settings::Config before) : before_(std::move(before)) {}
  ~RestoreOnFailure() {
    if (done_) return;
    try {
      auto lock = settings::LockConfigWrites();
      settings::SetConfig(before_);
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("confirminstall: restoring the settings: ") + e.what());
    }
  }
  void Done() { done_ = true; }

 private:
  settings::Config before_;
  bool done_ = false;
};

// Writes the lock file, creating conf/; the error text on failure.
std::optional<std::string> WriteLock() {
  std::error_code ec;
  std::filesystem::create_directories(LockPath().parent_path(), ec);
  std::ofstream out(LockPath(), std::ios::binary | std::ios::trunc);
  out << kLockText;
  out.close();
  if (!out) return "写入 " + LockPath().string() + " 失败";
  return std::nullopt;
}

// Puts our own agent catalogue where /initagents reads it, unless a catalogue is there already
// (an administrator's own stays). A failure is logged only: the installation stands without it.
void WriteAgentCatalogue() {
  std::error_code ec;
  if (std::filesystem::exists(kAgentsFile, ec)) return;
  std::filesystem::create_directories(std::filesystem::path(kAgentsFile).parent_path(), ec);
  std::string tmp(kAgentsFile);
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    const std::string_view text = db::BundledAgentCatalogue();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      DLOG_ERROR(std::string("confirminstall: writing ") + tmp + " failed");
      std::filesystem::remove(tmp, ec);
      return;
    }
  }
  std::filesystem::rename(tmp, kAgentsFile, ec);
  if (ec) {
    std::string msg("confirminstall: ");
    msg.append(kAgentsFile).append(": ").append(ec.message());
    DLOG_ERROR(msg);
  }
}

}  // namespace

void StartInstalledServices() {
  drive::cache::Init();
  // The download nodes are watched by the server that runs the site's scheduled work (it takes
  // them up when it takes the site lease).
  if (db::RunsScheduledWork()) controller::apis::aria2::nodes::Init();
  drive::workwx::Init(settings::GetConfig());
  indexing::CronLocalSaomiao();
  InstallLinkSigner();
}

void InstallLinkSigner() {
  auto signer = std::make_shared<drive::auth::Auth>();
  signer->SecretKey = settings::FreshConfig()->passwordkey;
  drive::auth::SetGeneral(signer);
  // Document-server thumbnails hand the server a signed link to the file.
  drive::thumb::SetLinkSigner([signer](const std::string& path, std::int64_t ttl) {
    auto s = signer->SignURI(path, ttl);
    if (!s.error.empty()) throw std::runtime_error(s.error);
    return s.url;
  });
}

void ConfirmInstall(router::Context& ctx) {
  if (Locked()) throw HttpError("已初始化");
  json body;
  InstallFields f;
  if (!ctx.BindJSON(body) || !Bind(body, f)) {
    ctx.LockStatus(400);
    DLOG_INFO("confirminstall: body does not bind");
    throw HttpError(400, -1, "参数错误");
  }
  std::unique_lock lock(g_install_mutex);
  if (Locked()) throw HttpError("已初始化");
  // The cache store is checked before anything is written, so that a wrong choice cannot leave
  // a committed administrator without the lock file.
  if (f.cachetype != "memery" && f.cachetype != "redis") {
    throw HttpError("初始化参数失败", std::string(drive::cache::kCacheSettingError) + ": " + f.cachetype);
  }
  // A Redis server that cannot be reached or refuses the password is refused as a database is:
  // the site would otherwise run without its cache (and its sign-in throttle).
  if (f.cachetype == "redis") {
    if (auto why = drive::cache::MakeRedisStore(f.redishost, f.redispassword)->Unreachable())
      throw HttpError("初始化参数失败：" + *why, *why);
  }
  // Held from the read to the write, as by every writer of the settings file.
  auto config_lock = settings::LockConfigWrites();
  settings::Config cfg = settings::GetConfig();
  const settings::Config before = cfg;
  cfg.domain.title = f.domaintitle;
  cfg.sqltype = f.sqltype;
  cfg.cachetype = f.cachetype;
  cfg.mysql.host = f.mysqlhost;
  cfg.mysql.port = f.mysqlport;
  cfg.mysql.name = f.mysqlname;
  cfg.mysql.user = f.mysqluser;
  cfg.mysql.password = f.mysqlpassword;
  cfg.redis.host = f.redishost;
  cfg.redis.password = f.redispassword;
  cfg.auth_admin_user = f.adminname;
  cfg.version = kVersion;
  CheckTarget(cfg);
  try {
    settings::SetConfig(cfg);
  } catch (const std::exception& e) {
    throw HttpError("初始化参数失败", e.what());
  }
  config_lock.unlock();
  RestoreOnFailure restore(before);
  if (auto err = db::Init()) throw HttpError("初始化参数失败（" + *err + "）", *err);
  db::DB& handle = db::GetDB();
  if (HasAdministrator(handle)) throw HttpError(kTakenDatabase, "the database already holds an administrator");
  try {
    db::RunSchemaScript(handle, handle.sqltype());
    db::OrFail("创建数据表失败", [&] { db::WriteSchemaVersion(handle, kVersion); });
    try {
      db::EnsureIndexes(handle);
    } catch (const db::DatabaseError& e) {
      DLOG_ERROR(std::string("创建索引失败: ") + e.what());
    }
    try {
      db::EnsureUsedTotals(handle);
    } catch (const db::DatabaseError& e) {
      DLOG_ERROR(std::string("统计已用容量失败: ") + e.what());
    }
  } catch (const db::StepError& e) {
    throw HttpError(e.message(), e.what());
  }
  // The installed database is this server's from now on (one server per database).
  if (auto refused = db::HoldLease(db::SettingsFromConfig(), handle)) throw HttpError(*refused);
  std::string stored = utils::HashPassword(utils::Md5s(f.adminpassword));
  std::int64_t now = NowUnix();
  // The lock file goes down before the commit: when it cannot be written the installation fails
  // and rolls back instead of leaving an installed database that a second request could wipe. A
  // commit that fails takes the lock file away again.
  bool locked = false;
  try {
    db::InTransaction(handle, {"建立事务错误", db::kCommitFailed, db::kCommitFailed}, [&](db::Transaction& tx) {
      db::OrFail("创建管理员失败", [&] {
        auto r = tx.Exec("insert into dravo_users (username,email,password,regtime,status) values (?,?,?,?,1)",
                         f.adminname, "", stored, now);
        if (r.last_insert_id <= 0) throw db::DatabaseError("no id for the new administrator");
        tx.Exec("insert into dravo_auth_user (uid,groupid,status,def) values (?,2,1,1)", r.last_insert_id);
      });
      db::OrFail("初始化本地空间失败", [&] {
        tx.Exec(
            "insert into dravo_drive (id,uid,ployid,name,type,addby,capacity,addtime,addition,used,def) "
            "values (1,1,1,?,?,?,?,?,0,0,0)",
            "本地磁盘", "local", "admin", kOneTiB, now);
        // Relative to the program folder, so that a copy of the folder elsewhere is a working site.
        tx.Exec("update dravo_ploy set path=? where id=1", std::string("files"));
      });
      if (auto err = WriteLock()) throw HttpError("初始化参数失败", *err);
      locked = true;
    });
  } catch (const HttpError&) {
    if (locked) {
      std::error_code ec;
      std::filesystem::remove(LockPath(), ec);
    }
    throw;
  }
  restore.Done();
  try {
    StartInstalledServices();
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("confirminstall: services: ") + e.what());
  }
  WriteAgentCatalogue();
  ctx.Envelope(1, "初始化成功");
}

void InitAgents(router::Context& ctx) {
  std::ifstream in(kAgentsFile, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    throw HttpError("读取文件失败", std::string("open ") + kAgentsFile + ": " + std::strerror(errno));
  }
  const std::string catalogue = text.str();
  try {
    db::ImportAgents(db::GetDB(), catalogue);
  } catch (const db::StepError& e) {
    throw HttpError(e.message(), e.what());
  }
  ctx.JSON(200, json{{"status", 1}});
}

}  // namespace dravo::controller::install
