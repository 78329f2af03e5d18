// The hot look-ups of the file trees read their own index on a fresh install, on both engines:
// every select the tree operations run is explained as it runs (EXPLAIN QUERY PLAN on SQLite,
// EXPLAIN on MariaDB) and must name the index of its kind, never read the table or the owner's
// rows whole. No timing: the plans are the check.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Base64Encoder.h>
#include <nlohmann/json.hpp>

#include "database/indexes.h"
#include "database/schema.h"
#include "database/used.h"
#include "engines.h"
#include "files/tree/tree.h"
#include "support/engine_server_fixture.h"
#include "utils/utils.h"

namespace dravo::files::tree {
namespace {

namespace db = database;
using db::Value;

// Runs every statement on the handle and keeps the plan of each select beside its text.
class PlanRecorder : public db::Executor {
 public:
  explicit PlanRecorder(db::Executor& inner) : inner_(inner) {}
  db::Engine engine() const override { return inner_.engine(); }
  db::ExecResult ExecValues(std::string_view sql, const std::vector<Value>& params) override {
    return inner_.ExecValues(sql, params);
  }
  void ExecScript(std::string_view sql) override { inner_.ExecScript(sql); }
  std::vector<db::Row> QueryValues(std::string_view sql, const std::vector<Value>& params) override {
    if (sql.substr(0, 6) == "select") plans.push_back({std::string(sql), Explain(sql, params)});
    return inner_.QueryValues(sql, params);
  }

  // One line per table read: "<index or ALL>" on MariaDB, the planner's detail on SQLite.
  std::string Explain(std::string_view sql, const std::vector<Value>& params) {
    std::string out;
    if (engine() == db::Engine::Sqlite) {
      for (const auto& r : inner_.QueryValues("explain query plan " + std::string(sql), params))
        out += r.Text("detail") + "\n";
    } else {
      for (const auto& r : inner_.QueryValues("explain " + std::string(sql), params))
        out += r.Text("table") + " " + r.Text("type") + " key=" + r.Text("key") + "\n";
    }
    return out;
  }

  struct Plan {
    std::string sql, plan;
  };
  std::vector<Plan> plans;

 private:
  db::Executor& inner_;
};

// Whether the plan reads `table` through `index` (and through nothing else).
bool ReadsThrough(db::Engine engine, const std::string& plan, const std::string& index) {
  if (engine == db::Engine::Sqlite)
    return plan.find("USING INDEX " + index + " (") != std::string::npos ||
           plan.find("USING COVERING INDEX " + index + " (") != std::string::npos;
  return plan.find("key=" + index + "\n") != std::string::npos && plan.find(" ALL ") == std::string::npos;
}

class QueryPlans : public ::testing::TestWithParam<std::string> {};

TEST_P(QueryPlans, HotLookupsReadTheirIndexOnAFreshInstall) {
  test::TempDir dir;
  DRAVO_OPEN_ENGINE(handle, dir);
  db::RunSchemaScript(*handle, GetParam());
  const auto engine = handle->engine();
  // A few rows in two drives and one library, so that no engine answers from an empty table.
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    handle->Exec("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,status,content_hash,path) "
                 "values (1,?,?,'root',?,'file',1,?,?)",
                 1 + i % 2, "f" + n, n + ".txt", "h" + n, "/" + n + ".txt");
    handle->Exec("insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,type,status,content_hash,path) "
                 "values (1,1,?,'root',?,'file',1,?,?)",
                 "l" + n, n + ".txt", "h" + n, "/" + n + ".txt");
  }

