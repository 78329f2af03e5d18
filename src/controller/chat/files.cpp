#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <sstream>

#include <Poco/Base64Encoder.h>
#include <nlohmann/json.hpp>

#include "controller/apis/delivery/access.h"
#include "controller/apis/delivery/delivery.h"
#include "controller/chat/chat.h"
#include "controller/chat/common.h"
#include "controller/chat/group.h"
#include "database/unit.h"
#include "drive/response/response.h"
#include "drive/thumb/thumb.h"
#include "files/access/drive.h"
#include "hub/hub.h"
#include "log/logger.h"
#include "models/storage.h"
#include "router/context.h"
#include "router/delivery.h"
#include "router/multipart.h"
#include "router/request.h"
#include "settings/config.h"
#include "utils/embed.h"
#include "utils/paths.h"
#include "utils/unique_fd.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::embedded {
const std::vector<utils::EmbeddedFile>& chat_images();
}

namespace dravo::controller::chat {

namespace {

using database::OrFail;
using nlohmann::json;
using utils::HttpError;

// The largest chat upload; a larger file belongs in a library or a share.
constexpr int64_t kMaxUpload = 209715200;
constexpr const char* kTooLarge = "200M以上文件请使用资料库或文件分享";

// Thrown out of the form reader to stop reading a body past the limit.
struct StopRead : std::exception {};

// The two pictures answered when a file cannot be served: the whole body, HTTP 200.
void Picture(router::Context& c, const char* name) {
  const auto* f = utils::FindEmbedded(embedded::chat_images(), name);
  c.Data(200, "image/jpeg", f ? f->view() : std::string_view());
}
void Expired(router::Context& c) { Picture(c, "expired.jpg"); }
void PreviewFailed(router::Context& c) { Picture(c, "previewfailed.jpg"); }

// RFC 4648, section 5, without padding.
std::string Base64Url(const std::string& s) {
  std::ostringstream out;
  Poco::Base64Encoder enc(out, Poco::BASE64_URL_ENCODING | Poco::BASE64_NO_PADDING);
  enc.rdbuf()->setLineLength(0);
  enc << s;
  enc.close();
  return out.str();
}

// The lower-cased text after the last "." of the name's last element; "" without one.
std::string Extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot + 1);
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

std::string LastElement(const std::string& name) {
  const auto slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

int64_t DecimalOrZero(const std::string& s) {
  if (s.empty() || s.size() > 18) return 0;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
  }
  return v;
}

// A file beneath tmppath that goes away with this guard unless kept.
struct Spool {
  std::string root, rel;
  ~Spool() {
    if (!rel.empty()) utils::RemoveAllBeneath(root, rel);
  }
};

// Where a file message goes: the partner of a one-to-one chat, or a group chat, whose members
// all read it.
struct Addressee {
  bool group = false;
  int64_t id = 0;         // the partner's user id, or the group's id
  std::string recipient;  // the notice's "recipient": the id as sent, or the group's title
};

// Who the sender may send to. One-to-one: the recipient test of `chat.type`. A group: an upload
// naming no group ("" or "0") is refused with "群聊ID错误"; then the group must exist ("群聊错误")
// and the sender be a member ("您没有该群聊权限").
Addressee AddressOrFail(database::Executor& db, const settings::Config& cfg, bool group, int64_t sender,
                        const std::string& touid_text, bool upload) {
  if (!group)
    return {false, CheckRecipient(db, cfg.chat.type, sender, router::ParseId(touid_text)), touid_text};
  if (upload && (touid_text.empty() || touid_text == "0")) throw HttpError("群聊ID错误");
  const models::ChatGroup g = MemberGroupOrFail(db, router::ParseId(touid_text), sender);
  return {true, g.id, g.title};
}

// Stores the file message `m` for `to` and tells the readers: one-to-one, both copies and the
// "chatmsg" notice with the pushes; a group, one row, every member's conversation and the
// "chatgroupmsg" notice to the members' connections but the sender's (no push). The send's reply.
void Deliver(router::Context& c, const settings::Config& cfg, const Sender& me, const Addressee& to, Outgoing m) {
  m.sender = me.id;
  const int64_t now = Now();
  hub::Message msg;
  msg.Sender = std::to_string(me.id);
  msg.Nickname = me.username;
  msg.Avatar = me.avatar;
  msg.Recipient = to.recipient;
  msg.Addtime = now;
  int64_t messageid = 0;
  if (to.group) {
    const GroupStored s = StoreGroupMessage(database::GetDB(), to.id, m, now);
    messageid = s.id;
    msg.Type = "chatgroupmsg";
    const json data = {{"type", m.msgtype},         {"messageid", s.id},      {"extension", m.extension},
                       {"filename", m.filename},     {"filesize", m.filesize}, {"groupid", to.id}};
    hub::SendToUsers(s.members, hub::MakeFrame(hub::EncodeMessage(msg, data)), msg.Sender);
  } else {
    m.recipient = to.id;
    const Stored s = StoreMessage(database::GetDB(), m, now);
    messageid = s.pid;
    msg.Type = "chatmsg";
    const json data = {{"type", m.msgtype},   {"pid", s.pid},           {"messageid", s.messageid},
                       {"extension", m.extension}, {"filename", m.filename}, {"filesize", m.filesize}};
    Notify(cfg, to.id, hub::MakeFrame(hub::EncodeMessage(msg, data)), "您收到新[文件]", me.username);
  }
  c.JSON(200, {{"status", 1}, {"msg", "发送成功"}, {"messageid", messageid}, {"msgtype", m.msgtype}});
}

Sender SenderOrFail(database::Executor& db, int64_t uid) {
  auto me = OrFail("用户错误", [&] { return ReadSender(db, uid); });
  if (!me) throw HttpError("用户错误");
  return *me;
}

// A readable, seekable stream over a descriptor this object owns.
class FdStream final : public drive::response::RSCloser {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override { Close(); }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::size_t Read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
    }
  }
  std::int64_t Seek(std::int64_t offset, int whence) override {
    const off_t r = ::lseek(fd_, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
    if (r < 0) throw std::system_error(errno, std::generic_category(), "seek");
    return r;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string ChatContentType(const std::string& ext) {
  static const std::pair<const char*, const char*> table[] = {
      {"mp3", "audio/mp3"},       {"mp4", "video/mp4"},           {"svg", "image/svg+xml"}, {"pdf", "application/pdf"},
      {"png", "image/png"},       {"wav", "audio/wav"},           {"gif", "image/gif"},     {"jpe", "image/jpeg"},
      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},         {"doc", "application/msword"},
      {"flv", "video/x-flv"}};
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "application/octet-stream";
}

// Serves a file beneath tmppath as user content under the message's stored name.
bool ServeStored(router::Context& c, const settings::Config& cfg, const std::string& rel, const std::string& type,
                 const std::string& filename) {
  router::FileReply reply;
  reply.content_type = type;
  reply.attachment = filename;
  reply.user_content = true;
  return router::ServeFileBeneath(c, cfg.tmppath, rel, reply);
}

// Makes the ".view" rendition of a stored file: generated under a name of its own, moved beside
// the file under a name of its own and renamed into place, so that two first views never share a
// half-made file. False when no rendition could be made.
bool MakeView(router::Context& c, const settings::Config& cfg, const std::string& rel, int64_t msgid,
              const std::string& filename) {
  const int fd = utils::OpenBeneath(cfg.tmppath, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FdStream stream(fd);
  const std::string unique = utils::GetRandomString(12);
  const drive::thumb::Source fields{filename, "chatid" + std::to_string(msgid) + "_" + unique, "chat", 1200, 1200};
  drive::thumb::Result made;
  try {
    made = drive::thumb::Generate(drive::request::Context().WithBaseURL(router::SiteBase(c)), stream, "", fields);
  } catch (const std::exception& e) {
    DLOG_ERROR("chat: preview of message " + std::to_string(msgid) + ": " + e.what());
    return false;
  }
  stream.Close();
  const std::string thumbroot = drive::thumb::CurrentSettings().thumbpath;
  auto from = utils::ResolveBeneath(thumbroot, made.Path);
  const std::string part = rel + ".view." + unique;
  auto to = utils::ResolveBeneath(cfg.tmppath, part);
  if (!from || !to) return false;
  std::error_code ec;
  std::filesystem::rename(*from, *to, ec);
  if (ec) {
    // Another file system: copy, then remove the made file.
    std::filesystem::copy_file(*from, *to, ec);
    std::error_code ignored;
    std::filesystem::remove(*from, ignored);
    if (ec) {
      DLOG_ERROR("chat: preview of message " + std::to_string(msgid) + " not moved: " + ec.message());
      std::filesystem::remove(*to, ignored);
      return false;
    }
  }
  // A view made meanwhile by another request stays; ours goes.
  if (utils::RenameBeneath(cfg.tmppath, part, rel + ".view")) utils::RemoveAllBeneath(cfg.tmppath, part);
  return true;
}

bool TakesViewRendition(const models::Files& f) {
  static const std::vector<std::string> shown = {"gif", "png", "jpeg", "bmp", "webp", "icon", "jpg", "svg"};
  return f.category == "images" && f.url != "unsupport" &&
         (f.size > 2097152 || !utils::InExtensionList(shown, f.name));
}

// The office preview hand-over; a group message also names its group, so that the page finds it
// among the group messages.
std::string OfficeLink(router::Context& c, int64_t msgid, const std::string& file, int64_t groupid) {
  return router::SiteBase(c) + "/chatofficepreview?msgid=" + std::to_string(msgid) +
         (groupid > 0 ? "&groupid=" + std::to_string(groupid) : std::string()) +
         "&file=" + router::QueryEscape(Base64Url(file)) + "&token=" + router::QueryEscape(c.Query("token")) +
         "&zd=" + router::QueryEscape(c.Query("zd"));
}

// A drive-file message: the sender's own entry of that id, whatever its state. A group message
// (`groupid` above 0) answers a missing entry or drive with the expired-file picture.
void Chatwangpanfiledown(router::Context& c, const std::string& fileid, int64_t owner, int64_t msgid,
                         int64_t groupid) {
  namespace dl = apis::delivery;
  auto row = OrFail("文件不存在", [&] {
    return database::GetDB().Get<models::Files>(
        "select id,file_id,uid,name,drive_id,content_hash,object,category,file_extension,path,size,url,thumbnail "
        "from dravo_files where uid=? and file_id=?",
        owner, fileid);
  });
  if (!row) {
    if (groupid > 0) return Expired(c);
    throw HttpError(404, -1, "文件不存在");
  }
  auto drv = files::access::LoadDrive(owner, row->drive_id);
  if (!drv) {
    const std::string why = "chat file: no drive " + std::to_string(row->drive_id);
    if (groupid > 0) {
      DLOG_ERROR(why);
      return Expired(c);
    }
    throw HttpError(404, -1, "获取存储空间失败", why);
  }
  const std::string link =
      dl::SignedLink(c, "/getfile/" + dl::PathSegment(row->file_id) + "/" + dl::PathSegment(row->name) + "?type=download",
                     900);
  const std::string type = c.Query("type");
  if (type == "office") return c.Redirect(302, OfficeLink(c, msgid, link, groupid));
  if (type == "view" && TakesViewRendition(*row)) {
    dl::ThumbJob job;
    job.fields.Type = "file";
    job.fields.Size = {1200, 1200};
    job.fields.Info = files::stores::drivecommon::ToFileInfo(*row);
    job.fields.Leixing = "view";
    job.id = row->id;
    job.uid = row->uid;
    job.path = row->path;
    drive::response::ContentResponse answer;
    try {
      answer = dl::Getthumb(drive::request::Context().WithBaseURL(router::SiteBase(c)), job,
                            files::stores::drivecommon::ToDriveInfo(*drv));
    } catch (const std::exception& e) {
      throw HttpError("failed", std::string("chat file view: ") + e.what());
    }
    if (answer.Redirect) {
      c.SetHeader("Cache-Control", "max-age=" + std::to_string(answer.MaxAge));
      return c.Redirect(302, answer.URL);
    }
    if (!answer.Content) throw HttpError("failed", "chat file view: no content");
    std::string bytes = drive::response::ReadAll(*answer.Content);
    answer.Content->Close();
    router::FileReply reply;
    reply.content_type = "image/jpeg";
    reply.modified = Now();
    router::ServeBytes(c, bytes, reply);
    return;
  }
  c.Redirect(302, link);
}

// The upload of a file from the computer into a chat (`group`: touid names a group).
void UploadFile(router::Context& c, bool group) {
  auto cfg = ChatOn();
  const int64_t uid = router::UserID(c);
  std::time_t t = std::time(nullptr);
  std::tm lt{};
  localtime_r(&t, &lt);
  const std::string folder_rel = std::to_string(lt.tm_year + 1900) + "/" + std::to_string(lt.tm_mon + 1);
  const std::string root = cfg->tmppath;
  if (root.empty()) throw HttpError("获取路径失败");
  if (auto err = utils::MkdirWithCreatePath(root)) throw HttpError("创建文件夹失败", *err);
  if (auto err = utils::MkdirBeneath(root, folder_rel)) throw HttpError("创建文件夹失败", *err);
  Spool spool{root, folder_rel + "/.upload-" + utils::GetRandomString(16)};

  std::string touid_text, recent_text, filename;
  bool has_file = false, too_large = false, write_failed = false;
  int64_t size = 0;
  std::string err;
  const bool ok = router::ReadMultipart(
      c,
      [&](const router::FormPart& part, std::istream& in) {
        if (part.name == "file" && !has_file) {
          has_file = true;
          filename = LastElement(part.filename);
          const int fd = utils::OpenBeneath(root, spool.rel, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0) {
            write_failed = true;
            return;
          }
          std::vector<char> buf(1 << 20);
          while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
            const std::streamsize n = in.gcount();
            size += n;
            if (size > kMaxUpload) {
              too_large = true;
              ::close(fd);
              throw StopRead{};
            }
            for (std::streamsize done = 0; done < n && !write_failed;) {
              const ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(n - done));
              if (w < 0 && errno == EINTR) continue;
              if (w <= 0) write_failed = true;
              else done += w;
            }
          }
          if (::close(fd) != 0) write_failed = true;
        } else if (part.filename.empty() && (part.name == "touid" || part.name == "recenttime")) {
          std::string v;
          char buf[256];
          while ((in.read(buf, sizeof buf) || in.gcount() > 0) && v.size() < 1024) v.append(buf, in.gcount());
          (part.name == "touid" ? touid_text : recent_text) = v;
        }
      },
      &err);
  if (too_large) throw HttpError(kTooLarge);
  if (!ok || !has_file) throw HttpError("文件错误", err);

  auto& db = database::GetDB();
  const Sender me = SenderOrFail(db, uid);
  const Addressee to = AddressOrFail(db, *cfg, group, uid, touid_text, true);
  if (write_failed) throw HttpError("保存文件失败", "chat upload: the part could not be written");

  Outgoing m;
  m.extension = Extension(filename);
  m.msgtype = utils::GetCategory(m.extension);
  m.filename = filename;
  m.filesize = size;
  m.recenttime = DecimalOrZero(recent_text);
  const std::string name = utils::GetUUID(utils::RandInt64(1, 1023)) + "." + m.extension;
  const std::string final_rel = folder_rel + "/" + name;
  if (auto e = utils::RenameBeneath(root, spool.rel, final_rel)) throw HttpError("保存文件失败", *e);
  spool.rel = final_rel;  // removed again should the send fail from here on
  m.fileuri = root + "/" + final_rel;
  Deliver(c, *cfg, me, to, m);
  spool.rel.clear();
}

