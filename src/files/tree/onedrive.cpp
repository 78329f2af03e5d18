/*
 * Renames and moves OneDrive items to match rows that have already changed, and writes each item's
 * resulting path back into its row. The moves of one list share one copy of the client and run
 * strictly in list order, on the background task or on the caller's thread. Nobody waits for the
 * result of a single move, so a failure ends in the log and the next move still runs.
 */
#include "files/tree/onedrive.h"

#include "database/database.h"
#include "database/unit.h"
#include "drive/request/context.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/stores/stores.h"
#include "log/logger.h"
#include "router/context.h"
#include "tasks/tasks.h"

namespace dravo::files::tree {

std::unique_ptr<drive::onedrive::Client> OneDriveClient(int64_t ployid) {
  const auto ploy = database::OrFail("获取策略错误", [&] {
    return database::GetDB().Get<models::Ploy>("select * from dravo_ploy where id=?", ployid);
  });
  // A missing policy and one of another kind get the same answer.
  if (!ploy || files::stores::drivecommon::ParseStoreKind(ploy->name) != files::stores::drivecommon::StoreKind::OneDrive)
    throw utils::HttpError("获取策略错误");
  return files::stores::stores::OneDrive(*ploy);
}

void MoveOneDriveItem(drive::onedrive::Client& client, const drive::request::Context& ctx, const OneDriveMove& m) {
  const std::string object =
      m.rename ? client.RenameItem(ctx, m.from, m.parent, m.name) : client.MoveItem(ctx, m.from, m.parent, m.name);
  namespace db = database;
  try {
    // The two tables number their rows independently, so libid has to decide which one rowid
    // belongs to.
    if (m.libid <= 0)
      db::GetDB().Exec("update dravo_files set object=? where id=?", object, m.rowid);
    else
      db::GetDB().Exec("update dravo_libfiles set object=? where id=? and libid=?", object, m.rowid, m.libid);
  } catch (const db::DatabaseError& e) {
    // The item has already moved on the drive here; only the row still holds its former object.
    throw drive::onedrive::Error(e.what());
  }
}

void StartOneDriveMoves(const drive::onedrive::Client& client, std::vector<OneDriveMove> moves, bool now) {
  if (moves.empty()) return;
  // The task can outlive the caller's client, hence the copy. Holding it by shared pointer also
  // gives the const lambda a client it may modify.
  auto mine = std::make_shared<drive::onedrive::Client>(client);
  auto run = [mine, moves = std::move(moves)](const tasks::StopToken& stop) {
    const drive::request::Context ctx;
    for (const auto& m : moves) {
      if (stop.stopping()) {
        DLOG_ERROR("OneDrive " + std::string(m.rename ? "重命名" : "移动") + "未完成 (服务停止): " + m.from + " -> " +
                   m.parent + "/" + m.name);
        // Goes on instead of leaving the loop, so that each move left undone gets its own log
        // line.
        continue;
      }
      try {
        MoveOneDriveItem(*mine, ctx, m);
      } catch (const std::exception& e) {
        DLOG_ERROR("OneDrive " + std::string(m.rename ? "重命名" : "移动") + "失败: " + m.from + " -> " + m.parent +
                   "/" + m.name + ": " + e.what());
      }
    }
  };
  // The rows have moved already: a refused job runs on the caller's thread instead.
  if (now || !tasks::Background().Submit("onedrive moves", run)) run(tasks::StopToken());
}

}  // namespace dravo::files::tree
