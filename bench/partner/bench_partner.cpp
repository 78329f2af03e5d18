// The partner interface beside the signed-in routes doing the same work, on one server and one
// kept-alive connection each: the partner's file list of a folder of 100,000 entries in pages of
// 100 beside POST /api/file/list, and the partner session check (/api/third/checktoken) beside
// the user's token check (/api/checktoken). Prints p50 and p99 of each and the ratios
// (partner / signed-in).
//
//   bench_partner [entries] [requests]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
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
#include "utils/utils.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The same pair goes into the server's configuration and into the signature of each partner
// request, so a change here reaches both sides at once.
constexpr const char* kKey = "bench-key";
constexpr const char* kSecret = "bench-secret";

// Sorts its own copy, so Measure can pass the same samples twice. The index is p times the count,
// cut to a whole number and capped at the last element: 300 samples give index 150 for p50 and 297
// for p99. Needs at least one sample, as the cap is size minus one.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

class Client {
 public:
  // The session stays open between requests, so the figures compare the work of the routes and not
  // the cost of connecting.
  explicit Client(int port) : session_("127.0.0.1", static_cast<Poco::UInt16>(port)) { session_.setKeepAlive(true); }
  json Post(const std::string& target, const json& body, const std::map<std::string, std::string>& headers) {
    const std::string text = body.dump();
    Poco::Net::HTTPRequest req("POST", target, Poco::Net::HTTPMessage::HTTP_1_1);
    req.setKeepAlive(true);
    req.setContentType("application/json");
    // Counted in bytes of the dumped text; on a connection that stays open this tells the server
    // where the body ends.
    req.setContentLength(static_cast<std::streamsize>(text.size()));
    for (const auto& [k, v] : headers) req.set(k, v);
    session_.sendRequest(req) << text;
    Poco::Net::HTTPResponse resp;
    std::string out;
    // The answer is read to its end before returning, which leaves the connection free for the
    // next request.
    Poco::StreamCopier::copyToString(session_.receiveResponse(resp), out);
    // With exceptions turned off, a body that is not JSON becomes a discarded value instead of a
    // parse error thrown here.
    return json::parse(out, nullptr, false);
  }

 private:
  Poco::Net::HTTPClientSession session_;
};

struct Figures {
  double p50, p99;
};

