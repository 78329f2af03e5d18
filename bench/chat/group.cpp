// Group chat benchmark: one member of a group of 1,000 (one live connection each) sends 1,000
// text messages over the real server's websocket ("chatgroupmsg": the membership test, the row,
// every member's conversation row and the frame to the 999 others), beside the hub's raw
// SendToUsers of a frame of the same size to the same 999 connections of an in-process hub. At
// most `window` messages are in flight. Prints frames delivered per second, the p50/p99 time from
// a send to its last member, the ratio, and the statements each stored message costs.
//
//   bench_chat_group [--members 1000] [--messages 1000] [--window 16]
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

// A plain integer instead of a time_point, so that Track can keep it in lock-free style atomics
// and subtract two of them directly.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Per message: when it was sent, how many members got it, and when the last one did.
struct Track {
  // The counters start at zero, and zero in `last` means that the message has not arrived
  // anywhere. The size is fixed here because atomics cannot be moved, so message numbers must stay
  // below n.
  explicit Track(int n) : sent(n), got(n), last(n) {}
  std::vector<std::atomic<int64_t>> sent;
  std::vector<std::atomic<int>> got;
  std::vector<std::atomic<int64_t>> last;
  std::atomic<int64_t> frames{0};
  // Many reader threads call this at once. The loop raises last[k] to the largest time seen: a
  // reader with 40 that finds 50 already stored leaves it alone. `last` is set before `got` is
  // raised, so once Drive sees the full count, the latest time is in place as well.
  void Arrived(int k) {
    const int64_t now = NowNs();
    int64_t prev = last[k].load();
    while (prev < now && !last[k].compare_exchange_weak(prev, now)) {
    }
    ++got[k];
    ++frames;
  }
};

// Starts one thread per connection, which records the frames of the given type. The threads keep
// raw pointers to the clients and references to `t` and `stop`, so these must live until the
// threads are joined.
std::vector<std::thread> Readers(std::vector<std::unique_ptr<dravo::test::WsClient>>& tabs, Track& t,
                                 std::atomic<bool>& stop, const char* type) {
  std::vector<std::thread> out;
  for (auto& tab : tabs)
    out.emplace_back([&t, &stop, type, c = tab.get()] {
      while (!stop) {
        // The 200 ms limit brings a thread without traffic back to the test of `stop`; otherwise
        // joining it could hang.
        auto text = c->NextText(std::chrono::milliseconds(200));
        if (!text) continue;
        // With exceptions turned off, broken text gives a value that is not an object, and the
        // next line skips it.
        auto j = json::parse(*text, nullptr, false);
        if (!j.is_object() || j.value("type", "") != type) continue;
        const std::string m = j.value("message", "");
        // rfind from position 0 is a prefix test. The senders write "k=17", so the number starts
        // two characters in and becomes the index into Track.
        if (m.rfind("k=", 0) != 0) continue;
        t.Arrived(std::atoi(m.c_str() + 2));
      }
    });
  return out;
}

// Sends message k with `send(k)` once fewer than `window` are short of `receivers` deliveries;
// returns the seconds from the first send to the last delivery.
template <class Send>
double Drive(Track& t, int messages, int receivers, int window, Send send) {
  const auto t0 = Clock::now();
  int done = 0;
  for (int k = 0; k < messages; ++k) {
    // `done` is the length of the unbroken run of fully delivered messages, so a finished message
    // behind an unfinished one does not advance it. With a window of 16, message 16 waits until
    // message 0 has reached every receiver.
    while (k - done >= window) {
      while (done < k && t.got[done] >= receivers) ++done;
      if (k - done >= window) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Stamped before the call, because the first member may have the frame before `send` returns.
    t.sent[k] = NowNs();
    send(k);
  }
  // The tail gets at most five minutes. After that the shortfall is reported and the waiting time
  // is part of the returned seconds.
  const auto end = Clock::now() + std::chrono::minutes(5);
  while (done < messages && Clock::now() < end) {
    while (done < messages && t.got[done] >= receivers) ++done;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (done < messages) std::fprintf(stderr, "only %d of %d messages reached every member\n", done, messages);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Report(const char* name, Track& t, int messages, double seconds, double& rate) {
  std::vector<double> lat;
  // Messages that reached nobody have `last` at 0 and are left out, as they would otherwise give a
  // negative latency.
  for (int k = 0; k < messages; ++k)
    if (t.last[k] > 0) lat.push_back(double(t.last[k] - t.sent[k]) / 1e6);
  std::sort(lat.begin(), lat.end());
  // The position is a fraction of size - 1, rounded down: for 1000 samples p50 is index 499, p99
  // index 989 and 1.0 the maximum.
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * (lat.size() - 1)))]; };
  // The rate goes back through the reference parameter for main's comparison, and the lower bound
  // on the seconds avoids a division by zero.
  rate = double(t.frames) / std::max(seconds, 1e-9);
  std::printf("%-18s %lld frames in %.2f s: %.0f frames/s; send to last member ms p50 %.2f p99 %.2f max %.2f\n", name,
              static_cast<long long>(t.frames.load()), seconds, rate, pct(0.5), pct(0.99), pct(1.0));
}

}  // namespace

