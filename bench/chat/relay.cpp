// Chat relay benchmark: pairs of users exchange text messages over the real server's websocket
// (each message checked, stored as two copies with both conversation rows, and handed to the
// partner's tab), beside the hub's raw SendToUser of frames of the same size to the same number
// of clients on an in-process hub. Prints messages per second and send-to-receive percentiles of
// both, and their ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/hub.h"
#include "hub_server.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"
#include "ws_client.h"

namespace {

namespace hub = dravo::hub;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Sender and reader threads live in one process and read the same steady clock, so a number put
// into a message by one can be subtracted from the other's reading.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The samples of one measured side. Reader threads share it through Add; Report sorts and reads
// lat without the lock, so it may run only after those threads are joined.
struct Run {
  std::mutex mu;
  std::vector<int64_t> lat;
  std::atomic<int64_t> got{0};
  void Add(int64_t ns) {
    std::lock_guard<std::mutex> lk(mu);
    lat.push_back(ns);
    // Counted after the sample is stored, and atomic so that WaitFor can poll it without taking mu
    // from the readers.
    ++got;
  }
  void Report(const char* name, double seconds, double& rate) {
    std::sort(lat.begin(), lat.end());
    // The index is p * (n - 1) rounded down: with 10000 samples p99 takes index 9899 of the sorted
    // list. Nanoseconds become milliseconds, and an empty list gives 0.
    auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * (lat.size() - 1)))] / 1e6; };
    rate = lat.size() / std::max(seconds, 1e-9);
    std::printf("%-16s %zu messages in %.2f s: %.0f msg/s; send-to-receive ms p50 %.2f p99 %.2f max %.2f\n", name,
                lat.size(), seconds, rate, pct(0.5), pct(0.99), pct(1.0));
  }
};

// Readers: every receiving tab parses its frames and takes the send time out of the text.
std::vector<std::thread> Readers(std::vector<std::unique_ptr<dravo::test::WsClient>>& tabs, Run& run,
                                 std::atomic<bool>& stop) {
  // One thread per tab. Each copies its own tab pointer but refers to run and stop, so the tabs,
  // run and stop must outlive the threads; main joins them before any of these goes away.
  std::vector<std::thread> out;
  for (auto& t : tabs)
    out.emplace_back([&, tab = t.get()] {
      while (!stop) {
        // The timeout brings a quiet reader back to the stop check, so joining does not hang on a
        // tab that gets no more frames.
        auto text = tab->NextText(std::chrono::milliseconds(200));
        if (!text) continue;
        // Parsing without exceptions turns bad JSON into a discarded value, which is_object
        // rejects; a throw here would end the whole program.
        auto j = json::parse(*text, nullptr, false);
        if (!j.is_object() || j.value("type", "") != "chatmsg") continue;
        const std::string m = j.value("message", "");
        if (m.rfind("t=", 0) != 0) continue;
        run.Add(NowNs() - std::stoll(m.substr(2)));
      }
    });
  return out;
}

