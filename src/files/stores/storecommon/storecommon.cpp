/*
 * Holds the work the object-store drivers share. PutStream carries a stream into the store, and
 * GetForThumb goes the other way, asking the derived driver for a link and fetching it. WithDomain
 * and DropQuery change a finished link by splitting it, replacing parts and joining it again.
 */
#include "files/stores/storecommon/storecommon.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "drive/request/request.h"
#include "drive/response/response.h"
#include "drive/s3/escape.h"
#include "drive/upyun/upyun.h"
#include "utils/tempfile.h"

namespace dravo::files::stores::storecommon {

namespace s3 = drive::s3;

void PutStream(RSCloser& file, std::int64_t entry_size, std::int64_t limit,
               const std::function<void(const s3::Body&)>& upload) {
  // Declared before the size check so that a refused stream is closed as well. Errors from closing
  // are swallowed because a destructor must not throw.
  struct Closer {
    RSCloser& f;
    ~Closer() {
      try {
        f.Close();
      } catch (...) {
      }
    }
  } closer{file};
  if (entry_size >= limit) throw std::runtime_error("too large");
  std::int64_t size = -1;
  try {
    // Whence 2 seeks to the end, which gives the size; the second call rewinds for the upload. A
    // throw from either one marks the size as unknown.
    size = file.Seek(0, 2);
    file.Seek(0, 0);
  } catch (const std::exception&) {
    size = -1;
  }
  if (size >= 0) {
    // The reader holds `file` by reference, so `upload` must finish with the body before it
    // returns, as the stream is closed right after.
    upload(s3::Body::FromReader([&file](char* buf, size_t n) { return file.Read(buf, n); }, size));
    return;
  }
  // The spooled copy of a stream without a known size.
  utils::TempFile tmp;
  std::string tmpl = (std::filesystem::temp_directory_path() / "dravo-put-XXXXXX").string();
  // mkstemp creates the file and writes its real name over the X characters. Only the name is used
  // from here on, so the descriptor is closed at once.
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("cannot create a temporary file");
  ::close(fd);
  tmp.path = tmpl;
  drive::response::CopyToFile(file, tmp.path);
  upload(s3::Body::FromFile(tmp.path));
}

std::unique_ptr<RSCloser> FetchForThumb(const Context& ctx, const std::string& url,
                                        const std::vector<std::pair<std::string, std::vector<std::string>>>& headers) {
  namespace rq = drive::request;
  rq::HeaderMap h;
  for (const auto& [k, v] : headers) h[k] = v;
  auto client = rq::NewClient();
  auto resp = client->Request("GET", url, {},
                              {rq::WithContext(ctx), rq::WithTimeout(std::chrono::milliseconds(0)), rq::WithHeader(h)});
  resp.CheckHTTPResponse(200);
  std::int64_t length = resp.ContentLength();
  auto body = resp.GetRSCloser();
  body->SetContentLength(length);
  return body;
}

StoreDriver::StoreDriver(const drivecommon::DriveInfo* drive) {
  if (!drive) throw std::invalid_argument("empty policy");
  // A copy, so the driver does not depend on how long the caller's record lives.
  policy_ = *drive;
}

std::unique_ptr<RSCloser> StoreDriver::GetForThumb(const Context& ctx, const std::string& path, std::int64_t size,
                                                   const std::string& name) {
  if (size > kThumbFetchLimit) throw drivecommon::ErrNotExist();
  // Source is virtual, so the link comes from the concrete store driver.
  return FetchForThumb(ctx, Source(ctx, path, 900, false, 0, name));
}

std::string EscapedName(const std::string& name) { return s3::PathSegmentEscape(name); }

std::string WithDomain(const std::string& link, const std::string& domain) {
  s3::UrlParts d, l;
  if (!s3::SplitUrl(domain, d)) throw std::invalid_argument("invalid domain");
  // A link that cannot be split is kept whole and put behind the domain's scheme and host.
  if (!s3::SplitUrl(link, l)) return d.Origin() + link;
  l.scheme = d.scheme;
  l.host = d.host;
  return l.String();
}

std::string DropQuery(const std::string& link, const std::vector<std::string>& names) {
  s3::UrlParts u;
  if (!s3::SplitUrl(link, u)) return link;
  if (names.empty()) {
    u.query.clear();
    return u.String();
  }
  s3::QueryList keep;
  // Names are compared exactly, including case: dropping "Signature" from "b=2&Signature=x&a=1"
  // leaves "a=1&b=2".
  for (auto& p : s3::ParseQuery(u.query))
    if (std::find(names.begin(), names.end(), p.first) == names.end()) keep.push_back(p);
  u.query = s3::EncodeQuerySorted(keep);
  return u.String();
}

std::int64_t ClampTraffic(std::int64_t v) { return std::clamp<std::int64_t>(v, 819200, 838860800); }

std::string ExpiresInAnHour() {
  return drive::upyun::MakeRFC1123Date(std::chrono::system_clock::now() + std::chrono::hours(1));
}

}  // namespace dravo::files::stores::storecommon
