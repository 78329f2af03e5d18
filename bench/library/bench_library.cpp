// Team libraries, in one run:
//  1. one folder of 100,000 entries listed in pages of 100 (POST /api/library/filelist over one
//     kept-alive connection) beside the same query on the SQLite file directly: p50 and p99;
//  2. renaming a folder of 10,000 files on an S3 library (moto): our server (server-side copies,
//     rows, commit, batched deletes) beside rclone moving the same prefix on moto server-side.
// Prints the ratios (ours / reference; above 1 means we are slower).
//
//   bench_library [entries] [pages] [files]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <nlohmann/json.hpp>

#include "drive/s3/client.h"
#include "drive/s3/transport.h"
#include "objstore/peers.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Works on its own copy, so sorting leaves the caller's samples in order. The index is p times the
// sample count, rounded down and capped at the last element: 300 samples at 0.99 give index 297,
// the 298th smallest. It needs at least one sample.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs the statements through the sqlite3 command-line tool, a separate process from the server
// that has the same database open. The .timeout makes it wait up to 20 seconds for a lock instead
// of failing at once. A failed script ends the benchmark, since later figures would rest on
// missing rows.
void Sql(const std::string& db, const std::string& sql) {
  auto r = dravo::utils::RunProgram({"sqlite3", "-cmd", ".timeout 20000", db, sql}, std::chrono::seconds(600));
  if (r.exit_code != 0) {
    std::cerr << "sql: " << r.err << std::endl;
    std::exit(1);
  }
}

