/*
 * Relays version checks to the update service and replaces the running program with a downloaded
 * package. Both checks go through AskService, which passes the service's reply on to the client.
 * DownloadUpdate only validates the request, takes g_downloading and queues Checkupdatedownload,
 * so the client is answered before the work is done and later failures show only in the log and on
 * the console. The background path is strictly ordered: save to a temporary file, compare the
 * digest, rename to the package name, unpack beside the program, move the files into place,
 * restart.
 */
#include "controller/user/update.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "drive/cache/cache.h"
#include "drive/request/request.h"
#include "log/logger.h"
#include "router/context.h"
#include "utils/error.h"
#include "settings/config.h"
#include "tasks/tasks.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "utils/subprocess.h"
#include "utils/utils.h"
#include "version.h"

namespace dravo::controller::user {

namespace update {

// Decided when the program is compiled; a target with no branch of its own counts as linux. The
// word goes into both the download query and the package's file name.
std::string OsWord() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

// Describes the build, not the machine: a 32-bit x86 build says "386" on a 64-bit processor too.
// The RISC-V branch also tests the register width, because __riscv is defined for 32-bit targets
// as well.
std::string ArchWord() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "armv7";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Accepts 1 to 32 digits and dots, with no dot at either end and no two in a row. "2.6.1" and "7"
// pass; "v2", "2..6" and "2/6" do not, so neither a path separator nor ".." can get into the file
// name built from it.
bool IsPlainVersion(std::string_view v) {
  if (v.empty() || v.size() > 32 || v.front() == '.' || v.back() == '.') return false;
  char prev = 0;
  for (char ch : v) {
    if (ch == '.' && prev == '.') return false;
    if (ch != '.' && (ch < '0' || ch > '9')) return false;
    prev = ch;
  }
  return true;
}

}  // namespace update

namespace {

namespace fs = std::filesystem;
using utils::HttpError;

constexpr const char* kFlagKey = "hasupdatedownload";
// Half an hour, as long as the package request may take, so the flag lapses by itself when nothing
// deletes it.
constexpr std::chrono::seconds kFlagLifetime{1800};
// The update download and installation: at most one at a time in this process, whatever the
// cache store says.
std::atomic<bool> g_downloading{false};

// The setting `update.url` of conf/config.yaml, "https://update.dravonet.com" when it is unset.
std::string ServiceBase() {
  std::string base;
  try {
    // The file is read at each call, so an edited address works without a restart. A missing file
    // or broken YAML is logged and leaves `base` empty, and a list or map in place of the text is
    // ignored; both lead to the default below.
    const YAML::Node url = YAML::LoadFile(settings::ConfigPath())["update"]["url"];
    if (url && url.IsScalar()) base = url.as<std::string>();
  } catch (const YAML::Exception& e) {
    DLOG_ERROR(std::string("读取更新地址失败: ") + e.what());
  }
  if (base.empty()) base = settings::kUpdateUrlDefault;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // No trailing slash is left at this point, because callers append paths that begin with one.
  return base;
}

// The reply of the update service's checks.
struct VersionRes {
  // A key that is absent or null keeps these defaults, so a reply without a status is passed on as
  // status 0.
  int64_t status = 0;
  std::string version, data, msg;
};

// Decodes as a JSON object whose known keys have their own types; anything else throws.
VersionRes DecodeVersionRes(const std::string& body) {
  const auto j = nlohmann::json::parse(body);
  if (!j.is_object()) throw std::runtime_error("not an object");
  VersionRes r;
  auto text = [&](const char* key, std::string& out) {
    // get throws when the value is not a string, which AskService turns into its decoding failure.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) r.status = it->get<int64_t>();
  text("version", r.version);
  text("data", r.data);
  text("msg", r.msg);
  return r;
}

// POSTs `body` to the service's `path`; answers the service's reply or the failure envelope.
void AskService(router::Context& c, const std::string& path, const std::string& body, const char* version_key) {
  namespace rq = drive::request;
  auto client = rq::NewClient();
  auto resp = client->Request("POST", ServiceBase() + path, body,
                              {rq::WithHeader({{"Content-Type", {"application/json;charset=UTF-8"}}}),
                               rq::WithTimeout(std::chrono::seconds(30))});
  // The failures are told apart by their message: no number for a failed request, 2 for a status
  // other than 200, 4 for a body that could not be read and 3 for one that could not be decoded.
  if (resp.Err()) {
    throw HttpError(200, 0, "获取失败", std::string("检查更新失败: ") + resp.Err()->what());
  }
  if (resp.StatusCode() != 200) throw HttpError(200, 0, "获取失败2");
  std::string text;
  try {
    text = resp.GetResponse();
  } catch (const std::exception& e) {
    throw HttpError(200, 0, "获取失败4", std::string("检查更新失败: ") + e.what());
  }
  VersionRes r;
  try {
    r = DecodeVersionRes(text);
  } catch (const std::exception& e) {
    throw HttpError(200, 0, "获取失败3", std::string("检查更新失败: ") + e.what());
  }
  // The service's version goes out under the key the caller names: "version" for the server check,
  // "newversion" for the app check.
  c.JSON(200, {{"status", r.status}, {"msg", r.msg}, {"data", r.data}, {version_key, r.version}});
}

// The query of the package download.
std::string DownloadQuery(const std::string& os, const std::string& arch) {
  // PublishedDigest sends the same query with one more parameter, so package and digest are asked
  // for with the same system and architecture.
  return "leixing=serve&zd=" + router::QueryEscape(os) + "&bb=" + router::QueryEscape(arch) + "&v=1632149343";
}

// Reads in 64 KiB pieces, so the package's size does not matter for memory. An empty result means
// the file could not be opened or read; VerifyPackage counts that as a mismatch.
std::string Sha256File(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[1 << 16];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  // Checked after the clean-up: a read error ends the loop just as the end of the file does, and
  // the digest of the part read so far must not pass for the whole.
  if (n < 0) return {};
  return utils::HexLower(md, len);
}

// The SHA-256 the update service publishes for the package (GET "/gotodownload" with the
// download's query and "sha256=1": the lower-case hexadecimal digest, optionally followed by
// blanks and a name). Empty when it cannot be had.
std::string PublishedDigest(const std::string& os, const std::string& arch) {
  namespace rq = drive::request;
  auto resp = rq::NewClient()->Request("GET", ServiceBase() + "/gotodownload?" + DownloadQuery(os, arch) + "&sha256=1",
                                       {}, {rq::WithTimeout(std::chrono::seconds(60))});
  if (resp.Err() || resp.StatusCode() != 200) {
    DLOG_ERROR("获取更新文件校验值失败: " + (resp.Err() ? std::string(resp.Err()->what())
                                                        : "HTTP " + std::to_string(resp.StatusCode())));
    return {};
  }
  std::string text;
  try {
    text = resp.GetResponse();
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("获取更新文件校验值失败: ") + e.what());
    return {};
  }
  // Without a blank, find_first_of gives npos and the minimum picks the whole text; with "<digest>
  // name.zip" only the digest remains.
  std::string hex = text.substr(0, std::min<std::size_t>(text.find_first_of(" \t\r\n"), text.size()));
  for (char& ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // SHA-256 has 32 bytes, hence 64 digits. An error page or a cut-off digest therefore counts as
  // no digest at all.
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
  return hex;
}

// True when the package's digest equals the published one; otherwise the package is deleted.
bool VerifyPackage(const fs::path& package, const std::string& os, const std::string& arch) {
  const std::string want = PublishedDigest(os, arch);
  const std::string have = Sha256File(package);
  // The emptiness test matters: when neither digest could be had, both strings are empty and would
  // compare equal.
  if (!want.empty() && want == have) return true;
  DLOG_ERROR("更新文件校验失败: " + package.filename().string());
  std::cout << "校验更新文件失败" << std::endl;
  std::error_code ec;
  // The file has to go, since DownloadUpdate takes an existing package as already downloaded and
  // would start no new download.
  fs::remove(package, ec);
  return false;
}

// Moves every file of `from` to the same place below `to`, folders created as needed; the
// executable goes last. What the package holds under conf/ and data/ is never moved.
std::optional<std::string> MoveInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  std::vector<fs::path> files;
  // The walk creates folders but only collects files, so an error found while walking leaves the
  // installed files as they were. A folder is visited before its contents, so each target folder
  // exists by the time files are moved.
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), from, ec);
    // The first path component decides: "conf/config.yaml" is skipped, while "web/conf/a" has
    // "web" on top and is moved.
    const std::string top = rel.begin()->string();
    if (top == "conf" || top == "data") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Has to precede the two tests below, because is_directory and is_regular_file follow a link
    // to its target.
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      fs::create_directories(to / rel, ec);
      if (ec) return "mkdir " + (to / rel).string() + ": " + ec.message();
    } else if (it->is_regular_file()) {
      files.push_back(rel);
    }
  }
  if (ec) return "walk " + from.string() + ": " + ec.message();
  // {"dravo", "web/a", "web/b"} becomes {"web/a", "web/b", "dravo"}. If a rename fails before the
  // last one, the old executable is still in place.
  std::stable_partition(files.begin(), files.end(), [](const fs::path& p) { return p != "dravo"; });
  for (const auto& rel : files) {
    // A rename replaces an existing file in one step but works only within one file system, which
    // is why the staging folder lies beside the program. Files moved before a failure stay moved.
    fs::rename(from / rel, to / rel, ec);
    if (ec) return "rename " + rel.string() + ": " + ec.message();
  }
  return std::nullopt;
}

