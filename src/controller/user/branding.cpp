/*
 * Stores the site's footer text, footer links and custom pictures, and reads the links back. Both
 * settings writers bind a strict JSON body, clean the values and hand a change to SaveOrFail,
 * which turns a settings failure into the error the client sees. An upload is streamed to a
 * temporary file while the form is still being read; its kind, size and first bytes are checked
 * once the form is complete. Only then is it renamed to its served name, so a refused upload
 * leaves the former picture in place.
 */
#include "controller/user/branding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <istream>
#include <map>

#include <nlohmann/json.hpp>

#include "controller/user/admin.h"
#include "log/logger.h"
#include "router/bind.h"
#include "router/context.h"
#include "router/multipart.h"
#include "settings/config.h"
#include "settings/markup.h"
#include "utils/paths.h"

namespace dravo::controller::user {
namespace {

using nlohmann::json;
using utils::HttpError;

// The custom pictures: the form's word and the file name it is stored and served under.
const std::map<std::string, std::string>& PictureNames() {
  // The client's word is only a key into this map; the file name comes from the value, so request
  // text never becomes part of a path.
  static const std::map<std::string, std::string> names = {
      {"favicon", "favicon.ico"}, {"logobig", "logobig.png"}, {"logomin", "logomin.png"}, {"loginlogo", "loginlogo.png"}};
  return names;
}

// Pictures larger than this are not taken.
constexpr std::size_t kMaxPicture = 16u << 20;
// Bytes enough to tell the picture formats apart.
constexpr std::size_t kHeadBytes = 16;

// The picture formats a browser shows by their first bytes; the favicon may also be an icon file.
// Everything else (SVG, which may carry scripts, included) is refused.
bool IsPicture(const std::string& head, bool icon) {
  // compare uses at most the bytes head has, so a head shorter than the magic is simply unequal.
  auto starts = [&](std::string_view magic) { return head.compare(0, magic.size(), magic) == 0; };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv) || starts("\xff\xd8\xff"sv) || starts("GIF87a"sv) || starts("GIF89a"sv)) return true;
  // RIFF is a container for several formats, so bytes 8 to 11 must also say WEBP. The length is
  // tested first because compare throws when its start position lies beyond the end.
  if (head.size() >= 12 && starts("RIFF"sv) && head.compare(8, 4, "WEBP") == 0) return true;
  // The sv suffix keeps the zero bytes in the prefix. As a plain C string it would be empty and
  // match every file.
  return icon && starts("\x00\x00\x01\x00"sv);
}

// The upload being received: a file of our own naming in `assets`, removed unless kept.
class PendingPicture {
 public:
  explicit PendingPicture(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~PendingPicture() {
    // tmp_ is set only between a successful mkstemp and a successful rename, so each refused
    // upload is removed and a kept picture is not touched.
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  // Two copies would hold the same path, and the first one destroyed would remove the file under
  // the other.
  PendingPicture(const PendingPicture&) = delete;
  PendingPicture& operator=(const PendingPicture&) = delete;

  // Streams the part to disk; false (logged) when it cannot be written or is too large.
  bool Receive(std::istream& in) {
    // The temporary file lies in the same folder as its final name, so the rename in Keep stays
    // within one directory and replaces the old picture in one step.
    std::string pattern = (dir_ / ".diypic-XXXXXX").string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
      DLOG_ERROR("保存文件失败: " + pattern + ": " + std::strerror(errno));
      return false;
    }
    tmp_ = pattern;
    bool ok = true;
    char buf[65536];
    // The last block is usually short: read then reports failure although it delivered bytes, and
    // gcount still lets them through.
    while (ok && (in.read(buf, sizeof buf) || in.gcount() > 0)) {
      const std::size_t n = static_cast<std::size_t>(in.gcount());
      if (head_.size() < kHeadBytes) head_.append(buf, std::min(n, kHeadBytes - head_.size()));
      size_ += n;
      // Tested before the block is written, so no more than 16 MiB reach the disk. A file of
      // exactly 16777216 bytes passes; one more byte fails.
      if (size_ > kMaxPicture) {
        too_large_ = true;
        ok = false;
        break;
      }
      for (std::size_t done = 0; done < n;) {
        // write may take only part of the block, so done advances by what was taken, and a call
        // interrupted by a signal is repeated.
        ssize_t w = ::write(fd, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          DLOG_ERROR("保存文件失败: " + tmp_ + ": " + std::strerror(errno));
          // The break below leaves only the inner loop; this flag ends the outer one.
          ok = false;
          break;
        }
        done += static_cast<std::size_t>(w);
      }
    }
    // A broken stream stops the loop just as an ordinary end does; bad() tells them apart.
    if (in.bad()) ok = false;
    if (::fchmod(fd, 0644) != 0 || ::close(fd) != 0) ok = false;
    return ok;
  }
  // Renames the upload over `name`; the error's text on failure.
  std::optional<std::string> Keep(const std::string& name) {
    if (::rename(tmp_.c_str(), (dir_ / name).c_str()) != 0) return std::strerror(errno);
    // Clearing the path disarms the destructor. After a failed rename it stays set, and the
    // destructor removes the upload.
    tmp_.clear();
    return std::nullopt;
  }
  const std::string& head() const { return head_; }
  bool too_large() const { return too_large_; }

 private:
  std::filesystem::path dir_;
  std::string tmp_;
  std::string head_;
  std::size_t size_ = 0;
  bool too_large_ = false;
};

void SaveOrFail(const std::function<void(settings::Config&)>& change) {
  try {
    settings::UpdateConfig(change);
  } catch (const settings::ConfigError& e) {
    throw HttpError("保存失败", std::string("保存配置失败: ") + e.what());
  }
}

struct CopyrightReq {
  std::string copyright;
};
void from_json(const json& j, CopyrightReq& r) {
  if (!j.is_object()) throw json::type_error::create(302, "type must be object", &j);
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) throw json::type_error::create(302, "field " + key + " must be a string", &j);
  }
  if (auto it = j.find("copyright"); it != j.end()) r.copyright = it->get<std::string>();
}

