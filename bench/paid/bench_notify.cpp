// 1,000 Alipay notifications of distinct pending orders over HTTP, 32 at once, beside
// `openssl dgst -sha256 -verify` checking the same 1,000 signed bodies (32 processes at once) in
// the same run. Each notification verifies the RSA2 signature, moves its order from pending to
// paid and grants the pack (drive capacity and the expiry row) in one transaction.
//   bench/paid/run.sh notify
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <Poco/Base64Decoder.h>
#include <nlohmann/json.hpp>

#include "support/pay_standin.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"

using namespace dravo;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Both timed runs use these two, so the server and openssl face the same number of jobs at the
// same concurrency. One index i ties together order B<i>, its request body and its files c<i> and
// s<i>.
constexpr int kNotices = 1000, kAtOnce = 32;

struct Figures {
  double per_second = 0, p50_ms = 0, p99_ms = 0;
};

// Unlike a rate built from summed times, this one uses the measured wall time that Run hands back.
// `ms` must not be empty; for 1000 times the sorted indexes are 500 and 990.
Figures Summarise(std::vector<double> ms, double wall_s) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.per_second = ms.size() / wall_s;
  f.p50_ms = ms[ms.size() / 2];
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

// Percent-encodes every byte outside the unreserved set. The base64 signature depends on it: a
// bare '+' in a form body would be decoded as a space, while here 0x2B becomes %2B.
std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because one of 0x80 or more could be negative as plain char,
  // which std::isalnum does not accept and which would break the index ch >> 4.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// The text Alipay signs: the non-empty fields but the signature's own, sorted, "k=v" joined by "&".
std::string SignedContent(const std::map<std::string, std::string>& f) {
  // Values go in as they are, without the percent-encoding of the request body. The fields b=2,
  // a=1, an empty c and a sign give "a=1&b=2".
  std::vector<std::string> parts;
  for (const auto& [k, v] : f)
    if (!v.empty() && k != "sign" && k != "sign_type") parts.push_back(k + "=" + v);
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "&") + p;
  return out;
}

// openssl takes the signature file as raw bytes, while the notification carries it as base64 text.
std::string Unbase64(const std::string& b64) {
  std::istringstream in(b64);
  Poco::Base64Decoder dec(in);
  return std::string(std::istreambuf_iterator<char>(dec), {});
}

// Runs `work(i)` for i in [0, n) on `threads` threads, each i once; the time of each in ms.
template <class Work>
std::vector<double> Run(int n, int threads, Work&& work, double& wall_s) {
  // One slot for each job, so threads write their results without a lock and a time stays at the
  // index of its job.
  std::vector<double> ms(n);
  std::atomic<int> next{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // The atomic increment hands each index to one thread. Each thread stops at its first index
      // past the end, so for 1000 jobs on 32 threads `next` finishes at 1032.
      for (int i = next++; i < n; i = next++) {
        const auto s = Clock::now();
        // All threads call the same `work` object, so it has to bear concurrent calls; the callers
        // below count in atomics for that reason.
        work(i);
        ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
      }
    });
  for (auto& th : pool) th.join();
  // Taken after the last join, so it covers starting the threads and waiting for the slowest.
  wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  return ms;
}

// Fits a PEM key under the "privatekey: |" line of the YAML config, where each line of the block
// must be indented. Every line also ends in a newline, so the key that follows in the config
// starts on a line of its own.
std::string Indented(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out += "    " + line + "\n";
  return out;
}

}  // namespace

