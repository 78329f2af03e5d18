#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <openssl/evp.h>

#include "files/tree_fixture.h"

// An installed server with the administrator's local drive (id 1) and helpers for WebDAV
// accounts and Basic-authenticated requests.
namespace dravo::test::webdav {

using files::Entry;
using files::Quote;
using nlohmann::json;

inline std::string Base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + Base64(user + ":" + password);
}

class DavTest : public files::TreeTest {
 protected:
  // A WebDAV account row of `uid` on `driveid` exposing the folder at `path` ("" for the top).
  void AddAccount(int id, int uid, int driveid, const std::string& path, const std::string& password,
                  const std::string& fileid = "root") const {
    Sql("insert into dravo_webdav (id,name,uid,driveid,fileid,path,password,addtime) values (" + std::to_string(id) +
        ",'dav'," + std::to_string(uid) + "," + std::to_string(driveid) + "," + Quote(fileid) + "," + Quote(path) +
        "," + Quote(password) + ",1000)");
  }
  // A WebDAV request signed in as `user` with `password`.
  HttpReply Dav(const std::string& method, const std::string& target, const std::string& user,
                const std::string& password, const std::string& body = "",
                std::map<std::string, std::string> headers = {}) const {
    headers["Authorization"] = Basic(user, password);
    return server_->Request(method, target, body, headers);
  }
  // Every live row against the disk beneath the drive's folder (the trash folder aside): the
  // same paths, types and file sizes.
  void ExpectRowsMatchDisk(const std::string& when) const {
    std::map<std::string, std::pair<std::string, long long>> disk, rows;
    for (auto it = std::filesystem::recursive_directory_iterator(root_); it != std::filesystem::recursive_directory_iterator();
         ++it) {
      const std::string rel = "/" + std::filesystem::relative(it->path(), root_).string();
      if (rel == "/trash") {
        it.disable_recursion_pending();
        continue;
      }
      disk[rel] = {it->is_directory() ? "folder" : "file",
                   it->is_directory() ? 0 : static_cast<long long>(it->file_size())};
    }
    for (const auto& r : Rows("select path,type,size from dravo_files where drive_id=1 and status=1"))
      rows[r["path"]] = {r["type"], r["type"] == "folder" ? 0 : r["size"].get<long long>()};
    EXPECT_EQ(rows, disk) << when;
  }
};

}  // namespace dravo::test::webdav
