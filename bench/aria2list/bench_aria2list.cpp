// The node supervisor and the node commands against the node stand-in, beside references doing
// the same work on the same machine: one report of N stored entries (folders of 100 files) is
// registered as rows (rows per second) beside sqlite3 inserting the same rows in one transaction;
// M Pause commands (calls per second, p99) beside python3-grpcio making the same calls. Ratios are
// ours / reference (above 1: we are faster).
//
//   bench_aria2list <entries> <calls> <pause_client.py>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "controller/apis/aria2/nodes/a2server.h"
#include "controller/apis/aria2/nodes/aria2list.h"
#include "database/database.h"
#include "database/indexes.h"
#include "database/schema.h"
#include "node/node_standin.h"
#include "support/support.h"
#include "utils/paths.h"
#include "utils/subprocess.h"

namespace fs = std::filesystem;
namespace database = dravo::database;
namespace nodes = dravo::controller::apis::aria2::nodes;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bench_aria2list <entries> <calls> <pause_client.py>\n";
    return 2;
  }
  const int entries = std::stoi(argv[1]), calls = std::stoi(argv[2]);
  dravo::test::TempDir home("dravo-bench-nodes");
  // Set before the settings file is written and the database opened, so the run's files live in
  // the temporary directory that `home` names.
  dravo::utils::SetExeDir(home.path());
  dravo::test::WriteFile(home.path() / "conf/config.yaml", "port: '3030'\n");
  database::Settings s;
  s.sqltype = "sqlite";
  s.sqlite_path = home.path() / "data/dravo.db";
  // Init hands back an error text on failure and nothing on success.
  if (auto err = database::Init(s)) {
    std::cerr << *err << "\n";
    return 1;
  }
  auto& db = database::GetDB();
  database::RunSchemaScript(db, "sqlite");
  database::EnsureIndexes(db);  // as the server does at start
  const std::string root = (home.path() / "files").string();
  // Clears what the schema script put in, so the fixed ids below are free. It also matters for the
  // result: the row count taken after the run then contains nothing but registered entries.
  for (const char* t : {"dravo_users", "dravo_ploy", "dravo_drive", "dravo_files", "dravo_download", "dravo_aria2"})
    db.Exec(std::string("delete from ") + t);
  db.Exec("insert into dravo_users (id,username,status) values (1,'u',1)");
  db.Exec("insert into dravo_ploy (id,title,name,status,path) values (1,'l','local',1,?)", root);
  db.Exec("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (1,1,1,'d','local',1000000000000)");
  // The download belongs to node 1 through `aid`, which matches the dravo_aria2 row inserted
  // further down. Its new id goes into the report as `did` and ties the report to this row.
  const int64_t did =
      db.Exec("insert into dravo_download (uid,driveid,status,src,pfileid,dst,aid) values (1,1,1,'u','root','/',1)")
          .last_insert_id;

  // The report: folders of 100 files each, folders before what they hold.
  json list = json::array();
  const std::string parent = "/node/dl";
  std::ofstream sql(home.path() / "ref.sql");
  sql << "begin;\n";
  int made = 0;
  // `made` counts folders and files alike, and both loops stop at `entries`. For 250 entries,
  // folder0 and folder1 take 101 each, and folder2 takes the remaining 48, itself and 47 files.
  for (int f = 0; made < entries; ++f) {
    const std::string folder = "folder" + std::to_string(f);
    // The same loop fills the report and the reference script, so the two sides cannot drift apart
    // in names or number of rows. A folder carries no object, no hash and size 0.
    list.push_back({{"name", folder}, {"folder", "folder"}, {"object", ""}, {"filehash", ""}, {"size", 0},
                    {"path", parent + "/" + folder}});
    sql << "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,addtime,updatetime,status,type,deep,path) "
           "values (1,1,'f" << f << "','root','" << folder << "',0,0,1,'folder',1,'/" << folder << "');\n";
    ++made;
    for (int i = 0; i < 100 && made < entries; ++i, ++made) {
      const std::string name = "file" + std::to_string(i) + ".bin";
      // `path` is where the file lies on the node, under `parent`, while `object` is its place in
      // the local drive's storage. The file itself is not created; the report merely names it.
      list.push_back({{"name", name}, {"folder", "file"}, {"object", root + "/1/" + folder + "/" + name},
                      {"filehash", std::string(40, 'a')}, {"size", 1}, {"path", parent + "/" + folder + "/" + name}});
      // The ids are built from the counters, 'x' with `made` and 'f' with the folder number, so
      // they are unique, and `p_file_id` links each file to the folder row written before it.
      sql << "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
             "category,content_hash,content_hash_name,content_type,size,type,labels,path,deep,object) values "
             "(1,1,'x" << made << "','f" << f << "','" << name << "','bin',0,0,1,'others','" << std::string(40, 'a')
          << "','sha1','application/octet-stream',1,'file','','/" << folder << "/" << name << "',2,'" << root
          << "/1/" << folder << "/" << name << "');\n";
    }
  }
  sql << "commit;\n";
  // Closing flushes the stream, without which sqlite3 could later read a script that breaks off in
  // the middle.
  sql.close();

  service::PingResponse report;
  report.set_online(true);
  report.set_connect(true);
  auto* d = report.add_download();
  d->set_did(std::to_string(did));
  d->set_gid("benchgid");
  d->set_status("4");
  d->set_zcstatus(1);
  d->set_parent(parent);
  // The list travels as JSON text inside one protobuf field. It is dumped here, before the clock
  // starts, so building it is not part of our time.
  d->set_filelist(list.dump());
  dravo::test::NodeStandin::Options o;
  o.mode = dravo::test::NodeStandin::Mode::Scripted;
  // The token must be the same here and in the dravo_aria2 row, which takes it from this object.
  o.token = "bench-token";
  dravo::test::NodeStandin node(o);
  db.Exec("insert into dravo_aria2 (id,title,token,address,port,online) values (1,'n',?,'127.0.0.1',?,1)", o.token,
          std::to_string(node.port()));
  auto row = *db.Get<dravo::models::Aria2list>("select * from dravo_aria2 where id=1");
  // Starts the supervisor for the node. The loop below waits until its stream is open, so
  // connecting is left out of the measured time.
  nodes::NewAria2list(row);
  while (node.StreamsOpened() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t0 = Clock::now();
  node.Script({report}, 1);
  while (node.Acks("benchgid") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Counts the rows really stored instead of trusting `entries`; our rate is computed from this
  // number.
  const int64_t rows = db.QueryOne("select count(*) as n from dravo_files")->Int("n");
  nodes::StopAria2list(1);

  const fs::path ref_db = home.path() / "ref.db";
  dravo::utils::RunProgram({"sqlite3", ref_db.string(), "create table dravo_files as select * from dravo_files where 0"},
                           std::chrono::seconds(30));
  {
    // The same table definition as ours.
    auto ddl = db.QueryOne("select sql from sqlite_master where name='dravo_files'")->Text("sql");
    // The table has to be created in an empty database, because the definition copied from ours
    // would clash with an existing dravo_files.
    fs::remove(ref_db);
    dravo::utils::RunProgram({"sqlite3", ref_db.string(), ddl}, std::chrono::seconds(30));
  }
  const auto r0 = Clock::now();
  // The shell is there for the input redirection. Starting sh and sqlite3 counts towards the
  // reference time.
  auto rr = dravo::utils::RunProgram({"sh", "-c", "sqlite3 '" + ref_db.string() + "' < '" +
                                                      (home.path() / "ref.sql").string() + "'"},
                                     std::chrono::minutes(5));
  const double ref_s = std::chrono::duration<double>(Clock::now() - r0).count();
  if (rr.exit_code != 0) std::cerr << "sqlite3: " << rr.err << "\n";
  // The ratio divides times in inverse order: 0.5 s for sqlite3 and 1.0 s for ours print 0.50,
  // half its speed.
  std::printf("registration: %lld rows in %.3f s = %.0f rows/s; sqlite3 one transaction: %.3f s = %.0f rows/s; "
              "ratio %.2f\n",
              static_cast<long long>(rows), ours_s, rows / ours_s, ref_s, entries / ref_s, ref_s / ours_s);

  // Pause commands.
  dravo::models::Download one;
  one.id = 1;
  std::vector<double> lat;
  const auto c0 = Clock::now();
  // A new A2server is built for every call, so its construction is part of each latency and of the
  // total.
  for (int i = 0; i < calls; ++i) {
    const auto t = Clock::now();
    nodes::A2server(row, one).Pause("1");
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  const double ours_total = std::chrono::duration<double>(Clock::now() - c0).count();
  std::sort(lat.begin(), lat.end());
  // For 1000 calls the index is 990 - 1 = 989, which is the 990th smallest latency.
  const double ours_p99 = lat[static_cast<size_t>(lat.size() * 0.99) - 1];
  auto py = dravo::utils::RunProgram({"/usr/bin/python3", argv[3], "127.0.0.1:" + std::to_string(node.port()), o.token,
                                      std::to_string(calls)},
                                     std::chrono::minutes(10));
  double py_rate = 0, py_p99 = 0;
  // The script's output has to begin with two numbers, calls per second and then the p99 in
  // milliseconds.
  std::sscanf(py.out.c_str(), "%lf %lf", &py_rate, &py_p99);
  // Rates are divided ours by theirs but the p99 values theirs by ours, so in both figures above 1
  // means ours is better.
  std::printf("Pause: %.1f calls/s, p99 %.3f ms; python3-grpcio: %.1f calls/s, p99 %.3f ms; ratio %.2f (p99 %.2f)\n",
              calls / ours_total, ours_p99, py_rate, py_p99, (calls / ours_total) / py_rate, py_p99 / ours_p99);
  if (py.exit_code != 0) std::cerr << py.err << "\n";
  return 0;
}