// Calls fn ten times untimed to warm up the connection and the server's caches, then n times under
// the clock. The index starts again at 0 for the timed part. A sample covers everything fn does,
// so building the request, parsing the answer and checking it count on both sides of a ratio.
template <class Fn>
Figures Measure(int n, Fn fn) {
  for (int i = 0; i < 10; ++i) fn(i);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    fn(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return {Percentile(ms, 0.50), Percentile(ms, 0.99)};
}

// Ends the whole run at the first bad answer, so no percentile is printed from failed requests.
// The reply is cut to 300 bytes because a page of 100 files would flood the terminal.
void Fail(const std::string& what, const json& reply) {
  std::cerr << what << " failed: " << reply.dump().substr(0, 300) << std::endl;
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Must be at least 100, the page size: entries / limit is the divisor when pages are drawn
  // below, and a smaller folder would make it zero.
  const int entries = argc > 1 ? std::stoi(argv[1]) : 100000;
  const int requests = argc > 2 ? std::stoi(argv[2]) : 300;
  const int limit = 100;
  dravo::test::DravoServer::Options options;
  options.install = true;
  // The indentation inside these strings is part of the YAML: the four keys belong to thirdapp
  // only while they stay indented under it.
  options.config_yaml = std::string("thirdapp:\n  ployid: 1\n  title: Bench\n  keyid: ") + kKey + "\n  keysecret: " +
                        kSecret + "\n  leixing: 1\n";
  dravo::test::DravoServer server(options);
  Client client(server.port());
  // The partner signs each request with the current second, as a partner would.
  auto partner = [&](const std::string& path, json body, const std::map<std::string, std::string>& headers = {}) {
    // Read once because the same second goes into the body and into the hash. Two readings could
    // fall on either side of a tick and give a signature that does not match its date.
    const long long date = static_cast<long long>(std::time(nullptr));
    body["keyid"] = kKey;
    body["date"] = date;
    // The signature is the SHA-1 of key, secret and date joined without separators, sent in the
    // query while key and date travel in the body. The body was taken by value, so the caller's
    // object is not changed.
    return client.Post(path + "?sign=" + dravo::utils::Sha1s(std::string(kKey) + kSecret + std::to_string(date)), body,
                       headers);
  };
  json made = partner("/bapi/user/createuser", {{"username", "bench"}, {"password", "pw"}});
  // A reply without a status counts as 0 and therefore as a failure.
  if (made.value("status", 0) != 1) Fail("createuser", made);
  const long long uid = made["data"]["id"];
  json issued = partner("/bapi/user/getusertoken", {{"uid", uid}});
  if (issued.value("status", 0) != 1) Fail("getusertoken", issued);
  // Both must arrive as JSON strings, or the conversion throws. The drive id is later pasted into
  // the SQL without quotes and sent as a string in the user's list request.
  const std::string token = issued["data"], driveid = issued["driveid"];

  const std::string db = (server.home() / "data/dravo.db").string();
  // Writes the rows straight into the database: first the folder 'big', then its files from a
  // recursive counter running from 1 to entries. Only rows are made, no file contents. The
  // updatetime is scattered by (i*7919)%entries, so with 100,000 entries file 1 gets offset 7919
  // and file 13 gets 2947, and the order by update time differs from the order of insertion.
  std::ostringstream fill;
  fill << "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
          "category,content_hash,size,type,path,deep) values ("
       << uid << "," << driveid << ",'big','root','big','',1,1,1,'','',0,'folder','/big',1);"
       << "with recursive n(i) as (select 1 union all select i+1 from n where i<" << entries << ") "
       << "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
          "category,content_hash,content_hash_name,size,type,path,deep) select "
       << uid << "," << driveid
       << ",lower(hex(randomblob(20))),'big','f'||i||'.txt','txt',1700000000+i,1700000000+(i*7919)%" << entries
       << ",1,'doc',lower(hex(randomblob(20))),'sha1',i,'file','/big/f'||i||'.txt',2 from n;";
  auto filled = dravo::utils::RunProgram({"sqlite3", db, fill.str()}, std::chrono::seconds(300));
  if (filled.exit_code != 0) {
    std::cerr << "fill: " << filled.err << std::endl;
    return 1;
  }
  // A fixed seed draws the same pages in each run with the same arguments, so runs can be
  // compared.
  std::mt19937 rng(7);
  std::vector<int> pages;
  // Pages run from 1 to entries / limit, which leaves out a partly filled last page: 250 entries
  // would give pages 1 and 2 only. That is why both list checks can demand exactly 100 rows.
  for (int i = 0; i < requests; ++i) pages.push_back(1 + static_cast<int>(rng() % static_cast<unsigned>(entries / limit)));
  const size_t want = static_cast<size_t>(limit);

  // Both list measurements walk the same vector of pages, so they ask for the same pages in the
  // same order. The modulo keeps the ten warm-up calls inside the vector when fewer than ten
  // requests are asked for.
  const Figures plist = Measure(requests, [&](int i) {
    json r = partner("/bapi/file/getfilelist", {{"uid", uid}, {"p_file_id", "big"}, {"page", pages[i % requests]}, {"limit", limit}});
    if (r.value("status", 0) != 1 || r["data"].size() != want) Fail("partner list", r);
  });
  const std::map<std::string, std::string> bearer = {{"Authorization", "Bearer " + token}};
  const Figures ulist = Measure(requests, [&](int i) {
    json r = client.Post("/api/file/list",
                         {{"driveid", driveid}, {"p_file_id", "big"}, {"page", pages[i % requests]}, {"limit", limit}}, bearer);
    if (r.value("status", 0) != 1 || r["data"].size() != want) Fail("user list", r);
  });
  // This request carries the partner's signature and the user's bearer token together, while the
  // user's own check below sends the token with an empty object.
  const Figures pcheck = Measure(requests, [&](int) {
    json r = partner("/api/third/checktoken", {{"projectfileid", "big"}}, bearer);
    if (r.value("status", 0) != 1) Fail("partner session check", r);
  });
  const Figures ucheck = Measure(requests, [&](int) {
    json r = client.Post("/api/checktoken", json::object(), bearer);
    if (r.value("status", 0) != 1) Fail("token check", r);
  });

  std::printf("folder of %d entries, %d random pages of %d; %d session checks\n", entries, requests, limit, requests);
  std::printf("partner /bapi/file/getfilelist : p50 %8.3f ms   p99 %8.3f ms\n", plist.p50, plist.p99);
  std::printf("user    /api/file/list         : p50 %8.3f ms   p99 %8.3f ms\n", ulist.p50, ulist.p99);
  // Times are divided, so a value above 1 means the partner route is slower: 6 ms against 5 ms
  // prints 1.20.
  std::printf("ratio (partner / user)         : p50 %.2f   p99 %.2f\n", plist.p50 / ulist.p50, plist.p99 / ulist.p99);
  std::printf("partner /api/third/checktoken  : p50 %8.3f ms   p99 %8.3f ms\n", pcheck.p50, pcheck.p99);
  std::printf("user    /api/checktoken        : p50 %8.3f ms   p99 %8.3f ms\n", ucheck.p50, ucheck.p99);
  std::printf("ratio (partner / user)         : p50 %.2f   p99 %.2f\n", pcheck.p50 / ucheck.p50, pcheck.p99 / ucheck.p99);
  return 0;
}
