/*
 * Keeps a Ping stream open to each remote download node and mirrors what the node reports into the
 * database. A Supervisor runs connection cycles one after another; in a cycle its own task writes
 * heartbeats while a second task reads reports, and the two share a Cycle whose first claimant
 * records how it ended. A report passes from Receive to Apply, which updates the row, registers
 * stored files, acknowledges and notifies the owner. Failures are counted across cycles and end
 * the supervisor when too many come in a row. Stop raises a flag and cancels the live stream, and
 * Join waits until the supervisor is done.
 */
#include "controller/apis/aria2/nodes/aria2list.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "controller/apis/aria2/engine/console.h"
#include "controller/apis/aria2/engine/engine.h"
#include "controller/apis/aria2/nodes/a2server.h"
#include "controller/apis/aria2/nodes/register.h"
#include "database/database.h"
#include "drive/aria2list/channel.h"
#include "log/logger.h"
#include "tasks/tasks.h"

namespace dravo::controller::apis::aria2::nodes {

namespace {


namespace client = drive::aria2list;

using engine::Print;
using std::chrono::milliseconds;

// Both timings are atomic because running supervisors read them anew for each wait, so a change
// takes effect from the next one.
std::atomic<long long> heartbeat_ms{5000};
std::atomic<long long> pause_ms{5000};
// Counts failures in a row: a heartbeat that is written or a good report sets the count back to 0.
// Five failed dials with neither in between end the supervisor, and the node stays unsupervised
// until NewAria2list is called for it again.
constexpr int kMaxRetried = 5;

// Guards the std::stoll in Apply: at most 18 digits cannot overflow a 64-bit number.
bool Decimal(const std::string& s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos;
}

using Stream = grpc::ClientReaderWriter<service::PingRequest, service::PingResponse>;

// What the two sides of one cycle share. The side that stops first claims the end.
struct Cycle {
  // Declared before `stream` so that it is destroyed after it; a gRPC stream needs its context for
  // as long as it lives.
  grpc::ClientContext ctx;
  std::unique_ptr<Stream> stream;
  std::mutex send_mu;  // heartbeats and acknowledgements, one at a time
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool receiver_done = false;
  bool at_once = false;  // the next cycle starts without the pause

  // Returns true to one caller only. That side counts the failure and records the node as offline,
  // so one broken stream is not counted twice. The notify wakes a heartbeat wait at once.
  bool Claim() {
    std::lock_guard<std::mutex> lk(mu);
    if (ended) return false;
    ended = true;
    cv.notify_all();
    return true;
  }
  bool Send(const service::PingRequest& req) {
    std::lock_guard<std::mutex> lk(send_mu);
    return stream->Write(req);
  }
};

// Shared ownership is needed because the receiver task holds the supervisor too, through
// shared_from_this. An instance must therefore be created with make_shared.
class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  explicit Supervisor(models::Aria2list node) : node_(std::move(node)) {}

  int64_t id() const { return node_.id; }

  void Run(const tasks::StopToken& stop) {
    // Kept as a bare pointer, so the token must outlive Run. The receiver reads it as well, which
    // works because RunCycle waits for the receiver before it returns.
    stop_ = &stop;
    while (!Stopping()) {
      const bool at_once = RunCycle();
      // Checked after the cycle and before the pause, so the fifth failure ends the loop without
      // another wait.
      if (Stopping() || Retried() >= kMaxRetried) break;
      if (!at_once) Sleep(milliseconds(pause_ms.load()));
    }
    Done();
  }

  void Stop() {
    // The flag goes up before the lock is taken. RunCycle tests it under the same lock before it
    // publishes `live_`, so either that test sees the flag or the lines below find the cycle and
    // cancel it; no stream slips through between the two.
    stopped_ = true;
    std::lock_guard<std::mutex> lk(live_mu_);
    if (live_) live_->ctx.TryCancel();
  }

  // Marks a supervisor whose task never ran as ended.
  void Done() {
    std::lock_guard<std::mutex> lk(done_mu_);
    done_ = true;
    done_cv_.notify_all();
  }

  // Waits on a flag and not on the notification alone, so it returns at once when the supervisor
  // ended earlier. It must not be called from the supervisor's own tasks, which would wait for
  // themselves.
  void Join() {
    std::unique_lock<std::mutex> lk(done_mu_);
    done_cv_.wait(lk, [this] { return done_; });
  }

 private:
  // There are two sources: the flag set by Stop for this node, and the token of the background
  // task.
  bool Stopping() const { return stopped_ || (stop_ && stop_->stopping()); }

  // Sleeps in slices of at most 50 ms, so a stop during a 5 second pause is noticed quickly. The
  // last slice shrinks to what is left, for example 20 ms.
  void Sleep(milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!Stopping() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min(milliseconds(50), std::chrono::duration_cast<milliseconds>(
                                                                  until - std::chrono::steady_clock::now())));
  }

