// A bucket of its own on the test process's moto_server, a client for it, and the SQL of an S3
// policy and its drives on it: the set-up of every test that keeps files in S3. Header only: the
// tests that include it link the S3 client and tests/objstore/peers.cpp.
//
//   std::string why;
//   if (!bucket_.Open("tree", why)) GTEST_SKIP() << why;
//   Sql(bucket_.PloySql(2, "s3root"));
//   Sql(MotoBucket::DrivesSql(2, {{2, 1, "bucket"}, {3, 2, "theirs"}}));
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drive/s3/client.h"
#include "drive/s3/transport.h"
#include "objstore/peers.h"
#include "support/support.h"

namespace dravo::test {

class MotoBucket {
 public:
  struct Drive {
    int id;
    int uid;
    std::string name;
    long long capacity = 1000000;
  };

  // Starts moto on first use and makes the bucket "<prefix>-<pid>" ("-<n>" added from the second
  // bucket of a prefix in one process); `headers` go with its PUT (an ACL). False, with `why`,
  // when moto cannot start; a bucket that cannot be made throws.
  bool Open(const std::string& prefix, std::string& why,
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    moto_ = objstore::Moto::Get(why);
    if (!moto_) return false;
    static std::map<std::string, int> made;
    const int n = made[prefix]++;
    name_ = prefix + "-" + std::to_string(::getpid()) + (n ? "-" + std::to_string(n) : "");
    drive::s3::StoreRequest req;
    req.method = "PUT";
    req.url = "http://" + endpoint() + "/" + name_;
    req.headers = headers;
    const auto r = drive::s3::Perform(req);
    if (r.status != 200) throw std::runtime_error("bucket " + name_ + ": HTTP " + std::to_string(r.status));
    client_ = std::make_unique<drive::s3::S3Client>(drive::s3::S3Config{endpoint(), "us-east-1", "testing", "testing",
                                                                        true, true});
    return true;
  }
  bool IsOpen() const { return client_ != nullptr; }

  objstore::Moto& moto() const { return *moto_; }
  std::string endpoint() const { return moto_->endpoint(); }
  const std::string& name() const { return name_; }
  drive::s3::S3Client& client() const { return *client_; }

  // The insert of S3 policy `id` on the bucket (path style over plain HTTP, the "testing" keys)
  // with its objects under `path`; `more` adds columns with their SQL values ({"thumb", "1"}).
  std::string PloySql(int id, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& more = {}) const {
    std::string columns = "id,title,name,status,path,region,endpoint,accesskeyid,accesskeysecret,bucket,forcepathstyle,"
                          "disablessl";
    std::string values = std::to_string(id) + ",'s3','s3',1," + Text(path) + ",'us-east-1'," + Text(endpoint()) +
                         ",'testing','testing'," + Text(name_) + ",1,1";
    for (const auto& [column, value] : more) {
      columns += "," + column;
      values += "," + value;
    }
    return "insert into dravo_ploy (" + columns + ") values (" + values + ")";
  }
  // The insert of drives of kind "s3" on policy `ployid`.
  static std::string DrivesSql(int ployid, const std::vector<Drive>& drives) {
    std::string sql = "insert into dravo_drive (id,uid,ployid,name,type,capacity) values ";
    for (size_t i = 0; i < drives.size(); ++i) {
      const Drive& d = drives[i];
      sql += (i ? "," : "") + std::string("(") + std::to_string(d.id) + "," + std::to_string(d.uid) + "," +
             std::to_string(ployid) + "," + Text(d.name) + ",'s3'," + std::to_string(d.capacity) + ")";
    }
    return sql;
  }

  // The stored object's content.
  std::string Object(const std::string& key) const {
    const auto to = scratch_.path() / "object";
    client_->GetObject(name_, key, to.string());
    return ReadFile(to);
  }

  // A SQL text literal.
  static std::string Text(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

 private:
  objstore::Moto* moto_ = nullptr;
  std::string name_;
  std::unique_ptr<drive::s3::S3Client> client_;
  TempDir scratch_{"dravo-moto"};
};

}  // namespace dravo::test