// Polls until n messages have arrived or five minutes have passed. It does not report a timeout: a
// lost message shows up as a smaller count in the report, with the waiting time included in the
// rate.
void WaitFor(Run& run, int64_t n) {
  const auto end = Clock::now() + std::chrono::minutes(5);
  while (run.got < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 100, messages = 10000;
  // Arguments are read as name and value pairs; a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--pairs") pairs = std::atoi(argv[i + 1]);
    if (k == "--messages") messages = std::atoi(argv[i + 1]);
  }
  // Integer division may drop a remainder: 10000 messages over 300 pairs is 33 each. The total is
  // therefore computed again as 9900, the number really sent, or WaitFor would run into its time
  // limit.
  const int per_sender = std::max(1, messages / pairs);
  const int64_t total = int64_t(per_sender) * pairs;

  // The real server in organisation mode, with 2 x pairs users and a signed-in device each.
  dravo::test::DravoServer server(dravo::test::DravoServer::Options{.install = true});
  const auto conf = server.home() / "conf/config.yaml";
  std::string yaml = dravo::test::ReadFile(conf);
  // The replacement below cuts out 32 characters, the exact length of this text, so the two must
  // change together.
  const auto at = yaml.find("\nchat:\n  enable: false\n  type: 0");
  if (at == std::string::npos) {
    std::fprintf(stderr, "unexpected settings file\n");
    return 1;
  }
  yaml.replace(at, 32, "\nchat:\n  enable: true\n  type: 1");
  dravo::test::WriteFile(conf, yaml);
  // One transaction for all 4 x pairs inserts, which SQLite would otherwise commit one at a time.
  std::string sql = "begin;";
  for (int i = 0; i < 2 * pairs; ++i) {
    const std::string n = "u" + std::to_string(i);
    sql += "insert into dravo_users (id,username,email,status) values (" + std::to_string(100 + i) + ",'" + n + "','" +
           n + "@b',1);insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (" +
           std::to_string(100 + i) + ",'d',0,'t','web','x',0);";
  }
  sql += "commit;";
  auto r = dravo::utils::RunProgram({"sqlite3", (server.home() / "data/dravo.db").string(), sql}, std::chrono::seconds(60));
  if (r.exit_code != 0) {
    std::fprintf(stderr, "%s\n", r.err.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<dravo::test::WsClient>> senders, receivers;
  // Even ids send and odd ids receive: pair 3 is user 106 writing to user 107. The device "d" in
  // the token is the one inserted for each user above.
  for (int i = 0; i < pairs; ++i) {
    senders.push_back(std::make_unique<dravo::test::WsClient>(
        server.port(), "/ws?token=" + server.MakeToken(std::to_string(100 + 2 * i), "d")));
    receivers.push_back(std::make_unique<dravo::test::WsClient>(
        server.port(), "/ws?token=" + server.MakeToken(std::to_string(101 + 2 * i), "d")));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string pad(40, 'x');

  Run relay;
  std::atomic<bool> stop{false};
  // Readers start before the first message is sent, so that a frame does not sit unread in its tab
  // and add to the measured delay.
  auto readers = Readers(receivers, relay, stop);
  std::printf("relay: %d pairs, %d messages each way from the senders\n", pairs, per_sender);
  auto t0 = Clock::now();
  std::vector<std::thread> writers;
  for (int i = 0; i < pairs; ++i)
    writers.emplace_back([&, i] {
      // The sender does not wait for its partner to receive one message before sending the next,
      // so the percentiles include time spent queued behind earlier messages.
      for (int k = 0; k < per_sender; ++k)
        senders[i]->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(101 + 2 * i)},
                              {"message", "t=" + std::to_string(NowNs())}, {"recenttime", "1"}, {"msgtype", "text"}}
                             .dump());
    });
  for (auto& w : writers) w.join();
  WaitFor(relay, total);
  // Taken before the readers are told to stop, so their last timeout of up to 200 ms does not
  // count.
  const double relay_s = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : readers) t.join();

  // The reference: the hub alone, frames of the same shape to as many clients.
  hub::ClientManager hub(hub::HubOptions{std::max(hub::kSendQueueBytes, size_t(per_sender) * 2 * 4096), 1 << 20});
  // Accepts every id and makes up a name without a database, which keeps storage out of the
  // reference side.
  hub.SetUserLookup([](const std::string& id, hub::HubUser& u, std::string&) {
    u.Username = "user" + id;
    return true;
  });
  hub.Start();
  dravo::test::HubServer hub_server(hub);
  std::vector<std::unique_ptr<dravo::test::WsClient>> raw_tabs;
  for (int i = 0; i < pairs; ++i)
    raw_tabs.push_back(std::make_unique<dravo::test::WsClient>(hub_server.port(),
                                                               "/ws?uid=" + std::to_string(101 + 2 * i) + "&device=d"));
  while (hub.ConnectionCount() < size_t(pairs)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Run raw;
  // Must be cleared before the new readers start, or they would leave their loop at once.
  // Assigning over the old thread objects is allowed only because they have been joined.
  stop = false;
  readers = Readers(raw_tabs, raw, stop);
  t0 = Clock::now();
  writers.clear();
  for (int i = 0; i < pairs; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < per_sender; ++k) {
        hub::Message m;
        m.Sender = std::to_string(100 + 2 * i);
        m.Nickname = "u" + std::to_string(2 * i);
        m.Recipient = std::to_string(101 + 2 * i);
        m.Type = "chatmsg";
        // The time is taken before the frame is encoded, so encoding counts in the delay here; it
        // counts in the rate as well.
        m.Msg = "t=" + std::to_string(NowNs());
        m.Addtime = std::time(nullptr);
        hub.SendToUser(m.Recipient, hub::MakeFrame(hub::EncodeMessage(m, json{{"type", "text"}, {"pid", 1}, {"messageid", 2}})));
      }
    });
  for (auto& w : writers) w.join();
  WaitFor(raw, total);
  const double raw_s = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : readers) t.join();

  double relay_rate = 0, raw_rate = 0;
  relay.Report("relay (stored)", relay_s, relay_rate);
  raw.Report("hub SendToUser", raw_s, raw_rate);
  // Below 1 the relay is slower: 20000 msg/s against 80000 prints 0.250.
  std::printf("relay / raw hub: %.3f of the raw rate\n", relay_rate / std::max(raw_rate, 1e-9));
  return 0;
}
