/*
 * Follows a local download from its row to its end. A background task reads aria2's status at an
 * interval, or sooner when the notifier wakes it, mirrors the answer into the row and tells the
 * owner. A completed download is handed to the transfer together with the monitor's own record;
 * one that fails, is refused or is removed has its outcome written to the row. The helpers at the
 * end work out a download's folder and a drive's free room.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "controller/apis/aria2/engine/aria2.h"
#include "controller/apis/aria2/engine/console.h"
#include "controller/apis/aria2/engine/engine.h"
#include "database/database.h"
#include "drive/aria2/caller.h"
#include "hub/hub.h"
#include "models/helpers.h"
#include "settings/config.h"
#include "tasks/tasks.h"
#include "utils/paths.h"
#include "utils/util.h"

namespace dravo::controller::apis::aria2::engine {

namespace {


namespace fs = std::filesystem;
using nlohmann::json;

// The numbers are those of the row's status column. Any other word, or a missing one, gives 6, on
// which the monitor ends.
int StatusCode(const std::string& word) {
  if (word == "waiting") return 0;
  if (word == "active") return 1;
  if (word == "paused") return 2;
  if (word == "error") return 3;
  if (word == "complete") return 4;
  if (word == "removed") return 5;
  return 6;
}

// aria2 sends its sizes as decimal strings, such as "1048576". Text that is not entirely a number
// counts as 0: "12ab" uses 2 of 4 characters and gives 0, not 12.
long long ToInt(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (!v.is_string()) return 0;
  const std::string s = v;
  try {
    size_t used = 0;
    long long n = std::stoll(s, &used);
    return used == s.size() ? n : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::string Text(const json& st, const char* key) {
  return st.contains(key) && st[key].is_string() ? st[key].get<std::string>() : "";
}

// The keys of aria2's status the row keeps in `attrs`.
json Kept(const json& st) {
  // "bittorrent" has to stay in the list: SetAria2Select reads the torrent's mode from `attrs` to
  // decide whether files can be chosen.
  static const char* keys[] = {"gid",         "status",        "totalLength", "completedLength", "uploadLength",
                               "downloadSpeed", "uploadSpeed", "errorCode",   "errorMessage",    "followedBy",
                               "dir",         "files",         "bittorrent"};
  json out = json::object();
  for (const char* k : keys)
    if (st.contains(k)) out[k] = st[k];
  return out;
}

// The interval of status reads: `interval` seconds, 10 when empty. A value that is not a positive
// number reads every second rather than without pause.
std::chrono::milliseconds Interval() {
  const std::string v = settings::GetConfig().aria2.interval;
  if (v.empty()) return std::chrono::seconds(10);
  // "15" gives 15 seconds; "abc" and "-3" both end up at 1.
  long long n = ToInt(json(v));
  return std::chrono::seconds(n > 0 ? n : 1);
}

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  Monitor(std::shared_ptr<models::Download> down, std::chrono::milliseconds interval)
      : down_(std::move(down)), interval_(interval), wake_(std::make_shared<Wake>()) {}

  // Shared with the notifier, which signals it when an event for the subscribed GID arrives.
  std::shared_ptr<Wake> wake() const { return wake_; }

  void Loop(const tasks::StopToken& stop) {
    // Update changes the record's GID when aria2 moves on to a follow-up download, but the
    // subscription stays under the first one, so that is the key to remove at the end.
    const std::string first_gid = down_->gid;
    // Zero makes the first read happen at once; from then on each round waits up to the full
    // interval, counted from the end of the last read.
    std::chrono::milliseconds wait{0};
    for (;;) {
      bool woken = false;
      auto until = std::chrono::steady_clock::now() + wait;
      while (!stop.stopping()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Waiting in slices of at most 250 ms lets a stop request be noticed within about a
        // quarter of a second, even with a long interval.
        if (wake_->WaitFor(std::min(left, std::chrono::milliseconds(250)))) {
          woken = true;
          break;
        }
      }
      // A stop leaves the row as it is, so the next Init finds the download still unfinished and
      // gives it a new monitor.
      if (stop.stopping()) break;
      if (!woken) wait = interval_;
      if (Update()) break;
    }
    TheNotifier().Unsubscribe(first_gid);
  }

 private:
  // One status read; true when the monitor is finished.
  bool Update() {
    auto& d = *down_;
    json st;
    std::string err;
    // A missing connection and a failed call are brought together in `err` and count towards the
    // same limit.
    bool have = WithClient([&](RPCService& c) {
      try {
        st = c.Status(d.gid);
      } catch (const RpcError& e) {
        err = e.what();
      }
    });
    if (!have) err = "aria2 未连接";
    if (!err.empty()) {
      ++retried_;
      Print("无法获取下载任务[" + d.gid + "]的状态，" + err);
      // Counts failed reads in a row: the first three return for another round, the fourth gives
      // the download up. One good read sets the count back to 0.
      if (retried_ <= 3) return false;
      Print("无法获取下载任务[" + d.gid + "]的状态，超过最大重试次数限制，" + err);
      RemoveTempFolder(d.parent);
      SetErrorStatus(err);
      return true;
    }
    retried_ = 0;
    if (st.contains("followedBy") && st["followedBy"].is_array() && !st["followedBy"].empty() &&
        st["followedBy"][0].is_string()) {
      // A magnet link first runs as a metadata download, and aria2 names the real download in
      // "followedBy". The monitor carries on with that GID instead of treating the metadata as the
      // finished file.
      const std::string next = st["followedBy"][0];
      Print("离线下载[" + d.gid + "]重定向至[" + next + "]");
      d.gid = next;
      d.type = 1;
      try {
        // The row needs the new GID too, since pause, cancel and select take it from there.
        database::GetDB().Exec("update dravo_download set gid=?,type=1 where id=?", d.gid, d.id);
      } catch (const database::DatabaseError& e) {
        Print("[" + d.gid + "]下载错误-[" + e.what() + "]，");
        SetErrorStatus(e.what());
        return true;
      }
      // The old GID's status is not mirrored; the next round reads the new one.
      return false;
    }
    bool remove_folder = false;
    if (auto failure = UpdateTaskInfo(st, remove_folder)) {
      Print("[" + d.gid + "]下载错误-[" + *failure + "]，");
      // Set only when ValidateFile refused the download. After a failed row update the files stay.
      if (remove_folder) RemoveTempFolder(d.parent);
      SetErrorStatus(*failure);
      return true;
    }
    const std::string word = Text(st, "status");
    if (word == "active" || word == "paused" || word == "waiting") return false;
    if (word == "error") {
      RemoveTempFolder(d.parent);
      SetErrorStatus(Text(st, "errorMessage"));
    } else if (word == "removed") {
      RemoveTempFolder(d.parent);
      d.status = 5;
      try {
        database::GetDB().Exec("update dravo_download set status=5 where id=?", d.id);
      } catch (const database::DatabaseError& e) {
        Print(std::string("无法更新离线下载状态，") + e.what());
      }
    } else if (word == "complete") {
      Print("下载完成");
      // Hands over the shared record itself, not a copy; the monitor ends right after and no
      // longer changes it.
      NewZhuancun(down_);
    } else {
      // The row already holds status 6 from UpdateTaskInfo; the monitor ends without touching the
      // folder.
      Print("下载任务[" + d.gid + "]返回未知状态信息[" + word + "]，");
    }
    return true;
  }

  // Mirrors the status into the record and the row, checks the room when the total changed and
  // tells the owner. The failure's text, if any; `remove_folder` when the download was refused.
  std::optional<std::string> UpdateTaskInfo(const json& st, bool& remove_folder) {
    auto& d = *down_;
    const long long old_total = d.totalsize;
    // An answer without a GID must not wipe the known one, which the next read needs.
    d.gid = Text(st, "gid").empty() ? d.gid : Text(st, "gid");
    // An ended download's status reaches the row only with its outcome (the error text written, the
    // folder gone), so a reader never sees "failed" without its reason; the mirror leaves the
    // status column alone then, as a cancel may have written it already.
    d.status = StatusCode(Text(st, "status"));
    const bool ended = d.status == 3 || d.status == 5;
    // A missing key becomes a null value, which ToInt turns into 0.
    d.totalsize = ToInt(st.value("totalLength", json()));
    d.downloadedsize = ToInt(st.value("completedLength", json()));
    d.parent = Text(st, "dir");
    d.speed = ToInt(st.value("downloadSpeed", json()));
    d.attrs = Kept(st).dump();
    try {
      if (ended) {
        database::GetDB().Exec(
            "update dravo_download set gid=?,totalsize=?,downloadedsize=?,parent=?,speed=?,attrs=? where id=?", d.gid,
            d.totalsize, d.downloadedsize, d.parent, d.speed, d.attrs, d.id);
      } else {
        database::GetDB().Exec(
            "update dravo_download set gid=?,status=?,totalsize=?,downloadedsize=?,parent=?,speed=?,attrs=? where id=?",
            d.gid, d.status, d.totalsize, d.downloadedsize, d.parent, d.speed, d.attrs, d.id);
      }
    } catch (const database::DatabaseError& e) {
      return std::string(e.what());
    }
    // The size is often unknown at first: 0 to 0 skips the check, 0 to 734003200 runs it. Later
    // reads with the same total skip it, which saves a database query per round.
    if (old_total != d.totalsize) {
      Print("判断容量 " + std::to_string(old_total) + " " + std::to_string(d.totalsize));
      if (auto refused = ValidateFile(st)) {
        WithClient([&](RPCService& c) {
          try {
            // An error here is ignored because the download is refused either way, and the caller
            // removes the folder and writes the reason.
            c.Cancel(d.gid);
          } catch (const RpcError&) {
          }
        });
        remove_folder = true;
        return refused;
      }
    }
    SendNotice(d, {{"id", d.id},
                   {"gid", d.gid},
                   {"total", d.totalsize},
                   {"downloaded", d.downloadedsize},
                   {"parent", d.parent},
                   {"speed", d.speed},
                   {"status", d.status},
                   {"zcstatus", 0},
                   {"upspeed", Text(st, "uploadSpeed")},
                   {"uplength", Text(st, "uploadLength")}});
    return std::nullopt;
  }

  // The room and the names of the status just read.
  std::optional<std::string> ValidateFile(const json& st) {
    auto& d = *down_;
    long long room = 0;
    try {
      room = FreeRoom(d.uid, d.driveid);
    } catch (const database::DatabaseError& e) {
      return std::string(e.what());
    }
    Print("剩余容量 " + std::to_string(room) + " 下载大小 " + std::to_string(d.totalsize));
    // A download that fills the room exactly still passes.
    if (room < d.totalsize) return std::string("存储空间容量不足");
    if (st.contains("files") && st["files"].is_array())
      for (const auto& f : st["files"]) {
        // Files the user left out of a torrent are not fetched, so their names do not matter.
        if (!f.is_object() || Text(f, "selected") != "true") continue;
        std::string path = Text(f, "path");
        if (path.empty() || path.rfind("[METADATA]", 0) == 0) continue;  // not yet named
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as
        // the name.
        const std::string base = path.substr(path.rfind('/') + 1);
        if (!utils::ValidateFileName(base)) return std::string("文件名错误");
      }
    return std::nullopt;
  }

  void SetErrorStatus(const std::string& err) {
    auto& d = *down_;
    d.status = 3;
    d.error = err;
    try {
      // If this write fails, the error is only printed and the monitor still ends; the record in
      // memory holds the error, the row does not.
      database::GetDB().Exec("update dravo_download set status=3,error=? where id=?", d.error, d.id);
    } catch (const database::DatabaseError& e) {
      Print(std::string("无法更新离线下载状态，") + e.what());
    }
  }

  std::shared_ptr<models::Download> down_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<Wake> wake_;
  int retried_ = 0;
};

}  // namespace

std::optional<std::string> TempFolderName(const std::string& parent) {
  if (parent.empty()) return std::nullopt;
  const fs::path root = DownloadRoot();
  // Normalising resolves "." and ".." before the comparison, so with root /srv/downloadtmp the
  // path /srv/downloadtmp/17/../../etc becomes /srv/etc and is turned down, while
  // /srv/downloadtmp/17 gives "17".
  const fs::path p = fs::path(parent).lexically_normal();
  if (p.parent_path() != root) return std::nullopt;
  const std::string name = p.filename().string();
  // CreateURI names its folders with digits only, so another name beneath the root is not a
  // download's folder.
  if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return name;
}

void RemoveTempFolder(const std::string& parent) {
  auto name = TempFolderName(parent);
  if (!name) return;
  // Removal starts from the root and the checked name, not from the text kept in the row.
  if (auto err = utils::RemoveAllBeneath(DownloadRoot(), *name))
    Print("无法删除离线下载临时目录[" + parent + "], " + *err);
}

long long FreeRoom(long long uid, long long driveid) {
  auto& db = database::GetDB();
  auto row = db.QueryOne("select capacity,addition from dravo_drive where id=?", driveid);
  // A missing drive counts as capacity 0.
  const long long capacity = row ? row->Int("capacity") + row->Int("addition") : 0;
  return capacity - models::GetHasUseed(db, std::to_string(uid), std::to_string(driveid));
}

void SendNotice(const models::Download& d, const json& data) {
  hub::SendAria2Progress(std::to_string(d.uid), data);
}

void NewMonitor(const models::Download& down) {
  if (down.aid != 0) return;
  // The monitor works on its own copy of the row, so the caller's record may go away.
  auto m = std::make_shared<Monitor>(std::make_shared<models::Download>(down), Interval());
  // Subscribed before the task starts, so an event arriving in between stays pending in the Wake.
  // If the task cannot be started, Loop never runs to unsubscribe, and it is done here instead.
  TheNotifier().Subscribe(m->wake(), down.gid);
  if (!tasks::Background().Spawn("aria2 monitor " + down.gid, [m](const tasks::StopToken& stop) { m->Loop(stop); }))
    TheNotifier().Unsubscribe(down.gid);
}

}  // namespace dravo::controller::apis::aria2::engine
