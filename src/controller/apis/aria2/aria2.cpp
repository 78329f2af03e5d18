// Download requests, their list and the local daemon's test.
#include "controller/apis/aria2/aria2.h"

#include <ctime>

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <nlohmann/json.hpp>

#include "controller/apis/aria2/common.h"
#include "controller/apis/aria2/engine/aria2.h"
#include "controller/apis/aria2/nodes/a2server.h"
#include "controller/apis/common.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/aria2/caller.h"
#include "files/access/drive.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "router/context.h"
#include "router/request.h"
#include "settings/config.h"
#include "utils/paging.h"

namespace dravo::controller::apis::aria2 {

namespace {

using nlohmann::json;
using utils::HttpError;

// State of one add request: AddNewDownload fills the uid and the four strings before it calls Add,
// and Insert writes them to the row. Add does no checking of its own, so dst must already be the
// folder's path and driveid a drive loaded for this user.
struct AddURLService {
  int64_t uid = 0;
  std::string driveid, url, dst, pfileid;

  // One download of `src` into the drive: a node for a drive that is not on local disk while one
  // is online, else the local daemon. Throws HttpError with the reply's message.
  void Add(const std::string& src, int64_t type, const models::Drive& drive) {
    auto& db = database::GetDB();
    std::optional<models::Aria2list> node;
    if (files::stores::drivecommon::ParseStoreKind(drive.type) != files::stores::drivecommon::StoreKind::Local) {
      try {
        // Online nodes are tried by lowest fuzai, with the lower id breaking a tie. A failed read
        // is only logged: node stays empty and the download goes to the local daemon.
        node = db.Get<models::Aria2list>("select * from dravo_aria2 where online=1 order by fuzai asc, id asc limit 1");
      } catch (const database::DatabaseError& e) {
        DLOG_ERROR(std::string("远程下载节点: ") + e.what());
      }
    }
    const int64_t now = std::time(nullptr);
    if (node) {
      // On the node route the row comes first, with an empty gid and the node's id in aid, because
      // A2server is built from the stored row.
      const int64_t id = Insert(src, type, "", node->id, now);
      auto row = ReadBack(id);
      if (auto err = nodes::A2server(*node, row, drive).Add()) {
        // No waiting row is left behind for a download the node never took.
        try {
          // A failure of this update is only logged, so the caller still gets the node's own error
          // and not a database one.
          db.Exec("update dravo_download set status=3,error=? where id=? and uid=?", *err, id, uid);
        } catch (const database::DatabaseError& e) {
          DLOG_ERROR(std::string("添加下载失败: ") + e.what());
        }
        throw HttpError(*err);
      }
      return;
    }
    std::string gid, failure;
    const bool have = engine::WithClient([&](engine::RPCService& c) {
      try {
        // RpcError is caught inside the callback, which keeps a refused download (failure set)
        // apart from WithClient returning false.
        gid = c.CreateURI({src});
      } catch (const engine::RpcError& e) {
        failure = e.what();
      }
    });
    if (!have) throw HttpError("aria2错误,请前往基本设置重新保存aria2配置或者重启应用");
    // An empty gid counts as a failure even without an exception. The local route inserts its row
    // only after this check, so a refused download leaves no row behind.
    if (!failure.empty() || gid.empty()) throw HttpError("任务创建失败", failure);
    engine::NewMonitor(ReadBack(Insert(src, type, gid, 0, now)));
  }

