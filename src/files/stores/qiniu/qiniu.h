#pragma once

#include <memory>
#include <string>

#include "drive/s3/client.h"
#include "files/stores/storecommon/storecommon.h"

namespace dravo::files::stores::qiniu {

// The Qiniu driver: renditions are stored through Qiniu's S3 API, links carry Qiniu's own
// download token (with its "e=" deadline) and pictures come from Qiniu's imageView2.
class Driver final : public storecommon::StoreDriver {
 public:
  explicit Driver(const drivecommon::DriveInfo* drive);

  void Put(const Context& ctx, RSCloser& file, const drivecommon::ThumbFields& fields,
           const std::string& key) override;
  // A link valid `ttl` seconds (public buckets: unsigned); downloads add "?attname=".
  std::string Source(const Context& ctx, const std::string& path, std::int64_t ttl, bool download, int speed,
                     const std::string& name) override;
  ContentResponse Thumb(const Context& ctx, const drivecommon::ThumbFields& fields) override;

 private:
  // base/key (key may carry a query), signed for `ttl` seconds unless the bucket is public.
  std::string Link(const std::string& key_and_query, std::int64_t ttl) const;

  std::unique_ptr<drive::s3::S3Client> client_;
};

}  // namespace dravo::files::stores::qiniu
