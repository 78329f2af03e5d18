// WeChat Pay checkout over HTTP, 16 at once, beside the payment stand-in's own round trip by
// curl (16 curl processes at once) in the same run. Each checkout writes the order, signs the
// Native order, sends it to the stand-in, verifies its signed answer and draws the QR image; the
// order is cancelled twice afterwards (not timed) so the next checkout of the user may start.
//   bench/paid/run.sh [checkouts per client]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive/payment/payment.h"
#include "drive/wechatpay/wechatpay.h"
#include "support/pay_standin.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"

using namespace dravo;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The figures of one side. Summarise fills one for the checkouts and one for curl, so both printed
// lines rest on the same arithmetic.
struct Figures {
  double per_second = 0, p50_ms = 0, p99_ms = 0;
};

// Needs at least one time, since index ms.size() / 2 does not exist in an empty vector. `wall_s`
// is whatever span the caller wants the rate over; main passes a computed one, not a measured one.
Figures Summarise(std::vector<double> ms, double wall_s) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.per_second = ms.size() / wall_s;
  // With the default 16 clients of 50 checkouts there are 800 times, and the sorted indexes 400
  // and 792 are taken.
  f.p50_ms = ms[ms.size() / 2];
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = 16, per_client = argc > 1 ? std::atoi(argv[1]) : 50;
  const auto merchant = test::MakeRsaKey(), app = test::MakeRsaKey();
  const std::string apiv3 = "0123456789abcdef0123456789ABCDEF";
  test::PayStandin standin({app.public_pem, merchant.public_pem, "1900000109", "MERCHANTSERIAL01", apiv3, "k", 1});
  test::TempDir dir;
  const auto keyfile = dir.path() / "key.pem";
  // The temporary stream closes at the end of the statement, so the key is on disk before the
  // server starts.
  std::ofstream(keyfile) << merchant.private_pem;
  test::DravoServer::Options opts;
  opts.install = true;
  opts.config_yaml = "wechatpay:\n  canwechatpay: true\n  appid: wxapp\n  mchid: \"1900000109\"\n"
                     "  serialnumber: MERCHANTSERIAL01\n  privatekeypath: " + keyfile.string() + "\n  key: " + apiv3 +
                     "\npaygateways:\n  wechatpay: \"" + standin.base() + "\"\n";
  test::DravoServer server(opts);
  const std::string admin = server.AdminToken();
  auto post = [&](const std::string& token, const std::string& path, const json& body) {
    return server.Post(path, body, {{"Authorization", "Bearer " + token}}).Json();
  };
  post(admin, "/api/zarn/saverongliang", {{"title", "P"}, {"expire", "86400"}, {"size", "1"}, {"unit", "GB"},
                                          {"price", "19.9"}, {"ployid", "1"}, {"status", "1"}});
  std::vector<std::string> tokens;
  // User ids are taken to run from 2 in the order of creation: client 0 is uid 2, client 15 is uid
  // 17. The token and the device row of a client must carry the same uid and the same device id
  // 'd'.
  for (int i = 0; i < clients; ++i) {
    const std::string name = "bench" + std::to_string(i);
    post(admin, "/api/set/adduser", {{"username", name}, {"email", name + "@example.org"}, {"password", "pw"},
                                     {"groupids", {"1"}}, {"status", 1}, {"capacity", 1}, {"unit", "GB"}, {"ployid", 1}});
    tokens.push_back(server.MakeToken(std::to_string(i + 2), "d"));
    utils::RunProgram({"sqlite3", (server.home() / "data/dravo.db").string(),
                       "insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (" +
                           std::to_string(i + 2) + ",'d',0,'b','web','x',0)"},
                      std::chrono::seconds(20));
  }
  // One checkout first: the platform certificates are fetched once, outside the figures.
  const json warm = post(tokens[0], "/api/file/prepay", {{"action", "storage"}, {"id", 1}, {"paytype", "wechatpay"}});
  // A failure here ends the run with the server's own output, before any figure is taken.
  if (warm["status"] != 1) {
    std::cerr << "checkout failed: " << warm.dump() << "\n" << server.Output();
    return 1;
  }
  // tokens[0] is also client 0's token, so this order has to be out of the way before the threads
  // start.
  post(tokens[0], "/api/file/cancelpayorder", {{"sn", warm["sn"]}});
  post(tokens[0], "/api/file/cancelpayorder", {{"sn", warm["sn"]}});

  // Guards `ours` and `failures` in the checkout threads, and later `theirs` in the curl threads.
  std::mutex mu;
  std::vector<double> ours;
  int failures = 0;
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // `c` is copied because the loop changes it. Each thread keeps to its own user, so no user has
    // two checkouts running at once.
    threads.emplace_back([&, c] {
      for (int i = 0; i < per_client; ++i) {
        auto s = Clock::now();
        const json r = post(tokens[c], "/api/file/prepay", {{"action", "storage"}, {"id", 1}, {"paytype", "wechatpay"}});
        // Read before the lock is taken, so waiting for another thread's push does not count as
        // checkout time.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
        {
          std::lock_guard lock(mu);
          ours.push_back(ms);
          // A failed checkout keeps its time in `ours` and is counted here as well.
          if (r["status"] != 1) ++failures;
        }
        // An answer without an order number leaves nothing to cancel.
        if (r.contains("sn")) {
          post(tokens[c], "/api/file/cancelpayorder", {{"sn", r["sn"]}});
          post(tokens[c], "/api/file/cancelpayorder", {{"sn", r["sn"]}});
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The timed part is only the checkouts; the wall time includes the cancels, so the rate is
  // the checkouts' own: the sum of their times over the clients.
  double busy = 0;
  for (double v : ours) busy += v;
  // The clients work in parallel, so their summed time is divided by their number: 800 checkouts
  // of 20 ms make 16 s busy, 1 s for each of 16 clients, hence 800 per second.
  const Figures f_ours = Summarise(ours, busy / 1000.0 / clients);
  (void)t0;

  // The stand-in alone: the same signed Native order by curl, 16 processes at once, each on one
  // connection.
  drive::wechatpay::Merchant m;
  m.mchid = "1900000109";
  m.serialnumber = "MERCHANTSERIAL01";
  m.key = drive::payment::PrivateKey(merchant.private_pem);
  // The total is in fen: 1990 is the pack's price of 19.9 yuan.
  const std::string body = json{{"appid", "wxapp"}, {"mchid", "1900000109"}, {"description", "P"},
                                {"out_trade_no", "1"}, {"attach", ""}, {"notify_url", "http://x/n"},
                                {"amount", {{"total", 1990}}}}.dump();
  const auto cfg = dir.path() / "curl.cfg";
  {
    std::ofstream out(cfg);
    // Each block is one request, and `next` separates it from the following one, so a single curl
    // process sends per_client of them in turn. Signing happens here, ahead of the run, and stays
    // out of curl's times.
    for (int i = 0; i < per_client; ++i) {
      // For the data line, json(body) turns the text into a JSON string, which escapes its quotes,
      // and substr cuts off the outer pair: {"total":1990} becomes {\"total\":1990}. curl undoes
      // the escapes inside a quoted config value, so the bytes sent are those the signature
      // covers.
      out << "url = \"" << standin.base() << "/v3/pay/transactions/native\"\n"
          << "header = \"Content-Type: application/json\"\n"
          << "header = \"Authorization: " << drive::wechatpay::Authorization(m, "POST", "/v3/pay/transactions/native", body)
          << "\"\n"
          << "data = \"" << json(body).dump().substr(1, json(body).dump().size() - 2) << "\"\n"
          << "output = \"/dev/null\"\n"
          << "write-out = \"%{time_total}\\n\"\n"
          << "next\n";
    }
  }
  std::vector<double> theirs;
  std::vector<std::thread> curls;
  for (int c = 0; c < clients; ++c) {
    curls.emplace_back([&] {
      // Runs before the lock is taken, so the 16 processes overlap; only the reading of their
      // output is serialised.
      auto r = utils::RunProgram({"curl", "-s", "--config", cfg.string()}, std::chrono::seconds(300));
      std::lock_guard lock(mu);
      size_t at = 0;
      while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        // A last line without its newline is dropped, not parsed as a time.
        if (end == std::string::npos) break;
        // curl reports seconds: 0.0125 becomes 12.5 ms.
        theirs.push_back(std::stod(r.out.substr(at, end - at)) * 1000);
        at = end + 1;
      }
    });
  }
  for (auto& t : curls) t.join();
  double busy_curl = 0;
  for (double v : theirs) busy_curl += v;
  // The rate is worked out as for the checkouts, from busy time over clients, so that the two can
  // be compared.
  const Figures f_curl = Summarise(theirs, busy_curl / 1000.0 / clients);

  std::printf("WeChat Pay checkout over HTTP, %d at once, %zu checkouts (%d failed)\n", clients, ours.size(), failures);
  std::printf("  dravo checkout:      %8.1f per second   p50 %6.2f ms   p99 %6.2f ms\n", f_ours.per_second, f_ours.p50_ms,
              f_ours.p99_ms);
  std::printf("  stand-in by curl:    %8.1f per second   p50 %6.2f ms   p99 %6.2f ms   (%zu requests)\n",
              f_curl.per_second, f_curl.p50_ms, f_curl.p99_ms, theirs.size());
  // A difference of medians: 20 ms against 5 ms prints 15 ms and 75%.
  std::printf("  server's share of a checkout (p50): %.2f ms of %.2f ms (%.0f%%)\n", f_ours.p50_ms - f_curl.p50_ms,
              f_ours.p50_ms, 100.0 * (f_ours.p50_ms - f_curl.p50_ms) / f_ours.p50_ms);
  // The exit code depends on the timed checkouts alone.
  return failures == 0 ? 0 : 1;
}