 private:
  // Stores a row with status 0 and empty attrs and error, and returns its id. aid is the node's
  // id, or 0 for the local daemon, whose gid is known by then.
  int64_t Insert(const std::string& src, int64_t type, const std::string& gid, int64_t aid, int64_t now) {
    return database::OrFail("添加下载失败", [&] {
      return database::GetDB()
          .Exec("insert into dravo_download (uid,driveid,status,type,src,gid,pfileid,dst,addtime,attrs,error,aid) "
                "values (?,?,0,?,?,?,?,?,?,'','',?)",
                uid, router::ParseId(driveid), type, src, gid, pfileid, dst, now, aid)
          .last_insert_id;
    });
  }
  models::Download ReadBack(int64_t id) {
    if (auto d = database::OrFail("添加下载失败", [&] {
          return database::GetDB().Get<models::Download>("select * from dravo_download where id=? and uid=?", id, uid);
        }))
      return *d;
    throw HttpError("添加下载失败", "the new download row is missing");
  }
};

// aria2's status object with every key, empty where `attrs` has nothing.
json StatusInfo(const std::string& attrs) {
  // This table fixes the result's shape: its keys are the only ones copied from attrs at the top
  // level, and each default's type is the type a value must have.
  json info = {{"gid", ""},           {"status", ""},         {"totalLength", ""},  {"completedLength", ""},
               {"uploadLength", ""},  {"bitfield", ""},       {"downloadSpeed", ""}, {"uploadSpeed", ""},
               {"infoHash", ""},      {"numSeeders", ""},     {"seeder", ""},       {"pieceLength", ""},
               {"numPieces", ""},     {"connections", ""},    {"errorCode", ""},    {"errorMessage", ""},
               {"followedBy", json::array()}, {"belongsTo", ""}, {"dir", ""},       {"files", json::array()},
               {"bittorrent", {{"announceList", json::array()}, {"comment", ""}, {"creationDate", 0}, {"mode", ""},
                               {"info", {{"name", ""}}}}}};
  if (attrs.empty()) return info;
  // With exceptions switched off, malformed text parses to a discarded value, which is not an
  // object, so the defaults are returned.
  const json st = json::parse(attrs, nullptr, false);
  if (!st.is_object()) return info;
  for (auto& [k, v] : info.items()) {
    auto it = st.find(k);
    // A missing key or one of another type keeps its default: {"gid":"ab","connections":3} gives
    // gid "ab" but connections "", since 3 is not a string.
    if (it == st.end() || it->type() != v.type()) continue;
    if (k == "bittorrent") {
      // Merged key by key, so a status that carries only announceList still returns mode and
      // comment as empty strings.
      for (auto& [bk, bv] : v.items())
        if (it->contains(bk) && (*it)[bk].type() == bv.type()) bv = (*it)[bk];
    } else {
      v = *it;
    }
  }
  return info;
}

}  // namespace

// Checks the members, the drive and the folder before the first Add, then submits the url text
// line by line. An HttpError from one line ends the request: later lines are not tried, and
// downloads already added stay.
void AddNewDownload(router::Context& c) {
  AddURLService req;
  req.uid = router::UserID(c);
  json body;
  std::string why;
  if (!c.ShouldBindJSON(body, &why) || !body.is_object()) throw HttpError("添加下载失败", why);
  const std::initializer_list<std::pair<const char*, std::string*>> members = {
      {"driveid", &req.driveid}, {"url", &req.url}, {"dst", &req.dst}, {"pfileid", &req.pfileid}};
  for (auto [key, field] : members) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string() || it->get<std::string>().empty())
      throw HttpError("添加下载失败", std::string("bad member ") + key);
    *field = it->get<std::string>();
  }
  std::optional<models::Drive> drive;
  try {
    drive = files::access::LoadDrive(req.uid, router::ParseId(req.driveid));
  } catch (const database::DatabaseError& e) {
    // drive stays empty here, so a database error and a drive that was not found give the same
    // reply.
    DLOG_ERROR("add download: drive " + req.driveid + ": " + e.what());
  }
  if (!drive) throw HttpError("获取存储空间失败");
  // The target is a live folder of that drive, and the path kept with the download is its own.
  const auto scope = files::tree::TreeScope::Personal(req.uid, *drive);
  std::optional<files::tree::Target> target;
  database::OrFail("添加下载失败", [&] { target = files::tree::LiveFolder(database::GetDB(), scope, req.pfileid); });
  // A root folder with an empty path is written as "/"; the client's dst has to agree with the
  // folder found through pfileid.
  const std::string path = target ? (target->path.empty() ? "/" : target->path) : "";
  if (!target || (req.dst != path && !(path == "/" && req.dst.empty())))
    throw HttpError("添加下载失败", "target folder " + req.pfileid + " / " + req.dst);
  req.dst = path;
  // Splits on newlines and skips empty lines: "a\n\nb" yields "a" from 0, nothing from 2 and "b"
  // from 3. The last piece has no newline after it, so the loop ends after handling it.
  size_t at = 0;
  for (;;) {
    const size_t nl = req.url.find('\n', at);
    const std::string line = req.url.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty()) req.Add(line, 0, *drive);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  c.Envelope(1, "添加下载成功");
}