  // The supervising task and the receiver both change the count, hence the lock in this and the
  // next two methods.
  int Retried() {
    std::lock_guard<std::mutex> lk(mu_);
    return retried_;
  }
  void Fail() {
    std::lock_guard<std::mutex> lk(mu_);
    ++retried_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    retried_ = 0;
  }

  void Offline() {
    // A supervisor being stopped writes nothing: its node may already be in the hands of a
    // successor, whose `online` this would overwrite.
    if (Stopping()) return;
    try {
      database::GetDB().Exec("update dravo_aria2 set online=0 where id=?", node_.id);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR("download node " + std::to_string(node_.id) + ": offline not recorded: " + e.what());
    }
  }

  // Waits until the channel is connected; false with the reason when the node cannot be reached.
  bool Connect(grpc::Channel& chan, std::string& why) {
    for (;;) {
      // Passing true makes an idle channel start connecting; without it the state could stay idle
      // and the loop would not end.
      auto state = chan.GetState(true);
      if (state == GRPC_CHANNEL_READY) return true;
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        why = "connection error: the node cannot be reached";
        return false;
      }
      if (Stopping()) {
        why = "stopped";
        return false;
      }
      // The wait is cut to 100 ms so that the loop can look at Stopping between two state changes.
      chan.WaitForStateChange(state, std::chrono::system_clock::now() + milliseconds(100));
    }
  }

  // One connection cycle; true when the next one starts at once.
  bool RunCycle() {
    std::string err;
    auto chan = client::Dial(node_.address, node_.port, err);
    if (!chan) {
      DLOG_ERROR("net.Connect err: " + err);
      Offline();
      Fail();
      return false;
    }
    if (!Connect(*chan, err)) {
      if (Stopping()) return false;
      DLOG_ERROR("grpc链接错误: " + err);
      Fail();
      Offline();
      return false;
    }
    auto stub = service::Aria2Service::NewStub(chan);
    auto cycle = std::make_shared<Cycle>();
    // The token must be attached before Ping below, because a call's metadata is sent when the
    // call starts.
    client::Authorize(cycle->ctx, client::Authentication{node_.token});
    {
      std::lock_guard<std::mutex> lk(live_mu_);
      if (Stopping()) return false;
      live_ = cycle;
    }
    cycle->stream = stub->Ping(&cycle->ctx);
    auto self = shared_from_this();
    // The lambda copies both shared pointers, so supervisor and cycle live until the receiver is
    // through with them. If the task cannot start, nobody would read the stream, so the call is
    // cancelled and finished right here.
    if (!tasks::Background().Spawn("aria2 node " + std::to_string(node_.id) + " receiver",
                                   [self, cycle](const tasks::StopToken&) { self->Receive(*cycle); })) {
      cycle->ctx.TryCancel();
      cycle->stream->Finish();
      Fail();
      Offline();
      Unlive();
      return false;
    }
    Heartbeats(*cycle);
    // Unblocks a receiver still waiting in Read. The wait that follows keeps cycles from
    // overlapping: the next one does not dial until this receiver has made its last write.
    cycle->ctx.TryCancel();
    {
      std::unique_lock<std::mutex> lk(cycle->mu);
      cycle->cv.wait(lk, [&] { return cycle->receiver_done; });
    }
    Unlive();
    return cycle->at_once;
  }

  void Unlive() {
    std::lock_guard<std::mutex> lk(live_mu_);
    live_.reset();
  }

  void Heartbeats(Cycle& c) {
    service::PingRequest beat;
    beat.set_token(node_.token);
    for (;;) {
      if (Stopping()) {
        c.Claim();
        return;
      }
      if (!c.Send(beat)) {
        // Claims even while stopping, so that the receiver does not report the end as a failure;
        // the bookkeeping is done only when no stop is under way.
        if (c.Claim() && !Stopping()) {
          Fail();
          Print("[" + node_.title + "]建立连接错误1,stream closed");
          Offline();
          // A failed write skips the pause before the next cycle. The failure was still counted,
          // so repeated ones reach the limit.
          c.at_once = true;
        }
        return;
      }
      Reset();
      std::unique_lock<std::mutex> lk(c.mu);
      const auto until = std::chrono::steady_clock::now() + milliseconds(heartbeat_ms.load());
      // Wakes every 50 ms because Stop does not notify this condition variable; an end claimed by
      // the receiver does, and is seen at once.
      while (!c.ended && !Stopping() && std::chrono::steady_clock::now() < until)
        c.cv.wait_for(lk, milliseconds(50));
      if (c.ended) return;
    }
  }

  void Receive(Cycle& c) {
    service::PingResponse r;
    while (c.stream->Read(&r)) {
      if (Stopping()) break;
      // Either flag being false ends the cycle, and nothing else in that report is applied.
      if (!r.online() || !r.connect()) {
        if (c.Claim()) {
          Fail();
          Print(r.online() ? "[" + node_.title + "]Aria2链接错误,not connect"
                           : "[" + node_.title + "]建立连接错误4,not online");
          Offline();
        }
        // Without the cancel, Finish below could wait for as long as the node keeps the stream
        // open.
        c.ctx.TryCancel();
        break;
      }
      Reset();
      try {
        database::GetDB().Exec("update dravo_aria2 set version=?,fuzai=?,online=1 where id=?", r.aria2version(),
                               r.downloading(), node_.id);
      } catch (const database::DatabaseError& e) {
        DLOG_ERROR("download node " + std::to_string(node_.id) + ": state not recorded: " + e.what());
      }
      for (const auto& d : r.download()) {
        if (Stopping()) break;
        if (!Apply(c, d)) break;
      }
    }
    grpc::Status s;
    {
      // Shares the senders' lock so that Finish does not overlap a heartbeat being written.
      std::lock_guard<std::mutex> lk(c.send_mu);
      s = c.stream->Finish();
    }
    // Comes after Finish because the status picks the message: ok means that the node closed the
    // stream itself. The claim fails when the other side, or the branch above, has already
    // recorded the end.
    if (!Stopping() && c.Claim()) {
      Fail();
      if (s.ok()) Print("[" + node_.title + "]建立连接错误2,EOF");
      else Print("建立连接错误3[" + node_.title + "]," + client::StatusText(s));
      Offline();
    }
    std::lock_guard<std::mutex> lk(c.mu);
    // Has to be the last step: once it is set, RunCycle may return and the next cycle may begin.
    c.receiver_done = true;
    c.cv.notify_all();
  }

  // An acknowledgement is a PingRequest with a gid, where a heartbeat has none. `sent` tells
  // whether the write went through.
  void Ack(Cycle& c, const std::string& gid, bool& sent) {
    service::PingRequest ack;
    ack.set_gid(gid);
    ack.set_token(node_.token);
    sent = c.Send(ack);
  }

  // Mirrors one reported download into its row (a row of this node only), registers what the
  // node stored, acknowledges and tells the owner. False when the rest of the report is dropped:
  // a download stored into a drive without room is cancelled, and the downloads after it wait
  // for the node's next report.
  bool Apply(Cycle& c, const service::Download& d) {
    if (!Decimal(d.did())) return true;
    auto& db = database::GetDB();
    std::optional<models::Download> row;
    try {
      row = db.Get<models::Download>("select * from dravo_download where id=? and aid=?", std::stoll(d.did()),
                                     node_.id);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(e.what());
      return true;
    }
    if (!row) return true;
    const std::string& st = d.status();
    // Accepts exactly one character from "0" to "5". Any other status leaves the column out of the
    // update, so the row keeps the status it has.
    const bool digit = st.size() == 1 && st[0] >= '0' && st[0] <= '5';
    bool withhold = false;
    try {
      // Text and values grow together and must stay in the same order: the optional status first,
      // the fixed columns, the optional zcstatus, then id and aid for the condition.
      std::string sql = "update dravo_download set ";
      std::vector<database::Value> p;
      if (digit) {
        sql += "status=?,";
        p.push_back(static_cast<int64_t>(st[0] - '0'));
      }
      sql += "type=?,totalsize=?,downloadedsize=?,gid=?,speed=?,parent=?,attrs=?,error=?,updatetime=?,zcpersent=?";
      p.insert(p.end(), {static_cast<int64_t>(d.type()), static_cast<int64_t>(d.totalsize()),
                         static_cast<int64_t>(d.downloadedsize()), d.gid(), static_cast<int64_t>(d.speed()), d.parent(),
                         d.attrs(), d.error(), static_cast<int64_t>(std::time(nullptr)), d.zcpersent()});
      // `zcstatus` 1 is the registration's to set, with its rows.
      if (d.zcstatus() != 1) {
        sql += ",zcstatus=?";
        p.push_back(static_cast<int64_t>(d.zcstatus()));
      }
      sql += " where id=? and aid=?";
      p.push_back(row->id);
      p.push_back(node_.id);
      db.ExecValues(sql, p);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR("download node " + std::to_string(node_.id) + ": download " + d.gid() + " not recorded: " + e.what());
      // A state that was not saved must not be acknowledged, nor its files registered.
      withhold = true;
    }
    bool registered_ack = false;
    if (!withhold && d.zcstatus() == 1) {
      // `row` was read before the update above, so this is the earlier state. A download
      // registered before skips the room check, since its files are already in the drive.
      if (row->zcstatus != 1) {
        long long room = 0;
        try {
          room = engine::FreeRoom(row->uid, row->driveid);
        } catch (const database::DatabaseError& e) {
          DLOG_ERROR(e.what());
          return true;
        }
        if (room < d.totalsize()) {
          DLOG_INFO("空间容量不足，离线下载取消");
          // Carries nothing but the id, which makes Command name this one download instead of
          // setting `all`.
          models::Download only;
          only.id = row->id;
          A2server(node_, only).Cancel(std::to_string(row->uid));
          return false;
        }
      }
      const auto outcome = detail::Register(*row, d.parent(), d.filelist());
      // Already is acknowledged too: a report that comes again after registration adds no files
      // but still gets its answer.
      if (outcome == detail::Registration::Registered || outcome == detail::Registration::Already) {
        Ack(c, d.gid(), registered_ack);
        if (!registered_ack) withhold = true;
      } else {
        withhold = true;
      }
    }
    // Status "4" counts only with a nonzero zcstatus; "3" and "5" count alone. A download just
    // registered that also matches here is acknowledged a second time.
    const bool by_status = st == "3" || st == "5" || (st == "4" && d.zcstatus() != 0);
    if (by_status && !withhold) {
      bool sent = false;
      Ack(c, d.gid(), sent);
    }
    // The owner is told even when the acknowledgement was withheld. The figures come from the
    // report, not from the row, which still holds the values from before the update.
    engine::SendNotice(*row, {{"id", d.did()},
                             {"gid", d.gid()},
                             {"total", d.totalsize()},
                             {"downloaded", d.downloadedsize()},
                             {"parent", d.parent()},
                             {"speed", d.speed()},
                             {"status", d.status()},
                             {"zcstatus", d.zcstatus()},
                             {"upspeed", 0},
                             {"uplength", 0}});
    return true;
  }

  models::Aria2list node_;
  const tasks::StopToken* stop_ = nullptr;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  int retried_ = 0;
  // Guards `live_`, and makes the stop test and the publishing of a new cycle one step.
  std::mutex live_mu_;
  std::shared_ptr<Cycle> live_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

