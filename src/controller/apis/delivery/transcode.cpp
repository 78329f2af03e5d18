#include "controller/apis/delivery/delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "controller/apis/delivery/common.h"
#include "drive/auth/auth.h"
#include "log/logger.h"
#include "router/context.h"
#include "router/delivery.h"
#include "settings/config.h"
#include "tasks/tasks.h"
#include "utils/paths.h"
#include "utils/subprocess.h"
#include "utils/unique_fd.h"

namespace dravo::controller::apis::delivery {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The longest a transcoding run may take before it is stopped.
constexpr auto kRunLimit = std::chrono::hours(4);
// Idle checks of the live file in a row that end a stream once its run has ended (while ffmpeg
// runs, a busy machine may keep it from writing for longer: the stream waits with it).
constexpr int kIdleChecks = 5;

const char* BitRate(const std::string& q) {
  if (q == "480") return "1000k";
  if (q == "720") return "3000k";
  if (q == "1080") return "5000k";
  return nullptr;
}

struct Paths {
  fs::path folder, mp4, part, live, log;
};

Paths PathsOf(const fs::path& folder, const std::string& q) {
  return {folder, folder / (q + ".mp4"), folder / q, folder / (q + "_temp.flv"), folder / (q + ".log")};
}

// One ffmpeg run for a key and quality. It runs to its end whether anyone still watches, so that
// its MP4 is there for later viewers; at most RunLimit() runs work at once and the
// others wait their turn in the order they were asked for (their viewers wait with them).
struct Run {
  std::string id;  // folder + "/" + q
  std::vector<std::string> argv;
  Paths paths;
  std::atomic<bool> done{false};
  int viewers = 0;  // guarded by g_mu
};

std::mutex g_mu;
std::map<std::string, std::shared_ptr<Run>> g_runs;  // by id: runs working or waiting
std::deque<std::shared_ptr<Run>> g_waiting;          // runs waiting for a place, oldest first
int g_working = 0;                                   // guarded by g_mu
std::atomic<int> g_alive{0};                         // working or waiting

void RemoveQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// How many runs may work at once: the environment's DRAVO_TRANSCODES when it is a whole number
// from 1 to 64, else 2. Each run is one ffmpeg process using several cores.
int RunLimit() {
  static const int limit = [] {
    const char* v = std::getenv("DRAVO_TRANSCODES");
    if (!v || !*v) return 2;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < 1 || n > 64) {
      DLOG_WARNING(std::string("DRAVO_TRANSCODES 不是 1 到 64 的整数，按 2 处理: ") + v);
      return 2;
    }
    return static_cast<int>(n);
  }();
  return limit;
}

void Launch(const std::shared_ptr<Run>& run);

// Ends `run` (g_mu held): it leaves the table, and the oldest waiting runs take the places free.
void Finish(const std::shared_ptr<Run>& run) {
  run->done = true;
  auto it = g_runs.find(run->id);
  if (it != g_runs.end() && it->second == run) g_runs.erase(it);
  --g_alive;
  const int limit = RunLimit();
  while (g_working < limit && !g_waiting.empty()) {
    auto next = std::move(g_waiting.front());
    g_waiting.pop_front();
    Launch(next);
  }
}

// The run's task: ffmpeg from start to end, then its files put in their final state.
void Work(const std::shared_ptr<Run>& run, const tasks::StopToken& stop) {
  const Paths& p = run->paths;
  std::unique_ptr<utils::Subprocess> proc;
  try {
    utils::Subprocess::Options opts;
    opts.stderr_path = p.log.string();
    proc = utils::Subprocess::Start(run->argv, opts);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("视频转码失败: ") + e.what());
  }
  std::optional<int> status;
  bool stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (proc && !(status = proc->wait(200ms))) {
    // Only the server's stop or the time limit ends a run early; viewers leaving do not.
    if (stop.stopping() || std::chrono::steady_clock::now() > deadline) {
      status = proc->stop(2000ms);
      stopped = true;
    }
  }
  std::lock_guard lock(g_mu);
  if (stopped) {
    // What it left is replaced by the next request's run (see Transcode).
    DLOG_INFO("视频转码中止: " + p.part.string());
  } else if (status && *status == 0) {
    DLOG_INFO("视频转码完成");
    std::error_code ec;
    fs::rename(p.part, p.mp4, ec);
    if (ec) DLOG_ERROR("视频转码: " + ec.message());
    RemoveQuietly(p.live);
  } else if (proc) {
    DLOG_ERROR("视频转码失败: exit status " + std::to_string(status.value_or(-1)));
  }
  --g_working;
  Finish(run);
}

