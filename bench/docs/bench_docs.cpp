// Document pages, in one run:
//  1. the phone page of a 1 MiB markdown file (GET /officepreview with zd=mobile over one
//     kept-alive connection: read, render, table of contents, page) beside the cmark-gfm program
//     rendering the same file with the same extensions and hard breaks: p50 and p99;
//  2. the start page of a site of 50 folders x 40 pages (GET /wiki/<alias>: the docset, 51 menu
//     queries, sorting, the page) beside the same 51 queries on the SQLite file directly.
// Prints the ratios (ours / reference; above 1 means we are slower).
//
//   bench_docs [runs]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <nlohmann/json.hpp>

#include "drive/auth/auth.h"
#include "drive/jwt/jwt.h"
#include "router/context.h"
#include "support/server_fixture.h"
#include "support/support.h"
#include "utils/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Takes a copy, so the caller's samples keep their order. The index is p * n rounded down and
// capped at the last element: p50 of 200 samples is index 100. The list must not be empty, since
// size() - 1 would wrap around.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double Ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The running server has the same database file open, so the sqlite3 program waits up to 20
// seconds for a lock instead of failing at once. A failed statement ends the benchmark.
void Sql(const std::string& db, const std::string& sql) {
  auto r = dravo::utils::RunProgram({"sqlite3", "-cmd", ".timeout 20000", db, sql}, std::chrono::seconds(600));
  if (r.exit_code != 0) {
    std::cerr << "sql: " << r.err << std::endl;
    std::exit(1);
  }
}

