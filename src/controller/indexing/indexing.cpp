#include "controller/indexing/indexing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>
#include <unordered_set>
#include <vector>

#include "controller/indexing/cron.h"
#include "controller/indexing/sources.h"
#include "controller/indexing/walk.h"
#include "database/database.h"
#include "database/lease.h"
#include "drive/onedrive/client.h"
#include "drive/upyun/client.h"
#include "files/stores/stores/stores.h"
#include "files/tree/onedrive.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "models/share.h"
#include "models/storage.h"
#include "utils/error.h"
#include "settings/config.h"
#include "tasks/tasks.h"
#include "utils/paths.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::indexing {

namespace dc = files::stores::drivecommon;

namespace {

// The running schedule: one at most, replaced under `g_schedule_mu`.
struct Schedule {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};
std::mutex g_schedule_mu;
std::shared_ptr<Schedule> g_schedule;

// The keys ("drive 3", "library 5") of the walks queued or running, and the second in which the
// last walk of each key ended.
std::mutex g_walks_mu;
std::set<std::string> g_walks;
std::map<std::string, std::time_t> g_walk_ended;

// Returns once the clock has left the second in which the last walk of `key` ended. A removal
// pass keeps the rows written from the second of its listing on (uploads while the walk runs), so
// a listing must begin in a later second than every row the walk before it wrote, or a rescan
// right after a scan would keep the rows of what vanished in between. A clock stepped back waits
// no longer than two seconds.
void AfterLastWalk(const std::string& key) {
  std::time_t ended = 0;
  {
    std::lock_guard<std::mutex> lock(g_walks_mu);
    auto it = g_walk_ended.find(key);
    if (it == g_walk_ended.end()) return;
    ended = it->second;
  }
  for (int i = 0; i < 400 && std::time(nullptr) <= ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void RunSchedule(const std::shared_ptr<Schedule>& sched, const CronSchedule& cron, const tasks::StopToken& stop) {
  std::time_t next = cron.Next(std::time(nullptr));
  while (next != 0) {
    {
      std::unique_lock<std::mutex> lock(sched->mu);
      // Woken each second for the pool's stop.
      while (!sched->stop && !stop.stopping() && std::time(nullptr) < next)
        sched->cv.wait_for(lock, std::chrono::seconds(1));
      if (sched->stop || stop.stopping()) return;
    }
    // Every server keeps the schedule; the one holding the site lease runs it (a server alone
    // always does).
    if (database::RunsScheduledWork()) LocalSaomiao();
    next = cron.Next(std::max(next, std::time(nullptr)));
  }
}

}  // namespace

void CronLocalSaomiao() {
  auto cfg = settings::GetConfig();
  std::string cycle = cfg.timecycle.empty() ? "close" : cfg.timecycle;
  std::lock_guard<std::mutex> lock(g_schedule_mu);
  if (g_schedule) {
    {
      std::lock_guard<std::mutex> l(g_schedule->mu);
      g_schedule->stop = true;
    }
    g_schedule->cv.notify_all();
    g_schedule.reset();
    DLOG_INFO("文件扫描计划任务关闭");
  }
  if (cycle == "close") return;
  const auto cron = CronSchedule::Parse(cycle);
  if (!cron) {
    DLOG_ERROR("文件扫描计划任务启动失败: 无法识别的周期 " + cycle);
    return;
  }
  auto sched = std::make_shared<Schedule>();
  if (!tasks::Background().Spawn("scan schedule", [sched, c = *cron](const tasks::StopToken& stop) {
        RunSchedule(sched, c, stop);
      }))
    return;
  g_schedule = sched;
  DLOG_INFO("文件扫描计划任务启动成功:" + cycle);
}

bool StartWalk(const std::string& key, std::function<void()> walk) {
  {
    std::lock_guard<std::mutex> lock(g_walks_mu);
    if (!g_walks.insert(key).second) {
      DLOG_INFO("扫描已在进行: " + key);
      return false;
    }
  }
  auto done = [key](bool walked) {
    std::lock_guard<std::mutex> lock(g_walks_mu);
    g_walks.erase(key);
    if (walked) g_walk_ended[key] = std::time(nullptr);
  };
  const bool queued = tasks::Background().Submit("scan " + key, [key, walk = std::move(walk), done](const tasks::StopToken&) {
    struct Done {
      std::function<void(bool)> f;
      ~Done() { f(true); }
    } d{done};
    AfterLastWalk(key);
    walk();
  });
  if (!queued) done(false);
  return queued;
}

bool StartDriveWalk(int64_t driveid, int64_t uid, const std::string& root) {
  return StartWalk("drive " + std::to_string(driveid), [=] { GetAllFiles(std::to_string(driveid), uid, root, "/", "root"); });
}

static bool WalkRunning(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_walks_mu);
  return g_walks.count(key) > 0;
}

bool StartLibraryWalk(int64_t uid, const models::Library& lib) {
  const files::tree::TreeScope s = files::tree::TreeScope::Library(uid, lib);
  return StartWalk("library " + std::to_string(lib.id), [s] {
    auto src = LocalSource(s.root);
    Walk(s, *src, "", "root");
  });
}

bool StartLibraryScan(int64_t uid, const models::Library& lib, const dc::DriveInfo& store) {
  const files::tree::TreeScope s = files::tree::TreeScope::Library(uid, lib);
  const std::string key = "library " + std::to_string(lib.id);
  if (s.Local()) return StartLibraryWalk(uid, lib);
  if (s.OneDrive()) {
    std::shared_ptr<drive::onedrive::Client> client;
    try {
      client = files::tree::OneDriveClient(lib.ployid);
    } catch (const std::exception& e) {
      // Logged once, where the failure ends, with the cause as its detail.
      throw utils::HttpError("获取策略失败", std::string("扫描OneDrive:") + e.what());
    }
    return StartWalk(key, [s, client] {
      auto src = OneDriveSource(std::make_unique<drive::onedrive::Client>(*client), s.root, true);
      Walk(s, *src, "", "root");
    });
  }
  const dc::StoreKind kind = dc::ParseStoreKind(store.type);
  // A walk already queued or running is the one the caller asked for.
  if (WalkRunning(key)) return false;
  const std::string prefix = lib.path + "/";
  switch (kind) {
    case dc::StoreKind::Upyun: {
      std::shared_ptr<drive::upyun::UpyunClient> client;
      try {
        client = files::stores::stores::Upyun(store, files::stores::stores::Use::Control);
      } catch (const std::exception& e) {
        throw utils::HttpError("链接oss失败", e.what());
      }
      const std::string libname = lib.name;
      return StartWalk(key, [s, client, libname] {
        auto src = UpyunSource(std::make_unique<drive::upyun::UpyunClient>(*client), s.root, libname);
        Walk(s, *src, "", "root");
      });
    }
    case dc::StoreKind::Oss: {
      // The client is checked here; the bucket is listed by the walk.
      try {
        files::stores::stores::Oss(store, files::stores::stores::Use::Control);
      } catch (const files::stores::stores::BucketNameError& e) {
        throw utils::HttpError("获取bucket失败", e.what());
      } catch (const std::exception& e) {
        throw utils::HttpError("链接oss失败", e.what());
      }
      return StartWalk(key, [s, store, prefix] {
        std::vector<KeyEntry> keys;
        const std::time_t listed_at = std::time(nullptr);
        try {
          keys = ListKeys(store, prefix);
        } catch (const std::exception& e) {
          DLOG_ERROR(std::string("扫描Oss:") + e.what());
          return;
        }
        auto src = StoreTreeSource(Fold(keys), s.owner, listed_at);
        Walk(s, *src, "", "root");
      });
    }
    case dc::StoreKind::Obs:
    case dc::StoreKind::S3:
    case dc::StoreKind::Cos:
    case dc::StoreKind::Qiniu: {
      // Listed here, before the walk: what is written from the listing on is an upload's.
      AfterLastWalk(key);
      const std::time_t listed_at = std::time(nullptr);
      std::vector<KeyEntry> keys;
      try {
        keys = ListKeys(store, prefix);
      } catch (const files::stores::stores::ClientError& e) {
        throw utils::HttpError(kind == dc::StoreKind::Obs ? "链接oss失败" : "aws初始错误", e.what());
      } catch (const std::exception& e) {
        DLOG_ERROR(std::string("List objects under the bucket(") + store.bucket + ") fail! " + e.what());
        throw utils::HttpError("获取文件列表失败", e.what());
      }
      std::shared_ptr<TreeNode> tree = Fold(keys);
      return StartWalk(key, [s, tree, listed_at]() mutable {
        auto src = StoreTreeSource(std::make_unique<TreeNode>(std::move(*tree)), s.owner, listed_at);
        Walk(s, *src, "", "root");
      });
    }
    default:
      throw utils::HttpError("暂不支持");
  }
}

bool StartOneDriveDriveWalk(int64_t uid, const models::Drive& drive) {
  const files::tree::TreeScope s = files::tree::TreeScope::Personal(uid, drive);
  std::shared_ptr<drive::onedrive::Client> client;
  try {
    client = files::tree::OneDriveClient(drive.ployid);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("扫描OneDrive:") + e.what());
    return false;
  }
  return StartWalk("drive " + std::to_string(drive.id), [s, client] {
    auto src = OneDriveSource(std::make_unique<drive::onedrive::Client>(*client), s.root, false);
    Walk(s, *src, "", "root");
  });
}

void LocalSaomiao() {
  std::vector<database::Row> drives;
  try {
    drives = database::GetDB().Query(
        "select d.id as id,d.uid as uid,p.path as path from dravo_drive d join dravo_ploy p on p.id=d.ployid "
        "where d.type=?",
        std::string("local"));
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("周期任务获取存储空间失败: ") + e.what());
    return;
  }
  for (const auto& d : drives) StartDriveWalk(d.Int("id"), d.Int("uid"), d.Text("path"));
}

void GetAllFiles(const std::string& driveid, int64_t uid, const std::string& root, const std::string& relpath,
                 const std::string& folder_id) {
  files::tree::TreeScope s;
  s.table = files::tree::Table::Files;
  s.uid = uid;
  s.kind = files::stores::drivecommon::StoreKind::Local;
  s.root = root + "/" + std::to_string(uid);
  try {
    s.owner = std::stoll(driveid);
  } catch (const std::exception&) {
    DLOG_ERROR("扫描文件夹: 存储空间 " + driveid + " 无效");
    return;
  }
  std::string rel = relpath;
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  auto src = LocalSource(s.root);
  Walk(s, *src, rel, folder_id);
}

}  // namespace dravo::controller::indexing
