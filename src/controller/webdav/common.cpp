#include "controller/webdav/common.h"

#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <istream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "controller/webdav/xml.h"
#include "files/access/drive.h"
#include "log/logger.h"
#include "models/models.h"
#include "router/context.h"
#include "utils/error.h"
#include "settings/config.h"
#include "settings/davlocks.h"
#include "utils/files.h"
#include "utils/utils.h"

namespace dravo::controller::webdav {

std::optional<std::string> StripPrefix(std::string_view path) {
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  if (!path.empty() && path.front() != '/') return std::nullopt;
  return std::string(path);
}

void Answer(router::Context& ctx, int status) {
  if (status == 204) {
    ctx.Status(204);
  } else {
    ctx.Text(status, StatusText(status));
  }
}

int AnswerOptions(router::Context& ctx, bool exists, bool folder) {
  const char* allow = !exists ? "OPTIONS, LOCK, PUT, MKCOL"
                      : folder ? "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"
                               : "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT";
  ctx.SetHeader("Allow", allow);
  ctx.SetHeader("DAV", "1, 2");
  ctx.SetHeader("MS-Author-Via", "DAV");
  ctx.Status(200);
  return 0;
}

void ServeAccount(router::Context& ctx, const models::Webdav& account,
                  const std::function<int(const models::Drive& drive)>& dispatch) {
  std::optional<models::Drive> drive;
  try {
    drive = files::access::LoadDrive(account.uid, account.driveid);
  } catch (const std::exception& e) {
    DLOG_ERROR("webdav: 读取存储失败: " + std::string(e.what()));
  }
  if (!drive) return Answer(ctx, 404);
  int status = 500;
  try {
    status = dispatch(*drive);
  } catch (const utils::HttpError& e) {
    DLOG_ERROR("webdav: " + e.msg + " " + e.detail);
    status = 500;
  } catch (const std::exception& e) {
    DLOG_ERROR("webdav: " + std::string(e.what()));
    status = 500;
  }
  if (status != 0 && !ctx.Written()) Answer(ctx, status);
}

int DavStatus(utils::Refusal kind) {
  using utils::Refusal;
  switch (kind) {
    case Refusal::kNameTaken: return 405;
    case Refusal::kNoRoom: return 507;
    case Refusal::kIntoItself: return 403;
    case Refusal::kTooLong: return 414;
    case Refusal::kNotFound: return 404;
    case Refusal::kConflict: return 409;
    case Refusal::kUnavailable:
    case Refusal::kStoreUnavailable: return 503;
    case Refusal::kNone:
    case Refusal::kWrongPassword:
    case Refusal::kWrongCode: return 0;
  }
  return 0;
}

int WriteFailure(const std::exception& e, const std::string& what, const std::string& disk) {
  std::string text = e.what();
  if (const auto* h = dynamic_cast<const utils::HttpError*>(&e)) {
    if (const int status = DavStatus(h->kind)) {
      DLOG_INFO("webdav: " + what + ": " + h->msg + " (" + std::to_string(status) + ")");
      return status;
    }
    text = h->msg + " " + h->detail;
  }
  DLOG_ERROR("webdav: " + what + ": " + text);
  struct statvfs fs {};
  // A file system that cannot take another block or another entry is full, whatever failed first.
  const bool full = !disk.empty() && ::statvfs(disk.c_str(), &fs) == 0 &&
                    (static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < (uint64_t{1} << 20) || fs.f_favail == 0);
  return full ? 507 : 500;
}

namespace {

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

namespace {

// Hashes the pieces of a body on a thread of its own while the request's thread reads and writes
// them: a ring of kSlots pieces, each hashed while it is still in the processor's cache, and
// reused only once it is hashed. One thread for the whole body.
class PieceHasher {
 public:
  static constexpr std::size_t kSlots = 4;

  explicit PieceHasher(std::size_t piece) : sha_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(sha_.get(), EVP_sha1(), nullptr);
    for (auto& s : slots_) s.bytes.resize(piece);
    worker_ = std::thread([this] { Run(); });
  }
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;
  ~PieceHasher() { Stop(); }

