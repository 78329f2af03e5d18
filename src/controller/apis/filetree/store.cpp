#include "controller/apis/filetree/store.h"

#include <memory>

#include "controller/apis/filetree/tree.h"
#include "drive/logger/logger.h"
#include "drive/obs/client.h"
#include "drive/oss/client.h"
#include "drive/s3/client.h"
#include "router/http/context.h"

namespace dravo::controller::apis::filetree {

using router::HttpError;

namespace {

void LogFailures(const std::string& kind, const std::vector<drive::s3::DeleteFailure>& failed) {
  for (const auto& f : failed) DLOG_ERROR(kind + " 删除对象失败: " + f.key + " " + f.code + " " + f.message);
}

}  // namespace

std::size_t DeleteStoredObjects(const models::Drive& drive, const std::vector<std::string>& keys) {
  std::size_t requests = 0;
  const std::string& kind = drive.type;
  if (kind == "s3" || kind == "cos" || kind == "qiniu") {
    std::unique_ptr<drive::s3::S3Client> client;
    try {
      drive::s3::S3Config cfg;
      cfg.endpoint = drive.endpoint;
      cfg.region = drive.region;
      cfg.access_key = drive.accesskeyid;
      cfg.secret_key = drive.accesskeysecret;
      cfg.force_path_style = drive.forcepathstyle == 1;
      cfg.disable_ssl = drive.disablessl == 1;
      cfg.timeout_seconds = 120;
      client = std::make_unique<drive::s3::S3Client>(cfg);
    } catch (const std::exception& e) {
      throw HttpError("aws初始错误", e.what());
    }
    InBatches(keys, kStoreBatch, [&](const std::vector<std::string>& group) {
      ++requests;
      try {
        LogFailures(kind, client->DeleteObjects(drive.bucket, group, true));
      } catch (const std::exception& e) {
        DLOG_ERROR(kind + " 批量删除失败: " + e.what());
      }
    });
  } else if (kind == "oss") {
    if (!drive::oss::OssClient::ValidBucketName(drive.bucket)) throw HttpError("获取存储空间失败");
    std::unique_ptr<drive::oss::OssClient> client;
    try {
      drive::oss::OssConfig cfg;
      cfg.endpoint = "https://" + drive.endpoint;
      cfg.access_key = drive.accesskeyid;
      cfg.secret_key = drive.accesskeysecret;
      cfg.bucket = drive.bucket;
      cfg.connect_timeout_seconds = 10;
      client = std::make_unique<drive::oss::OssClient>(cfg);
    } catch (const std::exception& e) {
      throw HttpError("链接oss失败", e.what());
    }
    InBatches(keys, kStoreBatch, [&](const std::vector<std::string>& group) {
      ++requests;
      try {
        LogFailures(kind, client->DeleteObjects(group, true));
      } catch (const std::exception& e) {
        DLOG_ERROR(kind + " 批量删除失败: " + e.what());
      }
    });
  } else if (kind == "obs") {
    std::unique_ptr<drive::obs::ObsClient> client;
    try {
      drive::obs::ObsConfig cfg;
      cfg.endpoint = drive.endpoint;
      cfg.access_key = drive.accesskeyid;
      cfg.secret_key = drive.accesskeysecret;
      client = std::make_unique<drive::obs::ObsClient>(cfg);
    } catch (const std::exception& e) {
      throw HttpError("链接obs失败", e.what());
    }
    InBatches(keys, kStoreBatch, [&](const std::vector<std::string>& group) {
      ++requests;
      try {
        LogFailures(kind, client->DeleteObjects(drive.bucket, group, true));
      } catch (const std::exception& e) {
        DLOG_ERROR(kind + " 批量删除失败: " + e.what());
      }
    });
  }
  return requests;
}

}  // namespace dravo::controller::apis::filetree
