#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drive/s3/transport.h"
#include "files/stores/handler.h"

// What the object-store drivers (s3, qiniu, cos, oss, obs, upyun) share: the size limits, the
// stream-to-store adapter, the fetch of content through a signed link, and the link rewrites.
namespace dravo::files::stores::storecommon {

inline constexpr std::int64_t kThumbFetchLimit = 31457280;  // 30 MiB: larger files get no server-made rendition
inline constexpr std::int64_t kStoreThumbLimit = 20971520;  // 20 MiB: the store's image processing
inline constexpr std::int64_t kOneGiB = 1073741824;
inline constexpr std::int64_t kFiveGiB = 5368709120;

// Hands `file` to `upload` as a streamed body and closes it on every path. A stream whose size
// cannot be learnt by seeking is first copied to a temporary file (nothing is held in memory).
// Refuses with "too large" (closing the stream) when `entry_size` is at or above `limit`.
void PutStream(RSCloser& file, std::int64_t entry_size, std::int64_t limit,
               const std::function<void(const drive::s3::Body&)>& upload);

// GET `url` through the outgoing request helper with the caller's context and no time limit;
// a status other than 200 fails with "服务器返回非正常HTTP状态%d".
std::unique_ptr<RSCloser> FetchForThumb(const Context& ctx, const std::string& url,
                                        const std::vector<std::pair<std::string, std::vector<std::string>>>& headers = {});

// The base of the six store drivers (s3, qiniu, cos, oss, obs, upyun): they keep the drive's
// policy, take no part in token cancelling, deletes, listings and upload tokens (the file handlers
// reach the stores themselves), open nothing from the server's disk, and fetch the content of a
// rendition through their own 900-second link, refusing entries above kThumbFetchLimit.
class StoreDriver : public Handler {
 public:
  // Throws std::invalid_argument "empty policy" without a drive record.
  explicit StoreDriver(const drivecommon::DriveInfo* drive);

  void CancelToken(const Context&, const std::string&) override {}
  void Delete(const Context&, const std::vector<std::string>&) override {}
  std::unique_ptr<RSCloser> Get(const Context&, const std::string&) override { return nullptr; }
  std::unique_ptr<RSCloser> GetForThumb(const Context& ctx, const std::string& path, std::int64_t size,
                                        const std::string& name) override;
  std::vector<Object> List(const Context&, const std::string&, bool) override { return {}; }
  std::string Token(const Context&, std::int64_t) override { return {}; }

 protected:
  drivecommon::DriveInfo policy_;
};

// The file name escaped as one URL path segment.
std::string EscapedName(const std::string& name);

// Puts the scheme and host of `domain` into `link`, keeping its path and query. Throws
// std::invalid_argument "invalid domain" when `domain` has no scheme and host.
std::string WithDomain(const std::string& link, const std::string& domain);

// Removes the named query parameters (all of them when `names` is empty); the rest is re-encoded
// with the names sorted.
std::string DropQuery(const std::string& link, const std::vector<std::string>& names);

// The traffic limit a store accepts: raised to 819200 and lowered to 838860800.
std::int64_t ClampTraffic(std::int64_t v);

// An HTTP date one hour from now, for the "Expires" header of stored renditions.
std::string ExpiresInAnHour();

}  // namespace dravo::files::stores::storecommon
