/*
 * Implements uploads, links and thumbnails for COS storage. Put streams content to the client,
 * while Source and Thumb both get their link from signSourceURL, which joins a plain address for
 * public policies and otherwise asks the client for a presigned one. Thumb renders nothing itself:
 * it answers with a redirect to a link that carries a processing instruction.
 */
#include "files/stores/cos/cos.h"

#include <stdexcept>

#include "drive/s3/escape.h"
#include "files/stores/storecommon/storecommon.h"
#include "files/stores/stores/stores.h"
#include "utils/disposition.h"
#include "utils/util.h"

namespace dravo::files::stores::cos {

namespace {
const std::vector<std::string> kThumbExts = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "heic", "tiff", "avif"};

bool HasScheme(const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }
}  // namespace

// The base class is constructed before the members, so policy_ is ready when the client is made
// from it.
Driver::Driver(const drivecommon::DriveInfo* drive) : StoreDriver(drive), client_(stores::Cos(policy_)) {}

void Driver::Put(const Context&, RSCloser& file, const drivecommon::ThumbFields& fields, const std::string& key) {
  storecommon::PutStream(file, fields.Info.size, storecommon::kFiveGiB,
                         [&](const drive::s3::Body& body) { client_->PutObject(key, body); });
}

std::string Driver::signSourceURL(const std::string& path, std::int64_t ttl, const urlOption& opt) const {
  std::string link;
  // A public link is a plain address: `ttl`, the speed limit and the disposition have no effect on
  // it.
  if (policy_.alc == "public") {
    // A bare endpoint gets the bucket in front: bucket "b" and endpoint "cos.example" give the
    // host "b.cos.example". An endpoint with a scheme is used as it stands.
    std::string base = HasScheme(policy_.endpoint) ? policy_.endpoint : "https://" + policy_.bucket + "." + policy_.endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    link = base + "/" + drive::s3::UriEncode(path, true);
  } else {
    drive::s3::QueryList q;
    if (!opt.ContentDescription.empty()) q.emplace_back("response-content-disposition", opt.ContentDescription);
    if (opt.Speed > 0) q.emplace_back("x-cos-traffic-limit", std::to_string(opt.Speed));
    link = client_->PresignGetObject(path, static_cast<long>(ttl), q);
  }
  if (!policy_.domain.empty()) link = storecommon::WithDomain(link, policy_.domain);
  return link;
}

std::string Driver::Source(const Context&, const std::string& path, std::int64_t ttl, bool download, int speed,
                           const std::string& name) {
  urlOption opt;
  if (download) opt.ContentDescription = utils::ContentDisposition("attachment", name);
  // A speed of 0 or less leaves the option at 0, and signSourceURL then omits the limit.
  if (speed > 0) opt.Speed = static_cast<int>(storecommon::ClampTraffic(speed));
  return signSourceURL(path, ttl, opt);
}

ContentResponse Driver::Thumb(const Context&, const drivecommon::ThumbFields& fields) {
  // Tested first, so a marked entry reports "disabled" even when its extension or size would be
  // refused as well.
  if (fields.Info.thumbnail == "unsupport") throw drivecommon::ErrThumbDisabled();
  if (!utils::InExtensionList(kThumbExts, fields.Info.name) || fields.Info.size > storecommon::kStoreThumbLimit)
    throw drivecommon::ErrUnsupport();
  std::string link = signSourceURL(fields.Info.object, 900, {});
  // The processing instruction is a query name without value, outside the signature.
  drive::s3::UrlParts u;
  drive::s3::SplitUrl(link, u);
  auto q = drive::s3::ParseQuery(u.query);
  // Only the width is used: 300 gives
  // "imageMogr2/thumbnail/300x/format/jpg/interlace/1/quality/85", whatever the requested height.
  q.emplace_back("imageMogr2/thumbnail/" + std::to_string(fields.Size.Width) + "x/format/jpg/interlace/1/quality/85", "");
  u.query = drive::s3::EncodeQuerySorted(q);
  ContentResponse r;
  r.Redirect = true;
  r.URL = u.String();
  return r;
}

}  // namespace dravo::files::stores::cos
