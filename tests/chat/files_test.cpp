/*
 * Tests files sent in chat, from upload or drive reference through delivery, preview and removal.
 * Upload posts a multipart form, Copies finds the two rows the message made, and Stored and
 * MonthFiles show what lies on disk, so a test can compare reply, rows and files. Which copy's id
 * is used matters throughout, because access and removal differ between sender and recipient.
 * Refused downloads and failed previews come back as pictures with status 200, so the tests
 * compare bodies and not just statuses. The last test repeats the main paths on MariaDB.
 */
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "chat_fixture.h"
#include "support/raw_client.h"
#include "utils/subprocess.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBoundary = "chatformboundary7e3";

// Reads a reference picture from the folder given by the CHAT_IMAGES macro, for comparing byte for
// byte with what the server sends.
std::string Picture(const char* name) { return ReadFile(fs::path(CHAT_IMAGES) / name); }

class ChatFileTest : public ChatTest {
 protected:
  // A skip or a failed assertion in the base set-up only returns from it. The check stops Befriend
  // from running SQL after a skip, when there may be no server.
  void SetUp() override {
    ChatTest::SetUp();
    if (IsSkipped()) return;
    Befriend(ann_, bob_);
  }
  HttpReply Upload(const ChatUser& from, const ChatUser& to, const std::string& name, const std::string& content,
                   std::map<std::string, std::string> fields = {}) {
    // emplace keeps a touid the caller already put into fields, so a test can override the
    // recipient.
    fields.emplace("touid", std::to_string(to.id));
    return server_->Request("POST", "/api/chat/uploadchatfile", Form(kBoundary, fields, name, content),
                            {{"Authorization", "Bearer " + from.token},
                             {"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
  }
  // The sender copy's id and the recipient copy's id of the newest message.
  std::pair<std::string, std::string> Copies() {
    // The sender's copy has pid 0, and the recipient's copy has the sender's id as its pid. With
    // rows (id 7, pid 0) and (id 8, pid 7) this gives {"7", "8"}. Call it before another message
    // is sent, since it takes the highest id.
    const std::string pid = Sql("select max(id) from dravo_chat_message where pid=0");
    return {pid, Sql("select id from dravo_chat_message where pid=" + pid)};
  }
  fs::path Stored(const std::string& id) { return Sql("select fileuri from dravo_chat_message where id=" + id); }
  fs::path TmpMonth() {
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give "2024/3". The month has no
    // leading zero, and the time is local, as in the folder the server makes.
    std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    return server_->home() / "tmp" / std::to_string(lt.tm_year + 1900) / std::to_string(lt.tm_mon + 1);
  }
  std::set<std::string> MonthFiles() {
    std::set<std::string> out;
    // directory_iterator throws on a missing folder, and before the first upload the month's
    // folder may not exist.
    if (!fs::exists(TmpMonth())) return out;
    for (const auto& e : fs::directory_iterator(TmpMonth())) out.insert(e.path().filename().string());
    return out;
  }
};

// An upload is stored under <tmppath>/<year>/<month>/<id>.<extension lower-cased> and sent as a
// file message; each party reaches it through its own copy (the sender through both), anyone
// else gets the expired picture. Delivery is the delivery routine's: ranges, HEAD, sandboxed.
TEST_F(ChatFileTest, UploadAndDeliver) {
  // Opened before the upload, so that the frame announcing the file reaches this tab.
  auto bob = Tab(bob_);
  const std::string pdf = "%PDF-1.4 chat report body";
  auto r = Upload(ann_, bob_, "Report.PDF", pdf);
  ASSERT_EQ(r.Json()["status"], 1) << r.body;
  const auto [mine, theirs] = Copies();
  EXPECT_EQ(r.Json(), json({{"status", 1}, {"msg", "发送成功"}, {"messageid", std::stoll(mine)}, {"msgtype", "doc"}}));
  const fs::path stored = Stored(mine);
  EXPECT_EQ(stored.parent_path(), TmpMonth());
  EXPECT_TRUE(std::regex_match(stored.filename().string(), std::regex("[0-9a-f]{40}\\.pdf"))) << stored;
  EXPECT_EQ(ReadFile(stored), pdf);
  // Joins six columns into one string to check them at once. The file name keeps its capitals
  // while the extension is lower-cased; recenttime is 0 because the form did not send it, and the
  // message text is empty.
  EXPECT_EQ(Sql("select msgtype||'|'||extension||'|'||filename||'|'||filesize||'|'||recenttime||'|'||message from "
                "dravo_chat_message where id=" + theirs),
            "doc|pdf|Report.PDF|" + std::to_string(pdf.size()) + "|0|");
  auto f = NextChat(*bob);
  ASSERT_TRUE(f.has_value());
  // pid names the sender's copy and messageid the recipient's own, which is the id bob has to use
  // for the download.
  EXPECT_EQ((*f)["data"], json({{"type", "doc"}, {"pid", std::stoll(mine)}, {"messageid", std::stoll(theirs)},
                                {"extension", "pdf"}, {"filename", "Report.PDF"}, {"filesize", pdf.size()}}));
  EXPECT_EQ((*f)["sender"], std::to_string(ann_.id));

  struct Case {
    const ChatUser* who;
    std::string id;
    bool served;
  } cases[] = {{&ann_, mine, true}, {&ann_, theirs, true}, {&bob_, theirs, true},
               {&bob_, mine, false}, {&cat_, theirs, false}, {&ann_, "999", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who->name + " " + c.id);
    // The name after the id is free text: the reply below still carries the stored name,
    // Report.PDF. A refused request also gets status 200, so the picture in the body is what tells
    // the two apart.
    auto d = Get(*c.who, "/api/chat/file/" + c.id + "/any-name.pdf");
    EXPECT_EQ(d.status, 200);
    if (c.served) {
      EXPECT_EQ(d.body, pdf);
      EXPECT_EQ(d.Header("Content-Type"), "application/pdf");
      EXPECT_EQ(d.Header("Content-Disposition"), "attachment;filename=\"Report.PDF\"");
      EXPECT_EQ(d.Header("Content-Security-Policy"), "sandbox");
    } else {
      EXPECT_EQ(d.Header("Content-Type"), "image/jpeg");
      EXPECT_EQ(d.body, Picture("expired.jpg"));
    }
  }
  // Range ends are inclusive, so 0-3 asks for four bytes.
  auto part = Get(bob_, "/api/chat/file/" + theirs, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "%PDF");
  // Here the token travels in the query and not in a header. A HEAD reply has no body but must
  // state the full length, 25 bytes for this content.
  auto head = server_->Request("HEAD", "/api/chat/file/" + theirs + "?token=" + bob_.token);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(pdf.size()));
  EXPECT_TRUE(head.body.empty());

  // The office hand-over redirects to the preview page with a link carrying the caller's token.
  auto office = server_->Get("/api/chat/file/" + mine + "?type=office&zd=1&token=" + ann_.token);
  EXPECT_EQ(office.status, 302);
  const std::string loc = office.Header("Location");
  // rfind with position 0 can match only at the start of the string, so a result of 0 means that
  // loc begins with this prefix.
  EXPECT_EQ(loc.rfind(server_->base() + "/chatofficepreview?msgid=" + mine + "&file=", 0), 0u) << loc;
  EXPECT_NE(loc.find("&token=" + ann_.token + "&zd=1"), std::string::npos) << loc;

  // A name without a dot keeps the trailing dot; no extension, category "others".
  r = Upload(ann_, bob_, "README", "plain", {{"recenttime", "1700000001"}});
  ASSERT_EQ(r.Json()["msgtype"], "others") << r.body;
  const auto readme = Copies().first;
  EXPECT_TRUE(std::regex_match(Stored(readme).filename().string(), std::regex("[0-9a-f]{40}\\."))) << Stored(readme);
  // The extension is empty, and the recenttime sent as a form field is stored, unlike the 0 of the
  // first upload.
  EXPECT_EQ(Sql("select extension||'|'||recenttime from dravo_chat_message where id=" + readme), "|1700000001");

  // Refusals: no file part, a stranger in friends mode, a user that does not exist in organisation mode.
  auto none = server_->Request("POST", "/api/chat/uploadchatfile", "--" + kBoundary + "--\r\n",
                               {{"Authorization", "Bearer " + ann_.token},
                                {"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
  EXPECT_EQ(none.Json()["msg"], "文件错误");
  EXPECT_EQ(Upload(ann_, cat_, "a.txt", "x").Json()["msg"], "对方不是您的好友，请先添加好友");
  ChatMode(1);
  // Only the id of the recipient is used by Upload, so name and token can stay empty.
  EXPECT_EQ(Upload(ann_, ChatUser{999, "", ""}, "a.txt", "x").Json()["msg"], "用户不存在");
  // The same upload that was refused in friends mode now passes. The accepted uploads are
  // Report.PDF, README and this a.txt, which makes the three files counted below.
  EXPECT_EQ(Upload(ann_, cat_, "a.txt", "x").Json()["status"], 1);
  // Refused sends leave no file behind.
  EXPECT_EQ(MonthFiles().size(), 3u);
}

// 209,715,200 bytes pass; one more stops the read, removes the part and stores nothing.
TEST_F(ChatFileTest, UploadLimit) {
  // The limit is 200 * 1024 * 1024 = 209715200 bytes of file content; the form's own headers and
  // boundaries do not count towards it.
  for (const int64_t size : {int64_t{209715200}, int64_t{209715201}}) {
    SCOPED_TRACE(size);
    const std::string head = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"touid\"\r\n\r\n" +
                             std::to_string(bob_.id) + "\r\n--" + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    const std::string tail = "\r\n--" + kBoundary + "--\r\n";
    // A raw connection sends the body piece by piece, so the test never holds the 200 MB request
    // in one string.
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.ok());
    // Content-Length covers head, content and tail together. "Connection: close" makes the server
    // end the connection after its reply, which ReadUntilClose below waits for.
    ASSERT_TRUE(conn.Send("POST /api/chat/uploadchatfile HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Authorization: Bearer " + ann_.token + "\r\nContent-Type: multipart/form-data; boundary=" +
                          kBoundary + "\r\nContent-Length: " +
                          std::to_string(head.size() + size + tail.size()) + "\r\n\r\n" + head));
    // One piece is 1 MiB, so the first size takes 200 pieces. The second takes 200 and then a last
    // piece of one byte, cut by std::min.
    const std::string piece(1 << 20, 'z');
    int64_t left = size;
    bool sent = true;
    // The server may answer and stop reading before the whole body is sent. A failed send
    // therefore just ends the loop, and the reply is still read and checked.
    while (left > 0 && sent) {
      const int64_t n = std::min<int64_t>(left, piece.size());
      sent = conn.Send(std::string_view(piece).substr(0, n));
      left -= n;
    }
    if (sent) conn.Send(tail);
    const HttpReply reply = ParseReply(conn.ReadUntilClose(120s));
    if (size == 209715200) {
      EXPECT_EQ(reply.Json()["msg"], "发送成功") << reply.body;
      EXPECT_EQ(fs::file_size(Stored(Copies().first)), 209715200u);
    } else {
      EXPECT_EQ(reply.Json(), json({{"status", -1}, {"msg", "200M以上文件请使用资料库或文件分享"}})) << reply.body;
    }
  }
  // Two rows are the two copies of the accepted message. The single file shows that the part
  // written for the refused upload is gone.
  EXPECT_EQ(Sql("select count(*) from dravo_chat_message"), "2");
  EXPECT_EQ(MonthFiles().size(), 1u);
}

// The ".view" of a stored picture is made once, under a name of its own, whatever the number of
// first views at once; a kind no maker takes answers the preview-failed picture. The sender's
// delete recalls the file, its view and the partner's copy.
TEST_F(ChatFileTest, ViewRenditionAndRecall) {
  TempDir work;
  const fs::path png = work.path() / "p.png";
  // Needs the vips command-line tool; it makes a plain black picture of 1600 by 900 pixels.
  auto made = utils::RunProgram({"vips", "black", png.string(), "1600", "900"}, std::chrono::seconds(60));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(Upload(ann_, bob_, "photo.png", ReadFile(png)).Json()["msgtype"], "images");
  const auto [mine, theirs] = Copies();
  const fs::path stored = Stored(mine);
  // Sized before the threads start: each thread writes only its own element and the vector never
  // grows, so no lock is needed. The checks run after the joins.
  std::vector<HttpReply> views(4);
  {
    // Even numbers ask as ann through her copy and odd ones as bob through his, so four requests
    // for the view of one stored file run side by side.
    std::vector<std::thread> threads;
    for (size_t i = 0; i < views.size(); ++i)
      threads.emplace_back([&, i] { views[i] = Get(i % 2 ? bob_ : ann_, "/api/chat/file/" + (i % 2 ? theirs : mine) + "?type=view"); });
    for (auto& t : threads) t.join();
  }
  // A failed preview has status 200 as well, so the body is also compared with the previewfailed
  // picture.
  for (const auto& v : views) {
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body.substr(0, 2), "\xff\xd8");
    EXPECT_NE(v.body, Picture("previewfailed.jpg"));
  }
  const fs::path view = stored.string() + ".view";
  ASSERT_TRUE(fs::exists(view));
  // An exact set, so a leftover working file from one of the four requests would fail here.
  EXPECT_EQ(MonthFiles(), (std::set<std::string>{stored.filename().string(), view.filename().string()}));
  // A view made again would carry the time of its writing: the one made is dated an hour back.
  const auto first = fs::last_write_time(view) - std::chrono::hours(1);
  fs::last_write_time(view, first);
  EXPECT_EQ(Get(ann_, "/api/chat/file/" + mine + "?type=view").body, ReadFile(view));
  EXPECT_EQ(fs::last_write_time(view), first);

  ASSERT_EQ(Upload(ann_, bob_, "data.bin", "no picture").Json()["status"], 1);
  const auto bin = Copies().first;
  auto failed = Get(ann_, "/api/chat/file/" + bin + "?type=view");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, Picture("previewfailed.jpg"));

  // The recipient deleting its copy removes no file; the sender's delete recalls it.
  EXPECT_EQ(Post(bob_, "/api/chat/deletechatmessage", {{"msgid", std::stoll(Sql("select id from dravo_chat_message where pid=" + bin))}}).Json()["msg"], "删除成功");
  EXPECT_TRUE(fs::exists(Stored(bin)));
  // mine is the sender's copy of the photo, so this one delete has to remove the file, its view
  // and bob's row. bob's old id then leads to no message and gives the expired picture.
  EXPECT_EQ(Post(ann_, "/api/chat/deletechatmessage", {{"msgid", std::stoll(mine)}}).Json()["msg"], "删除成功");
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_FALSE(fs::exists(view));
  EXPECT_EQ(Sql("select count(*) from dravo_chat_message where id=" + theirs), "0");
  EXPECT_EQ(Get(bob_, "/api/chat/file/" + theirs).body, Picture("expired.jpg"));
}

// Rows naming files outside the temporary folder are neither served nor removed, and stored
// names reach Content-Disposition without breaking the header.
TEST_F(ChatFileTest, HostileRows) {
  TempDir outside;
  const fs::path victim = outside.path() / "victim.txt";
  WriteFile(victim, "keep me");
  ASSERT_EQ(Upload(ann_, bob_, "n.txt", "named").Json()["status"], 1);
  const auto [mine, theirs] = Copies();
  // Three ways out of the folder: a system file, an absolute path elsewhere, and a path that
  // begins with the server's own tmp folder but climbs out through "..". The last one would pass a
  // plain comparison of prefixes, so the path has to be resolved before it is compared.
  for (const std::string& uri : {std::string("/etc/passwd"), victim.string(),
                                 (server_->home() / "tmp/../" ).string() + fs::relative(victim, server_->home()).string()}) {
    SCOPED_TRACE(uri);
    // Both copies are changed, so it does not matter which row the server takes the path from.
    Sql("update dravo_chat_message set fileuri='" + uri + "' where id in (" + mine + "," + theirs + ")");
    for (const char* q : {"", "?type=view"}) {
      auto d = Get(ann_, "/api/chat/file/" + mine + q);
      EXPECT_EQ(d.body, Picture("expired.jpg"));
    }
  }
  // After the loop the row still holds the third path, which resolves to victim.txt. The delete
  // must succeed for the message and leave that file alone.
  EXPECT_EQ(Post(ann_, "/api/chat/deletechatmessage", {{"msgid", std::stoll(mine)}}).Json()["msg"], "删除成功");
  EXPECT_EQ(ReadFile(victim), "keep me");

  ASSERT_EQ(Upload(ann_, bob_, "q.txt", "named").Json()["status"], 1);
  const auto copy = Copies().first;
  // char(13) and char(10) put a real line break into the name. Copied unchanged into the header,
  // it would end Content-Disposition and start a Set-Cookie header.
  Sql("update dravo_chat_message set filename='a\"b' || char(13) || char(10) || 'Set-Cookie: x=1.txt' where id=" + copy);
  auto d = Get(ann_, "/api/chat/file/" + copy);
  EXPECT_EQ(d.status, 200);
  EXPECT_FALSE(d.HasHeader("Set-Cookie"));
  const std::string cd = d.Header("Content-Disposition");
  EXPECT_EQ(cd.find_first_of("\r\n"), std::string::npos) << cd;
  // An unescaped quote would end the quoted file name early.
  EXPECT_EQ(cd.find("a\"b"), std::string::npos) << cd;
}

// A drive file is sent by reference and delivered through the signed link of the sender's own
// entry, in the trash too; another user's file id or a purged entry answers 404.
TEST_F(ChatFileTest, DriveFiles) {
  // The drive and its entries are written straight into the tables, with no real file behind them.
  // annfile belongs to ann, adminfile to user 1.
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (50," + std::to_string(ann_.id) +
      ",1,'d','local',1000000)");
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,category,file_extension,path,size,status) "
      "values (" + std::to_string(ann_.id) + ",50,'annfile','0','pic.png','file','images','png','/pic.png',1000,1),"
      "(1,1,'adminfile','0','secret.pdf','file','doc','pdf','/secret.pdf',10,1)");
  auto bob = Tab(bob_);
  auto r = Post(ann_, "/api/chat/sendwangpanfile",
                {{"touid", bob_.id}, {"fileid", "annfile"}, {"filename", "pic.png"}, {"filesize", 1000},
                 {"extension", "png"}, {"msgtype", "images"}, {"recenttime", 0}});
  ASSERT_EQ(r.Json()["msg"], "发送成功") << r.body;
  const auto [mine, theirs] = Copies();
  // The 0 sent as recenttime is replaced by the current time; an upload without the field keeps 0.
  // The 60 seconds leave room for a slow run.
  EXPECT_GE(std::stoll(Sql("select recenttime from dravo_chat_message where id=" + theirs)), std::time(nullptr) - 60);
  auto f = NextChat(*bob);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)["data"]["type"], "images");
  for (const std::string q : {"", "?type=view"}) {
    auto d = Get(bob_, "/api/chat/file/" + theirs + q);
    EXPECT_EQ(d.status, 302) << q;
    // The prefix ends at the "?", because the signed query after it cannot be predicted here.
    EXPECT_EQ(d.Header("Location").rfind(server_->base() + "/getfile/annfile/pic.png?", 0), 0u) << d.Header("Location");
  }
  // With status 0 the entry is in the trash and still redirects. Only deleting the row leads to
  // the 404.
  Sql("update dravo_files set status=0 where file_id='annfile'");
  EXPECT_EQ(Get(bob_, "/api/chat/file/" + theirs).status, 302);
  Sql("delete from dravo_files where file_id='annfile'");
  auto gone = Get(bob_, "/api/chat/file/" + theirs);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Json(), json({{"status", -1}, {"msg", "文件不存在"}}));

  // Naming someone else's file id reaches nothing of theirs.
  ASSERT_EQ(Post(ann_, "/api/chat/sendwangpanfile", {{"touid", bob_.id}, {"fileid", "adminfile"}, {"filename", "x"}})
                .Json()["status"], 1);
  // Sending a foreign file id is accepted. The refusal comes at delivery, where the id is looked
  // up among the sender's own entries, so ann's message cannot reach adminfile.
  auto other = Get(bob_, "/api/chat/file/" + Copies().second);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.Json(), json({{"status", -1}, {"msg", "文件不存在"}}));
  // The JSON route refuses a touid given as a string, while in an upload form it is plain text.
  EXPECT_EQ(PostRaw(ann_, "/api/chat/sendwangpanfile", R"({"touid":"3"})").status, 400);
}