void GetAria2List(router::Context& c) {
  const int64_t uid = router::UserID(c);
  const FileReq req = BindFileReq(c);
  std::string where = "dl.uid=?";
  // A row with status 4 counts as done only once zcstatus is 1; with zcstatus 0 it is still listed
  // as downloading. Any other type value filters by user alone.
  if (req.type == "downloading") where += " and (dl.status<4 or (dl.status=4 and dl.zcstatus<>1))";
  else if (req.type == "done") where += " and dl.status=4 and dl.zcstatus=1";
  // A zero or negative limit becomes 50, and the offset is computed from this corrected value so
  // that pages line up with the query.
  const int64_t limit = req.limit > 0 ? req.limit : 50;
  const int64_t offset = utils::PageOffset(req.page, limit);
  std::vector<models::Download> rows;
  database::OrFail("获取失败", [&] {
    // The inner join leaves out downloads whose drive row is gone. Only fixed text is joined into
    // the SQL; the values are bound.
    rows = database::GetDB().Select<models::Download>(
        "select dl.*, d.name as drivename from dravo_download dl inner join dravo_drive d on d.id=dl.driveid where " +
            where + " order by dl.status asc, dl.addtime desc limit ? offset ?",
        uid, limit, offset);
  });
  json data = json::array();
  for (auto& r : rows) {
    // attrs must be read before it is cleared; the reply then carries the normalised statusinfo in
    // place of the raw text.
    r.statusinfo.text = StatusInfo(r.attrs).dump();
    r.attrs.clear();
    json row = r;
    row["users"] = nullptr;  // no owner record is filled here
    data.push_back(std::move(row));
  }
  c.Envelope(1, "获取成功", data);
}

void TestAria2Rpc(router::Context& c) {
  const auto cfg = settings::GetConfig().aria2;
  // A fresh install has no daemon address: say which setting is missing rather than that the
  // connection failed.
  if (cfg.rpcurl.empty()) throw HttpError("还没有设置 aria2 的 RPC 地址：请在 基本设置 › 离线下载 中填写");
  std::string url;
  try {
    Poco::URI u(cfg.rpcurl);
    // Only the path is replaced: a configured path of /rpc becomes /jsonrpc, while host and port
    // stay as set.
    u.setPath("/jsonrpc");
    url = u.toString();
  } catch (const Poco::Exception& e) {
    throw HttpError("无法解析 aria2 RPC 服务地址", e.displayText());
  }
  engine::RPCService test;
  // A result that tests true means failure here. The client is local to this test, separate from
  // the engine's own.
  if (test.NewRPCService(url, cfg.token, 5, {})) throw HttpError("无法初始化连接");
  json version;
  try {
    version = test.Call("aria2.getVersion");
  } catch (const engine::RpcError& e) {
    throw HttpError("无法请求 RPC 服务", e.what());
  }
  // The order of the tests matters: indexing a non-object by key, or reading a non-string as a
  // string, would throw. Other shapes become empty text and are refused below.
  const std::string text = version.is_object() && version.contains("version") && version["version"].is_string()
                               ? version["version"].get<std::string>()
                               : "";
  if (text.empty()) throw HttpError("RPC 服务返回非预期响应");
  test.Close();
  // Reached only after the daemon has answered with a version; a failed test leaves earlier by
  // exception and does not call Init.
  engine::Init(true);
  c.Envelope(1, "", text);
}

}  // namespace dravo::controller::apis::aria2