// Puts `n` small objects under `prefix` with 16 clients at once.
void PutMany(const std::string& endpoint, const std::string& bucket, const std::string& prefix, int n) {
  std::vector<std::thread> workers;
  // The workers split the indexes by stride, so they need no shared counter: worker 3 takes 3, 19,
  // 35 and so on, and each index below n is put once. w is captured by value because the loop
  // changes it while the threads run.
  for (int w = 0; w < 16; ++w) {
    workers.emplace_back([&, w] {
      dravo::drive::s3::S3Client c({endpoint, "us-east-1", "testing", "testing", true, true});
      for (int i = w; i < n; i += 16)
        c.PutObject(bucket, prefix + "/f" + std::to_string(i) + ".txt", dravo::drive::s3::Body::FromText("x"));
    });
  }
  // The threads hold references to this function's parameters, so they must end before it returns.
  // It also means that the objects are uploaded before a caller starts its clock.
  for (auto& t : workers) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::stoi(argv[1]) : 100000;
  const int pages = argc > 2 ? std::stoi(argv[2]) : 300;
  const int files = argc > 3 ? std::stoi(argv[3]) : 10000;
  const int limit = 100;
  std::string why;
  auto* moto = dravo::test::objstore::Moto::Get(why);
  if (!moto) {
    std::cerr << "moto: " << why << std::endl;
    return 1;
  }
  dravo::test::DravoServer::Options options;
  options.install = true;
  // The server comes before the SQL below, which only inserts rows and relies on the tables being
  // there already.
  dravo::test::DravoServer server(options);
  const std::string token = server.AdminToken();
  const std::string db = (server.home() / "data/dravo.db").string();
  const std::string bucket = "benchlib";
  {
    // Creates the bucket by its path-style URL; both sets of objects put later go into it.
    dravo::drive::s3::StoreRequest req;
    req.method = "PUT";
    req.url = "http://" + moto->endpoint() + "/" + bucket;
    dravo::drive::s3::Perform(req);
  }
  // Rows are written straight into the database, so that neither folder has to be filled through
  // the server. Library 5 is the listing case and library 7 the S3 one, tied to its storage by
  // ployid 2. The multiplier 7919 scatters updatetime against insertion order: with 100,000
  // entries, row 1 gets offset 7919 and row 13 gets 2947. The second series counts from 0 to files
  // - 1, because its object column must name the same keys that PutMany creates under lib7/docs.
  std::ostringstream fill;
  fill << "insert into dravo_library (id,uid,name,path,status,type) values (5,1,'big'," << "'"
       << (server.home() / "lib5").string() << "',1,'local');"
       << "insert into dravo_ploy (id,title,name,status,path,region,endpoint,accesskeyid,accesskeysecret,bucket,"
          "forcepathstyle,disablessl) values (2,'s3','s3',1,'s3root','us-east-1','" << moto->endpoint()
       << "','testing','testing','" << bucket << "',1,1);"
       << "insert into dravo_library (id,uid,name,path,status,ployid,type) values (7,1,'cloud','lib7',1,2,'s3');"
       << "insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,addtime,updatetime,status,type,path,deep) "
          "values (1,5,'big','root','big',1,1,1,'folder','/big',1),(1,7,'d7','root','docs',1,1,1,'folder','/docs',1);"
       << "with recursive n(i) as (select 1 union all select i+1 from n where i<" << entries << ") "
       << "insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
          "category,content_hash,content_hash_name,size,type,path,deep) "
          "select 1,5,lower(hex(randomblob(20))),'big','f'||i||'.txt','txt',1700000000+i,1700000000+(i*7919)%"
       << entries << ",1,'doc',lower(hex(randomblob(20))),'sha1',i,'file','/big/f'||i||'.txt',2 from n;"
       << "with recursive n(i) as (select 0 union all select i+1 from n where i<" << files - 1 << ") "
       << "insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
          "category,content_hash,size,type,path,deep,object) "
          "select 1,7,'o'||i,'d7','f'||i||'.txt','txt',1,1,1,'doc','h'||i,1,'file','/docs/f'||i||'.txt',2,"
          "'lib7/docs/f'||i||'.txt' from n;";
  Sql(db, fill.str());

  // One session serves every request, so the timed listings do not each pay for a new connection.
  // The timeout of an hour leaves room for the rename, which is a single request however many
  // files it covers.
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(server.port()));
  session.setKeepAlive(true);
  session.setTimeout(Poco::Timespan(3600, 0));
  auto post = [&](const std::string& route, const json& body) {
    const std::string text = body.dump();
    Poco::Net::HTTPRequest req("POST", "/api/library/" + route, Poco::Net::HTTPMessage::HTTP_1_1);
    req.setKeepAlive(true);
    req.setContentType("application/json");
    req.setContentLength(static_cast<std::streamsize>(text.size()));
    req.set("Authorization", "Bearer " + token);
    session.sendRequest(req) << text;
    Poco::Net::HTTPResponse resp;
    std::string out;
    // The body is read to its end before the next request goes out on the same connection.
    // Callers' timings therefore include the transfer and the JSON parsing below.
    Poco::StreamCopier::copyToString(session.receiveResponse(resp), out);
    return json::parse(out, nullptr, false);
  };

  // 1. Listing.
  std::mt19937 rng(7);
  std::vector<int> order;
  // Pages count from 1 and only full ones are drawn: 100,000 entries give pages 1 to 1000. There
  // must be at least one full page, so entries may not be below limit. The fixed seed repeats the
  // same pages on each run, and both sides are timed on this one list.
  for (int i = 0; i < pages; ++i) order.push_back(1 + static_cast<int>(rng() % static_cast<unsigned>(entries / limit)));
  auto list = [&](int page) {
    auto j = post("filelist", {{"libid", "5"}, {"p_file_id", "big"}, {"page", page}, {"limit", limit}});
    if (j.value("status", 0) != 1 || j["data"].size() != static_cast<size_t>(limit)) {
      std::cerr << "list failed: " << j.dump().substr(0, 200) << std::endl;
      std::exit(1);
    }
  };
  // Ten untimed calls first, so that opening the connection and cold caches stay out of the
  // samples.
  for (int i = 0; i < 10; ++i) list(order[static_cast<size_t>(i) % order.size()]);
  std::vector<double> http_ms;
  for (int p : order) {
    auto t0 = Clock::now();
    list(p);
    http_ms.push_back(Seconds(t0) * 1000);
  }
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  const char* sql =
      "select libid,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,content_hash,"
      "content_hash_name,content_type,download_url,size,thumbnail,type,url,labels,path,share,favorite,special,"
      "(select l.name from dravo_library l where l.id=dravo_libfiles.libid) as libname from dravo_libfiles where "
      "libid=? and status=? and p_file_id=? order by type desc,updatetime desc limit ? offset ?";
  sqlite3_stmt* st = nullptr;
  // Prepared once, outside the timed calls, so the direct figures cover binding, stepping and
  // reading but no SQL parsing.
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) return 1;
  auto direct = [&](int page) {
    // A statement that has been stepped must be reset before it takes new bindings.
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, 5);
    sqlite3_bind_int64(st, 2, 1);
    sqlite3_bind_text(st, 3, "big", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 4, limit);
    // Page 1 starts at offset 0 and page 3 at 200. The cast comes before the multiplication, so
    // the product is computed in 64 bits.
    sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(page - 1) * limit);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Each column is fetched as text, so the reference also pays for reading the values and not
      // just for finding the rows.
      for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
      ++rows;
    }
    // The loop above ends on an error as well as on the last row, so a failed query shows up here
    // as a short count.
    if (rows != limit) std::exit(1);
  };
  for (int i = 0; i < 10; ++i) direct(order[static_cast<size_t>(i) % order.size()]);
  std::vector<double> direct_ms;
  for (int p : order) {
    auto t0 = Clock::now();
    direct(p);
    direct_ms.push_back(Seconds(t0) * 1000);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);

  const double hp50 = Percentile(http_ms, 0.50), hp99 = Percentile(http_ms, 0.99);
  const double dp50 = Percentile(direct_ms, 0.50), dp99 = Percentile(direct_ms, 0.99);
  std::printf("library folder of %d entries, %d random pages of %d\n", entries, pages, limit);
  std::printf("server over HTTP : p50 %8.3f ms   p99 %8.3f ms\n", hp50, hp99);
  std::printf("direct SQLite    : p50 %8.3f ms   p99 %8.3f ms\n", dp50, dp99);
  std::printf("ratio (server / direct): p50 %.2f   p99 %.2f\n", hp50 / dp50, hp99 / dp99);
  // Brings the listing figures out before the long rename part, even when output goes to a file or
  // pipe.
  std::fflush(stdout);

  // 2. Rename of a folder of `files` objects, then rclone moving another prefix of as many.
  PutMany(moto->endpoint(), bucket, "lib7/docs", files);
  auto t0 = Clock::now();
  auto renamed = post("renamefile", {{"libid", "7"}, {"fileid", "d7"}, {"name", "papers"}});
  const double ours = Seconds(t0);
  if (renamed.value("status", 0) != 1) {
    std::cerr << "rename failed: " << renamed.dump() << std::endl;
    return 1;
  }
  // A separate prefix with the same number of equally small objects gives rclone the same amount
  // to move. The upload is finished before the clock restarts.
  PutMany(moto->endpoint(), bucket, "ref/docs", files);
  t0 = Clock::now();
  // The :s3: form defines the remote on the command line, so no rclone configuration is needed.
  // The measured time includes starting the process.
  auto moved = dravo::utils::RunProgram(
      // The environment's AWS_CA_BUNDLE makes rclone refuse its own HTTP transport.
      {"env", "-u", "AWS_CA_BUNDLE", "rclone", "move", ":s3:" + bucket + "/ref/docs", ":s3:" + bucket + "/ref/papers", "--s3-provider=Other",
       "--s3-endpoint=http://" + moto->endpoint(), "--s3-access-key-id=testing", "--s3-secret-access-key=testing",
       "--s3-region=us-east-1", "--s3-force-path-style=true", "--transfers=16", "--checkers=16"},
      std::chrono::seconds(3600));
  const double ref = Seconds(t0);
  if (moved.exit_code != 0) {
    std::cerr << "rclone: " << moved.err << std::endl;
    return 1;
  }

  std::printf("rename of a folder of %d files on S3 (moto): server %.2f s, rclone move %.2f s, ratio %.2f\n", files,
              ours, ref, ours / ref);
  return 0;
}