// A drive file sent into a chat by reference (`group`: touid names a group).
void SendDriveFile(router::Context& c, bool group) {
  auto cfg = ChatOn();
  auto req = BindStrict(c);
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  const Sender me = SenderOrFail(db, uid);
  const Addressee to = AddressOrFail(db, *cfg, group, uid, std::to_string(req.touid), false);
  Outgoing m;
  m.msgtype = req.msgtype;
  m.fileid = req.fileid;
  m.filename = req.filename;
  m.filesize = req.filesize;
  m.extension = req.extension;
  m.recenttime = req.recenttime < 1 ? Now() : req.recenttime;
  Deliver(c, *cfg, me, to, m);
}

// Serves the file of a chat message to one of its readers: a party of a one-to-one message, or a
// member of the group of a group message (whenever they joined). Every refusal or absence is the
// expired-file picture.
void GetFile(router::Context& c, bool group) {
  std::shared_ptr<const settings::Config> cfg;
  try {
    cfg = ChatOn();
  } catch (const HttpError&) {
    DLOG_INFO("没有即时消息权限");
    return Expired(c);
  }
  const std::string msgid_text = c.Param("msgid");
  if (msgid_text.empty()) {
    if (group) DLOG_INFO("msgid为空");
    return Expired(c);
  }
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  std::optional<database::Row> row;
  int64_t groupid = 0;
  try {
    if (group) {
      row = db.QueryOne(
          "select id,fileuri,extension,filename,filesize,fileid,uid,groupid,msgtype from dravo_chat_group_message "
          "where id=?",
          router::ParseId(msgid_text));
      if (row && row->Text("fileuri").empty() && row->Text("fileid").empty()) row.reset();
      if (!row) {
        DLOG_INFO("获取消息失败");
        return Expired(c);
      }
      groupid = row->Int("groupid");
      if (!IsMember(db, groupid, uid)) {
        DLOG_INFO("没有该群聊权限");
        return Expired(c);
      }
    } else {
      row = db.QueryOne(
          "select id,fileuri,extension,filename,filesize,fileid,uid,touid,fromuid,pid,msgtype from dravo_chat_message "
          "where id=? and (uid=? or fromuid=?)",
          router::ParseId(msgid_text), uid, uid);
    }
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("chat file: ") + e.what());
    return Expired(c);
  }
  if (!row) return Expired(c);
  const int64_t msgid = row->Int("id");
  const std::string fileuri = row->Text("fileuri"), fileid = row->Text("fileid"), filename = row->Text("filename");
  if (fileuri.empty() && fileid.empty()) return Expired(c);
  if (!fileid.empty()) {
    // The sender owns the drive file: a group row's `uid`, the sender copy's `uid` or the
    // recipient copy's `fromuid`.
    const int64_t owner = !group && row->Int("pid") != 0 ? row->Int("fromuid") : row->Int("uid");
    return Chatwangpanfiledown(c, fileid, owner, msgid, groupid);
  }
  const std::string type = c.Query("type");
  if (type == "office") {
    return c.Redirect(302, OfficeLink(c, msgid,
                                      router::SiteBase(c) + (group ? "/api/chat/groupfile/" : "/api/chat/file/") +
                                          std::to_string(msgid) + "?token=" + router::QueryEscape(c.Query("token")),
                                      groupid));
  }
  // A row naming a path outside the temporary folder is neither served nor removed.
  const auto rel = TmpRelative(*cfg, fileuri);
  if (!rel) {
    DLOG_ERROR("chat file: message " + std::to_string(msgid) + " names a file outside the temporary folder");
    return Expired(c);
  }
  auto open = [&](const std::string& r) { return utils::OpenBeneath(cfg->tmppath, r, O_RDONLY | O_CLOEXEC); };
  if (type == "view") {
    const std::string view = *rel + ".view";
    if (ServeStored(c, *cfg, view, "", filename)) return;
    if (!utils::UniqueFd(open(*rel))) return Expired(c);
    if (!MakeView(c, *cfg, *rel, msgid, filename) || !ServeStored(c, *cfg, view, "", filename)) PreviewFailed(c);
    return;
  }
  if (!ServeStored(c, *cfg, *rel, ChatContentType(row->Text("extension")), filename)) {
    if (group) DLOG_INFO("文件不存在");
    Expired(c);
  }
}

}  // namespace

void UploadChatFile(router::Context& c) { UploadFile(c, false); }
void SendWangpanFile(router::Context& c) { SendDriveFile(c, false); }
void GetChatFile(router::Context& c) { GetFile(c, false); }

void UploadGroupChatFile(router::Context& c) { UploadFile(c, true); }
void SendGroupWangpanFile(router::Context& c) { SendDriveFile(c, true); }
void GetGroupChatFile(router::Context& c) { GetFile(c, true); }

}  // namespace dravo::controller::chat
