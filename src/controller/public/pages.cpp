#include "controller/public/pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "drive/cache/cache.h"
#include "drive/request/request.h"
#include "log/logger.h"
#include "router/assets.h"
#include "router/context.h"
#include "router/delivery.h"
#include "router/mime.h"
#include "router/multipart.h"
#include "settings/config.h"
#include "settings/markup.h"
#include "utils/paths.h"
#include "utils/utils.h"

namespace dravo::controller::pub {

namespace {

using nlohmann::json;

constexpr const char* kFooterStyle =
    "position: fixed;z-index: 2;bottom: 6px;left: 50%;border-radius: 5px;transform: translate(-50%);"
    "font-size: 12px;-webkit-backdrop-filter: blur(10px);backdrop-filter: blur(10px);padding: 3px 15px;"
    "background: rgba(0,0,0,.3);text-shadow: 0 1px 2px rgb(0 0 0 / 50%);color: #fffc;white-space: nowrap;";

std::string IcpLink(const std::string& icp) {
  if (icp.empty()) return "";
  return "<a href=\"https://beian.miit.gov.cn/\" target=\"_blank\">" + settings::SanitizeMarkup(icp) + "</a>";
}

// The footer goes after the rendered page; the administrator's markup in it is sanitized again
// here, for footers saved before saves were.
std::string Footer(const settings::Config& cfg, bool shown) {
  return std::string("<div id=\"footercopyright\" style=\"") + kFooterStyle +
         (shown ? "display:block;" : "display:none;") + "\">" + settings::SanitizeMarkup(cfg.copyright) + " " +
         IcpLink(cfg.domain.icp) + "</div>";
}

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool Installed() { return utils::FileExist(utils::ExePath("conf/install.lock").string()); }

// The seconds from now until 23:59:59 local time of an "YYYYMMDD" date; <= 0 when it has passed
// or the date does not parse.
std::int64_t SecondsUntilEndOf(const std::string& enddate) {
  std::tm tm{};
  std::string text = enddate + " 23:59:59";
  const char* end = strptime(text.c_str(), "%Y%m%d %H:%M:%S", &tm);
  if (!end || *end != '\0' || enddate.size() != 8) return 0;
  tm.tm_isdst = -1;
  std::time_t at = std::mktime(&tm);
  return static_cast<std::int64_t>(at) - NowUnix();
}

// Today's picture from the service: the decoded archive answer, or nullopt.
std::optional<json> GetBingImg() {
  auto client = drive::request::NewClient();
  auto resp = client->Request("GET", "http://" + BingHost() + "/HPImageArchive.aspx?format=js&idx=0&n=1", {},
                              {drive::request::WithTimeout(std::chrono::seconds(5))});
  try {
    std::string body = resp.GetResponse();
    json decoded = json::parse(body);
    if (!decoded.is_object()) return std::nullopt;
    return decoded;
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("picture of the day: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> FirstImageUrl(const json& bing) {
  auto images = bing.find("images");
  if (images == bing.end() || !images->is_array() || images->empty() || !(*images)[0].is_object()) return std::nullopt;
  const json& first = (*images)[0];
  auto url = first.find("url");
  return "https://" + BingHost() + "/" + (url != first.end() && url->is_string() ? url->get<std::string>() : "");
}

// The sign-in background: the administrator's picture when set, else today's picture of the day
// (from the cache, or asked of the service when `ask`: nullopt when it would have to be asked and
// `ask` is false), else the built-in one.
std::optional<json> Background(bool ask) {
  auto cfg = settings::GetConfig();
  json data;
  if (!cfg.backgroundpath.empty()) {
    data = {{"type", "custom"}, {"url", cfg.backgroundpath}};
  } else {
    std::optional<std::string> url;
    if (auto cached = drive::cache::Get("bingbackground")) {
      json bing = json::parse(*cached, nullptr, false);
      if (!bing.is_discarded()) url = FirstImageUrl(bing);
    }
    if (!url && !ask) return std::nullopt;
    if (!url) {
      auto bing = GetBingImg();
      std::optional<std::string> fresh = bing ? FirstImageUrl(*bing) : std::nullopt;
      if (!fresh) {
        data = {{"type", "custom"}, {"url", "/static/background.jpg"}};
      } else {
        const json& first = (*bing)["images"][0];
        std::string enddate = first.contains("enddate") && first["enddate"].is_string() ? first["enddate"].get<std::string>() : "";
        std::int64_t ttl = SecondsUntilEndOf(enddate);
        if (ttl > 0) drive::cache::Set("bingbackground", bing->dump(), std::chrono::seconds(ttl));
        url = fresh;
      }
    }
    if (url) data = {{"type", "bing"}, {"url", *url}};
  }
  return data;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The files the sign-in page loads, as the browser application's build listed them, so that the
// page names them all at once (modules and style sheets) instead of the browser learning of each
// only when the module before it has arrived. Only content-named files of the build
// ("h/<name>.js", "h/<name>.css") are named, by their names in that folder; without the list the
// page names none.
struct SignInFiles {
  json modules = json::array();
  json styles = json::array();
};

const SignInFiles& SignInPageFiles() {
  static const SignInFiles files = [] {
    SignInFiles out;
    const auto* f = router::FindStaticFile("assets/preload-index.json");
    if (!f) return out;
    const json list = json::parse(f->Content, nullptr, false);
    if (!list.is_array()) return out;
    for (const auto& v : list) {
      if (!v.is_string()) continue;
      const std::string name = v.get<std::string>();
      const bool plain = name.size() > 2 && name.rfind("h/", 0) == 0 && name.find("..") == std::string::npos &&
                         std::all_of(name.begin() + 2, name.end(), [](unsigned char ch) {
                           return std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.';
                         });
      if (!plain) continue;
      if (name.ends_with(".js") && name.size() > 5) out.modules.push_back(name.substr(2));
      else if (name.ends_with(".css") && name.size() > 6) out.styles.push_back(name.substr(2));
    }
    return out;
  }();
  return files;
}

// The administrator's own pictures (the names the branding upload stores them under) that exist
// in `assets`, each with the second it was last replaced: the browser application shows them in
// place of its built-in marks and asks again for one replaced since it last did.
json CustomPictures() {
  static const std::pair<const char*, const char*> kPictures[] = {
      {"favicon", "favicon.ico"}, {"logobig", "logobig.png"}, {"logomin", "logomin.png"}, {"loginlogo", "loginlogo.png"}};
  json out = json::object();
  for (const auto& [key, file] : kPictures) {
    struct stat st {};
    if (::stat(utils::ExePath(std::string("assets/") + file).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out[key] = static_cast<std::int64_t>(st.st_mtime);
  }
  return out;
}

std::atomic<SignedOutAnswer> g_signed_out{nullptr};

}  // namespace

void SetSignedOutAnswer(SignedOutAnswer answer) { g_signed_out.store(answer); }

std::string BingHost() {
  const char* env = std::getenv("DRAVO_BING_HOST");
  return env && *env ? env : "cn.bing.com";
}

void IndexAPI(router::Context& ctx) {
  auto cfg = settings::GetConfig();
  json data = {{"title", cfg.domain.title},       {"keywords", cfg.domain.keywords},
               {"description", cfg.domain.description}, {"icp", IcpLink(cfg.domain.icp)},
               {"copyright", cfg.copyright},       {"preload", SignInPageFiles().modules},
               {"styles", SignInPageFiles().styles}};
  const json pictures = CustomPictures();
  data["branding"] = router::ScriptJson(pictures);
  data["icon"] = pictures.contains("favicon")
                     ? "/static/favicon.ico?v=" + std::to_string(pictures["favicon"].get<std::int64_t>())
                     : std::string("/assets/favicon.ico");
  // A browser that brings no session cookie gets the token check's signed-out answer with the
  // page, so that its sign-in screen need not ask for it first (one round trip fewer).
  if (const auto answer = g_signed_out.load(); answer && !ctx.Cookie("token")) {
    data["session"] = router::ScriptJson(answer(ctx));
    // The sign-in screen's background too, when it is at hand without asking the picture service
    // (without the time of the answer, so that the page stays the same from one load to the next).
    if (Installed())
      if (auto background = Background(false))
        data["background"] = router::ScriptJson({{"data", *background}, {"msg", "获取成功"}, {"status", 1}});
  }
  std::string page = router::RenderPage("index.html", data);
  router::RevalidatedPage(ctx, 200, page + Footer(cfg, false));
}

void ThirdappAPI(router::Context& ctx) {
  auto cfg = settings::GetConfig();
  router::RevalidatedPage(ctx, 200,
                          router::RenderTemplate("thirdapp.html", {{"title", cfg.domain.title},
                                                                   {"keywords", cfg.domain.keywords},
                                                                   {"description", cfg.domain.description},
                                                                   {"icp", cfg.domain.icp}}));
}

void Sharepage(router::Context& ctx) {
  auto cfg = settings::GetConfig();
  std::string page = router::RenderTemplate("share.html", {{"title", cfg.domain.title},
                                                          {"keywords", cfg.domain.keywords},
                                                          {"description", cfg.domain.description},
                                                          {"shareid", ctx.Param("shareid")}});
  router::RevalidatedPage(ctx, 200, page + Footer(cfg, true));
}

void GetStaticFile(router::Context& ctx) {
  std::string name = ctx.Param("filename");
  if (name.empty()) {
    ctx.Text(404, "404 Not Found");
    return;
  }
  // Any ".." segment (split at "/" and "\") is refused, so the name stays inside `assets`.
  std::string path = ctx.Path();
  std::replace(path.begin(), path.end(), '\\', '/');
  // A decoded line break or NUL could never name a file, and would end up in the redirect's header.
  if (!utils::CleanRelative(path) || path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    ctx.Text(400, "invalid URL path");
    return;
  }
  if (name.find('\\') == std::string::npos) {
    // The files here are uploaded (custom pictures, the background): user content, taken for the
    // type its name gives and never run on this origin.
    router::FileReply reply;
    reply.content_type = router::TypeByExtension(std::filesystem::path(name).extension().string());
    reply.user_content = true;
    if (router::ServeFileBeneath(ctx, utils::ExePath("assets"), name, reply)) return;
  }
  ctx.Redirect(302, "/assets/" + name);
}

void GetBackground(router::Context& ctx) {
  if (!Installed()) throw utils::HttpError("系统未初始化");
  json data = *Background(true);
  data["gettime"] = NowUnix();
  ctx.Envelope(1, "获取成功", data);
}

void UploadBackground(router::Context& ctx) {
  bool found = false;
  std::string reply_error;
  std::string error;
  bool ok = router::ReadMultipart(
      ctx,
      [&](const router::FormPart& part, std::istream& in) {
        if (found || part.name != "file" || part.filename.empty()) return;
        found = true;
        std::string name = part.filename;
        auto sep = name.find_last_of("/\\");
        std::string base = sep == std::string::npos ? name : name.substr(sep + 1);
        auto dot = base.rfind('.');
        std::string ext = dot == std::string::npos ? "" : Lower(base.substr(dot));
        if (ext != ".jpg" && ext != ".jpeg") {
          reply_error = "请上传jpg文件";
          return;
        }
        auto dir = utils::ExePath("assets");
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        auto tmp = dir / "background.jpg.part";
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        char buf[65536];
        while (out && (in.read(buf, sizeof buf) || in.gcount() > 0)) out.write(buf, in.gcount());
        out.close();
        if (!out || in.bad()) {
          DLOG_ERROR("保存背景图片失败: " + tmp.string());
          std::filesystem::remove(tmp, ec);
          reply_error = "保存文件失败";
          return;
        }
        std::filesystem::rename(tmp, dir / "background.jpg", ec);
        if (ec) {
          DLOG_ERROR("保存背景图片失败: " + ec.message());
          reply_error = "保存文件失败";
        }
      },
      &error);
  if (!ok || !found) {
    // A body that is no multipart form is the client's mistake, not the server's.
    if (!ok) DLOG_INFO("upload background: " + error);
    throw utils::HttpError("文件错误");
  }
  if (!reply_error.empty()) throw utils::HttpError(reply_error);
  ctx.Envelope(1, "上传成功");
}

}  // namespace dravo::controller::pub