  // The next piece to fill: waits until the hasher is done with it.
  std::vector<char>& Next() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return filled_ - hashed_ < kSlots; });
    return slots_[filled_ % kSlots].bytes;
  }
  // The piece from Next() holds `n` bytes: it is hashed after those before it.
  void Filled(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      slots_[filled_ % kSlots].size = n;
      ++filled_;
    }
    work_.notify_one();
  }
  // The hash of every piece filled (lower-case hex).
  std::string Finish() {
    Stop();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_DigestFinal_ex(sha_.get(), digest, &dlen);
    return utils::HexLower(digest, dlen);
  }

 private:
  struct Slot {
    std::vector<char> bytes;
    std::size_t size = 0;
  };
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      work_.wait(lock, [&] { return hashed_ < filled_ || done_; });
      if (hashed_ == filled_) return;
      Slot& s = slots_[hashed_ % kSlots];
      lock.unlock();
      EVP_DigestUpdate(sha_.get(), s.bytes.data(), s.size);
      lock.lock();
      ++hashed_;
      room_.notify_one();
    }
  }
  void Stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    work_.notify_one();
    worker_.join();
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha_;
  Slot slots_[kSlots];
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::size_t filled_ = 0, hashed_ = 0;
  bool done_ = false;
  std::thread worker_;
};

}  // namespace

int ReceiveBody(std::istream& in, int fd, int64_t limit, int64_t expected, Received& out, std::size_t piece) {
  // One pass: the request's thread reads each piece and writes it while the hasher takes it (see
  // utils::kBodyPiece for its size).
  PieceHasher hasher(std::max<std::size_t>(piece, 1));
  int status = 0;
  bool writing = true;
  while (true) {
    std::vector<char>& buf = hasher.Next();
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = in.gcount();
    if (got <= 0) break;
    out.size += got;
    if (out.size > limit) {
      status = 405;
      break;
    }
    // After a failed write the rest is read away, so that the client hears the answer.
    if (!writing) continue;
    hasher.Filled(static_cast<std::size_t>(got));
    writing = WriteAll(fd, buf.data(), static_cast<std::size_t>(got));
  }
  if (!writing && status == 0) status = 500;
  if (status == 0 && in.bad()) status = 500;
  if (::close(fd) != 0 && status == 0) status = 500;
  if (status == 0 && expected >= 0 && out.size != expected) status = 400;
  out.sha1 = hasher.Finish();
  return status;
}

std::optional<std::string> XmlBody(router::Context& ctx) {
  const int64_t declared = ctx.ContentLength();
  if (declared > static_cast<int64_t>(kMaxXmlBody)) return std::nullopt;
  std::string out;
  std::istream& in = ctx.Body();
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    if (out.size() > kMaxXmlBody) return std::nullopt;
  }
  return out;
}

std::optional<int> ParseDepth(const std::string& h) {
  if (h.empty() || h == "infinity") return -1;
  if (h == "0") return 0;
  if (h == "1") return 1;
  return std::nullopt;
}

namespace {

// "Host:port" in lower case, without the scheme's default port, so that "Drive.example.com:443"
// under https and "drive.example.com" name one site.
std::string SiteKey(std::string_view scheme, std::string host) {
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string_view dflt = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!dflt.empty() && host.size() > dflt.size() && host.compare(host.size() - dflt.size(), dflt.size(), dflt) == 0)
    host.resize(host.size() - dflt.size());
  return host;
}