// Unpacks the package into a private folder beside the program, then puts its files in place
// (the running executable replaced by a rename) and restarts through the service manager.
void Updateserve(const fs::path& package, const fs::path& dir) {
  std::string tmpl = (dir / ".update-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
  // buffer, and `tmpl` then holds the real path. The folder is accessible to its owner only.
  if (!::mkdtemp(tmpl.data())) {
    DLOG_ERROR("解压更新文件失败: " + std::string(std::strerror(errno)));
    std::cout << "解压更新文件失败" << std::endl;
    return;
  }
  const fs::path staging = tmpl;
  std::error_code ec;
  utils::UnzipLimits limits;
  // 4 GiB of unpacked data at most.
  limits.max_bytes = 4ull << 30;
  utils::Error err = utils::Unzip(package.string(), staging.string(), limits);
  struct stat st {};
  // lstat does not follow links, so an entry named dravo that is a symbolic link or a folder is
  // refused before any installed file is touched.
  if (!err && (::lstat((staging / "dravo").c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
    err = "the package holds no program dravo";
  // Set while the file is still in staging, so the program is already executable when the rename
  // puts it in place.
  if (!err && ::chmod((staging / "dravo").c_str(), 0755) != 0) err = std::strerror(errno);
  if (!err) {
    if (auto moved = MoveInto(staging, dir)) err = *moved;
  }
  // Runs on success and on failure alike; it also clears what MoveInto left behind, such as the
  // package's conf and data.
  fs::remove_all(staging, ec);
  if (err) {
    DLOG_ERROR("解压更新文件失败: " + *err);
    std::cout << "解压更新文件失败" << std::endl;
    return;
  }
  try {
    // Its output joins the server's own.
    auto r = utils::RunProgram({(dir / "dravo").string(), "restart"}, std::chrono::minutes(2));
    std::cout << r.out << std::flush;
    std::cerr << r.err << std::flush;
    // Turned into an exception so that a timeout, a bad exit code and a failed start end in the
    // same handler. The new files are already in place by then.
    if (r.exit_code != 0) throw std::runtime_error(r.timed_out ? "timeout" : "exit " + std::to_string(r.exit_code));
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("重启失败: ") + e.what());
    std::cout << "重启失败" << std::endl;
    return;
  }
  // Reached only after the restart command ended with 0; after an earlier failure the package
  // stays on disk.
  fs::remove(package, ec);
}

void Checkupdatedownload(const std::string& os, const std::string& arch, const std::string& version) {
  // Releases g_downloading on every way out, exceptions included. DownloadUpdate took it before
  // queuing this task, and without the release no further update could start in this process.
  struct Done {
    ~Done() { g_downloading.store(false); }
  } done;
  const fs::path dir = utils::ExeDir();
  const fs::path package = dir / ("dravo_zarn_" + os + "_" + version + ".zip");
  std::error_code ec;
  if (fs::exists(package, ec)) {
    if (VerifyPackage(package, os, arch)) Updateserve(package, dir);
    DLOG_INFO("更新已下载");
    return;
  }
  namespace rq = drive::request;
  auto resp = rq::NewClient()->Request("GET", ServiceBase() + "/gotodownload?" + DownloadQuery(os, arch), {},
                                       {rq::WithTimeout(std::chrono::minutes(30))});
  if (resp.Err() || resp.StatusCode() != 200) {
    DLOG_ERROR("下载更新失败: " + (resp.Err() ? std::string(resp.Err()->what())
                                                : "HTTP " + std::to_string(resp.StatusCode())));
    std::cout << "下载失败" << std::endl;
    return;
  }
  // The fixed name is enough because g_downloading admits one download at a time in this process.
  const fs::path tmp = dir / "updatetmp";
  // O_TRUNC drops the remains of an interrupted download and O_NOFOLLOW refuses a symbolic link
  // under this name. The mode given here applies only to a newly created file, so fchmod sets it
  // again for one that already existed.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    DLOG_ERROR("创建更新文件失败: " + std::string(std::strerror(errno)));
    std::cout << "下载失败" << std::endl;
    return;
  }
  ::fchmod(fd, 0600);
  bool saved = true;
  try {
    resp.WriteTo([&](const char* p, std::size_t n) {
      while (n > 0) {
        // write may take less than it was given: of 65536 bytes it may accept 40000, and the loop
        // then sends the remaining 25536. An interrupted call is simply repeated.
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw std::runtime_error(std::strerror(errno));
        p += w;
        n -= static_cast<std::size_t>(w);
      }
    });
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("保存更新文件失败: ") + e.what());
    saved = false;
  }
  // close can report a write error that the writes themselves did not, so its result counts too.
  if (::close(fd) != 0) saved = false;
  if (!saved) {
    std::cout << "保存文件失败" << std::endl;
    fs::remove(tmp, ec);
    return;
  }
  drive::cache::Delete(kFlagKey);
  // Only a download that matches the published digest ever gets the package's name.
  if (!VerifyPackage(tmp, os, arch)) return;
  // The package name appears only on a complete, verified file, which DownloadUpdate relies on
  // when it tests for that name.
  fs::rename(tmp, package, ec);
  if (ec) {
    DLOG_ERROR("复制更新文件失败: " + ec.message());
    std::cout << "复制文件失败" << std::endl;
    fs::remove(tmp, ec);
    return;
  }
  Updateserve(package, dir);
  std::cout << "下载成功" << std::endl;
}

}  // namespace

