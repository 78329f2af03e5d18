#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/database.h"
#include "models/storage.h"
#include "support/server_fixture.h"

// One installed server per test suite with the administrator's local drive (id 1, content beneath
// <home>/files/1), the rows laid out through the shared records, and signed links made with the
// server's key.
namespace dravo::test::delivery {

using nlohmann::json;

// The unsigned parts of a link: "/getfile/ID/NAME" -> "/getfile/ID/NAME?expires=E&sign=S".
std::string SignPath(const std::string& passwordkey, const std::string& decoded_path, long long expires);
long long Now();
// The value of a query key in a link ("" when absent); the value is returned still escaped.
std::string QueryOf(const std::string& link, const std::string& key);
// The path and query of an absolute link ("http://host:port/x?y" -> "/x?y").
std::string Target(const std::string& link);
// Writes a picture of w by h pixels (the format follows the extension) with vips.
void MakePicture(const std::filesystem::path& p, int w, int h);
// Writes a short test video (H.264 in MP4, `seconds` long) with ffmpeg.
void MakeVideo(const std::filesystem::path& p, int seconds);

class DeliveryTest : public ::testing::Test {
 public:
  // Extra YAML and environment of the suite's server (set before the suite starts).
  static std::string config_yaml;
  static inline std::vector<std::string> server_env;

 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override {
    if (!server_) GTEST_SKIP() << skip_;
  }

  // A row of the administrator's drive; `content` (when given) is laid at its path on disk.
  static models::Files Entry(const std::string& file_id, const std::string& name, const std::string& path = "");
  void Add(const models::Files& f, const std::string* content = nullptr) const;
  void AddFile(const models::Files& f, const std::string& content) const { Add(f, &content); }
  std::filesystem::path Disk(const models::Files& f) const { return root_ / f.path.substr(1); }

  HttpReply Get(const std::string& target, const std::map<std::string, std::string>& headers = {}) const {
    return server_->Get(target, headers);
  }
  HttpReply Head(const std::string& target, const std::map<std::string, std::string>& headers = {}) const {
    return server_->Request("HEAD", target, "", headers);
  }
  // GET as the signed-in administrator.
  HttpReply UserGet(const std::string& target) const {
    return server_->Get(target, {{"Authorization", "Bearer " + token_}});
  }
  std::string Signed(const std::string& path, long long ttl = 900) const {
    return SignPath(server_->passwordkey(), path, ttl == 0 ? 0 : Now() + ttl);
  }

  static inline DravoServer* server_ = nullptr;
  static inline std::unique_ptr<database::DB> db_;
  static inline std::string token_;
  static inline std::string skip_;
  static inline std::filesystem::path root_;
};

}  // namespace dravo::test::delivery
