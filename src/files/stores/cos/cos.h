/*
 * Declares the COS driver, which handles uploads, links and thumbnails through a client it owns
 * and builds its links in one private helper.
 */
#pragma once

#include <memory>
#include <string>

#include "drive/cos/client.h"
#include "files/stores/storecommon/storecommon.h"

namespace dravo::files::stores::cos {

// The query options of a COS link; both are left out when zero or empty.
struct urlOption {
  // Source fills this with a value that has already been through ClampTraffic.
  int Speed = 0;                   // "x-cos-traffic-limit"
  std::string ContentDescription;  // "response-content-disposition"
};

class Driver final : public storecommon::StoreDriver {
 public:
  explicit Driver(const drivecommon::DriveInfo* drive);

  void Put(const Context& ctx, RSCloser& file, const drivecommon::ThumbFields& fields,
           const std::string& key) override;
  std::string Source(const Context& ctx, const std::string& path, std::int64_t ttl, bool download, int speed,
                     const std::string& name) override;
  ContentResponse Thumb(const Context& ctx, const drivecommon::ThumbFields& fields) override;

 private:
  // `ttl` is in seconds; it and `opt` count only for signed links, not under a "public" policy.
  std::string signSourceURL(const std::string& path, std::int64_t ttl, const urlOption& opt) const;

  // Sole owner: the client ends with the driver.
  std::unique_ptr<drive::cos::CosClient> client_;
};

}  // namespace dravo::files::stores::cos
