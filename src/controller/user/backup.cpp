#include "controller/user/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>

#include "controller/install/install.h"
#include "controller/user/admin.h"
#include "controller/user/backup_dump.h"
#include "controller/user/common.h"
#include "controller/user/devices.h"
#include "controller/user/rules.h"
#include "database/database.h"
#include "database/indexes.h"
#include "database/schema.h"
#include "database/unit.h"
#include "database/updatesql.h"
#include "database/used.h"
#include "drive/cache/cache.h"
#include "log/logger.h"
#include "models/storage.h"
#include "router/context.h"
#include "router/delivery.h"
#include "settings/config.h"
#include "utils/paths.h"
#include "version.h"

namespace dravo::controller::user {
namespace {

namespace fs = std::filesystem;
using utils::HttpError;

// Backups, restores and deletions of archives run one at a time.
std::mutex g_backup_mutex;

// The folder keeps at most this many archives after a backup.
constexpr std::size_t kKeptArchives = 18;

// Requests that need the database wait this long for the ones in flight during a SQLite swap.
constexpr std::chrono::seconds kSwapWait{30};

fs::path BackupDir() { return utils::ExePath("backup"); }

std::string FormatTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

std::string Now14() { return FormatTime(std::time(nullptr)); }

// YYYYMMDDhhmmss in local time; nullopt for anything else.
std::optional<int64_t> ParseTime(const std::string& s) {
  if (s.size() != 14 || !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  std::tm tm{};
  if (!strptime(s.c_str(), "%Y%m%d%H%M%S", &tm)) return std::nullopt;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

bool IsArchiveName(const std::string& name) {
  return name != ".DS_Store" &&
         (name.find("_mysql.zip") != std::string::npos || name.find("_sqlite.zip") != std::string::npos);
}

// The names in the folder `backup` in file-name order; nullopt when it cannot be read.
std::optional<std::vector<std::string>> FolderNames() {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(BackupDir(), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

// The folder `backup`, created 0700 when missing and narrowed to 0700 when an older one is wider.
bool EnsurePrivateDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return true;
}

std::string ArchiveName(int64_t addtime, const std::string& version, const std::string& sqltype) {
  return FormatTime(addtime) + "_" + version + "_" + sqltype + ".zip";
}

// The archive a request names: a regular file directly in the folder `backup`, never one reached
// through a separator, a ".." part or a link.
std::optional<std::string> NamedArchive(const models::Backup& b) {
  auto unsafe = [](const std::string& s) {
    return s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
           s.find("..") != std::string::npos || s.find('\0') != std::string::npos;
  };
  if (unsafe(b.version) || unsafe(b.sqltype)) return std::nullopt;
  const std::string name = ArchiveName(b.addtime, b.version, b.sqltype);
  struct stat st {};
  if (::lstat((BackupDir() / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return name;
}

// Downloads and restores hand out or replace every secret of the server.
void RequireSuperAdmin(router::Context& c) {
  const bool super = database::OrFail("您没有权限", [&] { return admin::IsSuperUser(database::GetDB(), UserID(c)); });
  if (!super) throw HttpError("您没有权限");
}

std::string ZipError(zip_t* za) { return za ? zip_strerror(za) : "no archive"; }

// Writes the zip archive `target` (mode 0600) with each (entry name, file) Deflate-compressed, in
// order. It is built beside the target and renamed over it, so a failure leaves no half archive.
std::optional<std::string> WriteArchive(const fs::path& target, const std::vector<std::pair<std::string, fs::path>>& entries) {
  const fs::path part = target.parent_path() / ".writing.part";
  std::error_code ec;
  fs::remove(part, ec);
  int zerr = 0;
  zip_t* za = zip_open(part.c_str(), ZIP_CREATE | ZIP_EXCL, &zerr);
  if (!za) return "create " + part.string() + ": error " + std::to_string(zerr);
  for (const auto& [name, file] : entries) {
    zip_source_t* src = zip_source_file_create(file.c_str(), 0, -1, nullptr);
    zip_int64_t idx = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      const std::string msg = "add " + name + ": " + ZipError(za);
      if (src) zip_source_free(src);
      zip_discard(za);
      return msg;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(za) != 0) {
    const std::string msg = "write " + part.string() + ": " + ZipError(za);
    zip_discard(za);
    fs::remove(part, ec);
    return msg;
  }
  ::chmod(part.c_str(), 0600);
  if (fs::is_directory(fs::symlink_status(target, ec))) fs::remove_all(target, ec);
  fs::rename(part, target, ec);
  if (ec) {
    fs::remove(part, ec);
    return "rename " + target.string() + ": " + ec.message();
  }
  return std::nullopt;
}

// Copies entry `i` into a new file `out` (mode 0600); false on any failure, or when the entry
// holds more than `limit` bytes (the file removed).
bool ExtractEntry(zip_t* za, zip_uint64_t i, const fs::path& out,
                  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
  std::error_code ec;
  fs::remove(out, ec);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, i, 0, &st) != 0 || ((st.valid & ZIP_STAT_SIZE) && st.size > limit)) return false;
  std::uint64_t written = 0;
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  zip_file_t* zf = zip_fopen_index(za, i, 0);
  bool ok = zf != nullptr;
  char buf[1 << 16];
  while (ok) {
    const zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    written += static_cast<std::uint64_t>(n);
    if (written > limit) ok = false;
    for (zip_int64_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
  }
  if (zf) zip_fclose(zf);
  if (::close(fd) != 0) ok = false;
  if (!ok) fs::remove(out, ec);
  return ok;
}

std::optional<std::string> ReadEntry(zip_t* za, zip_uint64_t i) {
  zip_file_t* zf = zip_fopen_index(za, i, 0);
  if (!zf) return std::nullopt;
  std::string text;
  char buf[1 << 16];
  zip_int64_t n = 0;
  while ((n = zip_fread(zf, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  zip_fclose(zf);
  if (n < 0) return std::nullopt;
  return text;
}

// A restored database gets the tables newer than it; the disk steps it recorded belong to
// another time of the disk and are dropped.
void AfterRestore() {
  try {
    auto& db = database::GetDB();
    database::EnsureLaterTables(db);
    // The look-ups of the file trees name their indexes: an older backup gets them.
    database::EnsureIndexes(db);
    db.Exec("delete from dravo_journal");
    // The restored rows bring their own sums; the totals start again from them.
    database::EnsureUsedTotals(db);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("还原备份: 补充数据表失败: ") + e.what());
  }
  // Every user's device rows, memberships and groups are the backup's now.
  ForgetAllDeviceLists();
  ForgetAllRights();
}

// The tables of the installation script: what a restored SQLite file must hold.
std::vector<std::string> SqliteTables() {
  std::vector<std::string> tables;
  const auto script = database::SchemaScript("sqlite");
  if (!script) return tables;
  const std::string_view head = "CREATE TABLE \"";
  for (auto at = script->find(head); at != std::string_view::npos; at = script->find(head, at)) {
    at += head.size();
    const auto end = script->find('"', at);
    if (end == std::string_view::npos) break;
    tables.emplace_back(script->substr(at, end - at));
  }
  // Tables newer than the backup are made after the swap.
  std::erase_if(tables, [](const std::string& t) {
    const auto& later = database::LaterTables();
    return std::find(later.begin(), later.end(), t) != later.end();
  });
  return tables;
}

// The triggers and views of the installation script: the only ones a restored SQLite file may
// hold (code in a restored file would run with every later write).
std::vector<std::string> SqliteCode() {
  std::vector<std::string> names;
  const auto script = database::SchemaScript("sqlite");
  if (!script) return names;
  for (const std::string_view head : {"CREATE TRIGGER \"", "CREATE VIEW \""}) {
    for (auto at = script->find(head); at != std::string_view::npos; at = script->find(head, at)) {
      at += head.size();
      const auto end = script->find('"', at);
      if (end == std::string_view::npos) break;
      names.emplace_back(script->substr(at, end - at));
    }
  }
  // The server's own triggers, checked word for word before the swap.
  for (auto& n : database::UsedTotalsTriggerNames()) names.push_back(std::move(n));
  return names;
}

// Runs a dump after every statement passed the check; nothing runs when one does not.
void RestoreMysql(const std::string& text) {
  const std::vector<std::string> statements = backup::SplitStatements(text);
  for (const auto& s : statements) {
    if (auto why = backup::CheckStatement(s)) {
      throw HttpError("执行错误", "还原备份: 拒绝语句 (" + *why + "): " + s.substr(0, 200));
    }
  }
  auto& db = database::GetDB();
  std::optional<database::Session> session;
  database::OrFail("创建事务错误", [&] { session.emplace(db.Acquire()); });
  // The dump switches the session's foreign-key checks off; the connection goes back to the pool
  // with them on, whatever happens.
  struct ChecksBackOn {
    database::Session& s;
    ~ChecksBackOn() {
      try {
        s.Exec("SET FOREIGN_KEY_CHECKS = 1");
      } catch (...) {
      }
    }
  } checks_back_on{*session};
  database::OrFail("执行错误", [&] {
    if (!backup::KeepsBackslashEscapes(*session)) throw HttpError("执行错误", "还原备份: sql_mode NO_BACKSLASH_ESCAPES");
  });
  std::optional<database::Transaction> tx;
  database::OrFail("创建事务错误", [&] { tx.emplace(*session); });
  // A failed statement rolls the whole dump back (the transaction's end does it).
  for (const auto& s : statements) database::OrFail("执行错误", [&] { tx->Exec(s); });
  database::CommitOrRollback(*tx, {"创建事务错误", database::kCommitFailed, database::kRollbackFailed});
}

// A part of an archive put beside what it replaces; removed unless it was moved into place.
struct Candidate {
  fs::path path;
  Candidate() = default;
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;
  ~Candidate() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// The largest config.yaml a restore takes.
constexpr std::uint64_t kConfigLimit = 1 << 20;

void ExtractSqlite(zip_t* za, zip_uint64_t i, const std::string& stamp, Candidate& out) {
  out.path = utils::ExePath("data") / (".restore-" + stamp + ".db");
  if (!ExtractEntry(za, i, out.path)) {
    throw HttpError("解压备份失败", "还原备份: 解压 dravo.db 失败");
  }
}

// Puts the candidate in place of the database; it is checked first (integrity, the tables of the
// installation, no trigger or view the installation does not make) and nothing changes when it
// fails.
void SwapSqlite(Candidate& candidate, const std::string& stamp) {
  database::OrFail("解压备份失败", [&] {
    database::CheckUsedTotalsTriggers(candidate.path.string());
    database::GetDB().ReplaceSqliteFile(candidate.path, utils::ExePath("data") / (stamp + "_dravo.db"), SqliteTables(),
                                        kSwapWait, SqliteCode());
    candidate.path.clear();
  });
  AfterRestore();
}

// Extracts config.yaml beside the settings file and checks that the server can read it.
void ExtractConfig(zip_t* za, zip_uint64_t i, const std::string& stamp, Candidate& out) {
  const fs::path target = settings::ConfigPath();
  out.path = target.parent_path() / (".restore-" + stamp + ".yaml");
  if (!ExtractEntry(za, i, out.path, kConfigLimit)) {
    throw HttpError("解压备份失败", "还原备份: 解压 config.yaml 失败 (或大于 1 MiB)");
  }
  // A file the server cannot read would stop every request that reads the settings.
  try {
    std::ifstream in(out.path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    settings::ParseConfig(text);
  } catch (const settings::ConfigError& e) {
    throw HttpError("解压备份失败", std::string("还原备份: 配置文件无法解析: ") + e.what());
  }
}

// The settings that name this installation rather than the site: where it listens, the database
// and cache it uses, its folders and the schema version of its database. A restore keeps them
// (the listener's, WebDAV's and the update sections stay as the file has them, as with every
// save); everything else, the secret that the restored passwords, tokens and links were made
// with among it, comes from the backup.
constexpr const char* kKeptKeys[] = {"port", "sqltype", "mysql", "cachetype", "redis", "domain.url (when set)",
                                     "tmppath", "thumbpath", "librarypath", "version"};

settings::Config Merged(settings::Config restored, const settings::Config& here) {
  restored.port = here.port;
  restored.sqltype = here.sqltype;
  restored.mysql = here.mysql;
  restored.cachetype = here.cachetype;
  restored.redis = here.redis;
  if (!here.domain.url.empty()) restored.domain.url = here.domain.url;
  restored.tmppath = here.tmppath;
  restored.thumbpath = here.thumbpath;
  restored.librarypath = here.librarypath;
  restored.version = here.version;
  return restored;
}

// Writes the backup's settings merged with this installation's; the file they replace stays as
// conf/<stamp>_config.yaml, whose name is returned. A changed secret signs links from now on.
std::string SwapConfig(Candidate& candidate, const std::string& stamp) {
  const fs::path target = settings::ConfigPath();
  settings::Config restored;
  try {
    std::ifstream in(candidate.path);
    restored = settings::ParseConfig(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  } catch (const settings::ConfigError& e) {
    throw HttpError("解压备份失败", std::string("还原备份: 配置文件无法解析: ") + e.what());
  }
  // The swap is a settings write like any other: it waits for a save in progress and no save
  // writes over the restored file with what it read before.
  const auto writers = settings::LockConfigWrites();
  const settings::Config here = settings::GetConfig();
  // The kept copy is a second name of the current file, so config.yaml never goes missing.
  const fs::path kept = target.parent_path() / (stamp + "_config.yaml");
  std::error_code ec;
  fs::remove(kept, ec);
  if (::link(target.c_str(), kept.c_str()) != 0 && errno != ENOENT) {
    throw HttpError("解压备份失败", "还原备份: 保留配置文件失败: " + std::string(std::strerror(errno)));
  }
  const settings::Config merged = Merged(std::move(restored), here);
  try {
    settings::SetConfig(merged);
  } catch (const std::exception& e) {
    throw HttpError("解压备份失败", std::string("还原备份: 替换配置文件失败: ") + e.what());
  }
  drive::cache::Delete("config");
  if (merged.passwordkey != here.passwordkey) install::InstallLinkSigner();
  return "conf/" + kept.filename().string();
}

// Copies every row of the tables of the installation script from the SQLite file at `path` into
// this MySQL database, in one transaction, replacing what they held (columns both have; the
// server's own lease row stays). The road from a SQLite site to a MySQL one.
void CopySqliteIntoMysql(const fs::path& path) {
  database::Settings from;
  from.sqltype = "sqlite";
  from.sqlite_path = path;
  from.max_open = 1;
  from.max_idle = 1;
  std::unique_ptr<database::DB> source;
  database::OrFail("解压备份失败", [&] {
    source = database::DB::Open(from);
    const auto check = source->QueryOne("pragma quick_check");
    if (!check || database::AsText(check->at(0)) != "ok") throw database::DatabaseError("quick_check failed");
    for (const auto& table : SqliteTables()) {
      if (!source->QueryOne("select name from sqlite_master where type='table' and name=?", table))
        throw database::DatabaseError("missing table " + table);
    }
  });
  auto& db = database::GetDB();
  std::optional<database::Session> session;
  database::OrFail("创建事务错误", [&] { session.emplace(db.Acquire()); });
  struct ChecksBackOn {
    database::Session& s;
    ~ChecksBackOn() {
      try {
        s.Exec("SET FOREIGN_KEY_CHECKS = 1");
      } catch (...) {
      }
    }
  } checks_back_on{*session};
  database::OrFail("执行错误", [&] { session->Exec("SET FOREIGN_KEY_CHECKS = 0"); });
  std::optional<database::Transaction> tx;
  database::OrFail("创建事务错误", [&] { tx.emplace(*session); });
  database::OrFail("执行错误", [&] {
    for (const auto& table : SqliteTables()) {
      std::set<std::string> theirs;
      for (const auto& c : source->Query("select name from pragma_table_info(?)", table)) theirs.insert(c.Text("name"));
      std::vector<std::string> columns;
      for (const auto& c : tx->Query("select column_name as c from information_schema.columns where "
                                     "table_schema=database() and table_name=? order by ordinal_position",
                                     table))
        if (theirs.count(c.Text("c"))) columns.push_back(c.Text("c"));
      if (columns.empty()) continue;
      std::string list;
      for (const auto& c : columns) list += (list.empty() ? "`" : ",`") + c + "`";
      const std::string keep_lease = table == "dravo_fields" ? " where field<>'server_lease'" : "";
      tx->Exec("delete from `" + table + "`" + keep_lease);
      const std::string insert =
          "insert into `" + table + "` (" + list + ") values (" + database::Placeholders(columns.size()) + ")";
      std::string select;
      for (const auto& c : columns) select += (select.empty() ? "\"" : ",\"") + c + "\"";
      for (const auto& row : source->Query("select " + select + " from \"" + table + "\"" + keep_lease))
        tx->ExecValues(insert, row.values());
    }
  });
  database::CommitOrRollback(*tx, {"创建事务错误", database::kCommitFailed, database::kRollbackFailed});
}

}  // namespace

void GetBackupList(router::Context& c) {
  nlohmann::json list = nlohmann::json::array();
  std::vector<models::Backup> items;
  for (const auto& name : FolderNames().value_or(std::vector<std::string>{})) {
    if (!IsArchiveName(name)) continue;
    std::vector<std::string> parts;
    for (std::size_t from = 0;;) {
      const auto at = name.find('_', from);
      parts.push_back(name.substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) break;
      from = at + 1;
    }
    if (parts.size() < 3) continue;
    models::Backup b;
    b.addtime = ParseTime(parts[0]).value_or(0);
    b.version = parts[1];
    b.sqltype = parts[2].substr(0, parts[2].find('.'));
    items.push_back(std::move(b));
  }
  std::reverse(items.begin(), items.end());
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].id = static_cast<int64_t>(i + 1);
    list.push_back(items[i]);
  }
  c.Envelope(1, "获取成功", list);
}

void AddBackup(router::Context& c) {
  std::lock_guard lock(g_backup_mutex);
  const fs::path dir = BackupDir();
  if (!EnsurePrivateDir(dir)) {
    throw HttpError("新建备份文件夹失败", dir.string());
  }
  auto names = FolderNames();
  if (!names) {
    throw HttpError("备份失败", "无法读取 " + dir.string());
  }
  std::vector<std::string> archives;
  std::copy_if(names->begin(), names->end(), std::back_inserter(archives), IsArchiveName);
  if (archives.size() >= kKeptArchives) {
    std::error_code ec;
    fs::remove(dir / archives.front(), ec);
    if (ec) DLOG_ERROR("删除旧备份失败: " + ec.message());
  }
  const settings::Config cfg = settings::GetConfig();
  const fs::path target = dir / ArchiveName(std::time(nullptr), kVersion, cfg.sqltype);
  std::error_code ec;
  std::optional<std::string> failed;
  if (cfg.sqltype == "mysql") {
    const fs::path tmp = cfg.tmppath;
    fs::create_directories(tmp, ec);
    if (ec) {
      throw HttpError("新建临时文件夹失败", ec.message());
    }
    const fs::path dump = tmp / "mysqlbackup.sql";
    try {
      // One snapshot for every table, so that the dump is consistent across them.
      database::InTransaction(database::GetDB(), {"备份失败", "备份失败", "备份失败", database::TxMode::Snapshot},
                              [&](database::Transaction& tx) { backup::Backupmysql(tx, dump); });
    } catch (const HttpError&) {
      fs::remove(dump, ec);
      throw;
    } catch (const std::exception& e) {
      fs::remove(dump, ec);
      throw HttpError("备份失败", e.what());
    }
    failed = WriteArchive(target, {{"mysql.sql", dump}, {"config.yaml", settings::ConfigPath()}});
    fs::remove(dump, ec);
  } else {
    // A consistent copy taken by the engine itself, written where only the owner can read it.
    const fs::path copy = dir / ".dravo.db.part";
    fs::remove(copy, ec);
    try {
      database::GetDB().Exec("VACUUM INTO ?", copy.string());
    } catch (const database::DatabaseError& e) {
      fs::remove(copy, ec);
      throw HttpError("备份失败", e.what());
    }
    ::chmod(copy.c_str(), 0600);
    failed = WriteArchive(target, {{"dravo.db", copy}, {"config.yaml", settings::ConfigPath()}});
    fs::remove(copy, ec);
  }
  if (failed) {
    throw HttpError("备份失败", *failed);
  }
  c.Envelope(1, "备份成功");
}

void HuifuBackup(router::Context& c) {
  const auto req = admin::BindStrictAs<models::Backup>(c, "参数错误");
  RequireSuperAdmin(c);
  std::lock_guard lock(g_backup_mutex);
  const auto name = NamedArchive(req);
  if (!name) throw HttpError("备份文件不存在");
  if (req.version != kVersion) throw HttpError("系统版本不同");
  const std::string sqltype = settings::GetConfig().sqltype;
  // A SQLite site's backup restores onto a MySQL installation (its rows are copied over); the
  // other way a MySQL dump cannot be read into SQLite.
  const bool into_mysql = req.sqltype == "sqlite" && sqltype == "mysql";
  if (req.sqltype != sqltype && !into_mysql) throw HttpError("数据库类型不同");
  const bool mysql = req.sqltype == "mysql";

  int zerr = 0;
  zip_t* za = zip_open((BackupDir() / *name).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!za) {
    throw HttpError("解压备份失败", *name + " error " + std::to_string(zerr));
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(za, [](zip_t* z) { zip_discard(z); });
  const std::string stamp = Now14();
  const std::string db_entry = mysql ? "mysql.sql" : "dravo.db";
  // Every entry is known before anything is replaced, so an archive with a stray entry changes nothing.
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* entry = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (!entry || (entry != db_entry && std::string(entry) != "config.yaml")) {
      throw HttpError("解压备份失败", std::string("未知条目 ") + (entry ? entry : ""));
    }
  }
  // Every part is taken out and checked before any is swapped in; the database goes first (its
  // swap checks the file again and can still refuse), the settings file last.
  Candidate config, sqlite;
  std::optional<std::string> dump;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const std::string entry = zip_get_name(za, index, 0);
    if (entry == "config.yaml") {
      ExtractConfig(za, index, stamp, config);
    } else if (mysql) {
      dump = ReadEntry(za, index);
      if (!dump) {
        throw HttpError("读取sql文件失败", "读取sql文件失败: " + *name);
      }
    } else {
      ExtractSqlite(za, index, stamp, sqlite);
    }
  }
  if (dump) {
    RestoreMysql(*dump);
    AfterRestore();
  }
  if (!sqlite.path.empty() && into_mysql) {
    CopySqliteIntoMysql(sqlite.path);
    AfterRestore();
  } else if (!sqlite.path.empty()) {
    SwapSqlite(sqlite, stamp);
  }
  nlohmann::json data = nlohmann::json::object();
  if (!config.path.empty()) {
    data["replaced"] = SwapConfig(config, stamp);
    data["kept"] = kKeptKeys;
  }
  c.Envelope(1, "还原成功", data);
}

void DelBackup(router::Context& c) {
  const auto req = admin::BindStrictAs<models::Backup>(c, "参数错误");
  std::lock_guard lock(g_backup_mutex);
  const auto name = NamedArchive(req);
  if (!name || ::unlink((BackupDir() / *name).c_str()) != 0) throw HttpError("删除失败");
  c.Envelope(1, "删除成功");
}

void DownloadBackup(router::Context& c) {
  const std::string addtime = c.Query("addtime"), version = c.Query("version"), sqltype = c.Query("sqltype");
  if (addtime.empty() || version.empty() || sqltype.empty()) throw HttpError("参数错误");
  RequireSuperAdmin(c);
  models::Backup req;
  if (std::from_chars(addtime.data(), addtime.data() + addtime.size(), req.addtime).ec != std::errc()) req.addtime = 0;
  req.version = version;
  req.sqltype = sqltype;
  const auto name = NamedArchive(req);
  if (!name) throw HttpError("打开文件失败");
  router::FileReply reply;
  reply.content_type = "application/zip";
  reply.attachment = *name;
  if (!router::ServeFileBeneath(c, BackupDir(), *name, reply, O_NOFOLLOW)) throw HttpError("打开文件失败");
}

void Testbackup(router::Context& c) { c.Status(200); }

}  // namespace dravo::controller::user
