/*
 * Declares the OBS storage driver, which implements Handler directly and works through one client
 * that it owns. Thumbnail reading, uploads, source links and thumbnails are defined elsewhere,
 * while the remaining operations have fixed answers here.
 */
#pragma once

#include <memory>
#include <string>

#include "controller/driver/handler.h"
#include "drive/obs/client.h"

namespace dravo::controller::driver::obs {

// Builds the OBS client of a drive from its key pair and endpoint (signature version 2).
std::unique_ptr<drive::obs::ObsClient> InitObsClient(const drivecommon::DriveInfo& drive);

class Driver final : public Handler {
 public:
  explicit Driver(const drivecommon::DriveInfo* drive);

  void CancelToken(const Context&, const std::string&) override {}
  void Delete(const Context&, const std::vector<std::string>&) override {}
  // A null pointer means there is no stream, so a caller holding a plain Handler must test the
  // result before reading.
  std::unique_ptr<RSCloser> Get(const Context&, const std::string&) override { return nullptr; }
  std::unique_ptr<RSCloser> GetForThumb(const Context& ctx, const std::string& path, std::int64_t size,
                                        const std::string& name) override;
  std::vector<Object> List(const Context&, const std::string&, bool) override { return {}; }
  void Put(const Context& ctx, RSCloser& file, const drivecommon::ThumbFields& fields,
           const std::string& key) override;
  std::string Source(const Context& ctx, const std::string& path, std::int64_t ttl, bool download, int speed,
                     const std::string& name) override;
  ContentResponse Thumb(const Context& ctx, const drivecommon::ThumbFields& fields) override;
  std::string Token(const Context&, std::int64_t) override { return {}; }

 private:
  std::string signSourceURL(const std::string& path, std::int64_t ttl, const drive::s3::QueryList& params) const;

  // Held by value, so the settings kept here do not depend on how long the DriveInfo behind the
  // constructor's pointer lives.
  drivecommon::DriveInfo policy_;
  std::unique_ptr<drive::obs::ObsClient> bucket_;
};

}  // namespace dravo::controller::driver::obs
