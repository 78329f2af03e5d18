/*
 * Turns a `dravo_ploy` row into the fields a OneDrive client is built from, and hands lists of
 * moves to a detached thread. PolicyFields links the two: OneDrivePolicy returns them only after a
 * client could be built, and the thread builds its own client from a copy.
 */
#include "controller/apis/filetree/onedrive.h"

#include <thread>

#include "controller/database/database.h"
#include "drive/logger/logger.h"
#include "router/http/context.h"

namespace dravo::controller::apis::filetree {

drive::onedrive::PolicyFields OneDrivePolicy(int64_t ployid) {
  std::optional<controller::database::Row> row;
  try {
    row = controller::database::GetDB().QueryOne(
        "select id,title,endpoint,name,domain,oddriver,odredirect,accesskeyid,accesskeysecret,bucket,path "
        "from dravo_ploy where id=?",
        ployid);
  } catch (const controller::database::DatabaseError& e) {
    DLOG_ERROR(std::string("获取策略错误: ") + e.what());
  }
  // A failed query leaves `row` empty, so it ends in the same error as an unknown id or a policy
  // of another kind.
  if (!row || row->Text("name") != "onedrive") throw router::HttpError("获取策略错误");
  drive::onedrive::PolicyFields p;
  p.id = row->Int("id");
  p.endpoint = row->Text("endpoint");
  p.domain = row->Text("domain");
  p.oddriver = row->Text("oddriver");
  p.accesskeyid = row->Text("accesskeyid");
  p.accesskeysecret = row->Text("accesskeysecret");
  p.bucket = row->Text("bucket");
  p.odredirect = row->Text("odredirect");
  p.path = row->Text("path");
  std::string err;
  // This client only proves that the fields are usable and is dropped at once.
  if (!drive::onedrive::NewClient(p, err)) {
    DLOG_ERROR("无法初始化 OneDrive 客户端: " + err);
    throw router::HttpError("无法初始化 OneDrive 客户端");
  }
  return p;
}

void StartOneDriveMoves(const drive::onedrive::PolicyFields& policy, std::vector<OneDriveMove> moves) {
  if (moves.empty()) return;
  // Everything is captured by value because the detached thread can outlive the caller's
  // arguments.
  std::thread([policy, moves = std::move(moves)] {
    std::string err;
    auto client = drive::onedrive::NewClient(policy, err);
    if (!client) {
      DLOG_ERROR("无法初始化 OneDrive 客户端: " + err);
      return;
    }
    // The client offers no item move yet: the items stay where they are and keep their `object`.
    for (const auto& m : moves) DLOG_ERROR("OneDrive 移动未执行: " + m.from + " -> " + m.parent + "/" + m.name);
  }).detach();
}

}  // namespace dravo::controller::apis::filetree
