#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../ws/ws_client.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"

// A signed-in administrator on an installed server with its local drive (id 1, content beneath
// <home>/files/1), and helpers to lay out entries and read rows back.
namespace dravo::test::files {

using nlohmann::json;

// One row of dravo_files as a test lays it out.
struct Entry {
  std::string file_id;
  std::string parent;  // p_file_id
  std::string name;
  std::string type;  // "file" or "folder"
  std::string path;
  int deep = 1;
  int status = 1;
  long long size = 0;
  std::string hash{};
  std::string object{};
  int drive = 1;
  int special = 0;
  int favorite = 0;
  long long updatetime = 1000;
};

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

inline std::string Extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string e = name.substr(dot + 1);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

inline std::string Category(const std::string& ext) {
  if (ext == "jpg" || ext == "png") return "images";
  if (ext == "txt" || ext == "md") return "doc";
  if (ext == "mp4") return "video";
  return ext.empty() ? "others" : "others";
}

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      DravoServer::Options options;
      options.install = true;
      options.config_yaml = ServerConfig();
      server_ = std::make_unique<DravoServer>(options);
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()).find("cannot start") != std::string::npos) GTEST_SKIP() << e.what();
      throw;
    }
    token_ = server_->AdminToken();
    root_ = server_->home() / "files" / "1";
    std::filesystem::create_directories(root_);
  }

  // Extra settings of the server's configuration file.
  virtual std::string ServerConfig() const { return ""; }

  // POST /api/file/<route> as the administrator; the reply's JSON (HTTP status in *http).
  json Call(const std::string& route, const json& body, int* http = nullptr) const {
    auto r = server_->Post("/api/file/" + route, body, {{"Authorization", "Bearer " + token_}});
    if (http) *http = r.status;
    return r.Json();
  }
  // The same with a raw body.
  json CallRaw(const std::string& route, const std::string& body, int* http = nullptr) const {
    auto r = server_->Request("POST", "/api/file/" + route, body,
                              {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}});
    if (http) *http = r.status;
    return r.Json();
  }

  void Sql(const std::string& sql) const {
    // The server's background jobs write too: wait for their locks. A long script (thousands of
    // rows) goes through a file: one argument holds at most 128 KiB.
    std::string arg = sql;
    const auto file = server_->home() / "fixture.sql";
    if (sql.size() > 64 * 1024) {
      WriteFile(file, sql);
      arg = ".read " + file.string();
    }
    auto r = utils::RunProgram({"sqlite3", "-cmd", ".timeout 20000", (server_->home() / "data/dravo.db").string(), arg},
                               std::chrono::seconds(60));
    std::error_code ec;
    std::filesystem::remove(file, ec);
    ASSERT_EQ(r.exit_code, 0) << r.err << "\n" << sql.substr(0, 2000);
  }
  json Rows(const std::string& sql) const {
    auto r = utils::RunProgram({"sqlite3", "-cmd", ".timeout 20000", "-json", (server_->home() / "data/dravo.db").string(), sql},
                               std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.out.find_first_not_of(" \n") == std::string::npos) return json::array();
    return json::parse(r.out);
  }
  // The row of one entry (every column).
  json Row(const std::string& file_id) const {
    auto rows = Rows("select * from dravo_files where file_id=" + Quote(file_id));
    return rows.empty() ? json() : rows[0];
  }

  // Inserts the row; on the local drive `with_content` also lays its file or folder on disk.
  void Add(const Entry& e, bool with_content = true) const {
    const bool folder = e.type == "folder";
    const std::string ext = folder ? "" : Extension(e.name);
    Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
        "category,content_hash,content_hash_name,size,type,path,deep,special,favorite,object) values (1," +
        std::to_string(e.drive) + "," + Quote(e.file_id) + "," + Quote(e.parent) + "," + Quote(e.name) + "," +
        Quote(ext) + ",1000," + std::to_string(e.updatetime) + "," + std::to_string(e.status) + "," +
        Quote(folder ? "" : Category(ext)) + "," + Quote(e.hash) + ",'sha1'," + std::to_string(e.size) + "," +
        Quote(e.type) + "," + Quote(e.path) + "," + std::to_string(e.deep) + "," + std::to_string(e.special) +
        "," + std::to_string(e.favorite) + "," + Quote(e.object) + ")");
    if (!with_content || e.drive != 1) return;
    const auto p = root_ / e.path.substr(1);
    if (folder) {
      std::filesystem::create_directories(p);
    } else {
      std::filesystem::create_directories(p.parent_path());
      WriteFile(p, "content of " + e.name);
    }
  }

  // A desktop client of the administrator mirroring folders of drive `driveid`: each pair is the
  // sync folder's id and its folder path.
  std::unique_ptr<WsClient> SyncClient(const std::vector<std::pair<std::string, std::string>>& folders,
                                       int driveid = 1) const {
    auto ws = std::make_unique<WsClient>(server_->port(), "/ws", token_);
    json list = json::array();
    for (const auto& [id, folderpath] : folders) {
      list.push_back({{"leixing", "myfile"},
                      {"localpath", "/home/u/" + id},
                      {"driveid", driveid},
                      {"folderid", id},
                      {"folderpath", folderpath}});
    }
    ws->Send(json{{"type", "synclist"}, {"synclist", list.dump()}});
    EXPECT_TRUE(ws->NextOfType("synclistret").has_value());
    return ws;
  }

  // The "filesync" notices, as {message, data}: the `expected` ones, however long a loaded machine
  // takes to deliver them, then any further one that follows within a short time (so that a
  // notice too many is seen).
  static std::vector<json> Notices(WsClient& ws, size_t expected) {
    std::vector<json> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.size() < expected) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto f = ws.NextOfType("filesync", left);
      if (!f) break;
      out.push_back(*f);
    }
    while (auto f = ws.NextOfType("filesync", std::chrono::milliseconds(700))) out.push_back(*f);
    return out;
  }

  std::unique_ptr<DravoServer> server_;
  std::string token_;
  std::filesystem::path root_;
};

}  // namespace dravo::test::files
