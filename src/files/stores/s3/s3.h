#pragma once

#include <memory>
#include <string>

#include "drive/s3/client.h"
#include "files/stores/storecommon/storecommon.h"

namespace dravo::files::stores::s3 {

// The driver of stores speaking the S3 API. There is no store-side image processing, so Thumb
// always answers ErrUnsupport (ErrThumbDisabled for entries marked "unsupport").
class Driver final : public storecommon::StoreDriver {
 public:
  // Throws "empty policy" without a drive record, or the client's construction error.
  explicit Driver(const drivecommon::DriveInfo* drive);

  // Refused with "too large" when the entry is 1 GiB or more.
  void Put(const Context& ctx, RSCloser& file, const drivecommon::ThumbFields& fields,
           const std::string& key) override;
  // A presigned GET valid 900 seconds whatever `ttl` says.
  std::string Source(const Context& ctx, const std::string& path, std::int64_t ttl, bool download, int speed,
                     const std::string& name) override;
  ContentResponse Thumb(const Context& ctx, const drivecommon::ThumbFields& fields) override;

 private:
  std::unique_ptr<drive::s3::S3Client> client_;
};

}  // namespace dravo::files::stores::s3
