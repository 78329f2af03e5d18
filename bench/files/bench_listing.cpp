// Listing one folder of 100,000 entries in pages of 100: the server over HTTP (one kept-alive
// connection, POST /api/file/list) beside the same query run directly on the SQLite file.
// Prints p50 and p99 of each and the ratio (server / direct; the HTTP, token and JSON cost). The
// direct side runs twice: with sqlite3's defaults, and reading through a shared mapping of the file
// as the server's connections do. The three take turns page by page.
//
//   bench_listing [entries] [pages]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <nlohmann/json.hpp>

#include "support/server_fixture.h"
#include "utils/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::stoi(argv[1]) : 100000;
  const int pages = argc > 2 ? std::stoi(argv[2]) : 300;
  const int limit = 100;
  dravo::test::DravoServer::Options options;
  options.install = true;
  dravo::test::DravoServer server(options);
  const std::string token = server.AdminToken();
  const std::string db = (server.home() / "data/dravo.db").string();
  std::ostringstream fill;
  fill << "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
          "category,content_hash,size,type,path,deep) values (1,1,'big','root','big','',1,1,1,'','',0,'folder','/big',1);"
       << "with recursive n(i) as (select 1 union all select i+1 from n where i<" << entries << ") "
       << "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
          "category,content_hash,content_hash_name,size,type,path,deep) "
          "select 1,1,lower(hex(randomblob(20))),'big','f'||i||'.txt','txt',1700000000+i,1700000000+(i*7919)%"
       << entries << ",1,'doc',lower(hex(randomblob(20))),'sha1',i,'file','/big/f'||i||'.txt',2 from n;";
  auto filled = dravo::utils::RunProgram({"sqlite3", db, fill.str()}, std::chrono::seconds(300));
  if (filled.exit_code != 0) {
    std::cerr << "fill: " << filled.err << std::endl;
    return 1;
  }
  // Pages spread over the whole folder, the same sequence for both sides.
  std::mt19937 rng(7);
  std::vector<int> order;
  for (int i = 0; i < pages; ++i) order.push_back(1 + static_cast<int>(rng() % static_cast<unsigned>(entries / limit)));

  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(server.port()));
  session.setKeepAlive(true);
  auto list = [&](int page) {
    const std::string body = nlohmann::json{{"driveid", "1"}, {"p_file_id", "big"}, {"page", page}, {"limit", limit}}.dump();
    Poco::Net::HTTPRequest req("POST", "/api/file/list", Poco::Net::HTTPMessage::HTTP_1_1);
    req.setKeepAlive(true);
    req.setContentType("application/json");
    req.setContentLength(static_cast<std::streamsize>(body.size()));
    req.set("Authorization", "Bearer " + token);
    session.sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::string out;
    Poco::StreamCopier::copyToString(session.receiveResponse(resp), out);
    if (resp.getStatus() != 200) out.clear();
    return out;
  };
  // The answer is checked outside the timed part (this program is built without the optimiser,
  // and parsing the page here would be counted as the server's time).
  auto check = [&](const std::string& out) {
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || j.value("status", 0) != 1 || j["data"].size() != static_cast<size_t>(limit)) {
      std::cerr << "list failed: " << out.substr(0, 200) << std::endl;
      std::exit(1);
    }
  };
  // The same query on the file directly: as sqlite3 reads it (its defaults), and with the shared
  // mapping the server's connections read through.
  struct Direct {
    sqlite3* h = nullptr;
    sqlite3_stmt* st = nullptr;
    ~Direct() {
      sqlite3_finalize(st);
      sqlite3_close(h);
    }
  };
  auto open_direct = [&](Direct& d, const char* pragma) {
    if (sqlite3_open_v2(db.c_str(), &d.h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::exit(1);
    if (pragma) sqlite3_exec(d.h, pragma, nullptr, nullptr, nullptr);
    const char* sql =
        "select drive_id,object,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,content_hash,"
        "content_hash_name,content_type,download_url,size,thumbnail,type,url,labels,path,share,favorite,special from "
        "dravo_files where uid=? and drive_id=? and status=? and p_file_id=? order by type desc,updatetime desc,id desc "
        "limit ? offset ?";
    if (sqlite3_prepare_v2(d.h, sql, -1, &d.st, nullptr) != SQLITE_OK) std::exit(1);
  };
  auto direct = [&](Direct& d, int page) {
    sqlite3_stmt* st = d.st;
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, 1);
    sqlite3_bind_int64(st, 2, 1);
    sqlite3_bind_int64(st, 3, 1);
    sqlite3_bind_text(st, 4, "big", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, limit);
    sqlite3_bind_int64(st, 6, static_cast<sqlite3_int64>(page - 1) * limit);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
      ++rows;
    }
    if (rows != limit) std::exit(1);
  };
  Direct plain, mapped;
  open_direct(plain, nullptr);
  open_direct(mapped, "PRAGMA mmap_size=1073741824");
  for (int i = 0; i < 10; ++i) {
    const int p = order[static_cast<size_t>(i) % order.size()];
    check(list(p));
    direct(plain, p);
    direct(mapped, p);
  }
  // Page by page, one side after the other, so that all three meet the machine's load alike.
  std::vector<double> http_ms, direct_ms, mapped_ms;
  auto timed = [](std::vector<double>& into, const std::function<void()>& run) {
    auto t0 = Clock::now();
    run();
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  for (int p : order) {
    std::string out;
    timed(http_ms, [&] { out = list(p); });
    check(out);
    timed(direct_ms, [&] { direct(plain, p); });
    timed(mapped_ms, [&] { direct(mapped, p); });
  }

  const double hp50 = Percentile(http_ms, 0.50), hp99 = Percentile(http_ms, 0.99);
  const double dp50 = Percentile(direct_ms, 0.50), dp99 = Percentile(direct_ms, 0.99);
  const double mp50 = Percentile(mapped_ms, 0.50), mp99 = Percentile(mapped_ms, 0.99);
  std::printf("folder of %d entries, %d random pages of %d\n", entries, pages, limit);
  std::printf("server over HTTP         : p50 %8.3f ms   p99 %8.3f ms\n", hp50, hp99);
  std::printf("direct SQLite            : p50 %8.3f ms   p99 %8.3f ms\n", dp50, dp99);
  std::printf("direct SQLite, mapped    : p50 %8.3f ms   p99 %8.3f ms\n", mp50, mp99);
  std::printf("ratio (server / direct): p50 %.2f   p99 %.2f; server / direct mapped: p50 %.2f   p99 %.2f\n",
              hp50 / dp50, hp99 / dp99, hp50 / mp50, hp99 / mp99);
  return 0;
}