int main(int argc, char** argv) {
  int members = 1000, messages = 1000, window = 16;
  // Arguments are read in pairs, so a last option without a value is ignored, as is a pair with an
  // unknown name.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--members") members = std::atoi(argv[i + 1]);
    if (k == "--messages") messages = std::atoi(argv[i + 1]);
    if (k == "--window") window = std::atoi(argv[i + 1]);
  }
  // The sender is not among the clients that get a reader thread, so a message is complete at
  // members - 1 deliveries.
  const int receivers = members - 1;

  dravo::test::DravoServer server(dravo::test::DravoServer::Options{.install = true});
  const auto conf = server.home() / "conf/config.yaml";
  std::string yaml = dravo::test::ReadFile(conf);
  const auto at = yaml.find("\nchat:\n  enable: false\n  type: 0");
  if (at == std::string::npos) {
    std::fprintf(stderr, "unexpected settings file\n");
    return 1;
  }
  // The length 32 is exactly that of the text searched for above, its leading line break included.
  // If that text changes, this number has to change with it.
  yaml.replace(at, 32, "\nchat:\n  enable: true\n  type: 1");
  dravo::test::WriteFile(conf, yaml);
  std::string sql = "begin;insert into dravo_chat_group (id,uid,title,addtime) values (1,100,'bench',0);";
  // The ids run from 100 upwards, and user 100 is both the group's owner and the sender. Every
  // user gets a device 'd', the same name the tokens below are made for.
  for (int i = 0; i < members; ++i) {
    const std::string id = std::to_string(100 + i), n = "u" + std::to_string(i);
    sql += "insert into dravo_users (id,username,email,status) values (" + id + ",'" + n + "','" + n +
           "@b',1);insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (" + id +
           ",'d',0,'t','web','x',0);insert into dravo_chat_group_user (groupid,uid,addtime) values (1," + id + ",0);";
  }
  sql += "commit;";
  const auto script = server.home() / "bench-group.sql";
  dravo::test::WriteFile(script, sql);
  auto r = dravo::utils::RunProgram({"sqlite3", (server.home() / "data/dravo.db").string(), ".read " + script.string()},
                                    std::chrono::seconds(60));
  if (r.exit_code != 0) {
    std::fprintf(stderr, "%s\n", r.err.c_str());
    return 1;
  }
  std::unique_ptr<dravo::test::WsClient> sender;
  std::vector<std::unique_ptr<dravo::test::WsClient>> tabs;
  for (int i = 0; i < members; ++i) {
    auto c = std::make_unique<dravo::test::WsClient>(server.port(),
                                                     "/ws?token=" + server.MakeToken(std::to_string(100 + i), "d"));
    if (i == 0) sender = std::move(c);
    else tabs.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));

  Track relay(messages);
  std::atomic<bool> stop{false};
  auto readers = Readers(tabs, relay, stop, "chatgroupmsg");
  std::printf("group of %d members, %d messages from one member, %d in flight at most\n", members, messages, window);
  const double relay_s = Drive(relay, messages, receivers, window, [&](int k) {
    sender->Send(json{{"type", "chatgroupmsg"}, {"groupid", "1"}, {"message", "k=" + std::to_string(k)},
                      {"recenttime", "1"}}
                     .dump());
  });
  // The order matters: readers are stopped and joined before the clients they point to are
  // destroyed. Closing the connections here also keeps them from burdening the raw run.
  stop = true;
  for (auto& t : readers) t.join();
  tabs.clear();
  sender.reset();

  // The reference: the hub alone, the same frame to as many connections.
  hub::ClientManager hub(hub::HubOptions{std::max(hub::kSendQueueBytes, size_t(window) * 4 * 4096), 1 << 20});
  // Accepts any id and makes up a name, so the raw run needs no user table.
  hub.SetUserLookup([](const std::string& id, hub::HubUser& u, std::string&) {
    u.Username = "user" + id;
    return true;
  });
  hub.Start();
  // Declared after the hub it is given, so it is destroyed before the hub.
  dravo::test::HubServer hub_server(hub);
  std::vector<std::unique_ptr<dravo::test::WsClient>> raw_tabs;
  std::vector<std::string> ids;
  // Starts at 1 to leave out the sender, which gives the same ids as the receivers of the relay
  // run.
  for (int i = 1; i < members; ++i) {
    ids.push_back(std::to_string(100 + i));
    raw_tabs.push_back(std::make_unique<dravo::test::WsClient>(hub_server.port(), "/ws?uid=" + ids.back() + "&device=d"));
  }
  while (hub.ConnectionCount() < size_t(receivers)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Track raw(messages);
  stop = false;
  readers = Readers(raw_tabs, raw, stop, "chatgroupmsg");
  const double raw_s = Drive(raw, messages, receivers, window, [&](int k) {
    hub::Message m;
    m.Sender = "100";
    m.Nickname = "u0";
    m.Recipient = "bench";
    m.Type = "chatgroupmsg";
    m.Msg = "k=" + std::to_string(k);
    m.Addtime = std::time(nullptr);
    // The message is encoded once and that one frame goes to all ids. The encoding lies inside the
    // timed section.
    hub.SendToUsers(ids, hub::MakeFrame(hub::EncodeMessage(m, json{{"type", "text"}, {"messageid", k}, {"groupid", 1}})));
  });
  stop = true;
  for (auto& t : readers) t.join();

  double relay_rate = 0, raw_rate = 0;
  Report("relay (stored)", relay, messages, relay_s, relay_rate);
  Report("hub SendToUsers", raw, messages, raw_s, raw_rate);
  std::printf("relay / raw hub: %.3f of the raw rate\n", relay_rate / std::max(raw_rate, 1e-9));
  // This count is fixed text and not a measurement, so it has to be updated by hand when the
  // statements behind a stored message change.
  std::printf("statements per stored message: 6 (group read, membership test, insert, member list, 2 "
              "conversation statements), whatever the group's size\n");
  return 0;
}
