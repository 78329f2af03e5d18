/*
 * Stores renditions in Upyun and builds the links through which files and pictures are read.
 * Source starts each link from the policy's domain, adds the download name if asked, and passes it
 * to signURL, which appends the token last. GetForThumb and Thumb both go through Source, so they
 * follow the same signing rule. Get alone reads the server's own disk.
 */
#include "files/stores/upyun/upyun.h"

#include <stdexcept>

#include "drive/s3/escape.h"
#include "drive/upyun/client.h"
#include "drive/upyun/upyun.h"
#include "files/stores/local/local.h"
#include "files/stores/storecommon/storecommon.h"
#include "files/stores/stores/stores.h"
#include "log/logger.h"
#include "utils/util.h"

namespace dravo::files::stores::upyun {

namespace {
const std::vector<std::string> kThumbExts = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "svg"};
}

std::string getUpyunTokenSign(const std::string& secret, const std::string& path, std::int64_t ttl) {
  // One leading slash is dropped, so "/a/b.jpg" and "a/b.jpg" ask for the same token.
  return drive::upyun::GetUpyunTokenSign(secret, !path.empty() && path[0] == '/' ? path.substr(1) : path, ttl);
}

std::unique_ptr<RSCloser> Driver::Get(const Context&, const std::string& path) {
  try {
    return std::make_unique<drive::response::FileRSCloser>(local::FileBeneath(policy_.path, path));
  } catch (const std::exception& e) {
    DLOG_DEBUG(e.what());
    throw;
  }
}

void Driver::Put(const Context&, RSCloser& file, const drivecommon::ThumbFields&, const std::string& key) {
  // No size limit applies to Upyun renditions.
  storecommon::PutStream(file, 0, INT64_MAX, [&](const drive::s3::Body& body) {
    stores::Upyun(policy_)->Put(key, body);
  });
}

std::string Driver::signURL(const std::string& link, const std::string& decoded_path, std::int64_t ttl) const {
  // A public drive's link is returned as it came, keeping any "_upd" already on it.
  if (policy_.alc == "public") return link;
  size_t q = link.find('?');
  std::string base = q == std::string::npos ? link : link.substr(0, q);
  // An existing query is parsed and written again with the token, so the link keeps a single "?":
  // "?_upd=a.txt" becomes "?_upd=a.txt&_upt=...".
  auto params = drive::s3::ParseQuery(q == std::string::npos ? "" : link.substr(q + 1));
  params.emplace_back("_upt", getUpyunTokenSign(policy_.region, decoded_path, ttl));
  return base + "?" + drive::s3::EncodeQuerySorted(params);
}

std::string Driver::Source(const Context&, const std::string& path, std::int64_t ttl, bool download, int,
                           const std::string& name) {
  std::string base;
  if (!policy_.domain.empty()) {
    drive::s3::UrlParts d;
    if (!drive::s3::SplitUrl(policy_.domain, d)) throw std::invalid_argument("invalid domain");
    // The escaped key follows the last "/" of the domain's path.
    std::string dir = d.path.substr(0, d.path.rfind('/') == std::string::npos ? 0 : d.path.rfind('/'));
    // A domain path of "/cdn/x" leaves "/cdn", and "/cdn/" does too; without a slash nothing is
    // kept.
    base = d.Origin() + dir;
  }
  std::string link = base + "/" + drive::s3::PathSegmentEscape(path);
  if (download) link += "?" + drive::s3::EncodeQuerySorted({{"_upd", name}});
  return signURL(link, "/" + path, ttl);
}

std::unique_ptr<RSCloser> Driver::GetForThumb(const Context& ctx, const std::string& path, std::int64_t,
                                              const std::string& name) {
  return storecommon::FetchForThumb(ctx, Source(ctx, path, 900, false, 0, name),
                                    {{"Cache-Control", {"no-cache", "no-store", "must-revalidate"}}});
}

ContentResponse Driver::Thumb(const Context& ctx, const drivecommon::ThumbFields& fields) {
  // Checked before the file itself, so a drive with thumbnails off gives this error even for an
  // unsupported extension.
  if (fields.Info.thumbnail == "unsupport") throw drivecommon::ErrThumbDisabled();
  if (!utils::InExtensionList(kThumbExts, fields.Info.name) || fields.Info.size > storecommon::kStoreThumbLimit)
    throw drivecommon::ErrUnsupport();
  ContentResponse r;
  r.Redirect = true;
  // The processing suffix joins the key before Source runs, so the token covers
  // "/a/b.jpg!/fwfh/300x300/quality/85" and not the plain object.
  r.URL = Source(ctx, fields.Info.object + "!/fwfh/300x300/quality/85", 60, false, 0, fields.Info.name);
  return r;
}

}  // namespace dravo::files::stores::upyun
