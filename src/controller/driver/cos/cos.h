#pragma once

#include <memory>
#include <string>

#include "controller/driver/s3/storecommon.h"
#include "drive/cos/client.h"

namespace dravo::controller::driver::cos {

// The query options of a COS link; both are left out when zero or empty.
struct urlOption {
  int Speed = 0;                   // "x-cos-traffic-limit"
  std::string ContentDescription;  // "response-content-disposition"
};

// Builds the COS client of a drive: the bucket address COS defines for `bucket` in `region`
// over HTTPS, signed with (`accesskeyid`, `accesskeysecret`). An `endpoint` written with its
// scheme ("http://host:port") is taken as the bucket's address instead.
std::unique_ptr<drive::cos::CosClient> InitCosClient(const drivecommon::DriveInfo& drive);

class Driver final : public storecommon::StoreDriver {
 public:
  explicit Driver(const drivecommon::DriveInfo* drive);

  void Put(const Context& ctx, RSCloser& file, const drivecommon::ThumbFields& fields,
           const std::string& key) override;
  std::string Source(const Context& ctx, const std::string& path, std::int64_t ttl, bool download, int speed,
                     const std::string& name) override;
  ContentResponse Thumb(const Context& ctx, const drivecommon::ThumbFields& fields) override;

 private:
  std::string signSourceURL(const std::string& path, std::int64_t ttl, const urlOption& opt) const;

  std::unique_ptr<drive::cos::CosClient> client_;
};

}  // namespace dravo::controller::driver::cos
