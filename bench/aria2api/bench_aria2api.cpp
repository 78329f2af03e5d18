// The add request and the list over HTTP against the real server and a real aria2c, beside the
// daemon doing the same adds when asked straight: one add of N addresses (each a download of its
// own) against N aria2.addUri calls; list pages over M rows (p50, p99). The addresses answer 404
// at once, so the daemon's own work after the add is small and the same on both sides.
//
//   bench_aria2api <addresses> <rows>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>

#include <nlohmann/json.hpp>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include "node/aria2_daemon.h"
#include "support/server_fixture.h"
#include "support/stub_http_server.h"
#include "utils/subprocess.h"

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace test = dravo::test;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One JSON-RPC call on a kept connection.
void Rpc(Poco::Net::HTTPClientSession& s, const std::string& secret, const std::string& method, json params) {
  // aria2 expects the secret as the first positional parameter, in front of the method's own ones.
  // `params` must therefore be a JSON array, and it is taken by value so that the caller's copy is
  // not changed.
  params.insert(params.begin(), "token:" + secret);
  const std::string body = json{{"jsonrpc", "2.0"}, {"id", "b"}, {"method", method}, {"params", params}}.dump();
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, "/jsonrpc", Poco::Net::HTTPMessage::HTTP_1_1);
  req.setContentType("application/json");
  req.setContentLength(static_cast<std::streamsize>(body.size()));
  req.setKeepAlive(true);
  s.sendRequest(req) << body;
  Poco::Net::HTTPResponse resp;
  // The reply is drained so that the kept connection is ready for the next call; its content is
  // not used.
  std::string out;
  Poco::StreamCopier::copyToString(s.receiveResponse(resp), out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_aria2api <addresses> <rows>\n";
    return 2;
  }
  const int n = std::stoi(argv[1]), rows = std::stoi(argv[2]);
  test::TempDir home("dravo-bench-aria2api");
  auto daemon = test::Aria2Daemon::Start(home.path() / "aria2");
  if (!daemon) {
    std::cerr << "aria2c did not start\n";
    return 1;
  }
  test::StubHttpServer source([](const test::StubRequest&) {
    test::StubReply r;
    r.status = 404;
    return r;
  });
  test::DravoServer::Options o;
  // The server is pointed at the same daemon that the direct calls use later, so both sides are
  // measured against one aria2c process.
  o.install = true;
  o.config_yaml = "aria2:\n  rpcurl: '" + daemon->url() + "'\n  token: '" + daemon->secret() + "'\n  tmp_dir: '" +
                  (home.path() / "tmp").string() + "'\n  interval: '10'\n";
  test::DravoServer server(o);
  const std::string token = server.AdminToken();
  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + token}};
  // Checks that the server can talk to the daemon before anything is timed. A reply without a
  // status counts as 0 and so as a failure.
  if (server.Post("/api/aria2/testaria2", json::object(), auth).Json().value("status", 0) != 1) {
    std::cerr << "the daemon test failed\n";
    return 1;
  }
  // Each call starts a sqlite3 process on the running server's database. `.timeout 20000` lets it
  // wait up to 20 seconds for a lock instead of failing at once.
  auto sql = [&](const std::string& q) {
    return dravo::utils::RunProgram({"sqlite3", (server.home() / "data/dravo.db").string(), ".timeout 20000", q},
                                    std::chrono::minutes(5))
        .out;
  };
  // The output ends with a line break, which is why later uses cut it at the first '\n': "1\n"
  // becomes "1".
  const std::string drive = sql("select id from dravo_drive where uid=1 limit 1");
  // One address per line with no break before the first, so two addresses give ".../a/0\n.../a/1".
  // The server's add uses the /a/ paths and the direct calls use /b/, so neither side repeats an
  // address of the other.
  std::string urls, urls2;
  for (int i = 0; i < n; ++i) {
    urls += (i ? "\n" : "") + source.base() + "/a/" + std::to_string(i);
    urls2 += (i ? "\n" : "") + source.base() + "/b/" + std::to_string(i);
  }
  // One POST carries all n addresses, and the time runs until its reply has been read.
  const auto a0 = Clock::now();
  auto r = server.Post("/api/aria2/add",
                       {{"driveid", drive.substr(0, drive.find('\n'))}, {"url", urls}, {"dst", "/"}, {"pfileid", "root"}},
                       auth);
  const double ours = Ms(Clock::now() - a0);
  if (r.Json().value("status", 0) != 1) std::cerr << "add: " << r.body << "\n";

  // Poco connects on the first request, so the timed loop includes opening this one connection and
  // then reuses it.
  Poco::Net::HTTPClientSession s("127.0.0.1", static_cast<Poco::UInt16>(daemon->port()));
  s.setKeepAlive(true);
  const auto b0 = Clock::now();
  // Each address needs a call of its own, because aria2 takes several URIs in one addUri as
  // mirrors of the same file. The separate `dir` values keep the downloads apart.
  for (int i = 0; i < n; ++i)
    Rpc(s, daemon->secret(), "aria2.addUri",
        {json::array({source.base() + "/b/" + std::to_string(i)}),
         json{{"dir", (home.path() / "ref" / std::to_string(i)).string()}}});
  const double ref = Ms(Clock::now() - b0);
  // For example, n = 1000 with 1500 ms for ours and 1000 ms for the daemon gives 667 and 1000
  // downloads/s, a ratio of 0.67 and (1500 - 1000) / 1000 = 0.5 ms of server cost per download.
  std::printf("add of %d addresses: %.0f ms (%.0f downloads/s); aria2.addUri straight: %.0f ms (%.0f/s); "
              "ratio %.2f; the server's cost per download %.3f ms\n",
              n, ours, n / ours * 1000, ref, n / ref * 1000, ref / ours, (ours - ref) / n);

  // List pages over `rows` rows of the user.
  sql("with recursive c(i) as (select 1 union all select i+1 from c where i<" + std::to_string(rows) +
      ") insert into dravo_download (uid,driveid,status,src,addtime,attrs) select 1," +
      drive.substr(0, drive.find('\n')) + ",i%6,'http://x/'||i,i,'{\"gid\":\"g\"}' from c");
  std::mt19937 rng(7);
  std::vector<double> lat;
  for (int i = 0; i < 200; ++i) {
    // With 10000 rows there are 200 pages and the draw lies in 1 to 200. The fixed seed asks for
    // the same pages in each run.
    const int page = 1 + static_cast<int>(rng() % static_cast<unsigned>(rows / 50));
    const auto t = Clock::now();
    auto l = server.Post("/api/aria2/list", {{"page", page}, {"limit", 50}}, auth);
    // The latency is stored before the reply is parsed, so the benchmark's own JSON work is left
    // out.
    lat.push_back(Ms(Clock::now() - t));
    if (l.Json().value("status", 0) != 1) std::cerr << "list: " << l.body.substr(0, 200) << "\n";
  }
  std::sort(lat.begin(), lat.end());
  // Of the 200 sorted samples, p50 is index 100 and p99 is index 198, the second largest.
  std::printf("list pages of 50 over %d rows: p50 %.2f ms, p99 %.2f ms\n", rows, lat[lat.size() / 2],
              lat[lat.size() * 99 / 100]);
  return 0;
}