// About 1 MiB of ordinary markdown: headings, paragraphs, lists, tables, code, links.
std::string Document() {
  std::ostringstream md;
  // The write position serves as the size so far. The loop stops after the section that crosses
  // 1048576 bytes, so the text is slightly longer than 1 MiB.
  for (int i = 0; md.tellp() < (1 << 20); ++i) {
    // Each section uses all four extensions passed to cmark-gfm below (table, strikethrough,
    // autolink, tasklist), and its two-line paragraph gives the hard breaks something to do.
    md << "## Section " << i << "\n\nSome *text* with **bold**, `code`, a [link](https://example.com/" << i
       << ") and www.example.org.\nA second line of the paragraph.\n\n- [x] done " << i << "\n- [ ] open\n- ~~old~~\n\n"
       << "| a | b | c |\n|---|---|---|\n| " << i << " | two | three |\n| x | y | z |\n\n"
       << "```\ncode block " << i << "\n```\n\n";
    if (i % 10 == 0) md << "# Chapter " << i / 10 << "\n\n";
  }
  return md.str();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 200;
  // Checked before the server is set up, so a missing reference program fails early.
  if (!dravo::test::HaveProgram("cmark-gfm")) {
    std::cerr << "cmark-gfm is not installed" << std::endl;
    return 1;
  }
  dravo::test::DravoServer::Options options;
  options.install = true;
  dravo::test::DravoServer server(options);
  const std::string token = server.AdminToken();
  const std::string db = (server.home() / "data/dravo.db").string();
  const auto files = server.home() / "files/1";
  std::filesystem::create_directories(files / "site");
  const std::string doc = Document();
  dravo::test::WriteFile(files / "big.md", doc);

  std::ostringstream fill;
  // Only big.md is written to disk; the site's folders and pages exist as rows alone. The
  // recursive queries count 1 to 50 and 1 to 40, and their cross join makes 2000 pages: 'pg3_7'
  // lies in folder 'fo3'. The last row ties the alias 'bench' to the folder 'site'.
  fill << "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
          "category,size,type,path,deep) values (1,1,'bigmd','root','big.md','md',1,1,1,'doc',"
       << doc.size() << ",'file','/big.md',1),(1,1,'site','root','site','',1,1,1,'',0,'folder','/site',1);"
       << "with recursive f(i) as (select 1 union all select i+1 from f where i<50) "
          "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
          "category,size,type,path,deep) select 1,1,'fo'||i,'site','第'||i||'章','',1,1,1,'',0,'folder',"
          "'/site/第'||i||'章',2 from f;"
       << "with recursive f(i) as (select 1 union all select i+1 from f where i<50), "
          "p(j) as (select 1 union all select j+1 from p where j<40) "
          "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
          "category,size,type,path,deep) select 1,1,'pg'||i||'_'||j,'fo'||i,'page '||j||'.md','md',1,1,1,'doc',10,"
          "'file','/site/第'||i||'章/page '||j||'.md',3 from f,p;"
       << "insert into dravo_docs (driveid,uid,title,alias,addtime,fileid,status,leixing,passcode) values "
          "(1,1,'Bench','bench',1,'site',1,0,'');";
  Sql(db, fill.str());

  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(server.port()));
  session.setKeepAlive(true);
  session.setTimeout(Poco::Timespan(600, 0));
  // Sends one request on the shared connection and reads the whole body, which must be done before
  // the connection can carry the next request. An unexpected status ends the program, so an error
  // page is never timed as a result.
  auto get = [&](const std::string& target, int want) {
    Poco::Net::HTTPRequest req("GET", target, Poco::Net::HTTPMessage::HTTP_1_1);
    req.setKeepAlive(true);
    req.set("Authorization", "Bearer " + token);
    session.sendRequest(req);
    Poco::Net::HTTPResponse resp;
    std::string out;
    Poco::StreamCopier::copyToString(session.receiveResponse(resp), out);
    if (static_cast<int>(resp.getStatus()) != want) {
      std::cerr << target << ": HTTP " << resp.getStatus() << " " << out.substr(0, 300) << std::endl;
      std::exit(1);
    }
    return out;
  };

  // 1. The phone page beside cmark-gfm.
  dravo::drive::auth::Auth signer{server.passwordkey()};
  const std::string link = server.base() + signer.SignURI("/getfile/bigmd/big.md", 3600).url;
  // The signed link is encoded as base64url and then escaped, so its own separators cannot be
  // taken for parameters of the page address.
  const std::string page = "/officepreview?fileid=bigmd&zd=mobile&file=" +
                           dravo::router::QueryEscape(dravo::drive::jwt::Base64UrlEncode(link));
  // An untimed first request proves that the markdown is really rendered: the heading "Section 1"
  // must come back as an h2 with the id section-1.
  const std::string first = get(page, 200);
  if (first.find("<h2 id=\"section-1\">") == std::string::npos) {
    std::cerr << "the page is not rendered: " << first.substr(0, 300) << std::endl;
    return 1;
  }
  std::vector<double> ours, ref;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    get(page, 200);
    ours.push_back(Ms(t0));
  }
  const std::string path = (files / "big.md").string();
  // A quarter of the runs, but at least 10: 200 runs give 50 here. With so few samples p99 is
  // simply the slowest one, index 49 of 50.
  for (int i = 0; i < std::max(10, runs / 4); ++i) {
    auto t0 = Clock::now();
    // Every run starts a new process, so the reference time includes program start and reading the
    // file, while the server is already running.
    auto r = dravo::utils::RunProgram({"cmark-gfm", "-e", "table", "-e", "strikethrough", "-e", "autolink", "-e",
                                       "tasklist", "--hardbreaks", path},
                                      std::chrono::seconds(60));
    ref.push_back(Ms(t0));
    if (r.exit_code != 0) return 1;
  }
  const double op50 = Percentile(ours, 0.5), op99 = Percentile(ours, 0.99);
  const double rp50 = Percentile(ref, 0.5), rp99 = Percentile(ref, 0.99);
  std::printf("phone page of a %.2f MiB markdown file, %d runs\n", static_cast<double>(doc.size()) / (1 << 20), runs);
  std::printf("server over HTTP : p50 %8.3f ms   p99 %8.3f ms\n", op50, op99);
  std::printf("cmark-gfm program: p50 %8.3f ms   p99 %8.3f ms\n", rp50, rp99);
  std::printf("ratio (server / cmark-gfm): p50 %.2f   p99 %.2f\n", op50 / rp50, op99 / rp99);

  // 2. The site's start page beside its menu queries.
  get("/wiki/bench", 200);
  std::vector<double> site, direct;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    get("/wiki/bench", 200);
    site.push_back(Ms(t0));
  }
  // The same menu as JSON (no page template), to tell the menu from the page.
  std::vector<double> menus;
  for (int i = 0; i < runs; ++i) {
    Poco::Net::HTTPRequest req("POST", "/wiki/bench/getmenus", Poco::Net::HTTPMessage::HTTP_1_1);
    req.setKeepAlive(true);
    req.setContentType("application/json");
    // The length of the body "{}" sent below; the two must agree.
    req.setContentLength(2);
    auto t0 = Clock::now();
    session.sendRequest(req) << "{}";
    Poco::Net::HTTPResponse resp;
    std::string out;
    // The body is read to the end inside the timed part, as get does, and this also leaves the
    // connection ready for the next request.
    Poco::StreamCopier::copyToString(session.receiveResponse(resp), out);
    menus.push_back(Ms(t0));
    if (resp.getStatus() != 200) return 1;
  }
  sqlite3* h = nullptr;
  // Opened read-only, so the reference cannot change the file the server is using.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  sqlite3_stmt *top = nullptr, *kids = nullptr;
  const char* cols = "select file_id,p_file_id,name,file_extension,type from dravo_files ";
  // Both statements are prepared once, outside the timing, so the direct side does not pay for
  // parsing SQL. This one lists the folders and markdown files at the top of the site; the next
  // lists only the markdown files in one folder.
  sqlite3_prepare_v2(h, (std::string(cols) +
                         "where uid=? and drive_id=? and status=1 and p_file_id=? and (type='folder' or "
                         "(type='file' and file_extension='md')) order by id desc").c_str(), -1, &top, nullptr);
  sqlite3_prepare_v2(h, (std::string(cols) +
                         "where uid=? and drive_id=? and status=1 and p_file_id=? and type='file' and "
                         "file_extension='md' order by id desc").c_str(), -1, &kids, nullptr);
  auto run = [&](sqlite3_stmt* st, const std::string& parent) {
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, 1);
    sqlite3_bind_int64(st, 2, 1);
    sqlite3_bind_text(st, 3, parent.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::string> ids;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Reading every column makes SQLite fetch the values, as a real reader of the menu would;
      // only the first, the file id, is kept.
      for (int c = 0; c < 5; ++c) (void)sqlite3_column_text(st, c);
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    return ids;
  };
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    // One query for the top level and one for each of the 50 folders found make the 51 queries.
    const auto folders = run(top, "site");
    std::size_t pages = 0;
    for (const auto& f : folders) pages += run(kids, f).size();
    direct.push_back(Ms(t0));
    // Checked after the time is taken. The row loop also ends on an SQLite error, so these counts
    // are what catches an incomplete read: 50 folders and 50 x 40 = 2000 pages.
    if (folders.size() != 50 || pages != 2000) return 1;
  }
  // Statements are finalized first, because sqlite3_close refuses to close a connection that still
  // has any.
  sqlite3_finalize(top);
  sqlite3_finalize(kids);
  sqlite3_close(h);
  const double sp50 = Percentile(site, 0.5), sp99 = Percentile(site, 0.99);
  const double dp50 = Percentile(direct, 0.5), dp99 = Percentile(direct, 0.99);
  std::printf("site of 50 folders x 40 pages, start page, %d runs\n", runs);
  std::printf("server over HTTP : p50 %8.3f ms   p99 %8.3f ms\n", sp50, sp99);
  std::printf("menu as JSON     : p50 %8.3f ms   p99 %8.3f ms\n", Percentile(menus, 0.5), Percentile(menus, 0.99));
  std::printf("direct SQLite    : p50 %8.3f ms   p99 %8.3f ms\n", dp50, dp99);
  // Each percentile is divided by the same percentile of the other side, not run by run: 30 ms
  // against 20 ms prints 1.50.
  std::printf("ratio (server / direct): p50 %.2f   p99 %.2f\n", sp50 / dp50, sp99 / dp99);
  return 0;
}
