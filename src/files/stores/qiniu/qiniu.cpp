/*
 * Stores content through the S3 client but hands out links in Qiniu's own format. Source and Thumb
 * append their instructions to the object key as a query, and Link joins that to the base address.
 * Signing comes last, so the token covers the query too.
 */
#include "files/stores/qiniu/qiniu.h"

#include <ctime>
#include <stdexcept>

#include "drive/qiniu/link.h"
#include "files/stores/storecommon/storecommon.h"
#include "files/stores/stores/stores.h"
#include "utils/util.h"

namespace dravo::files::stores::qiniu {

namespace {
const std::vector<std::string> kThumbExts = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "tiff", "avif", "heic", "psd"};
}

Driver::Driver(const drivecommon::DriveInfo* drive) : StoreDriver(drive), client_(stores::S3(policy_)) {}

void Driver::Put(const Context&, RSCloser& file, const drivecommon::ThumbFields& fields, const std::string& key) {
  storecommon::PutStream(file, fields.Info.size, storecommon::kOneGiB, [&](const drive::s3::Body& body) {
    client_->PutObject(policy_.bucket, key, body, {{"Expires", storecommon::ExpiresInAnHour()}});
  });
}

std::string Driver::Link(const std::string& key_and_query, std::int64_t ttl) const {
  // Without a custom domain the host is the bucket name in front of the endpoint. Trailing slashes
  // are cut next, so that joining the key does not double them.
  std::string base = !policy_.domain.empty() ? policy_.domain : "https://" + policy_.bucket + "." + policy_.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string address = drive::qiniu::PublicDownloadUrl(base, key_and_query);
  if (policy_.alc == "public") return address;
  // The deadline is an absolute Unix time, not a duration: at 1700000000 a ttl of 60 gives
  // 1700000060.
  return drive::qiniu::PrivateDownloadUrl(address, policy_.accesskeyid, policy_.accesskeysecret,
                                          static_cast<int64_t>(std::time(nullptr)) + ttl);
}

std::string Driver::Source(const Context&, const std::string& path, std::int64_t ttl, bool download, int,
                           const std::string& name) {
  std::string key = path;
  if (download) key += "?attname=" + storecommon::EscapedName(name);
  return Link(key, ttl);
}

ContentResponse Driver::Thumb(const Context&, const drivecommon::ThumbFields& fields) {
  if (fields.Info.thumbnail == "unsupport") throw drivecommon::ErrThumbDisabled();
  if (!utils::InExtensionList(kThumbExts, fields.Info.name) || fields.Info.size > storecommon::kStoreThumbLimit)
    throw drivecommon::ErrUnsupport();
  // The instruction is part of the signed address, so private buckets accept it.
  std::string key = fields.Info.object;
  // For the key "a.png" at 300x200 this yields "a.png?imageView2/0/w/300/h/200/q/80"; a key that
  // already carries a question mark is continued with "&".
  key += (key.find('?') == std::string::npos ? "?" : "&") + std::string("imageView2/0/w/") +
         std::to_string(fields.Size.Width) + "/h/" + std::to_string(fields.Size.Height) + "/q/80";
  ContentResponse r;
  r.Redirect = true;
  // On a private bucket the redirect has to be followed within 60 seconds; public links carry no
  // deadline.
  r.URL = Link(key, 60);
  return r;
}

}  // namespace dravo::files::stores::qiniu
