// Download control: resume, pause, cancel (or clear away), choose torrent files, retry a transfer.
#include <functional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/apis/aria2/aria2.h"
#include "controller/apis/aria2/common.h"
#include "controller/apis/aria2/engine/aria2.h"
#include "controller/apis/aria2/engine/engine.h"
#include "controller/apis/aria2/nodes/a2server.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/aria2/caller.h"
#include "log/logger.h"
#include "router/context.h"
#include "router/request.h"
#include "tasks/tasks.h"

namespace dravo::controller::apis::aria2 {

namespace {

using nodes::A2server;
using nlohmann::json;
using utils::HttpError;

// What start and pause differ in.
struct Family {
  const char* single_where;  // the single row's status
  const char* all_where;     // the rows of the all variant
  // Gives back the failure's text, or nullopt when the node took the command. The local member
  // below reports failure by throwing RpcError, which is why StartOrPause handles the two paths
  // differently.
  std::optional<std::string> (A2server::*node)(const std::string&);
  void (engine::RPCService::*local)(const std::string&);
  // The status a local row gets once aria2 has obeyed. On the node path StartOrPause leaves the
  // row untouched.
  int64_t to;
  const char* failed;
  const char* partly;
  // Sent when aria2 has already obeyed but the row's update failed, so the daemon's state is then
  // ahead of the table.
  const char* write_failed;
  const char* local_ok;
};

// Starting applies to paused rows (2) and turns them active (1).
const Family kStart{"status=2", "status=2", &A2server::Unpause, &engine::RPCService::UnPause, 1,
                    "开始下载失败", "部分开始失败", "开始下载成功，更新数据失败", "设置成功"};
// Pausing applies to waiting (0) and active (1) rows and turns them to 2.
const Family kPause{"status<2", "status<2", &A2server::Pause, &engine::RPCService::Pause, 2,
                    "暂停下载失败", "部分暂停失败", "任务暂停成功，更新数据失败", "暂停成功"};

// `where` is pasted into the statement as it stands, so pass only literals from this file; values
// belong in bound parameters. The uid condition keeps the result to the user's own rows.
std::vector<models::Download> Rows(const std::string& where, int64_t uid) {
  return database::OrFail("获取信息失败", [&] {
    return database::GetDB().Select<models::Download>("select * from dravo_download where uid=? and " + where, uid);
  });
}

// nullopt covers an unknown id, another user's row and a row in the wrong state alike, so callers
// answer them with one message. A `where` of "1=1" lifts the state condition.
std::optional<models::Download> One(const std::string& where, int64_t uid, int64_t id) {
  return database::OrFail("获取信息失败", [&] {
    return database::GetDB().Get<models::Download>(
        "select * from dravo_download where uid=? and id=? and " + where, uid, id);
  });
}

// The online nodes among the remote rows, each addressed once with an empty download (all of the
// user's downloads on it); the first failing node ends the request with `failed`.
void AllOnNodes(const std::vector<models::Download>& rows, const std::string& uid, const char* failed,
                const std::function<std::optional<std::string>(A2server&)>& command) {
  // The set folds rows into nodes: aids 3, 3, 7 and 0 give {3, 7}, so node 3 is commanded once and
  // the local row is left to the caller.
  std::set<int64_t> aids;
  for (const auto& r : rows)
    if (r.aid > 0) aids.insert(r.aid);
  if (aids.empty()) return;
  std::vector<models::Aria2list> nodes;
  database::OrFail("获取远程节点失败", [&] {
    std::vector<database::Value> ids(aids.begin(), aids.end());
    // An offline node is left out without an error, so its rows stay as they are and the request
    // goes on.
    for (const auto& r : database::GetDB().QueryValues(
             "select * from dravo_aria2 where online=1 and id in (" + database::Placeholders(ids.size()) + ") order by id",
             ids)) {
      models::Aria2list n;
      FromRow(r, n);
      nodes.push_back(std::move(n));
    }
  });
  for (const auto& n : nodes) {
    A2server a(n, models::Download{});
    // Nodes before the failing one have already carried out the command; nothing is rolled back.
    if (auto err = command(a)) throw HttpError(failed, *err);
  }
}

// `set` is the head of the statement, either "update ... set ..." or "delete from ...", and the
// where clause is added here. An empty id list does nothing and counts as success.
void WriteRows(const std::string& set, int64_t uid, const std::vector<int64_t>& ids, const char* failed) {
  if (ids.empty()) return;
  // Values must follow the order of the placeholders, the uid first and then the ids: uid 7 with
  // ids 4 and 9 binds 7, 4, 9.
  std::vector<database::Value> p{uid};
  p.insert(p.end(), ids.begin(), ids.end());
  database::OrFail(failed, [&] {
    database::GetDB().ExecValues(
        set + " where uid=? and id in (" + database::Placeholders(ids.size()) + ")", p);
  });
}

// With an id it acts on that one row, without one on the user's rows that match `all_where`. In
// both cases aria2 or the node is asked first and local rows are written afterwards, so a refused
// command never changes a status.
void StartOrPause(router::Context& c, const Family& f) {
  const int64_t uid = router::UserID(c);
  const std::string uids = std::to_string(uid);
  const json body = router::BindTextMap(c, "参数错误");
  const std::string id = router::Text(body, "id");
  if (!id.empty()) {
    auto row = One(f.single_where, uid, router::ParseId(id));
    if (!row) throw HttpError("获取信息失败");
    if (row->aid > 0) {
      auto node = OnlineNode(row->aid);
      if (!node) throw HttpError("获取远程节点失败");
      // The member pointer picks Unpause or Pause on an A2server built for just this row and its
      // node.
      if (auto err = (A2server(*node, *row).*f.node)(uids)) throw HttpError(f.failed, *err);
      c.Envelope(1, "设置成功");
      return;
    }
    // The refusal is carried out of the callback as text, so that a false from WithClient keeps
    // its one meaning: there is no connection.
    std::string err;
    if (!engine::WithClient([&](engine::RPCService& s) {
          try {
            (s.*f.local)(row->gid);
          } catch (const engine::RpcError& e) {
            err = e.what();
          }
        }))
      throw HttpError("aria2连接错误");
    if (!err.empty()) throw HttpError(f.failed, err);
    WriteRows("update dravo_download set status=" + std::to_string(f.to), uid, {row->id}, f.write_failed);
    c.Envelope(1, f.local_ok);
    return;
  }
  const auto rows = Rows(f.all_where, uid);
  // Nodes go first; a failure there ends the request before a local download is touched.
  AllOnNodes(rows, uids, f.failed, [&](A2server& a) { return (a.*f.node)(uids); });
  std::vector<int64_t> done;
  bool failed = false, any_local = false;
  // The local daemon is needed only when a local row exists. Without this test a user with nothing
  // but remote downloads would get a connection error whenever the local aria2 is down.
  for (const auto& r : rows) any_local = any_local || r.aid <= 0;
  if (any_local) {
    if (!engine::WithClient([&](engine::RPCService& s) {
          for (const auto& r : rows) {
            if (r.aid > 0) continue;
            try {
              (s.*f.local)(r.gid);
              // Collects the ids aria2 accepted; a refused one is logged and the loop goes on with
              // the next row.
              done.push_back(r.id);
            } catch (const engine::RpcError& e) {
              DLOG_ERROR(std::string(f.partly) + " [" + r.gid + "] " + e.what());
              failed = true;
            }
          }
        }))
      throw HttpError("aria2连接错误");
  }
  if (failed) throw HttpError(f.partly);
  WriteRows("update dravo_download set status=" + std::to_string(f.to), uid, done, f.write_failed);
  c.Envelope(1, "设置成功");
}

}  // namespace

// A database failure is logged and then looks to callers the same as a missing or offline node.
std::optional<models::Aria2list> OnlineNode(int64_t aid) {
  try {
    return database::GetDB().Get<models::Aria2list>("select * from dravo_aria2 where id=? and online=1", aid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("远程下载节点: ") + e.what());
    return std::nullopt;
  }
}

// The removal is queued so the reply does not wait for a large folder to be deleted. The path is
// captured by value because the caller's row is gone by the time the task runs. Checking the name
// here as well gets a kept folder into the log, since RemoveTempFolder skips it silently.
void RemoveFolderLater(const std::string& parent) {
  if (!engine::TempFolderName(parent)) {
    DLOG_INFO("离线下载目录不在下载目录中, 保留: " + parent);
    return;
  }
  tasks::Background().Submit("aria2 folder " + parent,
                                    [parent](const tasks::StopToken&) { engine::RemoveTempFolder(parent); });
}

void SetAria2Start(router::Context& c) { StartOrPause(c, kStart); }
void SetAria2Pause(router::Context& c) { StartOrPause(c, kPause); }

// With an id it cancels that download, whatever its state, unless its transfer is running; without
// one it clears away the user's ended downloads. Remote rows go through their node, local ones
// through the shared client.
void SetAria2Cancel(router::Context& c) {
  const int64_t uid = router::UserID(c);
  const std::string uids = std::to_string(uid);
  const json body = router::BindTextMap(c, "参数错误");
  const std::string id = router::Text(body, "id");
  auto& db = database::GetDB();
  if (!id.empty()) {
    auto row = One("1=1", uid, router::ParseId(id));
    if (!row) throw HttpError("获取信息失败");
    // Its folder is still being read into the drive.
    if (row->status == 4 && row->zcstatus == 0) throw HttpError("取消下载失败", "transfer under way");
    if (row->aid > 0) {
      // With no online node to ask, the user can still get rid of the entry: the row is deleted
      // here and the reply says that the node failed.
      if (auto node = OnlineNode(row->aid)) {
        if (auto err = A2server(*node, *row).Cancel(uids)) throw HttpError("取消下载失败", *err);
        c.Envelope(1, "设置成功");
        return;
      }
      DLOG_INFO("远程下载节点不在线, 删除下载 " + std::to_string(row->id));
      WriteRows("delete from dravo_download", uid, {row->id}, "删除下载失败");
      c.Envelope(1, "删除成功，远程节点错误");
      return;
    }
    // Removed means aria2 stopped a live download, and the row stays with status 5. Forgotten
    // means aria2 no longer knows the GID, so just the row is deleted. ResultRemoved means the
    // download had already ended and its stored result was dropped, so the row and the folder both
    // go.
    enum { Removed, Forgotten, ResultRemoved } outcome = Removed;
    std::optional<HttpError> failure;
    if (!engine::WithClient([&](engine::RPCService& s) {
          try {
            // A probe whose answer is thrown away; it separates a GID aria2 does not know from
            // other errors before anything is removed.
            s.Call("aria2.tellStatus", json::array({row->gid}));
          } catch (const engine::RpcError& e) {
            DLOG_ERROR(std::string("取消下载: ") + e.what());
            if (e.NotFound()) outcome = Forgotten;
            else failure.emplace("取消下载失败", e.what());
            return;
          }
          try {
            s.Cancel(row->gid);
          } catch (const engine::RpcError& e) {
            DLOG_ERROR(std::string("取消下载: ") + e.what());
            try {
              // "aria2.remove" works on live downloads only. One that has completed, failed or
              // been removed keeps a result in aria2's memory, which this call drops.
              s.Call("aria2.removeDownloadResult", json::array({row->gid}));
              outcome = ResultRemoved;
            } catch (const engine::RpcError& e2) {
              failure.emplace("删除下载失败", e2.what());
            }
          }
        }))
      throw HttpError("aria2连接错误");
    if (failure) throw *failure;
    if (outcome == Forgotten) {
      WriteRows("delete from dravo_download", uid, {row->id}, "删除任务失败");
    } else if (outcome == Removed) {
      // The folder is not touched here; the monitor removes it when it reads "removed".
      WriteRows("update dravo_download set status=5", uid, {row->id}, "取消下载失败");
    } else {
      WriteRows("delete from dravo_download", uid, {row->id}, "删除下载失败");
      // Queued after the delete, so if the delete throws, the files stay in place along with their
      // row.
      RemoveFolderLater(row->parent);
    }
    c.Envelope(1, "任务已删除");
    return;
  }
  // Finished, failed and removed downloads, but none whose transfer is under way.
  const auto rows = Rows("status>2 and not (status=4 and zcstatus=0)", uid);
  AllOnNodes(rows, uids, "取消下载失败", [&](A2server& a) { return a.Cancel(uids); });
  std::vector<int64_t> gone;
  std::vector<std::string> folders;
  bool failed = false, any_local = false;
  for (const auto& r : rows) any_local = any_local || r.aid <= 0;
  if (any_local) {
    if (!engine::WithClient([&](engine::RPCService& s) {
          for (const auto& r : rows) {
            if (r.aid > 0) continue;
            try {
              s.Call("aria2.tellStatus", json::array({r.gid}));
            } catch (const engine::RpcError& e) {
              DLOG_ERROR(std::string("取消下载: ") + e.what());
              // A forgotten GID counts as cleared, but its folder is not queued; `folders` holds
              // only those whose result was dropped just now.
              if (e.NotFound()) gone.push_back(r.id);
              else failed = true;
              continue;
            }
            try {
              s.Call("aria2.removeDownloadResult", json::array({r.gid}));
              gone.push_back(r.id);
              folders.push_back(r.parent);
            } catch (const engine::RpcError& e) {
              DLOG_ERROR(std::string("取消下载: ") + e.what());
              failed = true;
            }
          }
        }))
      throw HttpError("aria2连接错误");
  }
  if (failed) throw HttpError("部分删除失败");
  WriteRows("delete from dravo_download", uid, gone, "删除任务失败");
  for (const auto& f : folders) RemoveFolderLater(f);
  (void)db;
  c.Envelope(1, "设置成功");
}

// Sets which files of a multi-file torrent are fetched. The body is read as plain JSON because
// "fileids" is an array, and it is checked in full before the row is looked up.
void SetAria2Select(router::Context& c) {
  const int64_t uid = router::UserID(c);
  json body;
  if (!c.BindJSON(body) || !body.is_object()) throw HttpError(400, -1, "参数错误");
  auto id = body.find("id");
  auto files = body.find("fileids");
  if (id == body.end() || !id->is_string() || id->get<std::string>().empty() || files == body.end() ||
      !files->is_array() || files->empty())
    throw HttpError("参数错误");
  std::vector<std::string> fileids;
  for (const auto& f : *files) {
    if (!f.is_string()) throw HttpError("参数错误");
    fileids.push_back(f.get<std::string>());
  }
  // Only aria2's file indexes reach "select-file".
  if (!nodes::DecimalIndexes(fileids)) throw HttpError("参数错误");
  auto row = One("1=1", uid, router::ParseId(id->get<std::string>()));
  if (!row) throw HttpError("信息错误");
  // With exceptions switched off, broken or empty text gives a discarded value, which is not an
  // object and so ends at the next test.
  const json st = json::parse(row->attrs, nullptr, false);
  if (!st.is_object()) throw HttpError("信息错误");
  // `st` is const, and operator[] on a const json must not be given a missing key, so contains()
  // has to come first.
  const bool multi = st.contains("bittorrent") && st["bittorrent"].is_object() &&
                     st["bittorrent"].value("mode", "") == "multi";
  // Only active (1) and paused (2) downloads accept a new selection.
  if (!multi || (row->status != 1 && row->status != 2)) throw HttpError("此下载无法选择文件");
  if (row->aid > 0) {
    auto node = OnlineNode(row->aid);
    if (!node) throw HttpError("获取远程下载配置失败");
    if (auto err = A2server(*node, *row).Select(std::to_string(uid), fileids)) throw HttpError("选择文件失败", *err);
    c.Envelope(1, "设置成功");
    return;
  }
  std::vector<int> indexes;
  for (const auto& f : fileids) indexes.push_back(std::stoi(f));
  // Tells aria2's refusal, where `ok` stays false, from a missing connection, where WithClient
  // returns false.
  bool ok = false;
  std::string err;
  if (!engine::WithClient([&](engine::RPCService& s) {
        try {
          s.Select(row->gid, indexes);
          ok = true;
        } catch (const engine::RpcError& e) {
          err = e.what();
        }
        if (ok) c.Envelope(1, "操作成功");
      }))
    throw HttpError("aria2连接错误");
  if (!ok) throw HttpError("操作失败", err);
}

// Starts a finished download's transfer again. Status 4 with zcstatus 3 is the one state it
// accepts.
void RetryAria2Zhuancun(router::Context& c) {
  const int64_t uid = router::UserID(c);
  const json body = router::BindTextMap(c, "参数错误");
  const std::string id = router::Text(body, "id");
  if (id.empty()) throw HttpError("参数错误");
  auto row = One("zcstatus=3 and status=4", uid, router::ParseId(id));
  if (!row) throw HttpError("获取信息失败");
  if (row->aid > 0) {
    auto node = OnlineNode(row->aid);
    if (!node) throw HttpError("获取远程下载配置失败");
    if (auto err = A2server(*node, *row).Rezhuancun(std::to_string(uid))) throw HttpError("转存文件失败", *err);
    c.Envelope(1, "提交成功");
    return;
  }
  // Only the request that turns the row back starts a transfer.
  int64_t changed = 0;
  database::OrFail("提交失败", [&] {
    // The state is tested again inside the update because two requests may both have read zcstatus
    // 3. The first changes one row and goes on; the second changes none and ends with an error.
    changed = database::GetDB()
                  .Exec("update dravo_download set zcstatus=0 where id=? and uid=? and status=4 and zcstatus=3", row->id,
                        uid)
                  .affected;
  });
  if (changed == 0) throw HttpError("获取信息失败");
  // The record was read before the update and still says 3; NewZhuancun ignores a row whose
  // zcstatus is not 0.
  row->zcstatus = 0;
  engine::NewZhuancun(*row);
  c.Envelope(1, "提交成功");
}

}  // namespace dravo::controller::apis::aria2
