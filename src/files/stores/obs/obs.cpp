/*
 * Serves drives on an OBS bucket: Put sends content through the bucket client, while Source and
 * Thumb answer with signed links. Both only choose the query parameters and leave signing,
 * stripping and the change of domain to signSourceURL.
 */
#include "files/stores/obs/obs.h"

#include <stdexcept>

#include "files/stores/storecommon/storecommon.h"
#include "files/stores/stores/stores.h"
#include "utils/disposition.h"
#include "utils/util.h"

namespace dravo::files::stores::obs {

namespace {
const std::vector<std::string> kThumbExts = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "heic", "tiff", "avif"};
}

// The base class copies the record into policy_ before bucket_ is initialised, so the client can
// be built from that copy.
Driver::Driver(const drivecommon::DriveInfo* drive) : StoreDriver(drive), bucket_(stores::Obs(policy_)) {}

void Driver::Put(const Context&, RSCloser& file, const drivecommon::ThumbFields& fields, const std::string& key) {
  storecommon::PutStream(file, fields.Info.size, storecommon::kOneGiB, [&](const drive::s3::Body& body) {
    bucket_->PutObject(policy_.bucket, key, body, {{"x-amz-expires", "3600"}});
  });
}

// Links are always valid 900 seconds.
std::string Driver::signSourceURL(const std::string& path, std::int64_t,
                                  const drive::s3::QueryList& params) const {
  std::string link = bucket_->SignUrl("GET", policy_.bucket, path, 900, params);
  // Public objects are readable without a signature, so it is cut out again; x-image-process is
  // not on the list and survives, which keeps thumbnails working.
  if (policy_.alc == "public")
    link = storecommon::DropQuery(link, {"AWSAccessKeyId", "Signature", "response-content-disposition"});
  if (!policy_.domain.empty()) link = storecommon::WithDomain(link, policy_.domain);
  return link;
}

std::string Driver::Source(const Context&, const std::string& path, std::int64_t ttl, bool download, int,
                           const std::string& name) {
  drive::s3::QueryList params;
  if (download)
    params.emplace_back("response-content-disposition", utils::ContentDisposition("attachment", name));
  return signSourceURL(path, ttl, params);
}

ContentResponse Driver::Thumb(const Context&, const drivecommon::ThumbFields& fields) {
  if (fields.Info.thumbnail == "unsupport") throw drivecommon::ErrThumbDisabled();
  // An entry of exactly 20971520 bytes still passes.
  if (!utils::InExtensionList(kThumbExts, fields.Info.name) || fields.Info.size > storecommon::kStoreThumbLimit)
    throw drivecommon::ErrUnsupport();
  // Width 300 and height 200 give "image/resize,m_mfit,w_300,h_200/quality,q_85"; mfit scales the
  // picture to cover that box, keeping its proportions.
  std::string process = "image/resize,m_mfit,w_" + std::to_string(fields.Size.Width) + ",h_" +
                        std::to_string(fields.Size.Height) + "/quality,q_85";
  ContentResponse r;
  r.Redirect = true;
  r.URL = signSourceURL(fields.Info.object, 900, {{"x-image-process", process}});
  return r;
}

}  // namespace dravo::files::stores::obs
