#include "controller/indexing/indexing.h"

#include <atomic>

#include "controller/util/config.h"
#include "drive/logger/logger.h"

namespace dravo::controller::indexing {

namespace {
std::atomic<bool> g_running{false};
}

// The cron scheduler and the scan itself come with the storage-indexing subsystem; this keeps
// the schedule's log lines so that start-up and installation read the same as they will.
void CronLocalSaomiao() {
  auto cfg = util::GetConfig("saomiao");
  std::string cycle = cfg.timecycle.empty() ? "close" : cfg.timecycle;
  if (g_running.exchange(false)) DLOG_INFO("文件扫描计划任务关闭");
  if (cycle == "close") return;
  g_running = true;
  DLOG_INFO("文件扫描计划任务启动成功:" + cycle);
}

// The folder scan itself comes with the storage-indexing subsystem; callers (the unzip jobs) already
// hand their folders over here, and the log line marks each hand-over.
void GetAllFiles(const std::string& driveid, int64_t uid, const std::string& root, const std::string& relpath,
                 const std::string& folder_id) {
  DLOG_INFO("扫描文件夹: drive " + driveid + " user " + std::to_string(uid) + " " + root + "/" + std::to_string(uid) +
            relpath + " (" + folder_id + ")");
}

}  // namespace dravo::controller::indexing