// Whether a client's absolute URL names this site. Behind a reverse proxy the Host the server sees
// is often not the one the client used (nginx's $host drops the port, a bare proxy_pass sends its
// upstream's), so the forwarded host and the site's configured address count as well. Only the
// client's own requests are compared here: nothing is trusted on the strength of the match.
bool NamesThisSite(const router::Context& ctx, std::string_view scheme, const std::string& host) {
  const std::string key = SiteKey(scheme, host);
  const std::string proto = ctx.HasHeader("X-Forwarded-Proto") ? ctx.Header("X-Forwarded-Proto") : std::string(scheme);
  if (key == SiteKey(scheme, ctx.Host()) || key == SiteKey(proto, ctx.Host())) return true;
  if (ctx.HasHeader("X-Forwarded-Host")) {
    std::string fwd = ctx.Header("X-Forwarded-Host");
    fwd = fwd.substr(0, fwd.find(','));
    while (!fwd.empty() && fwd.back() == ' ') fwd.pop_back();
    if (key == SiteKey(scheme, fwd)) return true;
  }
  const std::string site = settings::GetConfig().domain.url;
  if (const auto sep = site.find("://"); sep != std::string::npos) {
    std::string rest = site.substr(sep + 3);
    rest.resize(std::min(rest.find('/'), rest.size()));
    if (!rest.empty() && key == SiteKey(site.substr(0, sep), rest)) return true;
  }
  return false;
}

// The path of a URL ("http://host/p" or "/p") and whether its host is this site's.
bool UrlPath(router::Context& ctx, const std::string& url, std::string& path, bool& same_host) {
  same_host = true;
  std::string rest = url;
  const auto scheme = rest.find("://");
  if (scheme != std::string::npos) {
    std::string proto = rest.substr(0, scheme);
    for (auto& ch : proto) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    rest = rest.substr(scheme + 3);
    const auto slash = rest.find('/');
    const std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
    same_host = NamesThisSite(ctx, proto, host);
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  } else if (rest.empty() || rest.front() != '/') {
    return false;
  }
  if (auto q = rest.find_first_of("?#"); q != std::string::npos) rest.resize(q);
  path = router::PathUnescape(rest);
  return true;
}

}  // namespace

int DestinationPath(router::Context& ctx, std::string& out) {
  const std::string dest = ctx.Header("Destination");
  std::string path;
  bool same_host = true;
  if (dest.empty() || !UrlPath(ctx, dest, path, same_host)) return 400;
  if (!same_host) return 502;
  auto rp = StripPrefix(path);
  if (!rp) return 404;
  if (rp->empty()) return 502;
  out = *rp;
  return 0;
}

int ConfirmLocks(router::Context& ctx, LockSystem& ls, const std::string& src, const std::string& dst,
                 LockHold& hold, const ETagFinder& etag_of) {
  const auto now = LockClock::now();
  const std::string if_header = ctx.Header("If");
  if (if_header.empty()) {
    if (!src.empty() && ls.Temporary(now, src, hold) != LockError::kNone) return 423;
    if (!dst.empty() && ls.Temporary(now, dst, hold) != LockError::kNone) {
      hold.Release();
      return 423;
    }
    return 0;
  }
  auto lists = ParseIfHeader(if_header);
  if (!lists) return 400;
  // A list without a resource tag is about the request's own resource (the source of a COPY too).
  const std::string own = StripPrefix(ctx.Path()).value_or(src);
  std::vector<IfState> states;
  for (auto& l : *lists) {
    IfState st;
    st.name = own;
    if (!l.resource.empty()) {
      std::string path;
      bool same_host = true;
      if (!UrlPath(ctx, l.resource, path, same_host) || !same_host) continue;
      auto rp = StripPrefix(path);
      if (!rp) return 404;
      st.name = *rp;
    }
    for (const auto& c : l.conditions) {
      if (!c.etag.empty()) {
        st.etag = etag_of(st.name);
        break;
      }
    }
    st.conditions = std::move(l.conditions);
    states.push_back(std::move(st));
  }
  switch (ls.Admit(now, states, src, dst, hold)) {
    case LockError::kNone: return 0;
    case LockError::kConfirmationFailed: return 412;
    case LockError::kLocked: return 423;
    default: return 500;
  }
}