struct LinkListReq {
  std::vector<settings::LinkField> links;
};
// An empty array is valid and clears the links. A missing or null title or uri becomes empty text,
// while another type refuses the whole list.
void from_json(const json& j, LinkListReq& r) {
  if (!j.is_array()) throw json::type_error::create(302, "type must be array", &j);
  for (const auto& item : j) {
    if (!item.is_object()) throw json::type_error::create(302, "a link must be an object", &item);
    settings::LinkField link;
    for (auto [key, out] : {std::pair{"title", &link.title}, std::pair{"uri", &link.uri}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) throw json::type_error::create(302, std::string(key) + " must be a string", &item);
      *out = it->get<std::string>();
    }
    r.links.push_back(std::move(link));
  }
}

}  // namespace

void ChangeCopyRight(router::Context& c) {
  auto req = admin::BindStrictAs<CopyrightReq>(c, "参数错误");
  if (req.copyright.empty()) throw HttpError("参数错误");
  SaveOrFail([&](settings::Config& cfg) { cfg.copyright = settings::SanitizeMarkup(req.copyright); });
  c.Envelope(1, "保存成功");
}

void SaveLinkList(router::Context& c) {
  auto req = admin::BindStrictAs<LinkListReq>(c, "参数错误");
  for (auto& link : req.links) link = settings::SafeLink(link);
  SaveOrFail([&](settings::Config& cfg) { cfg.linklist = req.links; });
  c.Envelope(1, "保存成功");
}

void UploadDiyPic(router::Context& c) {
  const std::filesystem::path dir = utils::ExePath("assets");
  std::error_code ec;
  // An error is not reported here: without the folder mkstemp fails in Receive, and the client
  // gets the save error.
  std::filesystem::create_directories(dir, ec);
  PendingPicture picture(dir);
  std::string leixing;
  bool found = false, received = false;
  std::string error;
  const bool ok = router::ReadMultipart(
      c,
      [&](const router::FormPart& part, std::istream& in) {
        if (part.filename.empty() && part.name == "leixing") {
          // A word longer than 64 bytes is cut, which does no harm as it cannot match one of the
          // short names anyway.
          char buf[64];
          in.read(buf, sizeof buf);
          leixing.assign(buf, static_cast<std::size_t>(in.gcount()));
          return;
        }
        // Only the first file part is taken. It may come before leixing, so the kind cannot be
        // checked yet.
        if (found || part.name != "file" || part.filename.empty()) return;
        found = true;
        received = picture.Receive(in);
      },
      &error);
  if (!ok) DLOG_INFO("uploaddiypic: " + error);
  if (!ok || !found) throw HttpError("文件错误");
  const auto name = PictureNames().find(leixing);
  if (name == PictureNames().end()) throw HttpError("上传类型错误");
  // An oversized upload also leaves received false, so this test must come first to give its own
  // message.
  if (picture.too_large()) throw HttpError("文件错误");
  if (!received) throw HttpError("保存文件失败");
  if (!IsPicture(picture.head(), name->first == "favicon")) {
    DLOG_INFO("uploaddiypic: the upload for " + name->first + " is no picture");
    throw HttpError("文件错误");
  }
  if (auto err = picture.Keep(name->second)) {
    throw HttpError("保存文件失败", (dir / name->second).string() + ": " + *err);
  }
  c.Envelope(1, "上传成功");
}

void GetLinkList(router::Context& c) {
  settings::Config cfg = settings::GetConfig();
  json links = nullptr;
  // A list saved as empty answers [], which keeps it distinct from one that was never set.
  if (!cfg.linklist.empty() || settings::ConfigHasKey("linklist")) {
    links = json::array();
    for (const auto& l : cfg.linklist) {
      const auto safe = settings::SafeLink(l);
      links.push_back({{"title", safe.title}, {"uri", safe.uri}});
    }
  }
  c.Envelope(1, "", links);
}

}  // namespace dravo::controller::user
