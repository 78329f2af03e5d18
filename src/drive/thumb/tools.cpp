#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "drive/thumb/common.h"
#include "drive/thumb/thumb.h"
#include "log/logger.h"
#include "utils/subprocess.h"
#include "utils/tempfile.h"

namespace dravo::drive::thumb {

namespace fs = std::filesystem;

namespace {

// A temporary file of one making, removed when the maker returns.
using utils::TempFile;

// Creates or truncates a file (mode 0666 before the umask); prints and throws on failure.
void CreateEmpty(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::error_code ec(errno, std::generic_category());
    std::cout << "Error creating file: " << ec.message() << std::endl;
    throw std::system_error(ec, "create " + path);
  }
  ::close(fd);
}

std::string ReadHead(const std::string& path, std::size_t max = 64 * 1024) {
  std::ifstream in(path, std::ios::binary);
  std::string out(max, '\0');
  in.read(out.data(), static_cast<std::streamsize>(max));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

struct RunOutcome {
  std::string failure;  // empty when the run succeeded
  std::string stderr_text;
};

// Runs a tool with the time limit, stopping it when the context ends. Its standard error goes to
// `err_path`, its standard output to `out_path` (or nowhere).
RunOutcome RunTool(const Context& ctx, const Settings& s, const std::vector<std::string>& argv,
                   const std::string& out_path, const std::string& err_path) {
  utils::Subprocess::Options opts;
  opts.stdout_path = out_path;
  opts.stderr_path = err_path;
  RunOutcome out;
  std::unique_ptr<utils::Subprocess> child;
  try {
    child = utils::Subprocess::Start(argv, opts);
  } catch (const std::exception& e) {
    out.failure = e.what();
    return out;
  }
  auto until = std::chrono::steady_clock::now() + s.tool_timeout;
  std::optional<int> status;
  for (;;) {
    status = child->wait(std::chrono::milliseconds(100));
    if (status) break;
    if (ctx.Done()) {
      child->stop();
      out.failure = ctx.Err();
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      child->stop();
      out.failure = "time limit exceeded";
      break;
    }
  }
  if (status && *status != 0) {
    out.failure = *status > 128 ? "signal: " + std::to_string(*status - 128)
                                : "exit status " + std::to_string(*status);
  }
  out.stderr_text = ReadHead(err_path);
  return out;
}

bool NonEmptyFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

std::string Absolute(const std::string& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  return ec ? p : abs.string();
}

}  // namespace

Result libvipsGenerate(const Context& ctx, const Settings& s, RSCloser& stream, const std::string& local_path,
                       const std::string& name, const std::string& file_id, int width, int height) {
  ThumbTarget target = PrepareTarget(s, file_id, width, height);
  CreateEmpty(target.abs);
  const std::string dir = fs::path(target.abs).parent_path().string();

  // The program reads a private copy of the stream under a name of our own making, so that nothing
  // in a user's file name can act as a loader option.
  TempFile input{Absolute(dir + "/vips_" + file_id + SafeExtension(name))};
  try {
    response::CopyToFile(stream, input.path);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to write input file: ") + e.what());
  }
  TempFile err{dir + "/vips_" + file_id + ".err"};
  RunOutcome run = RunTool(ctx, s,
                           {s.thumb.libvips.path, "thumbnail", input.path, ".webp[Q=85]",
                            std::to_string(width), "--height", std::to_string(height)},
                           target.abs, err.path);
  if (run.failure.empty() && !NonEmptyFile(target.abs)) run.failure = "no picture written";
  if (!run.failure.empty()) {
    DLOG_ERROR("Failed to invoke vips: " + run.stderr_text);
    throw std::runtime_error("failed to invoke vips: " + run.failure);
  }
  Result r;
  r.Path = target.rel;
  return r;
}

Result ffmpegGenerate(const Context& ctx, const Settings& s, RSCloser& stream, const std::string& local_path,
                      const std::string& name, const std::string& file_id, int width, int height) {
  ThumbTarget target = PrepareTarget(s, file_id, width, height);
  const std::string dir = fs::path(target.abs).parent_path().string();

  TempFile copy;
  std::string input = local_path;
  if (input.empty()) {
    copy.path = Absolute(dir + "/ffmpeg_" + file_id + SafeExtension(name));
    try {
      CreateEmpty(copy.path);
    } catch (const std::exception&) {
      copy.path.clear();
      throw;
    }
    try {
      response::CopyToFile(stream, copy.path);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("failed to write input file: ") + e.what());
    }
    input = copy.path;
  }
  // Content is only ever read as a local file: no standard input, no protocol but file and pipe,
  // and the input and output named with "file:" so that no name is taken for a URL or option.
  TempFile err{dir + "/ffmpeg_" + file_id + ".err"};
  std::error_code ec;
  fs::remove(target.abs, ec);
  RunOutcome run = RunTool(ctx, s,
                           {s.thumb.ffmpeg.path, "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-protocol_whitelist", "file,pipe", "-ss",
                            s.thumb.ffmpeg.seek, "-i", "file:" + Absolute(input), "-vf",
                            "scale=" + std::to_string(width) + ":" + std::to_string(height) +
                                ":force_original_aspect_ratio=decrease",
                            "-vframes", "1", "file:" + Absolute(target.abs)},
                           "", err.path);
  // ffmpeg ends with success when the seek lies past the end and no frame came out.
  if (run.failure.empty() && !NonEmptyFile(target.abs)) run.failure = "no frame written";
  if (!run.failure.empty()) {
    DLOG_ERROR(run.stderr_text);
    throw std::runtime_error("failed to invoke ffmpeg: " + run.failure);
  }
  Result r;
  r.Path = target.rel;
  return r;
}

}  // namespace dravo::drive::thumb