// Orders, signed bodies and signature files are all prepared before the first timer starts, so
// neither run pays for signing or file writing.
int main() {
  const auto app = test::MakeRsaKey(), merchant = test::MakeRsaKey();
  test::PayStandin standin({app.public_pem, merchant.public_pem, "1900000109", "S", "0123456789abcdef0123456789ABCDEF",
                            "k", 1});
  test::DravoServer::Options opts;
  opts.install = true;
  opts.config_yaml = "alipay:\n  canalipay: true\n  alipay: true\n  appid: \"2021000000000001\"\n  publickey: \"" +
                     standin.alipay_key().public_b64 + "\"\n  privatekey: |\n" + Indented(app.private_pem) +
                     "paygateways:\n  alipay: \"" + standin.alipay_gateway() + "\"\n";
  test::DravoServer server(opts);
  const std::string admin = server.AdminToken();
  auto post = [&](const std::string& path, const json& body) {
    return server.Post(path, body, {{"Authorization", "Bearer " + admin}}).Json();
  };
  post("/api/zarn/saverongliang", {{"title", "P"}, {"expire", "86400"}, {"size", "1"}, {"unit", "GB"},
                                   {"price", "19.9"}, {"ployid", "1"}, {"status", "1"}});
  post("/api/set/adduser", {{"username", "payer"}, {"email", "payer@example.org"}, {"password", "pw"},
                            {"groupids", {"1"}}, {"status", 1}, {"capacity", 1}, {"unit", "GB"}, {"ployid", 1}});
  const auto db = server.home() / "data/dravo.db";
  test::TempDir dir;
  {
    std::ofstream sql(dir.path() / "orders.sql");
    // The rows go straight into the database as pending (status 1), for uid 2 and pack 1, the ids
    // the user and the pack saved above are taken to have. Their amount of 19.9 matches the 19.90
    // in each notification.
    sql << "begin;\n";
    for (int i = 0; i < kNotices; ++i)
      sql << "insert into dravo_order(uid,sn,leixing,cpid,amount,addtime,status,subject,paytype) values(2,'B" << i
          << "',1,1,19.9,0,1,'s','alipay');\n";
    sql << "commit;\n";
  }
  utils::RunProgram({"sh", "-c", "sqlite3 '" + db.string() + "' < '" + (dir.path() / "orders.sql").string() + "'"},
                    std::chrono::seconds(60));

  std::vector<std::string> bodies(kNotices);
  const auto pub = dir.path() / "alipay.pem";
  std::ofstream(pub) << standin.alipay_key().public_pem;
  for (int i = 0; i < kNotices; ++i) {
    const auto f = standin.AlipayNotification({{"out_trade_no", "B" + std::to_string(i)},
                                               {"trade_no", "T" + std::to_string(i)},
                                               {"total_amount", "19.90"},
                                               {"trade_status", "TRADE_SUCCESS"}});
    // Body and signed text come from the same fields, encoded here and plain in c<i>, so the
    // server and openssl check the same signature over the same content.
    for (const auto& [k, v] : f) bodies[i] += (bodies[i].empty() ? "" : "&") + Escape(k) + "=" + Escape(v);
    std::ofstream(dir.path() / ("c" + std::to_string(i))) << SignedContent(f);
    // Binary mode keeps the signature bytes unchanged on every platform.
    std::ofstream(dir.path() / ("s" + std::to_string(i)), std::ios::binary) << Unbase64(f.at("sign"));
  }

  std::atomic<int> failed{0};
  double ours_wall = 0;
  auto ours = Run(
      kNotices, kAtOnce,
      [&](int i) {
        auto r = server.Request("POST", "/notify/alipaynotify", bodies[i],
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
        // "success" is the reply Alipay takes as an acknowledgement; a body that differs in any
        // way counts as failed.
        if (r.body != "success") ++failed;
      },
      ours_wall);
  // Read from the database after all requests have returned, as a check beside the answers: the
  // first count is 1000 when every order was moved to paid.
  const auto paid = utils::RunProgram(
      {"sqlite3", db.string(), "select count(*) from dravo_order where status=2; select count(*) from dravo_expired;"},
      std::chrono::seconds(20));

  std::atomic<int> refused{0};
  double ref_wall = 0;
  auto theirs = Run(
      kNotices, kAtOnce,
      [&](int i) {
        // Each check starts a process of its own, so its time includes starting openssl and
        // reading three files.
        auto r = utils::RunProgram({"openssl", "dgst", "-sha256", "-verify", pub.string(), "-signature",
                                    (dir.path() / ("s" + std::to_string(i))).string(),
                                    (dir.path() / ("c" + std::to_string(i))).string()},
                                   std::chrono::seconds(20));
        if (r.exit_code != 0) ++refused;
      },
      ref_wall);

  const Figures a = Summarise(ours, ours_wall), b = Summarise(theirs, ref_wall);
  std::string counts = paid.out;
  // sqlite3 prints the two counts on separate lines; this puts them on one.
  std::replace(counts.begin(), counts.end(), '\n', ' ');
  std::printf("%d Alipay notifications of distinct orders, %d at once (%d not answered success; paid orders and "
              "expiry rows: %s)\n",
              kNotices, kAtOnce, failed.load(), counts.c_str());
  std::printf("  dravo notification:    %8.1f per second   p50 %6.2f ms   p99 %6.2f ms\n", a.per_second, a.p50_ms,
              a.p99_ms);
  std::printf("  openssl dgst -verify:  %8.1f per second   p50 %6.2f ms   p99 %6.2f ms   (%d refused)\n", b.per_second,
              b.p50_ms, b.p99_ms, refused.load());
  // Above 1 means the server handles more notifications per second than openssl checks signatures.
  std::printf("  ratio (dravo / openssl, per second): %.2f\n", a.per_second / b.per_second);
  // The database counts are only printed; the exit code rests on the answers and on openssl's
  // verdicts.
  return failed == 0 && refused == 0 ? 0 : 1;
}
