// 10,000 redeem codes in one generation request, beside the sqlite3 program inserting the same
// rows in one transaction on a copy of the same database; one run, the ratio printed.
//   bench/paid/run.sh cdkey
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "support/server_fixture.h"
#include "utils/subprocess.h"

using namespace dravo;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Times the server's request first, then takes the finished codes out of a copy of its database
// and times sqlite3 putting them back. The copying, the reading and the writing of the script lie
// outside both timings.
int main() {
  test::DravoServer::Options opts;
  opts.install = true;
  test::DravoServer server(opts);
  const std::string admin = server.AdminToken();
  auto post = [&](const std::string& path, const json& body) {
    return server.Post(path, body, {{"Authorization", "Bearer " + admin}}).Json();
  };
  // The generation request below names this pack as id 1, so it has to be saved first.
  post("/api/zarn/saverongliang", {{"title", "P"}, {"expire", "86400"}, {"size", "1"}, {"unit", "GB"},
                                   {"price", "1"}, {"ployid", "1"}, {"status", "1"}});
  const auto db = server.home() / "data/dravo.db";

  auto t0 = Clock::now();
  const json r = post("/api/zarn/savecdkey", {{"leixing", "cpid"}, {"id", "1"}, {"num", "10000"}});
  const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  // The reply's message is compared exactly, so a change of its wording in the server ends the run
  // here.
  if (r["msg"] != "生成完成") {
    std::cerr << "generation failed: " << r.dump() << "\n";
    return 1;
  }

  // The same rows (codes read back from the server's table) into a copy, by sqlite3 in one
  // transaction.
  test::TempDir dir;
  const auto copy = dir.path() / "copy.db";
  // .backup makes a consistent copy though the server still has the database open, and it carries
  // the table's schema and indexes over.
  utils::RunProgram({"sqlite3", db.string(), ".backup " + copy.string()}, std::chrono::seconds(60));
  // The select runs before the delete, so the codes reach the output, one per line, and the
  // emptied table can take the same values again.
  auto codes = utils::RunProgram({"sqlite3", copy.string(), "select sn from dravo_cdkey; delete from dravo_cdkey;"},
                                 std::chrono::seconds(60));
  const auto script = dir.path() / "insert.sql";
  int rows = 0;
  {
    // The inner scope closes the stream, so the whole script is written out before sh opens it.
    std::ofstream out(script);
    out << "begin;\n";
    size_t at = 0;
    rows = 0;
    // Counts the codes really read, which is the number printed. A last line without a newline
    // still counts: `end` becomes the size, and `at` then passes it and ends the loop.
    while (at < codes.out.size()) {
      ++rows;
      size_t end = codes.out.find('\n', at);
      if (end == std::string::npos) end = codes.out.size();
      out << "insert into dravo_cdkey (sn,cpid,vipid,addtime,status) values('" << codes.out.substr(at, end - at)
          << "','1','0',0,1);\n";
      at = end + 1;
    }
    out << "commit;\n";
  }
  // This time includes starting sh and sqlite3.
  t0 = Clock::now();
  auto run = utils::RunProgram({"sh", "-c", "sqlite3 '" + copy.string() + "' < '" + script.string() + "'"},
                               std::chrono::seconds(120));
  const double theirs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (run.exit_code != 0) {
    std::cerr << "sqlite3 failed: " << run.err << "\n";
    return 1;
  }
  // A ratio above 1 means the request took longer: 0.30 s against 0.10 s prints 3.00.
  std::printf("%d codes: generation request %.3f s, sqlite3 one transaction %.3f s, ratio %.2f\n", rows, ours, theirs,
              ours / theirs);
  return 0;
}
