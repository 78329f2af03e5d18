#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "drive/onedrive/client.h"
#include "graph_standin.h"
#include "models/storage.h"
#include "support/support.h"

namespace dravo::test::onedrive {

// One program folder for the whole binary: the SQLite database with the schema (the handle is
// opened once per process), the settings file, and the in-memory cache store.
const std::filesystem::path& ProgramDir();

// A stand-in, a OneDrive policy row pointing at it, and clients made from that row. The cache
// store is emptied for each test.
class OneDriveTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Inserts a OneDrive policy row (client id `bucket`) and returns it as read back.
  models::Ploy AddPolicy(const std::string& bucket = "app-1", const std::string& refresh = "rt-0");
  models::Ploy ReadPolicy(int64_t id);
  std::unique_ptr<drive::onedrive::Client> NewClient(const models::Ploy& p);
  drive::onedrive::Settings Settings() const;

  GraphStandin graph;
  models::Ploy policy;
  std::unique_ptr<drive::onedrive::Client> client;
};

}  // namespace dravo::test::onedrive