// Starts `run`'s task (g_mu held). A task the pool refuses ends the run at once.
void Launch(const std::shared_ptr<Run>& run) {
  ++g_working;
  const bool started =
      tasks::Background().Spawn("transcode " + run->id, [run](const tasks::StopToken& stop) { Work(run, stop); });
  if (!started) {
    DLOG_ERROR("视频转码失败: the task pool refused " + run->id);
    --g_working;
    Finish(run);
  }
}

// startTranscoding: registers the run of `p` and starts it in the background, or queues it while
// the places are taken (the request does not wait for it). Called with g_mu held.
std::shared_ptr<Run> startTranscoding(const std::string& program, const std::string& source, const Paths& p,
                                      const std::string& q, const std::string& id) {
  auto run = std::make_shared<Run>();
  run->id = id;
  run->paths = p;
  const std::string scale = "scale=-2:" + q;
  const std::string rate = BitRate(q);
  run->argv = {program, "-i", source, "-vf", scale, "-c:v", "libx264", "-b:v", rate,
               "-c:a", "aac", "-movflags", "faststart", "-preset", "ultrafast", "-f", "mp4",
               p.part.string(), "-vf", scale, "-c:v", "libx264", "-b:v", rate, "-c:a", "aac",
               "-movflags", "faststart", "-preset", "ultrafast", "-f", "flv", p.live.string()};
  g_runs[id] = run;
  ++g_alive;
  if (g_working < RunLimit()) {
    Launch(run);
  } else {
    g_waiting.push_back(run);
    DLOG_INFO("视频转码排队: " + id + " (" + std::to_string(g_waiting.size()) + " 个等待)");
  }
  return run;
}

// One viewer of a run, counted for as long as it streams. The last one to leave a run that is
// still working says so in the log: the run goes on for the viewers to come.
class Viewer {
 public:
  explicit Viewer(std::shared_ptr<Run> run) : run_(std::move(run)) {
    std::lock_guard lock(g_mu);
    ++run_->viewers;
  }
  ~Viewer() {
    std::lock_guard lock(g_mu);
    if (--run_->viewers == 0 && !run_->done) DLOG_INFO("视频转码继续，已无观看者: " + run_->id);
  }
  Run& run() { return *run_; }

 private:
  std::shared_ptr<Run> run_;
};

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void ServeMp4(router::Context& ctx, const fs::path& root, const std::string& rel) {
  router::FileReply reply;
  reply.content_type = "video/mp4";
  reply.user_content = true;
  if (!router::ServeFileBeneath(ctx, root, rel, reply)) throw utils::HttpError(404, -1, "文件不存在");
}

