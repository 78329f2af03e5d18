/*
 * Serves drives on an OSS bucket: Put streams content through the bucket client, and Source and
 * Thumb return signed links. Each of the two collects its query parameters first, because
 * signSourceURL signs them together with the path and then adapts the link to public buckets and
 * custom domains.
 */
#include "files/stores/oss/oss.h"

#include <stdexcept>

#include "files/stores/storecommon/storecommon.h"
#include "files/stores/stores/stores.h"
#include "utils/disposition.h"
#include "utils/util.h"

namespace dravo::files::stores::oss {

namespace {
const std::vector<std::string> kThumbExts = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "heic", "tiff", "avif"};
}

// A bucket name outside the OSS rules is refused (stores::BucketNameError).
Driver::Driver(const drivecommon::DriveInfo* drive) : StoreDriver(drive), bucket_(stores::Oss(policy_)) {}

void Driver::Put(const Context&, RSCloser& file, const drivecommon::ThumbFields& fields, const std::string& key) {
  storecommon::PutStream(file, fields.Info.size, storecommon::kFiveGiB, [&](const drive::s3::Body& body) {
    // With the overwrite ban set to false, uploading to an existing key replaces the stored
    // object.
    bucket_->PutObject(key, body, {{"Expires", storecommon::ExpiresInAnHour()}, {"X-Oss-Forbid-Overwrite", "false"}});
  });
}

std::string Driver::signSourceURL(const std::string& path, std::int64_t ttl,
                                  const drive::s3::QueryList& params) const {
  std::string link = bucket_->SignUrl("GET", path, static_cast<long>(ttl), params);
  // A public bucket is read without a signature, and the header override and traffic limit go with
  // it; x-oss-process stays, so thumbnails are still resized.
  if (policy_.alc == "public")
    link = storecommon::DropQuery(link, {"OSSAccessKeyId", "Signature", "response-content-disposition",
                                         "x-oss-traffic-limit"});
  if (!policy_.domain.empty()) link = storecommon::WithDomain(link, policy_.domain);
  return link;
}

std::string Driver::Source(const Context&, const std::string& path, std::int64_t ttl, bool download, int speed,
                           const std::string& name) {
  drive::s3::QueryList params;
  if (download)
    params.emplace_back("response-content-disposition", utils::ContentDisposition("attachment", name));
  // OSS counts this limit in bits per second, hence the factor 8: a speed of 1000000 becomes
  // 8000000, while 50000 gives 400000 and is raised to 819200. Multiplying as long long keeps
  // large speeds from overflowing int.
  if (speed > 0) params.emplace_back("x-oss-traffic-limit", std::to_string(storecommon::ClampTraffic(8LL * speed)));
  return signSourceURL(path, ttl, params);
}

ContentResponse Driver::Thumb(const Context&, const drivecommon::ThumbFields& fields) {
  if (fields.Info.thumbnail == "unsupport") throw drivecommon::ErrThumbDisabled();
  if (!utils::InExtensionList(kThumbExts, fields.Info.name) || fields.Info.size > storecommon::kStoreThumbLimit)
    throw drivecommon::ErrUnsupport();
  // lfit keeps the picture inside the box: 400x400 pixels asked for at 300x200 come out as
  // 200x200.
  std::string process = "image/resize,m_lfit,h_" + std::to_string(fields.Size.Height) + ",w_" +
                        std::to_string(fields.Size.Width) + "/quality,q_80";
  ContentResponse r;
  r.Redirect = true;
  r.URL = signSourceURL(fields.Info.object, 900, {{"x-oss-process", process}});
  return r;
}

}  // namespace dravo::files::stores::oss