namespace {

// Whether a list of entity tags ("*" or tags separated by commas) names `etag`. Tags are
// compared as written, so a weak tag never matches one of ours.
bool TagListNames(std::string_view list, const std::string& etag) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*" || (!etag.empty() && item == etag)) return true;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return false;
}

}  // namespace

int Preconditions(router::Context& ctx, const std::optional<std::string>& etag) {
  const std::string& m = ctx.Method();
  if (ctx.HasHeader("If-Match") && (!etag || !TagListNames(ctx.Header("If-Match"), *etag))) return 412;
  if (ctx.HasHeader("If-None-Match") && etag && TagListNames(ctx.Header("If-None-Match"), *etag))
    return m == "GET" || m == "HEAD" ? 304 : 412;
  return 0;
}

namespace {

// The bounds of the settings file, read at the first LOCK; a file that cannot be read keeps the
// defaults (logged once).
const settings::DavLockSettings& LockBounds() {
  static const settings::DavLockSettings bounds = [] {
    try {
      return settings::GetDavLockSettings();
    } catch (const std::exception& e) {
      DLOG_ERROR("webdav: 读取锁限制失败: " + std::string(e.what()));
      return settings::DavLockSettings{};
    }
  }();
  return bounds;
}

}  // namespace

int HandleLock(router::Context& ctx, LockSystem& ls, const std::function<int(const std::string& path)>& create_missing) {
  {
    const settings::DavLockSettings& bounds = LockBounds();
    ls.SetLimits(static_cast<std::size_t>(bounds.maxlocks), std::chrono::seconds(bounds.locktimeout));
  }
  const auto duration = ParseTimeout(ctx.Header("Timeout"));
  if (!duration) return 400;
  auto body = XmlBody(ctx);
  if (!body) return 413;
  LockInfo info;
  std::string error;
  if (int st = ReadLockInfo(*body, info, error)) return st;
  const auto now = LockClock::now();
  std::string token;
  LockDetails details;
  if (info.empty) {
    auto lists = ParseIfHeader(ctx.Header("If"));
    if (!lists) return 400;
    if (lists->size() != 1 || (*lists)[0].conditions.size() != 1 || (*lists)[0].conditions[0].token.empty())
      return 400;
    token = (*lists)[0].conditions[0].token;
    const LockError e = ls.Refresh(now, token, *duration, details);
    if (e == LockError::kNoSuchLock) return 412;
    if (e != LockError::kNone) return 500;
  } else {
    const std::string depth = ctx.Header("Depth");
    if (!depth.empty() && depth != "0" && depth != "infinity") return 400;
    auto rp = StripPrefix(ctx.Path());
    if (!rp) return 404;
    details.root = *rp;
    details.duration = ls.Granted(*duration);
    details.owner_xml = info.owner_xml;
    details.zero_depth = depth == "0";
    const LockError e = ls.Create(now, details, token);
    if (e == LockError::kLocked) return 423;
    if (e == LockError::kTooMany) {
      ctx.Text(503, "Service Unavailable: this account holds as many locks as the server allows; unlock some first");
      return 0;
    }
    if (e != LockError::kNone) return 500;
    details.root = SlashClean(details.root);
    ctx.SetHeader("Lock-Token", "<" + token + ">");
  }
  int status = 200;
  if (!info.empty && create_missing) {
    status = create_missing(details.root);
    if (status >= 400) {
      ls.Unlock(now, token);
      return status;
    }
  }
  ctx.Data(status, "application/xml; charset=utf-8", LockDiscoveryXML(token, details));
  return 0;
}

int HandleUnlock(router::Context& ctx, LockSystem& ls) {
  const std::string t = ctx.Header("Lock-Token");
  if (t.size() < 2 || t.front() != '<' || t.back() != '>') return 400;
  switch (ls.Unlock(LockClock::now(), t.substr(1, t.size() - 2))) {
    case LockError::kNone: return 204;
    case LockError::kForbidden: return 403;
    case LockError::kLocked: return 423;
    case LockError::kNoSuchLock: return 409;
    default: return 500;
  }
}

}  // namespace dravo::controller::webdav
