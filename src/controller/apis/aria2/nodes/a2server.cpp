/*
 * Sends a single gRPC command to a remote download node and, where the command changes a
 * download's state, copies the node's answer into the local rows. Each operation builds its
 * request and hands Invoke a lambda; Invoke dials, attaches the node's token, sets the deadline
 * and turns a failed call into text. The operation then looks at the response's own `ok`, since a
 * call can succeed while the node refuses. Add and Select end there; the other four go through
 * Command, which updates the database after the node has agreed.
 */
#include "controller/apis/aria2/nodes/a2server.h"

#include <atomic>
#include <cstring>
#include <iostream>

#include "database/database.h"
#include "drive/aria2list/channel.h"
#include "log/logger.h"

namespace dravo::controller::apis::aria2::nodes {

namespace {


namespace client = drive::aria2list;


// Atomic, so the value can change while other threads make calls. Each call reads it once, so a
// change reaches later calls and not those already waiting.
std::atomic<long long> deadline_ms{30000};

// The limit of 18 digits keeps std::stoll within range: the largest value accepted,
// 999999999999999999, fits in an int64_t. Signs, blanks and the empty string are refused.
bool Decimal(const std::string& s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos;
}

// One unary call on a connection of its own. `call` makes the call on the stub.
template <class Fn>
std::optional<std::string> Invoke(const models::Aria2list& node, Fn call) {
  std::string err;
  auto chan = client::Dial(node.address, node.port, err);
  if (!chan) {
    std::cerr << "net.Connect err: " << err << std::endl;
    return err;
  }
  auto stub = service::Aria2Service::NewStub(chan);
  grpc::ClientContext ctx;
  client::Authorize(ctx, client::Authentication{node.token});
  // A gRPC deadline is a point in time, not a duration, so it is computed here for each call.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadline_ms.load()));
  // The call is synchronous, which is why the callers' lambdas may capture their request and
  // response by reference.
  const grpc::Status s = call(*stub, ctx);
  if (!s.ok()) {
    const std::string text = client::StatusText(s);
    DLOG_INFO("请求gRpc错误" + text);
    return text;
  }
  return std::nullopt;
}

}  // namespace

bool DecimalIndexes(const std::vector<std::string>& fileids) {
  if (fileids.empty()) return false;
  // The second test refuses zero in any spelling: "0" and "00" hold nothing but zeros, while "01"
  // passes.
  for (const auto& f : fileids)
    if (!Decimal(f) || f.find_first_not_of('0') == std::string::npos) return false;
  return true;
}

void SetCallDeadline(std::chrono::milliseconds deadline) { deadline_ms = deadline.count(); }

A2server::A2server(models::Aria2list node, models::Download down, models::Drive drive)
    : node_(std::move(node)), down_(std::move(down)), drive_(std::move(drive)) {}

std::optional<std::string> A2server::Add() {
  service::AddRequest req;
  auto* info = req.mutable_driveinfo();
  info->set_type(drive_.type);
  info->set_capacity(drive_.capacity);
  info->set_path(drive_.path);
  info->set_region(drive_.region);
  info->set_endpoint(drive_.endpoint);
  info->set_accesskeyid(drive_.accesskeyid);
  info->set_accesskeysecret(drive_.accesskeysecret);
  info->set_bucket(drive_.bucket);
  info->set_domain(drive_.domain);
  info->set_alc(drive_.alc);
  info->set_odredirect(drive_.odredirect);
  info->set_oddriver(drive_.oddriver);
  req.set_driveid(std::to_string(down_.driveid));
  req.set_url(down_.src);
  req.set_dst(down_.dst);
  req.set_pfileid(down_.pfileid);
  req.set_uid(std::to_string(down_.uid));
  // The row's id travels as `did`; the supervisor's Apply uses the `did` in a node's reports to
  // find the row again.
  req.set_did(std::to_string(down_.id));
  service::AddResponse resp;
  if (auto err = Invoke(node_, [&](service::Aria2Service::Stub& stub, grpc::ClientContext& ctx) {
        return stub.Add(&ctx, req, &resp);
      }))
    return err;
  if (!resp.ok()) return std::string("添加失败");
  return std::nullopt;
}

std::optional<std::string> A2server::Cancel(const std::string& uid) { return Command("Cancel", uid); }
std::optional<std::string> A2server::Pause(const std::string& uid) { return Command("Pause", uid); }
std::optional<std::string> A2server::Unpause(const std::string& uid) { return Command("Unpause", uid); }
std::optional<std::string> A2server::Rezhuancun(const std::string& uid) { return Command("Rezhuancun", uid); }

// `method` selects the stub call, the refusal text and the SQL. In all three places the last
// branch stands for Rezhuancun, so a new command needs its own branch in each.
std::optional<std::string> A2server::Command(const char* method, const std::string& uid) {
  service::CancelRequest req;
  // With id 42 the request carries did "42" and `all` false; with id 0 it carries no did and `all`
  // true.
  if (down_.id > 0) req.set_did(std::to_string(down_.id));
  req.set_all(down_.id <= 0);
  req.set_uid(uid);
  service::CancelResponse resp;
  const std::string m = method;
  if (auto err = Invoke(node_, [&](service::Aria2Service::Stub& stub, grpc::ClientContext& ctx) {
        if (m == "Cancel") return stub.Cancel(&ctx, req, &resp);
        if (m == "Pause") return stub.Pause(&ctx, req, &resp);
        if (m == "Unpause") return stub.Unpause(&ctx, req, &resp);
        return stub.Rezhuancun(&ctx, req, &resp);
      }))
    return err;
  if (!resp.ok()) {
    const char* fixed = m == "Cancel" ? "取消失败" : m == "Pause" ? "暂停失败" : m == "Unpause" ? "开始下载失败" : "提交转存失败";
    return fixed + resp.msg();
  }
  // Only rows of this user on this node, whatever ids the node names.
  std::vector<database::Value> params;
  if (!Decimal(uid)) return std::nullopt;
  // The order of the values follows the placeholders: uid, aid, then the ids. If the node answers
  // with "7", "x" and "9", the "x" is skipped, `ids` is 2 and the list gets two placeholders.
  params.emplace_back(static_cast<int64_t>(std::stoll(uid)));
  params.emplace_back(node_.id);
  size_t ids = 0;
  for (const auto& d : resp.dids())
    if (Decimal(d)) {
      params.emplace_back(static_cast<int64_t>(std::stoll(d)));
      ++ids;
    }
  // An empty `in ()` is not standard SQL, and with no usable id there is no row to change.
  if (ids == 0) return std::nullopt;
  std::string sql;
  if (m == "Cancel" && resp.truedelete()) sql = "delete from dravo_download";
  else if (m == "Cancel") sql = "update dravo_download set status=5";
  else if (m == "Pause") sql = "update dravo_download set status=2";
  else if (m == "Unpause") sql = "update dravo_download set status=1";
  else sql = "update dravo_download set zcstatus=0";
  sql += " where uid=? and aid=? and id in (" + database::Placeholders(ids) + ")";
  // The node has already carried out the command by now, so an error text from here means that the
  // rows were not updated, not that the node refused.
  try {
    database::GetDB().ExecValues(sql, params);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(e.what());
    return std::string(e.what());
  }
  return std::nullopt;
}

// `all` is fixed to false and `did` is always set, so unlike Command there is no form that covers
// every download of the user.
std::optional<std::string> A2server::Select(const std::string& uid, const std::vector<std::string>& fileids) {
  if (!DecimalIndexes(fileids)) return std::string("参数错误");
  service::SelectRequest req;
  req.set_did(std::to_string(down_.id));
  req.set_all(false);
  req.set_uid(uid);
  for (const auto& f : fileids) req.add_fileids(f);
  service::SelectResponse resp;
  if (auto err = Invoke(node_, [&](service::Aria2Service::Stub& stub, grpc::ClientContext& ctx) {
        return stub.Select(&ctx, req, &resp);
      }))
    return err;
  if (!resp.ok()) return "选择文件失败" + resp.msg();
  return std::nullopt;
}

}  // namespace dravo::controller::apis::aria2::nodes
