#include "controller/apis/delivery/delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// One ffmpeg run for a key and quality. Its viewers are counted: when the last one leaves before
// the run is complete, ffmpeg is stopped and its partial files removed, so that nothing keeps
// transcoding for nobody and a later request starts afresh.
struct Run {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  int viewers = 0;  // guarded by g_mu
};

std::mutex g_mu;
std::map<std::string, std::shared_ptr<Run>> g_runs;  // by folder + "/" + q; only runs still alive
std::atomic<int> g_alive{0};

void RemoveQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

struct Paths {
  fs::path folder, mp4, part, live, log;
};

Paths PathsOf(const fs::path& folder, const std::string& q) {
  return {folder, folder / (q + ".mp4"), folder / q, folder / (q + "_temp.flv"), folder / (q + ".log")};
}

// startTranscoding: runs ffmpeg in the background (the request does not wait for it). Called with
// g_mu held; registers the run under `id`. The run is a task of its own thread, not a queued job:
// its viewers wait for its output, and it lasts as long as they watch. nullptr when the task
// pool refuses it.
std::shared_ptr<Run> startTranscoding(const std::string& program, const std::string& source, const Paths& p,
                                      const std::string& q, const std::string& id) {
  auto run = std::make_shared<Run>();
  run->viewers = 1;
  g_runs[id] = run;
  const std::string scale = "scale=-2:" + q;
  const std::string rate = BitRate(q);
  std::vector<std::string> argv = {program, "-i", source, "-vf", scale, "-c:v", "libx264", "-b:v", rate,
                                   "-c:a", "aac", "-movflags", "faststart", "-preset", "ultrafast", "-f", "mp4",
                                   p.part.string(), "-vf", scale, "-c:v", "libx264", "-b:v", rate, "-c:a", "aac",
                                   "-movflags", "faststart", "-preset", "ultrafast", "-f", "flv", p.live.string()};
  ++g_alive;
  const bool started = tasks::Background().Spawn("transcode " + id, [run, argv = std::move(argv), p, id](
                                                                            const tasks::StopToken& stop) {
    std::unique_ptr<utils::Subprocess> proc;
    try {
      utils::Subprocess::Options opts;
      opts.stderr_path = p.log.string();
      proc = utils::Subprocess::Start(argv, opts);
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("视频转码失败: ") + e.what());
    }
    std::optional<int> status;
    bool stopped = false;
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    while (proc && !(status = proc->wait(200ms))) {
      if (run->stop || stop.stopping() || std::chrono::steady_clock::now() > deadline) {
        status = proc->stop(2000ms);
        stopped = true;
      }
    }
    std::lock_guard lock(g_mu);
    if (stopped) {
      DLOG_INFO("视频转码中止: " + p.part.string());
      RemoveQuietly(p.part);
      RemoveQuietly(p.live);
    } else if (status && *status == 0) {
      DLOG_INFO("视频转码完成");
      std::error_code ec;
      fs::rename(p.part, p.mp4, ec);
      if (ec) DLOG_ERROR("视频转码: " + ec.message());
      RemoveQuietly(p.live);
    } else if (proc) {
      DLOG_ERROR("视频转码失败: exit status " + std::to_string(status.value_or(-1)));
    }
    run->done = true;
    auto it = g_runs.find(id);
    if (it != g_runs.end() && it->second == run) g_runs.erase(it);
    --g_alive;
  });
  if (!started) {
    g_runs.erase(id);
    --g_alive;
    return nullptr;
  }
  return run;
}

// One viewer of a run, counted for as long as it streams.
class Viewer {
 public:
  explicit Viewer(std::shared_ptr<Run> run) : run_(std::move(run)) {}
  ~Viewer() {
    std::lock_guard lock(g_mu);
    if (--run_->viewers <= 0 && !run_->done) run_->stop = true;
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
  if (!router::ServeFileBeneath(ctx, root, rel, reply)) throw router::HttpError(404, -1, "文件不存在");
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
  if (!BitRate(q)) throw router::HttpError("转换错误");
  // The key names a folder: the content hash only in its expected form, else the file id.
  const std::string key = IsHexHash(content_hash) ? content_hash : file_id;
  if (!SinglePathElement(key)) throw router::HttpError("转换错误");
  const fs::path tmp = util::GetConfig().tmppath;
  const std::string rel = "videotmp/" + key;
  const Paths p = PathsOf(tmp / "videotmp" / key, q);
  if (Exists(p.mp4)) {
    if (probe) return ctx.Data(200, "video/mp4", ProbeBody());
    ctx.Redirect(302, SignedLink(ctx, "/videotmp/" + key + "/" + q + ".mp4", 7200));
    return;
  }
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (auto err = util::MkdirBeneath(tmp, rel)) {
    throw router::HttpError("创建tmp文件夹失败", "" + *err);
  }
  if (probe) return ctx.Data(200, "video/x-flv", ProbeBody());

  std::shared_ptr<Run> run;
  {
    std::unique_lock lock(g_mu);
    const std::string id = p.folder.string() + "/" + q;
    auto it = g_runs.find(id);
    if (it != g_runs.end() && !it->second->done) {
      run = it->second;
      ++run->viewers;
    } else {
      if (Exists(p.mp4)) {
        lock.unlock();
        ServeMp4(ctx, tmp, rel + "/" + q + ".mp4");
        return;
      }
      // No live run: what a run that died left behind is not joined but replaced.
      RemoveQuietly(p.live);
      RemoveQuietly(p.part);
      run = startTranscoding(util::FreshConfig()->thumb.ffmpeg.path, source, p, q, id);
      if (!run) throw router::HttpError(500, -1, "视频转码失败");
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
  if (drive::auth::CheckRequest(ctx)) throw router::HttpError("非法请求");
  const std::string id = ctx.Param("fileid"), name = ctx.Param("name");
  if (!SinglePathElement(id) || !SinglePathElement(name)) throw router::HttpError(404, -1, "文件不存在");
  ServeMp4(ctx, util::GetConfig().tmppath, "videotmp/" + id + "/" + name);
}

}  // namespace dravo::controller::apis::delivery