  struct Case {
    const char* what;
    std::function<void(PlanRecorder&, const TreeScope&)> run;
    const char* index;  // after "idx_files_" / "idx_libfiles_"
  };
  const std::vector<Case> cases = {
      {"entry by id", [](PlanRecorder& x, const TreeScope& s) { GetEntry(x, s, "f1", 1); }, "fileid"},
      {"entries by id", [](PlanRecorder& x, const TreeScope& s) { GetEntries(x, s, {"f1", "f2"}); }, "fileid"},
      {"entry by id in any tree",
       [](PlanRecorder& x, const TreeScope& s) { FindEntry(x, s.table, "f1", 1, 1); }, "fileid"},
      {"ancestor walk", [](PlanRecorder& x, const TreeScope& s) { Contains(x, s.table, "f1", "x"); }, "fileid"},
      {"name in a folder", [](PlanRecorder& x, const TreeScope& s) { NameTaken(x, s, "root", "1.txt"); }, "name"},
      {"named entry", [](PlanRecorder& x, const TreeScope& s) { FindNamed(x, s, "root", "1.txt", "file"); }, "name"},
      {"content", [](PlanRecorder& x, const TreeScope& s) { FindContent(x, s, "h1", 3); }, "hash"},
      {"children", [](PlanRecorder& x, const TreeScope& s) { Children(x, s, "root", "file"); }, "tree"},
      {"folder page",
       [](PlanRecorder& x, const TreeScope& s) {
         ListQuery q;
         q.parent = "root";
         q.id_last = true;
         q.always_paged = true;
         q.limit = 100;
         q.page = 3;
         List(x, s, q);
       },
       "tree"},
      {"one listed entry",
       [](PlanRecorder& x, const TreeScope& s) {
         ListQuery q;
         q.file_id = "f1";
         List(x, s, q);
       },
       "fileid"},
  };
  for (const Table table : {Table::Files, Table::LibFiles}) {
    TreeScope s;
    s.table = table;
    s.uid = 1;
    s.owner = 1;
    const std::string prefix = table == Table::Files ? "idx_files_" : "idx_libfiles_";
    for (const auto& c : cases) {
      PlanRecorder x(*handle);
      c.run(x, s);
      ASSERT_FALSE(x.plans.empty()) << c.what;
      for (const auto& p : x.plans)
        EXPECT_TRUE(ReadsThrough(engine, p.plan, prefix + c.index))
            << s.TableName() << ", " << c.what << ":\n" << p.sql << "\n" << p.plan;
    }
  }

  // Every page of a folder is one statement text, its page bound as values: the connection's
  // prepared statement serves them all instead of one per page.
  {
    TreeScope s;
    s.uid = 1;
    s.owner = 1;
    PlanRecorder x(*handle);
    for (const int64_t page : {1, 2, 9}) {
      ListQuery q;
      q.parent = "root";
      q.id_last = true;
      q.page = page;
      q.limit = 2;
      EXPECT_EQ(List(x, s, q).size(), page == 9 ? 0u : 2u) << "page " << page;
    }
    ASSERT_EQ(x.plans.size(), 3u);
    EXPECT_EQ(x.plans[0].sql, x.plans[1].sql);
    EXPECT_EQ(x.plans[0].sql, x.plans[2].sql);
  }

