/*
 * Serves drives that are reached over the S3 protocol. Put streams content into the bucket, and
 * Source presigns a GET and then adapts the link to public buckets and custom domains. Thumb
 * yields no picture and ends in one of two errors.
 */
#include "files/stores/s3/s3.h"

#include <stdexcept>

#include "files/stores/storecommon/storecommon.h"
#include "files/stores/stores/stores.h"
#include "utils/disposition.h"

namespace dravo::files::stores::s3 {

using drivecommon::ErrThumbDisabled;
using drivecommon::ErrUnsupport;

Driver::Driver(const drivecommon::DriveInfo* drive) : StoreDriver(drive), client_(stores::S3(policy_)) {}

void Driver::Put(const Context&, RSCloser& file, const drivecommon::ThumbFields& fields, const std::string& key) {
  storecommon::PutStream(file, fields.Info.size, storecommon::kOneGiB, [&](const drive::s3::Body& body) {
    client_->PutObject(policy_.bucket, key, body, {{"Expires", storecommon::ExpiresInAnHour()}});
  });
}

std::string Driver::Source(const Context&, const std::string& path, std::int64_t, bool download, int,
                           const std::string& name) {
  drive::s3::QueryList query;
  // The header override has to be in the query before presigning, since the signature covers the
  // query parameters.
  if (download)
    query.emplace_back("response-content-disposition",
                       utils::ContentDisposition("attachment", name));
  std::string link = client_->PresignGetObject(policy_.bucket, path, 900, query);
  // An empty list drops the whole query, the signature and the content disposition alike, leaving
  // the bare object address.
  if (policy_.alc == "public") link = storecommon::DropQuery(link, {});
  if (!policy_.domain.empty()) link = storecommon::WithDomain(link, policy_.domain);
  return link;
}

ContentResponse Driver::Thumb(const Context&, const drivecommon::ThumbFields& fields) {
  if (fields.Info.thumbnail == "unsupport") throw ErrThumbDisabled();
  throw ErrUnsupport();
}

}  // namespace dravo::files::stores::s3
