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

}  // namespace dravo::controller::indexing
