/*
 * Declares the driver for OSS drives, which uploads through a client bound to one bucket and
 * answers reads with links.
 */
#pragma once

#include <memory>
#include <string>

#include "drive/oss/client.h"
#include "files/stores/storecommon/storecommon.h"

namespace dravo::files::stores::oss {

class Driver final : public storecommon::StoreDriver {
 public:
  explicit Driver(const drivecommon::DriveInfo* drive);

  // Refused with "too large" from 5 GiB upwards; `file` is closed either way.
  void Put(const Context& ctx, RSCloser& file, const drivecommon::ThumbFields& fields,
           const std::string& key) override;
  // A `speed` of zero or less adds no limit to the link.
  std::string Source(const Context& ctx, const std::string& path, std::int64_t ttl, bool download, int speed,
                     const std::string& name) override;
  ContentResponse Thumb(const Context& ctx, const drivecommon::ThumbFields& fields) override;

 private:
  std::string signSourceURL(const std::string& path, std::int64_t ttl, const drive::s3::QueryList& params) const;

  std::unique_ptr<drive::oss::OssClient> bucket_;
};

}  // namespace dravo::files::stores::oss
