#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "drive/cos/client.h"
#include "drive/obs/client.h"
#include "drive/oss/client.h"
#include "drive/s3/client.h"
#include "drive/upyun/client.h"
#include "files/stores/drivecommon/drivecommon.h"
#include "models/models_fwd.h"

namespace dravo::drive::onedrive {
class Client;
}

// The store clients of a drive, built from its policy. Every caller (drivers, the tree's deletes,
// uploads, thumbnails) takes its client from here, so a policy means the same address, keys and
// time limits everywhere. Endpoint rules are the clients' own: a bare host is reached over HTTPS
// (plain HTTP for the S3 API when `disablessl` is 1), an address with a scheme keeps it.
namespace dravo::files::stores::stores {

using drivecommon::DriveInfo;

// What a client is used for. Transfers stream bodies of any size, so they have no overall limit;
// control calls (deletes) end after kControlSeconds.
enum class Use { Transfer, Control };
inline constexpr long kControlSeconds = 120;

// The client cannot be built from the policy (an address or a name the client refuses).
class ClientError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// The policy's bucket name is outside the OSS rules.
class BucketNameError : public ClientError {
 public:
  using ClientError::ClientError;
};

// The S3 API client (kinds s3, cos and qiniu for multipart uploads and deletes): region,
// endpoint, key pair, path style when `forcepathstyle` is 1, plain HTTP when `disablessl` is 1.
std::unique_ptr<drive::s3::S3Client> S3(const DriveInfo& drive, Use use = Use::Transfer);
// The OSS client of the policy's bucket. BucketNameError for a bucket name OSS refuses.
std::unique_ptr<drive::oss::OssClient> Oss(const DriveInfo& drive, Use use = Use::Transfer);
// The OBS client (signature version 2); calls name the bucket.
std::unique_ptr<drive::obs::ObsClient> Obs(const DriveInfo& drive, Use use = Use::Transfer);
// The COS client of the policy's bucket: `endpoint` when it carries a scheme, else the bucket's
// address in `region`.
std::unique_ptr<drive::cos::CosClient> Cos(const DriveInfo& drive, Use use = Use::Transfer);
// The Upyun REST client: service `bucket`, operator `accesskeyid` with password
// `accesskeysecret`, on `endpoint` (Upyun's own host when empty).
std::unique_ptr<drive::upyun::UpyunClient> Upyun(const DriveInfo& drive, Use use = Use::Transfer);

// The Graph client of a OneDrive policy, with the configured sign-in and Graph addresses. A client
// that cannot be built is answered utils::HttpError("无法初始化 OneDrive 客户端") with the cause.
std::unique_ptr<drive::onedrive::Client> OneDrive(const models::Ploy& policy);

// Keys per delete request of the object stores.
inline constexpr std::size_t kDeleteBatch = 500;

// Removes `keys` from the drive's store: the S3 API kinds, OSS and OBS in groups of kDeleteBatch
// (quiet mode), Upyun one asynchronous delete per key; other kinds hold no objects and nothing is
// sent. The client is built before any request (ClientError, BucketNameError); a refused group
// or key is logged and the rest goes on. Returns the number of requests sent; the keys the store
// did not remove (a failed group counts whole) are added to `refused` when given.
std::size_t DeleteObjects(const DriveInfo& drive, const std::vector<std::string>& keys,
                          std::vector<std::string>* refused = nullptr);

// Server-side copies inside the drive's bucket (S3 API kinds, OSS, OBS, Upyun) with one client.
// The constructor throws ClientError (BucketNameError) when the client cannot be built, or for a
// kind that holds no objects; Copy throws the store's failure.
class ObjectCopier {
 public:
  explicit ObjectCopier(const DriveInfo& drive);
  ~ObjectCopier();
  ObjectCopier(const ObjectCopier&) = delete;
  ObjectCopier& operator=(const ObjectCopier&) = delete;
  void Copy(const std::string& from, const std::string& to) const;

 private:
  DriveInfo drive_;
  std::unique_ptr<drive::s3::S3Client> s3_;
  std::unique_ptr<drive::oss::OssClient> oss_;
  std::unique_ptr<drive::obs::ObsClient> obs_;
  std::unique_ptr<drive::upyun::UpyunClient> upyun_;
};

}  // namespace dravo::files::stores::stores
