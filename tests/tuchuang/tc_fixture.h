// The hosting tests' fixture: a signed-in administrator on the built server with the hosting
// right, its configurations and the upload helpers of every storage kind.
#pragma once

#include <ctime>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "../files/tree_fixture.h"
#include "drive/s3/escape.h"
#include "utils/utils.h"

namespace dravo::test::tuchuang {

using files::Entry;
using files::json;
using files::Quote;
namespace s3c = drive::s3;

// The fixed seed makes the same n and seed give the same bytes on every run, so a failure can be
// repeated. Different seeds keep two uploads from sharing a hash, which the server would answer as
// an instant upload.
inline std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Local time with no zero padding: March 2024 gives "2024-3", not "2024-03". The tests look up the
// server's month folder by this exact text, so both must count the month the same way.
inline std::string Month() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1);
}

// An upload runs from Config to Start, then through chunks or store PUTs to Complete. The reply of
// Start is handed on whole, because it holds the stored name and the parent folder that the later
// calls must repeat.
class TcTest : public files::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // A skip raised in the base set-up only returns from that function, so without this check the
    // inserts below would still run.
    if (IsSkipped()) return;
    // bob (2) has no group granting the right yet; carol (3) has a drive of her own.
    Sql("insert into dravo_users (id,username,email,password,regtime,status) values "
        "(2,'bob','b@x','p',0,1),(3,'carol','c@x','p',0,1),(4,' bob','sb@x','p',0,1),(5,'gone','g@x','p',0,0);"
        "insert into dravo_drive (id,uid,ployid,name,type,capacity) values (9,3,1,'carol','local',100000000)");
    for (int id : {2, 3, 4, 5}) {
      Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (" + std::to_string(id) +
          ",'d" + std::to_string(id) + "',0,'t','web','linux',0)");
      // The device id in the token matches the row just inserted, such as "d3" for user 3. User 5
      // gets a token too although inactive, so that a test can see that account turned away.
      tokens_[id] = server_->MakeToken(std::to_string(id), "d" + std::to_string(id));
    }
    tokens_[1] = token_;
    // carol holds the right by name, which gives the tests a second user to try against the
    // administrator's data.
    SetAdmins("admin,carol");
  }

  // Also called in the middle of a test, which then expects the next request to follow the new
  // list.
  void SetAdmins(const std::string& names) const {
    const auto path = server_->home() / "conf" / "config.yaml";
    std::string text = ReadFile(path);
    // The captured line start is put back by $1, so the line before stays separate. A config
    // without the key is left unchanged, and a "$" in names would be read as part of the
    // replacement pattern.
    text = std::regex_replace(text, std::regex("(^|\n)auth_admin_user:[^\n]*"), "$1auth_admin_user: \"" + names + "\"");
    WriteFile(path, text);
  }

  // A uid that SetUp gave no token makes at() throw instead of sending a request without a login.
  json Tc(const std::string& route, const json& body, int* http = nullptr, int uid = 1) const {
    auto r = server_->Post("/api/tuchuang/" + route, body, {{"Authorization", "Bearer " + tokens_.at(uid)}});
    if (http) *http = r.status;
    return r.Json();
  }

  // A configuration of the administrator; its id.
  int64_t Config(const std::string& title, int driveid, const std::string& folderid, int def = 0) const {
    auto r = Tc("savetuchuang", {{"title", title}, {"driveid", driveid}, {"folderid", folderid}, {"def", def}});
    EXPECT_EQ(r["msg"], "保存成功") << r;
    // The id is looked up by title alone, without the user, so a title that another user already
    // has could give the wrong row.
    auto rows = Rows("select id from dravo_tuchuang where title=" + Quote(title));
    return rows.empty() ? 0 : rows[0]["id"].get<int64_t>();
  }

  // Hash and size are taken from content, so the declaration is true unless a test builds its own
  // body. The folderid only has to be present: the file lands under the configuration's folder,
  // not in "x".
  json Start(int64_t tcid, const std::string& truepath, const std::string& content, int uid = 1) const {
    return Tc("createfile", {{"tcid", tcid}, {"truepath", truepath}, {"folderid", "x"},
                             {"filehash", utils::Sha1s(content)}, {"filesize", content.size()}},
              nullptr, uid);
  }

  json PutChunk(int64_t tcid, const json& start, const std::string& hash, const std::string& savename,
                const std::string& body, int* http = nullptr, const std::string& len = "") const {
    // The fields travel in the query because the body is the raw chunk. savename is the chunk's
    // index, and len announces the size: "10" with the body "short" claims ten bytes and sends
    // five.
    const std::string target = "/api/tuchuang/putfilechunk?hash=" + hash + "&filename=" +
                               s3c::QueryEscape(start["filename"].get<std::string>()) + "&p_file_id=" +
                               start["pfileid"].get<std::string>() + "&savename=" + s3c::QueryEscape(savename) +
                               "&tcid=" + std::to_string(tcid) + "&len=" + (len.empty() ? std::to_string(body.size()) : len);
    auto r = server_->Request("PUT", target, body, {{"Authorization", "Bearer " + token_}});
    if (http) *http = r.status;
    return r.Json();
  }

  json FormChunk(int64_t tcid, const json& start, const std::string& hash, int index, const std::string& body) const {
    const std::string b = "----tc-boundary";
    std::string form;
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"filehash", hash}, {"filename", start["filename"]}, {"pfileid", start["pfileid"]}, {"tcid", std::to_string(tcid)}})
      form += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    // The chunk's index travels as the file name of this part, where PutChunk uses savename.
    form += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::to_string(index) +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + body + "\r\n--" + b + "--\r\n";
    return server_
        ->Request("POST", "/api/tuchuang/uploadfilechunk", form,
                  {{"Authorization", "Bearer " + token_}, {"Content-Type", "multipart/form-data; boundary=" + b}})
        .Json();
  }

  json Complete(int64_t tcid, const json& start, const std::string& content, json extra = json::object()) const {
    json body = {{"filehash", utils::Sha1s(content)}, {"filename", start["filename"]}, {"filesize", content.size()},
                 {"pfileid", start["pfileid"]}, {"tcid", tcid}};
    // Keys in extra replace those above, so {"filesize", 0} spoils one field and leaves the rest
    // valid; new keys such as uploadid are added.
    body.update(extra);
    return Tc("complatefileupload", body);
  }

  // A local upload through start, raw chunks of 5 MiB and completion; the completion's reply.
  json UploadLocal(int64_t tcid, const std::string& name, const std::string& content) const {
    auto s = Start(tcid, name, content);
    EXPECT_EQ(s["status"], 2) << s;
    const std::string hash = utils::Sha1s(content);
    // For 5242881 bytes this sends chunk "0" with 5242880 bytes and chunk "1" with one, as substr
    // stops at the end. Empty content sends no chunk.
    for (size_t at = 0, i = 0; at < content.size(); at += 5242880, ++i)
      EXPECT_EQ(PutChunk(tcid, s, hash, std::to_string(i), content.substr(at, 5242880))["status"], 1);
    return Complete(tcid, s, content);
  }

  // Sends no login, as a visitor would. The name after the serial is fixed whatever the file is
  // called, so the serial alone has to find it.
  HttpReply Public(const std::string& sn, std::map<std::string, std::string> headers = {}) const {
    return server_->Get("/tc/" + sn + "/any-name.png", headers);
  }

  void SaveReferer(bool open, const std::vector<std::string>& referers, bool canempty) const {
    auto r = server_->Post("/api/zarn/savereferer", {{"open", open}, {"referers", referers}, {"canempty", canempty}},
                           {{"Authorization", "Bearer " + token_}});
    // ASSERT needs a void function, and it leaves only this helper: the calling test goes on after
    // a failure.
    ASSERT_EQ(r.Json()["status"], 1) << r.body;
  }

  // Keyed by user id, 1 to 5, and filled in SetUp.
  std::map<int, std::string> tokens_;
};

}  // namespace dravo::test::tuchuang
