#pragma once

#include <memory>
#include <string>

#include "files/stores/storecommon/storecommon.h"

namespace dravo::files::stores::upyun {

// The Upyun driver: renditions are stored through Upyun's REST interface (on the policy's
// `endpoint`, the same host browsers upload to), pictures come from Upyun's image processing,
// and links are protected by Upyun's token ("_upt", secret in `region`) unless `alc` is "public".
class Driver final : public storecommon::StoreDriver {
 public:
  explicit Driver(const drivecommon::DriveInfo& drive) : StoreDriver(&drive) {}

  // Opens a path on the server's disk beneath the drive's `path`.
  std::unique_ptr<RSCloser> Get(const Context& ctx, const std::string& path) override;
  // Fetched through a 900-second link without a size limit, caching turned off.
  std::unique_ptr<RSCloser> GetForThumb(const Context& ctx, const std::string& path, std::int64_t size,
                                        const std::string& name) override;
  void Put(const Context& ctx, RSCloser& file, const drivecommon::ThumbFields& fields,
           const std::string& key) override;
  std::string Source(const Context& ctx, const std::string& path, std::int64_t ttl, bool download, int speed,
                     const std::string& name) override;
  ContentResponse Thumb(const Context& ctx, const drivecommon::ThumbFields& fields) override;

 private:
  std::string signURL(const std::string& link, const std::string& decoded_path, std::int64_t ttl) const;
};

// The "_upt" value: 8 hex characters of MD5(secret "&" e "&" path) from position 12, then e =
// now + ttl in Unix seconds. `path` is the decoded path with its leading "/".
std::string getUpyunTokenSign(const std::string& secret, const std::string& path, std::int64_t ttl);

}  // namespace dravo::files::stores::upyun