std::mutex registry_mu;
// Callers must hold registry_mu. A function-local static is built on first use, so it does not
// depend on the order in which other globals are initialized.
std::map<int64_t, std::shared_ptr<Supervisor>>& Registry() {
  static std::map<int64_t, std::shared_ptr<Supervisor>> r;
  return r;
}

void Forget(const std::shared_ptr<Supervisor>& s) {
  std::lock_guard<std::mutex> lk(registry_mu);
  auto it = Registry().find(s->id());
  // Compares the pointer as well as the id: after a replacement the slot belongs to the successor,
  // and the old supervisor must not remove it.
  if (it != Registry().end() && it->second == s) Registry().erase(it);
}

}  // namespace

void SetSupervisorTiming(milliseconds heartbeat, milliseconds pause) {
  heartbeat_ms = heartbeat.count();
  pause_ms = pause.count();
}

void NewAria2list(const models::Aria2list& node) {
  auto s = std::make_shared<Supervisor>(node);
  std::shared_ptr<Supervisor> before;
  {
    std::lock_guard<std::mutex> lk(registry_mu);
    auto& slot = Registry()[node.id];
    before = slot;
    slot = s;
  }
  if (before) before->Stop();
  // The predecessor is joined inside the new task, so the caller does not wait. With A running, B
  // then C started in quick succession, C waits for B and B for A; B, stopped by then, ends
  // without dialing.
  if (!tasks::Background().Spawn("aria2 node " + std::to_string(node.id), [s, before](const tasks::StopToken& stop) {
        if (before) before->Join();
        s->Run(stop);
        Forget(s);
      })) {
    // Without this, a Join on a supervisor whose task never started would wait forever.
    s->Done();
    Forget(s);
  }
}

void StopAria2list(int64_t id) {
  std::shared_ptr<Supervisor> s;
  {
    std::lock_guard<std::mutex> lk(registry_mu);
    auto it = Registry().find(id);
    if (it == Registry().end()) return;
    s = it->second;
    // Erased under the lock, but stopped and joined after it is released, so that other nodes can
    // be started, stopped or forgotten meanwhile.
    Registry().erase(it);
  }
  s->Stop();
  s->Join();
}

bool Supervised(int64_t id) {
  std::lock_guard<std::mutex> lk(registry_mu);
  return Registry().count(id) > 0;
}

void Init() {
  std::vector<models::Aria2list> nodes;
  try {
    nodes = database::GetDB().Select<models::Aria2list>("select * from dravo_aria2");
  } catch (const std::exception&) {
    DLOG_INFO("暂无远程下载节点");
    return;
  }
  for (const auto& n : nodes) NewAria2list(n);
}

}  // namespace dravo::controller::apis::aria2::nodes
