/*
 * Sets up what the OneDrive tests share: one program folder and database per process, and a fresh
 * cache, policy row and client per test. `ProgramDir` must have run before any database call,
 * which is why `SetUp` starts with it. Rows pile up in the shared database, so tests work with the
 * id of their own row.
 */
#include "fixture.h"

#include <filesystem>

#include "database/database.h"
#include "database/schema.h"
#include "drive/cache/cache.h"
#include "utils/paths.h"

namespace dravo::test::onedrive {

namespace db = database;

const std::filesystem::path& ProgramDir() {
  // Runs once; if it throws, the next call tries again. The folder object is never deleted, so the
  // returned reference stays valid until the process ends.
  static TempDir* dir = [] {
    auto* d = new TempDir("dravo-onedrive");
    std::filesystem::create_directories(d->path() / "conf");
    WriteFile(d->path() / "conf" / "config.yaml", "thumbpath: " + (d->path() / "thumb").string() + "\n");
    dravo::utils::SetExeDir(d->path());
    db::Settings s;
    s.sqltype = "sqlite";
    s.sqlite_path = d->path() / "data" / "dravo.db";
    if (auto err = db::Init(s)) throw std::runtime_error(*err);
    db::RunSchemaScript(db::GetDB(), "sqlite");
    return d;
  }();
  return dir->path();
}

void OneDriveTest::SetUp() {
  ProgramDir();
  drive::cache::Install(drive::cache::MakeMemoryStore());
  // Must equal the default `refresh` of `AddPolicy`, or the server refuses the first refresh.
  graph.SetRefreshToken("rt-0");
  policy = AddPolicy();
  client = NewClient(policy);
}

drive::onedrive::Settings OneDriveTest::Settings() const {
  drive::onedrive::Settings s;
  s.global_login = graph.origin();
  s.personal_login = "https://login.live.com";
  s.china_login = "https://login.chinacloudapi.cn";
  s.graph = graph.graph();
  // Short waits keep tests that retry or poll quick.
  s.chunk_retry_pause = std::chrono::milliseconds(50);
  s.copy_poll = std::chrono::milliseconds(20);
  return s;
}

models::Ploy OneDriveTest::AddPolicy(const std::string& bucket, const std::string& refresh) {
  // The refresh token goes into the `accesskeyid` column.
  auto id = db::GetDB()
                .Exec("insert into dravo_ploy (title,name,status,path,endpoint,domain,bucket,accesskeyid,"
                      "accesskeysecret,odredirect,oddriver,region) values (?,?,?,?,?,?,?,?,?,?,?,?)",
                      "od", "onedrive", 1, "files", graph.origin(), graph.graph(), bucket, refresh, "secret",
                      "http://127.0.0.1/api/callback/onedrive/auth", "", "")
                .last_insert_id;
  return ReadPolicy(id);
}

models::Ploy OneDriveTest::ReadPolicy(int64_t id) {
  auto p = db::GetDB().Get<models::Ploy>("select * from dravo_ploy where id=?", id);
  if (!p) throw std::runtime_error("policy row missing");
  return *p;
}

std::unique_ptr<drive::onedrive::Client> OneDriveTest::NewClient(const models::Ploy& p) {
  return drive::onedrive::NewClient(p, Settings());
}

}  // namespace dravo::test::onedrive