void CheckUpdate(router::Context& c) {
  AskService(c, "/api/checkserveupdate", nlohmann::json{{"version", kVersion}}.dump(), "version");
}

void CheckAppUpdate(router::Context& c) {
  AskService(c, "/api/checkappupdate", nlohmann::json{{"version", kVersion}, {"os", 128}}.dump(), "newversion");
}

void DownloadUpdate(router::Context& c) {
  nlohmann::json body;
  if (!c.BindJSON(body)) throw HttpError(400, 0, "参数失败");
  if (!body.is_object()) throw HttpError(400, 0, "参数失败");
  // Every value must be text, even under keys that are not used; body.value below would throw on a
  // version given as a number.
  for (const auto& [k, v] : body.items())
    if (!v.is_string()) throw HttpError(400, 0, "参数失败");
  const std::string version = body.value("version", "");
  if (version.empty()) throw HttpError(200, 0, "参数失败");
  // Compared before the format check, so the running version gets this answer whatever its text
  // looks like.
  if (version == kVersion) return c.Envelope(1, "系统已更新完成，请刷新页面");
  // The version names the package file: only a plain version may.
  if (!update::IsPlainVersion(version)) throw HttpError(200, 0, "参数失败");
  // Only an early answer: two requests can both get past this line, and the exchange below decides
  // between them.
  if (g_downloading.load() || drive::cache::Get(kFlagKey)) return c.Envelope(1, "更新下载中，请稍后");
  const std::string os = update::OsWord(), arch = update::ArchWord();
  std::error_code ec;
  // The name must be built exactly as in Checkupdatedownload, or a finished package would not be
  // recognised.
  if (fs::exists(utils::ExeDir() / ("dravo_zarn_" + os + "_" + version + ".zip"), ec))
    return c.Envelope(1, "更新已下载，请稍后刷新页面");
  bool idle = false;
  // Only one request can turn false into true; from here on, this one must see that the mark is
  // released.
  if (!g_downloading.compare_exchange_strong(idle, true)) return c.Envelope(1, "更新下载中，请稍后");
  drive::cache::Set(kFlagKey, "1", kFlagLifetime);
  // The strings are captured by copy because the handler returns before the task has finished. A
  // refused task never reaches the guard in Checkupdatedownload, so the failure branch takes back
  // both marks itself.
  if (!tasks::Background().Submit("update download " + version, [os, arch, version](const tasks::StopToken&) {
        Checkupdatedownload(os, arch, version);
      })) {
    g_downloading.store(false);
    drive::cache::Delete(kFlagKey);
    throw HttpError(200, 0, "启动更新下载失败");
  }
  c.Envelope(1, "更新已添加后台下载，请稍后...");
}

}  // namespace dravo::controller::user