// The same roads on MariaDB.
class ChatMysqlTest : public ChatTest {
 protected:
  // If MariaDB cannot start, the skip raised during set-up keeps the test body from running.
  void SetUp() override { SetUpServer(true); }
};

// Makes the friendship through the request and its acceptance, not through Befriend, so those
// routes run on MariaDB too. bob's phone is registered before the message is sent, which is what
// brings the one push waited for below.
TEST_F(ChatMysqlTest, MessagesFriendsAndFiles) {
  EXPECT_EQ(Post(ann_, "/api/chat/addfriend", {{"friendid", bob_.id}}).Json()["msg"], "申请发送成功");
  const int64_t req = Post(bob_, "/api/chat/getfriends", json::object()).Json()["addlist"][0]["id"];
  EXPECT_EQ(Post(bob_, "/api/chat/changeaddfriend", {{"id", req}, {"agree", true}}).Json()["msg"], "设置成功");
  Register(bob_);
  auto ann = Tab(ann_);
  auto bob = Tab(bob_);
  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "50% off_today"}});
  auto f = NextChat(*bob);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)["message"], "50% off_today");
  ASSERT_TRUE(relay_->WaitFor(1));
  json h = Post(bob_, "/api/chat/getmessagelist", {{"friendid", ann_.id}, {"page", 1}, {"limit", 10}}).Json();
  ASSERT_EQ(h["data"].size(), 1u) << h;
  EXPECT_EQ(h["data"][0]["fromname"], "ann");
  // % and _ are wildcards in SQL LIKE, and the message really contains "% off_", so the keyword
  // has to be found as plain text on this database too.
  json s = Post(ann_, "/api/chat/topsearchall", {{"keywords", "% off_"}}).Json();
  ASSERT_EQ(s["history"].size(), 1u) << s;
  EXPECT_EQ(s["history"][0]["count"], 1);
  EXPECT_EQ(Post(ann_, "/api/chat/topsearchall", {{"keywords", "%x"}}).Json()["history"], json::array());
  const std::string b = "mysqlboundary";
  auto up = server_->Request("POST", "/api/chat/uploadchatfile",
                             Form(b, {{"touid", std::to_string(bob_.id)}}, "Report.PDF", "%PDF-x"),
                             {{"Authorization", "Bearer " + ann_.token},
                              {"Content-Type", "multipart/form-data; boundary=" + b}});
  ASSERT_EQ(up.Json()["msgtype"], "doc") << up.body;
  const std::string mine = std::to_string(up.Json()["messageid"].get<int64_t>());
  EXPECT_EQ(Get(ann_, "/api/chat/file/" + mine).body, "%PDF-x");
  EXPECT_EQ(Post(ann_, "/api/chat/clearmsginfo", {{"touid", bob_.id}}).Json()["msg"], "清除成功");
  // The text and the file made four rows. Clearing removes ann's two, and as she sent the file,
  // bob's copy of it goes as well, just as when a sender deletes a file message. bob's copy of the
  // text is the one left.
  EXPECT_EQ(Sql("select count(*) from dravo_chat_message"), "1");
}

}  // namespace
}  // namespace dravo::test
