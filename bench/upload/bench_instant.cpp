// 10,000 small files through instant upload: POST /api/file/create with the content hash of a
// file the drive already holds, one kept-alive connection, each answered "秒传成功" (the server
// copies the file and writes its row). Beside it the reference: after each thousand uploads,
// sqlite3 running the statements the server ran for them (recorded with their values by
// sqlcount.c, LD_PRELOAD) on a copy of the database taken before them: the same database work,
// its transactions and durability switches included, without HTTP and the disk. Also the rate of
// sqlite3 writing a thousand such rows alone, one transaction each. Prints the rates and the ratio
// for each thousand (the drive fills as they go), the totals, and the first thousand against the
// last. Then the drive is filled to 100,000 rows and a search and a page of 100 of the folder are
// timed over HTTP beside sqlite3 running the same statements.
//
//   bench_instant [files]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <nlohmann/json.hpp>

#include "support/server_fixture.h"
#include "utils/subprocess.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::stoi(argv[1]) : 10000;
  dravo::test::DravoServer::Options options;
  options.install = true;
  dravo::test::DravoServer server(options);
  const std::string token = server.AdminToken();
  const std::string db = (server.home() / "data/dravo.db").string();
  const std::string content = "the same small file\n";
  std::filesystem::create_directories(server.home() / "files/1");
  dravo::test::WriteFile(server.home() / "files/1/source.txt", content);
  auto seeded = dravo::utils::RunProgram(
      {"sqlite3", db,
       "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
       "category,content_hash,content_hash_name,size,type,path,deep) values (1,1,'src','root','source.txt','txt',1,1,"
       "1,'doc','samehash','sha1'," + std::to_string(content.size()) + ",'file','/source.txt',1)"},
      std::chrono::seconds(30));
  if (seeded.exit_code != 0) {
    std::cerr << seeded.err << std::endl;
    return 1;
  }

  // The server records the statements it runs from here on.
  const std::string trace = (server.home() / "statements.sql").string();
  const std::string copy = (server.home() / "copy.db").string();
  server.SetEnv({"LD_PRELOAD=" SQLCOUNT_MODULE, "SQLCOUNT_FULL=1", "SQLCOUNT_OUT=" + trace});
  server.Restart();
  auto sqlite = [](const std::vector<std::string>& args) {
    const auto a = Clock::now();
    auto r = dravo::utils::RunProgram(args, std::chrono::seconds(600));
    if (r.exit_code != 0) {
      std::cerr << r.err << std::endl;
      std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - a).count();
  };
  // Before a run of uploads: a copy of the database as the server has it, and the record emptied.
  auto take_copy = [&] {
    std::filesystem::remove(copy);
    std::filesystem::remove(copy + "-wal");
    std::filesystem::remove(copy + "-shm");
    sqlite({"sqlite3", db, ".backup " + copy});
    sqlite({"sqlite3", copy, "pragma journal_mode=wal"});
    std::filesystem::resize_file(trace, 0);
  };
  // After it: sqlite3 running what the server ran, on the copy, less the time of an empty script.
  auto same_statements = [&] {
    const std::string script = (server.home() / "same.sql").string();
    std::filesystem::copy_file(trace, script, std::filesystem::copy_options::overwrite_existing);
    dravo::test::WriteFile(script + ".empty", "");
    const double empty = sqlite({"sqlite3", copy, ".read " + script + ".empty"});
    return std::max(sqlite({"sqlite3", copy, ".read " + script}) - empty, 1e-6);
  };

  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(server.port()));
  session.setKeepAlive(true);
  auto upload = [&](int i) {
    const std::string body = nlohmann::json{{"type", "file"}, {"name", "f" + std::to_string(i) + ".txt"},
                                            {"driveid", "1"}, {"p_file_id", "root"}, {"filehash", "samehash"},
                                            {"filesize", std::to_string(content.size())}}
                                 .dump();
    Poco::Net::HTTPRequest req("POST", "/api/file/create", Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("Authorization", "Bearer " + token);
    req.setContentType("application/json");
    req.setContentLength(static_cast<std::streamsize>(body.size()));
    req.setKeepAlive(true);
    session.sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::string answer;
    Poco::StreamCopier::copyToString(session.receiveResponse(resp), answer);
    if (answer.find("秒传成功") == std::string::npos) {
      std::cerr << "file " << i << ": " << answer << std::endl;
      std::exit(1);
    }
  };
  // sqlite3 writing as many rows alone into the same drive, one transaction each, timed without
  // its start.
  auto rows_alone = [&](int from, int count) {
    std::ostringstream sql;
    for (int i = from; i < from + count; ++i)
      sql << "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
             "category,content_hash,content_hash_name,size,type,path,deep) values (1,1,'ref"
          << i << "','root','r" << i << ".txt','txt',1,1,1,'doc','samehash','sha1'," << content.size()
          << ",'file','/r" << i << ".txt',1);\n";
    const std::string script = (server.home() / "ref.sql").string();
    dravo::test::WriteFile(script, sql.str());
    dravo::test::WriteFile(script + ".empty", "");
    const double empty = sqlite({"sqlite3", db, ".read " + script + ".empty"});
    return std::max(sqlite({"sqlite3", db, ".read " + script}) - empty, 1e-6);
  };
  // Each thousand uploads, then the references: both see the drive as it grows.
  std::printf("%10s %12s %16s %8s %14s\n", "uploads", "server f/s", "same stmts u/s", "ratio", "row alone r/s");
  double server_s = 0, ref_s = 0, alone_s = 0;
  std::vector<double> thousands;  // seconds of each thousand uploads
  for (int done = 0; done < files;) {
    const int n = std::min(1000, files - done);
    take_copy();
    const auto a = Clock::now();
    for (int i = done; i < done + n; ++i) upload(i);
    const double up = std::chrono::duration<double>(Clock::now() - a).count();
    const double ref = same_statements();
    const double alone = rows_alone(done, n);
    server_s += up;
    ref_s += ref;
    alone_s += alone;
    if (n == 1000) thousands.push_back(up);
    done += n;
    std::printf("%10d %12.0f %16.0f %8.2f %14.0f\n", done, n / up, n / ref, ref / up, n / alone);
    std::fflush(stdout);
  }
  std::printf("instant upload over HTTP: %d files in %.2f s, %.0f files/s\n", files, server_s, files / server_s);
  std::printf("sqlite3 running the server's statements on a copy: %.2f s, %.0f uploads/s\n", ref_s, files / ref_s);
  std::printf("ratio (server / sqlite3 uploads per second): %.2f\n", ref_s / server_s);
  std::printf("sqlite3 writing the rows alone, one transaction each: %.2f s, %.0f rows/s (server / it %.2f)\n",
              alone_s, files / alone_s, alone_s / server_s);
  if (thousands.size() >= 2) {
    std::printf("first thousand %.0f files/s, last thousand %.0f files/s (last / first %.2f)\n",
                1000 / thousands.front(), 1000 / thousands.back(), thousands.front() / thousands.back());
  }

  // 100,000 rows in the drive, in folders of 1,000 besides the root's; then the statistics as
  // the server keeps them after a large change (a restart runs the same).
  const int total = 100000;
  std::ostringstream fill;
  fill << "begin;\n";
  for (int i = 2 * files; i < total; ++i)
    fill << "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
            "category,content_hash,content_hash_name,size,type,path,deep) values (1,1,'fill"
         << i << "','dir" << i / 1000 << "','n" << i << ".txt','txt'," << i << "," << i
         << ",1,'doc','h" << i << "','sha1',1,'file','/dir" << i / 1000 << "/n" << i << ".txt',2);\n";
  fill << "commit;\n";
  const std::string fill_script = (server.home() / "fill.sql").string();
  dravo::test::WriteFile(fill_script, fill.str());
  if (dravo::utils::RunProgram({"sqlite3", db, ".read " + fill_script}, std::chrono::seconds(600)).exit_code != 0) {
    std::cerr << "fill failed" << std::endl;
    return 1;
  }
  server.Restart();

  auto post = [&](const std::string& path, const nlohmann::json& body) {
    const std::string text = body.dump();
    Poco::Net::HTTPClientSession s("127.0.0.1", static_cast<Poco::UInt16>(server.port()));
    Poco::Net::HTTPRequest req("POST", path, Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("Authorization", "Bearer " + token);
    req.setContentType("application/json");
    req.setContentLength(static_cast<std::streamsize>(text.size()));
    s.sendRequest(req) << text;
    Poco::Net::HTTPResponse resp;
    std::string answer;
    Poco::StreamCopier::copyToString(s.receiveResponse(resp), answer);
    return answer;
  };
  auto median_ms = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2] * 1000;
  };
  auto timed = [&](const std::function<bool()>& once, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      const auto a = Clock::now();
      if (!once()) return -1.0;
      t.push_back(std::chrono::duration<double>(Clock::now() - a).count());
    }
    return median_ms(t);
  };
  // sqlite3's own time of a statement: a script of `runs` copies, less the time of an empty one.
  auto sqlite_ms = [&](const std::string& stmt, int runs) {
    std::string script;
    for (int i = 0; i < runs; ++i) script += stmt + ";\n";
    const std::string f = (server.home() / "q.sql").string();
    dravo::test::WriteFile(f, script);
    dravo::test::WriteFile(f + ".empty", "");
    auto run = [&](const std::string& file) {
      const auto a = Clock::now();
      dravo::utils::RunProgram({"sqlite3", db, ".read " + file}, std::chrono::seconds(600));
      return std::chrono::duration<double>(Clock::now() - a).count();
    };
    const double empty = run(f + ".empty");
    return (run(f) - empty) / runs * 1000;
  };
  const int runs = 20;
  const double search_ms = timed([&] {
    return post("/api/file/search", {{"driveid", "1"}, {"keywords", "n9999"}, {"page", 1}, {"limit", 100}})
               .find("获取成功") != std::string::npos;
  }, runs);
  const double search_ref = sqlite_ms(
      "select * from dravo_files where uid=1 and drive_id=1 and status=1 and name like '%n9999%' "
      "order by type desc, updatetime desc, id desc limit 100", runs);
  const double page_ms = timed([&] {
    return post("/api/file/list", {{"driveid", "1"}, {"p_file_id", "dir50"}, {"page", 3}, {"limit", 100}})
               .find("获取成功") != std::string::npos;
  }, runs);
  const double page_ref = sqlite_ms(
      "select * from dravo_files where uid=1 and drive_id=1 and p_file_id='dir50' and status=1 "
      "order by type desc, updatetime desc, id desc limit 100 offset 200", runs);
  std::printf("search of %d rows: server %.2f ms, sqlite3 %.2f ms (median of %d)\n", total, search_ms, search_ref, runs);
  std::printf("page of 100 of a folder of 1,000: server %.2f ms, sqlite3 %.2f ms (median of %d)\n", page_ms, page_ref,
              runs);
  return 0;
}