// Sends the growing FLV file: its header, then only whole tags, flushing after each. A run that
// ends before its live file is seen (a short video) has left the finished MP4: `finished` sends
// it and answers whether it did.
template <typename Finished>
void StreamLive(router::Context& ctx, const fs::path& live, Run& run, Finished finished) {
  // Wait for the live file, once a second, while the client stays.
  while (!Exists(live)) {
    if (ctx.ClientGone()) return;
    if (run.done) {
      if (!finished()) ctx.Status(500);
      return;
    }
    std::this_thread::sleep_for(1s);
  }
  utils::UniqueFd f{::open(live.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!f) {
    if (!finished()) ctx.Status(500);
    return;
  }
  ctx.SetHeader("Content-Security-Policy", "sandbox");
  ctx.SetHeader("X-Content-Type-Options", "nosniff");
  std::ostream& out = ctx.Stream(200, "video/x-flv", -1);
  out.flush();
  char head[13];
  ssize_t got = 0;
  for (int idle = 0; got < 13; ++idle) {
    ssize_t n = ::pread(f.get(), head + got, sizeof head - static_cast<std::size_t>(got), got);
    if (n < 0) return;
    got += n;
    if (got < 13) {
      if ((run.done && idle >= kIdleChecks) || ctx.ClientGone()) return;
      std::this_thread::sleep_for(1s);
    }
  }
  out.write(head, 13);
  out.flush();
  std::int64_t offset = 13;
  std::string buf;
  std::vector<char> chunk(1 << 16);
  int idle = 0;
  while (out && !ctx.ClientGone()) {
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return;
    if (st.st_size < offset) {
      // Replaced by a new run: start over.
      f.reset(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
      if (!f) return;
      offset = 0;
      buf.clear();
      continue;
    }
    if (st.st_size > offset) {
      ssize_t n = ::pread(f.get(), chunk.data(), chunk.size(), offset);
      if (n < 0) return;
      if (n > 0) {
        buf.append(chunk.data(), static_cast<std::size_t>(n));
        offset += n;
        idle = 0;
      }
    } else {
      if (++idle >= kIdleChecks && run.done) return;
      std::this_thread::sleep_for(1s);
    }
    std::size_t sent = 0;
    while (buf.size() - sent > 10) {
      const auto* b = reinterpret_cast<const unsigned char*>(buf.data() + sent);
      std::size_t tag = ((std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3]) + 15;
      if (buf.size() - sent < tag) break;
      out.write(buf.data() + sent, static_cast<std::streamsize>(tag));
      out.flush();
      sent += tag;
    }
    buf.erase(0, sent);
  }
}

std::string ProbeBody() { return nlohmann::json{{"status", 1}, {"msg", "获取成功"}}.dump(); }

}  // namespace

int TranscodesRunning() { return g_alive.load(); }

void Transcode(router::Context& ctx, const std::string& source, const std::string& file_id,
               const std::string& content_hash, const std::string& q, bool probe) {
  if (!BitRate(q)) throw utils::HttpError("转换错误");
  // The key names a folder: the content hash only in its expected form, else the file id.
  const std::string key = IsHexHash(content_hash) ? content_hash : file_id;
  if (!SinglePathElement(key)) throw utils::HttpError("转换错误");
  const fs::path tmp = settings::GetConfig().tmppath;
  const std::string rel = "videotmp/" + key;
  const Paths p = PathsOf(tmp / "videotmp" / key, q);
  if (Exists(p.mp4)) {
    if (probe) return ctx.Data(200, "video/mp4", ProbeBody());
    ctx.Redirect(302, SignedLink(ctx, "/videotmp/" + key + "/" + q + ".mp4", 7200));
    return;
  }
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (auto err = utils::MkdirBeneath(tmp, rel)) {
    throw utils::HttpError("创建tmp文件夹失败", "" + *err);
  }
  if (probe) return ctx.Data(200, "video/x-flv", ProbeBody());

  std::shared_ptr<Run> run;
  {
    std::unique_lock lock(g_mu);
    const std::string id = p.folder.string() + "/" + q;
    auto it = g_runs.find(id);
    if (it != g_runs.end() && !it->second->done) {
      run = it->second;
    } else {
      if (Exists(p.mp4)) {
        lock.unlock();
        ServeMp4(ctx, tmp, rel + "/" + q + ".mp4");
        return;
      }
      // No live run: what a run that died left behind is not joined but replaced.
      RemoveQuietly(p.live);
      RemoveQuietly(p.part);
      run = startTranscoding(settings::FreshConfig()->thumb.ffmpeg.path, source, p, q, id);
    }
  }
  Viewer viewer(run);
  StreamLive(ctx, p.live, viewer.run(), [&] {
    {
      // The run renames its MP4 under the lock; once done, the name no longer changes.
      std::lock_guard lock(g_mu);
      if (!Exists(p.mp4)) return false;
    }
    ServeMp4(ctx, tmp, rel + "/" + q + ".mp4");
    return true;
  });
}

void GetVideoTmp(router::Context& ctx) {
  if (drive::auth::CheckRequest(ctx)) throw utils::HttpError("非法请求");
  const std::string id = ctx.Param("fileid"), name = ctx.Param("name");
  if (!SinglePathElement(id) || !SinglePathElement(name)) throw utils::HttpError(404, -1, "文件不存在");
  ServeMp4(ctx, settings::GetConfig().tmppath, "videotmp/" + id + "/" + name);
}

}  // namespace dravo::controller::apis::delivery