  if (engine != db::Engine::Sqlite) return;
  // Statements that name no index are planned as on a grown drive too: the parent check of an
  // upload takes the id's index, not the owner's, before and after a refresh of empty tables.
  PlanRecorder x(*handle);
  const std::string parent_check =
      "select * from dravo_files where uid=? and drive_id=? and file_id=? and status=1";
  EXPECT_TRUE(ReadsThrough(engine, x.Explain(parent_check, {Value{int64_t{1}}, Value{int64_t{1}}, Value{"f1"}}),
                           "idx_files_fileid"));
  handle->Exec("delete from dravo_files");
  db::RefreshStatistics(*handle);
  EXPECT_EQ(handle->Query("select stat from sqlite_stat1 where idx='idx_files_fileid'").at(0).Text("stat"),
            "1000000 1");
  EXPECT_TRUE(ReadsThrough(engine, x.Explain(parent_check, {Value{int64_t{1}}, Value{int64_t{1}}, Value{"f1"}}),
                           "idx_files_fileid"));
}

// A drive that grows by single uploads gets statistics of its own as it doubles, without a restart.
TEST(QueryPlanStatistics, GrowthRefreshesTheStatistics) {
  test::TempDir dir;
  db::Settings settings;
  settings.sqltype = "sqlite";
  settings.sqlite_path = dir.path() / "dravo.db";
  auto handle = db::DB::Open(settings);
  db::RunSchemaScript(*handle, "sqlite");
  db::RefreshStatistics(*handle);
  TreeScope s;
  s.uid = 1;
  s.owner = 1;
  auto stat = [&] { return handle->Query("select stat from sqlite_stat1 where idx='idx_files_name'").at(0).Text("stat"); };
  EXPECT_EQ(stat(), "1000000 100000 100000 50 1");  // the seed of an empty table
  for (int i = 1; i <= db::kGrowthRows; ++i) {
    models::Files f;
    f.file_id = "f" + std::to_string(i);
    f.p_file_id = "root";
    f.name = std::to_string(i);
    f.type = "file";
    f.status = 1;
    InsertEntry(*handle, s, f);
    if (i == db::kGrowthRows - 1) {
      EXPECT_EQ(stat(), "1000000 100000 100000 50 1");
    }
  }
  // One drive, one folder, a thousand names: what the drive is now.
  EXPECT_EQ(stat(), "1000 1000 1000 1000 1");
}

// The tables that grow with the site: accounts, their devices, memberships, drives and files.
// The journal holds the steps of every change in flight and those left for the next start.
const std::set<std::string> kGrowing = {"dravo_users", "dravo_device", "dravo_auth_user", "dravo_drive",
                                        "dravo_files", "dravo_share", "dravo_webdav", "dravo_journal"};

// The tables a statement reads by the names its plan gives them (aliases included).
std::map<std::string, std::string> TableNames(const std::string& sql) {
  static const std::regex from(R"((?:from|join|update|into)\s+[`"]?(\w+)[`"]?(?:\s+(?:as\s+)?(\w+))?)",
                               std::regex::icase);
  static const std::set<std::string> words = {"where", "join", "inner", "left", "on", "order", "group", "limit",
                                              "set", "and", "or", "force", "indexed", "union", "cross", "natural",
                                              "using", "having", "for", "lock", "straight_join", "as"};
  std::map<std::string, std::string> out;
  for (std::sregex_iterator it(sql.begin(), sql.end(), from), end; it != end; ++it) {
    const std::string table = (*it)[1];
    out[table] = table;
    std::string alias = (*it)[2];
    for (auto& ch : alias) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!alias.empty() && !words.count(alias)) out[(*it)[2]] = table;
  }
  return out;
}

// The growing tables the plan reads whole (a table scan or a scan of a whole index), one per line.
std::string WholeReads(db::Engine engine, const std::string& sql, const std::string& plan) {
  const auto names = TableNames(sql);
  auto growing = [&](const std::string& name) {
    auto it = names.find(name);
    return it != names.end() && kGrowing.count(it->second) > 0;
  };
  std::string out;
  std::istringstream lines(plan);
  for (std::string line; std::getline(lines, line);) {
    if (engine == db::Engine::Sqlite) {
      static const std::regex scan(R"((?:^|\s)SCAN (\w+))");
      std::smatch m;
      if (std::regex_search(line, m, scan) && growing(m[1])) out += line + "\n";
    } else {
      std::istringstream words(line);
      std::string table, type;
      words >> table >> type;
      if ((type == "ALL" || type == "index") && growing(table)) out += line + "\n";
    }
  }
  return out;
}

// A site of 100,000 accounts as registration leaves them (one device, the default group, a
// drive of the administrator's storage) with ten files each: 1,000,000 file rows, made in SQL.
std::string BigSite(bool lite) {
  auto cat = [&](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : (lite ? "||" : ",")) + p;
    return lite ? "(" + out + ")" : "concat(" + out + ")";
  };
  std::string sql = "create table fixture_digits (i integer primary key);\n"
                    "insert into fixture_digits values (0),(1),(2),(3),(4),(5),(6),(7),(8),(9);\n";
  sql += "insert into dravo_users (id,username,email,password,regtime,status) select 2+n," + cat({"'u'", "n"}) + "," +
         cat({"'u'", "n", "'@example.com'"}) +
         ",'',0,1 from (select a.i+10*b.i+100*c.i+1000*d.i+10000*e.i as n from fixture_digits a, fixture_digits b, "
         "fixture_digits c, fixture_digits d, fixture_digits e) t;\n";
  sql += "insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) select id," + cat({"'d'", "id"}) +
         ",0,'web','web','linux',0 from dravo_users where id>1;\n";
  sql += "insert into dravo_auth_user (uid,groupid,status,def) select id,1,1,1 from dravo_users where id>1;\n";
  sql += "insert into dravo_drive (id,uid,ployid,name,type,addby,capacity,addtime,def) select u.id+1000,u.id,"
         "d.ployid,d.name,d.type,'admin',10737418240,0,1 from dravo_users u, dravo_drive d where u.id>1 and d.id="
         "(select min(id) from dravo_drive where uid=1);\n";
  // The files in ten statements of 100,000 rows: one statement of them all could outlast the
  // client's read timeout on a busy machine.
  for (int digit = 0; digit < 10; ++digit)
    sql += "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
           "category,content_hash,size,type,path) select u.id,u.id+1000," +
           cat({"'f'", "u.id", "'_'", "k.i"}) + ",'root'," + cat({"'n'", "k.i", "'.txt'"}) + ",'txt',0,k.i,1,'doc'," +
           cat({"'h'", "u.id", "'_'", "k.i"}) + ",10,'file'," + cat({"'/n'", "k.i", "'.txt'"}) +
           " from dravo_users u, fixture_digits k where u.id>1 and k.i=" + std::to_string(digit) + ";\n";
  sql += "drop table fixture_digits;\n";
  if (!lite) sql += "analyze table dravo_users, dravo_device, dravo_auth_user, dravo_drive, dravo_files;\n";
  return sql;
}

std::string Base64(const std::string& text) {
  std::ostringstream out;
  Poco::Base64Encoder encoder(out);
  encoder.rdbuf()->setLineLength(0);
  encoder << text;
  encoder.close();
  return out.str();
}

class RoadPlans : public ::testing::TestWithParam<std::string>, protected test::EngineServer {};

// Every statement that an ordinary user's requests run on a big site reads its rows through an
// index: the signed-in checks of every page, the folder listing, an upload, a share, WebDAV and
// an unzip.
// The server writes each statement it runs (DRAVO_SQL_TRACE); each is explained on the site's own
// database afterwards. The plan is the check, not a time.
TEST_P(RoadPlans, EveryStatementOfTheRoadsReadsAnIndexOnABigSite) {
  test::TempDir traces;
  const std::filesystem::path trace = traces.path() / "statements.jsonl";
  test::DravoServer::Options options;
  options.env = {"DRAVO_SQL_TRACE=" + trace.string(), "DRAVO_ROW_BATCH=2"};
  StartServer(GetParam() == "mysql", options);
  if (IsSkipped() || HasFatalFailure()) return;
  const bool lite = GetParam() != "mysql";
  // The site's own database, for the fixture and the plans.
  std::unique_ptr<db::DB> site;
  {
    db::Settings s;
    s.sqltype = GetParam();
    if (lite) {
      s.sqlite_path = server_->home() / "data/dravo.db";
    } else {
      s.host = peer_->host();
      s.port = std::to_string(peer_->port());
      s.user = peer_->user();
      s.password = peer_->password();
      s.name = db_;
    }
    site = db::DB::Open(s);
  }
  site->ExecScript(BigSite(lite));
  ASSERT_EQ(Sql("select count(*) from dravo_files"), "1000000");
  // A start reads the site as it is now (its statistics on SQLite).
  server_->Restart();

  // The account in the middle of the site, signed in on its own device.
  const std::string uid = "50001", drive = "51001", user = "u49999";
  const std::string token = server_->MakeToken(uid, "d" + uid);
  const std::map<std::string, std::string> bearer = {{"Authorization", "Bearer " + token}};
  auto post = [&](const std::string& path, const nlohmann::json& body) {
    return server_->Post(path, body, bearer).Json();
  };
  std::filesystem::resize_file(trace, 0);

  struct Call {
    const char* path;
    nlohmann::json body;
  };
  const std::vector<Call> calls = {
      {"/api/checktoken", nlohmann::json::object()},
      {"/api/file/getauth", nlohmann::json::object()},
      {"/api/device/getdevicelist", nlohmann::json::object()},
      {"/api/file/getsidelist", nlohmann::json::object()},
      {"/api/file/getdashboard", {{"driveid", drive}}},
      {"/api/file/getdrivelist", nlohmann::json::object()},
      {"/api/file/getusedcapacity", {{"driveid", drive}}},
      {"/api/file/list", {{"driveid", drive}, {"p_file_id", "root"}, {"page", 1}, {"limit", 100}}},
      {"/api/file/getfolderlist", {{"driveid", drive}, {"p_file_id", "root"}}},
      {"/api/file/search", {{"driveid", drive}, {"keywords", "n3"}, {"page", 1}, {"limit", 100}}},
      {"/api/file/get", {{"driveid", drive}, {"file_id", "f" + uid + "_3"}}},
      {"/api/file/create", {{"type", "folder"}, {"name", "docs"}, {"driveid", drive}, {"p_file_id", "root"}}},
  };
  for (const auto& c : calls) {
    const auto r = post(c.path, c.body);
    EXPECT_EQ(r["status"], 1) << c.path << " " << r;
  }

  // An upload in one chunk, by the browser's protocol.
  const std::string content = "hello, big site";
  const std::string hash = utils::Sha1s(content), size = std::to_string(content.size());
  auto start = post("/api/file/create", {{"type", "file"}, {"name", "up.txt"}, {"driveid", drive},
                                         {"p_file_id", "root"}, {"filehash", hash}, {"filesize", size}});
  EXPECT_EQ(start["status"], 2) << start;
  const std::string target = "/api/file/putfilechunk?hash=" + hash + "&filename=up.txt&p_file_id=root&driveid=" +
                             drive + "&savename=0&len=" + size + "&md5name=" + utils::Md5("up.txt");
  auto chunk = server_->Request("PUT", target, content, bearer).Json();
  EXPECT_EQ(chunk["status"], 1) << chunk;
  auto done = post("/api/file/complateuploadv2", {{"hash", hash}, {"filename", "up.txt"}, {"filesize", size},
                                                 {"p_file_id", "root"}, {"driveid", drive}});
  ASSERT_EQ(done["status"], 1) << done;
  const std::string uploaded = done["fileid"];
  auto renamed = post("/api/file/rename", {{"name", "shared.txt"}, {"driveid", drive}, {"fileid", uploaded}});
  EXPECT_EQ(renamed["status"], 1) << renamed;

  // A link share of the upload, its list, and the share page as a visitor sees it.
  auto shared = post("/api/file/setshare", {{"fileids", {uploaded}}, {"driveid", drive}, {"linkshare", 1},
                                            {"canpreview", true}});
  ASSERT_EQ(shared["status"], 1) << shared;
  auto listed = post("/api/file/sharelist", {{"driveid", drive}, {"page", 1}, {"limit", 20}});
  EXPECT_EQ(listed["status"], 1) << listed;
  const std::string sid = Sql("select share_id from dravo_share where file_id=" + Quoted(uploaded));
  auto page = server_->Post("/api/getshare", {{"shareid", sid}}).Json();
  EXPECT_EQ(page["data"]["name"], "shared.txt") << page;

  // WebDAV on the drive's root: a listing, a write and a read.
  auto dav = post("/api/file/addwebdav", {{"name", "dav"}, {"driveid", drive}, {"fileid", "root"}});
  ASSERT_EQ(dav["status"], 1) << dav;
  const std::map<std::string, std::string> basic = {
      {"Authorization", "Basic " + Base64(user + ":" + dav["data"]["password"].get<std::string>())}};
  auto with = [&](std::map<std::string, std::string> h, const char* k, const char* v) { h[k] = v; return h; };
  EXPECT_EQ(server_->Request("PROPFIND", "/webdav/", "", with(basic, "Depth", "1")).status, 207);
  EXPECT_EQ(server_->Request("PUT", "/webdav/w.txt", "by webdav", basic).status, 201);
  EXPECT_EQ(server_->Request("GET", "/webdav/w.txt", "", basic).body, "by webdav");

  // An unzip in the drive's root, its rows written in batches of two.
  {
    std::filesystem::path store = Sql("select p.path from dravo_ploy p join dravo_drive d on d.ployid=p.id where d.id=" + drive);
    if (store.is_relative()) store = server_->home() / store;
    store /= uid;
    std::filesystem::create_directories(store);
    int err = 0;
    zip_t* za = zip_open((store / "pack.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    // Each file holds its own name (the buffer lives in the program, past zip_close).
    for (const char* name : {"a/1.txt", "a/2.txt", "3.txt"})
      ASSERT_GE(zip_file_add(za, name, zip_source_buffer(za, name, std::strlen(name), 0), 0), 0) << name;
    ASSERT_EQ(zip_close(za), 0);
    Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,status,type,path,deep) values (" +
        uid + "," + drive + ",'pack','root','pack.zip','zip',1,'file','/pack.zip',1)");
    auto unzipped = post("/api/file/jieyafiles", {{"fileids", {"pack"}}, {"pfileid", "root"}, {"driveid", drive}});
    EXPECT_EQ(unzipped["status"], 1) << unzipped;
    // The job has ended when its steps and its promise have left the journal; the bound only fails
    // a job that hangs, however slow the machine.
    for (int i = 0; i < 6000 && Sql("select count(*) from dravo_journal") != "0"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(Sql("select count(*) from dravo_journal"), "0") << "the unzip job did not end";
    EXPECT_EQ(Sql("select count(*) from dravo_files where uid=" + uid + " and drive_id=" + drive +
                  " and path like '/pack_zip/%'"),
              "4");
  }

  // Each statement the roads ran, once, explained with the values it ran with.
  PlanRecorder explain(*site);
  std::ifstream in(trace);
  std::set<std::string> seen;
  int explained = 0;
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    const std::string sql = j["sql"];
    if (!seen.insert(sql).second) continue;
    std::vector<Value> params;
    for (const auto& v : j["params"]) {
      if (v.is_number_integer()) params.emplace_back(v.get<int64_t>());
      else if (v.is_number()) params.emplace_back(v.get<double>());
      else if (v.is_string()) params.emplace_back(v.get<std::string>());
      else params.emplace_back(std::monostate{});
    }
    const std::string plan = explain.Explain(sql, params);
    ++explained;
    EXPECT_EQ(WholeReads(site->engine(), sql, plan), "") << sql << "\n" << plan;
  }
  // The roads ran their statements (the trace is not empty by accident).
  EXPECT_GT(explained, 30);
}

INSTANTIATE_TEST_SUITE_P(Engines, RoadPlans, ::testing::ValuesIn(test::kEngines),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Engines, QueryPlans, ::testing::ValuesIn(test::kEngines),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::files::tree
