#pragma once

#include <memory>
#include <string>

#include "drive/onedrive/client.h"
#include "files/stores/handler.h"
#include "models/storage.h"

namespace dravo::files::stores::onedrive {

// The driver of drives on OneDrive or SharePoint: it reads the drive's policy row, builds the
// policy's Graph client and answers through it. Paths handed to it are drive paths (the
// `object` of the entry). Renditions made by the server lie beneath the configured thumbnail
// folder; Graph's own thumbnails and downloads are handed out by redirect, with their scheme
// and host replaced by the policy's `region` when that names a proxy.
class Driver final : public Handler {
 public:
  // The policy and its client given: no database or configuration read (an empty `thumbpath`
  // is read from the configuration when a rendition file is opened).
  Driver(drivecommon::DriveInfo drive, models::Ploy policy, std::unique_ptr<drive::onedrive::Client> client,
         std::string thumbpath = {});

  void CancelToken(const Context&, const std::string&) override {}
  void Delete(const Context&, const std::vector<std::string>&) override {}
  // Not served by this kind: always throws "sss".
  std::unique_ptr<RSCloser> Get(const Context& ctx, const std::string& path) override;
  // The content of files up to 30 MiB through Graph's download address; larger files are
  // ErrNotExist without any request.
  std::unique_ptr<RSCloser> GetForThumb(const Context& ctx, const std::string& path, std::int64_t size,
                                        const std::string& name) override;
  std::vector<Object> List(const Context&, const std::string&, bool) override { return {}; }
  // Uploads `file` to `key` ("fail" on an existing item) with the entry's size; closes `file`.
  void Put(const Context& ctx, RSCloser& file, const drivecommon::ThumbFields& fields,
           const std::string& key) override;
  // Graph's short-lived pre-authorised download address; ttl, download, speed and name are
  // Graph's to decide and not used. A folder has none: ErrNotExist.
  std::string Source(const Context& ctx, const std::string& path, std::int64_t ttl, bool download, int speed,
                     const std::string& name) override;
  // A rendition file recorded for the entry, or a redirect to Graph's thumbnail of the size.
  ContentResponse Thumb(const Context& ctx, const drivecommon::ThumbFields& fields) override;
  std::string Token(const Context&, std::int64_t) override { return {}; }

  const models::Ploy& Policy() const { return policy_; }
  drive::onedrive::Client& GraphClient() { return *client_; }
  const drivecommon::DriveInfo& Drive() const { return drive_; }

 private:
  std::string ThumbPath() const;

  drivecommon::DriveInfo drive_;
  models::Ploy policy_;
  std::unique_ptr<drive::onedrive::Client> client_;
  std::string thumbpath_;
};

// Reads the `dravo_ploy` row of the drive's `ployid` and builds the driver. Throws
// std::runtime_error("获取策略错误") when the row is missing or not a OneDrive policy, the
// database's error when it cannot be read, and the client's construction error.
std::unique_ptr<Driver> NewDriver(const drivecommon::DriveInfo& drive);

}  // namespace dravo::files::stores::onedrive
