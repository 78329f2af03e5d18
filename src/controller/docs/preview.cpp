// The preview pages. A page never reads a document for a viewer: it is handed, in "file", the
// content link that an access-checked route made, and passes it on to the configured viewer or
// to the document server's editor; phones get markdown files rendered here. Since the link is
// the only proof of access, a page takes only this site's valid signed link for the very file it
// names (the chat page: a link into this site, for a message of which the caller is a party).
#include "controller/docs/docs.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/library/libauth.h"
#include "controller/apis/office.h"
#include "controller/docs/common.h"
#include "controller/docs/markdown.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/auth/auth.h"
#include "drive/jwt/jwt.h"
#include "files/access/drive.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "router/assets.h"
#include "router/context.h"
#include "utils/error.h"
#include "router/request.h"
#include "settings/config.h"

namespace dravo::controller::docs {

namespace {

namespace ft = files::tree;
using nlohmann::json;
using utils::HttpError;

constexpr const char* kDefaultViewer = "https://view.officeapps.live.com/op/embed.aspx?src=";
constexpr const char* kTokenLookup = "query:token,header:Authorization,cookie:token,param:token";

// The signed-in caller of the user and chat pages: a token that verifies, whose device row
// still exists and whose user is active.
int64_t CallerOrFail(router::Context& c) {
  auto mw = drive::jwt::Standard(kTokenLookup);
  const auto who = mw.CheckToken(c);
  const int64_t uid = who.ok ? router::ParseId(who.id) : 0;
  if (uid == 0 || !drive::jwt::TokenStillValid(who.id, who.device)) throw HttpError("没有权限");
  return uid;
}

// "file" decoded: URL-safe Base64 without padding, an address without spaces or control
// characters (it goes into a Location header and into the editor's configuration).
std::string DecodeLink(const std::string& file) {
  if (file.find('=') != std::string::npos) throw HttpError("链接错误", "file link carries padding");
  auto link = drive::jwt::Base64UrlDecode(file);
  if (!link) throw HttpError("链接错误", "file link is not URL-safe Base64");
  for (unsigned char ch : *link) {
    if (ch <= 0x20 || ch == 0x7f) throw HttpError("链接错误", "file link holds a space or a control character");
  }
  return *link;
}

// The part of `link` after this site's base ("/..."), or nullopt when it lies elsewhere.
std::optional<std::string> OnThisSite(router::Context& c, const std::string& link) {
  const std::string base = router::SiteBase(c);
  if (base.empty() || link.size() <= base.size() || link.compare(0, base.size(), base) != 0 ||
      link[base.size()] != '/')
    return std::nullopt;
  return link.substr(base.size());
}

// Refuses every link but this site's valid signed link to the file `fileid` (of a library when
// `library`).
void CheckFileLink(router::Context& c, const std::string& link, bool library, const std::string& fileid) {
  const auto rest = OnThisSite(c, link);
  if (!rest) throw HttpError("链接错误", "file link is not on this site");
  const std::string path = router::PathUnescape(rest->substr(0, rest->find('?')));
  const std::string head = std::string(library ? "/getlibfile/" : "/getfile/") + fileid;
  if (path.compare(0, head.size(), head) != 0 || (path.size() > head.size() && path[head.size()] != '/')) {
    throw HttpError("链接错误", "file link names another file");
  }
  auto signer = drive::auth::General();
  if (!signer) throw HttpError("链接错误", "no signer");
  std::string url = link;
  if (auto err = signer->CheckURI(url)) throw HttpError("链接错误", "file link: " + *err);
}

// RFC 4648 section 4, with padding.
std::string StdBase64(std::string_view bytes) {
  std::string out = drive::jwt::Base64UrlEncode(bytes);
  for (char& ch : out) {
    if (ch == '-') ch = '+';
    else if (ch == '_') ch = '/';
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

struct Viewer {
  std::string type, url, token;
};

Viewer ViewerSettings() {
  const auto cfg = settings::FreshConfig();
  Viewer v{cfg->office.view_type, cfg->office.view_url, cfg->office.token};
  if (v.type.empty()) v.type = "custom";
  if (v.url.empty()) v.url = kDefaultViewer;
  return v;
}

// The viewer redirects ("custom", "kkfileview"); false for the editor and for unknown kinds.
bool RedirectToViewer(router::Context& c, const Viewer& v, const std::string& extension, const std::string& link) {
  if (v.type == "custom") {
    c.Redirect(301, extension == "pdf" ? link : v.url + router::QueryEscape(link));
    return true;
  }
  if (v.type == "kkfileview") {
    c.Redirect(301, v.url + "/onlinePreview?url=" + router::QueryEscape(StdBase64(link)));
    return true;
  }
  if (v.type != "onlyoffice") c.Status(200);
  return false;
}

void ErrorPage(router::Context& c, const std::string& msg) {
  c.HTML(200, router::RenderPage("docs/error.html", json{{"msg", msg}}));
}

// The phone page of a file: markdown rendered with its table of contents, else an empty page.
void PhonePage(router::Context& c, models::Files row, const std::string& fileid) {
  if (row.file_extension != "md") {
    c.HTML(200, router::RenderPage("mobilepreview.html",
                                   json{{"title", "no"}, {"file", row}, {"fileid", ""}, {"content", ""}, {"toc", ""}}));
    return;
  }
  // Library rows have no drive, and no local drive to read from.
  std::optional<models::Drive> drive;
  if (row.drive_id > 0) {
    drive = database::OrFail("获取存储空间失败", [&] { return files::access::LoadDrive(row.uid, row.drive_id); });
  }
  if (!drive) return ErrorPage(c, "获取存储空间失败");
  row.name = WithoutMd(row.name);
  std::string error;
  const auto bytes = getmdbyte(row.uid, *drive, row, error);
  if (!bytes) {
    DLOG_ERROR("markdown " + row.file_id + ": " + error);
    return ErrorPage(c, error);
  }
  const auto page = RenderMarkdown(*bytes);
  c.HTML(200, router::RenderPage("mobilepreview.html", json{{"title", row.name},
                                                            {"file", row},
                                                            {"fileid", fileid},
                                                            {"content", page.content},
                                                            {"toc", page.toc}}));
}

json Permissions(bool edit, bool download) {
  return {{"comment", false}, {"download", download},          {"edit", edit},    {"fillForms", false},
          {"modifyContentControl", false}, {"modifyFilter", false}, {"print", true}, {"review", false}};
}

json Customization(std::optional<bool> forcesave) {
  json j = {{"chat", false}, {"comments", false}, {"compactHeader", true}, {"compactToolbar", true}, {"help", false}};
  if (forcesave) j["forcesave"] = *forcesave;
  return j;
}

// The editor page: the configuration, signed for the document server when a secret is set.
void EditorPage(router::Context& c, const Viewer& v, json config, const char* page) {
  if (!v.token.empty()) {
    drive::jwt::GinJWTMiddleware signer;
    signer.Key = v.token;
    config["token"] = signer.SignedString(config);
  }
  c.HTML(200, router::RenderPage(page, json{{"config", router::ScriptJson(config)}, {"onlyoffice", v.url}}));
}

json Document(const std::string& key, const std::string& title, const std::string& url, const std::string& type,
              json permissions) {
  return {{"key", key}, {"title", title}, {"url", url}, {"fileType", type}, {"permissions", std::move(permissions)}};
}

// The row a user or share page names: a personal file, or a file of library `libid`.
models::Files PreviewRow(const std::string& fileid, const std::string& libid, bool library_by_id_alone) {
  auto& db = database::GetDB();
  std::optional<models::Files> row;
  database::OrFail("文件错误", [&] {
    row = ft::FindEntry(db, libid.empty() ? ft::Table::Files : ft::Table::LibFiles, fileid);
  });
  if (!row) throw HttpError("文件错误", "no file " + fileid);
  if (!libid.empty() && !library_by_id_alone && std::to_string(row->libid) != libid) {
    throw HttpError("文件错误", "file " + fileid + " is not in library " + libid);
  }
  return *row;
}

bool OfficeExtension(const std::string& ext, bool with_csv) {
  for (const char* e : {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx"}) {
    if (ext == e) return true;
  }
  return with_csv && ext == "csv";
}

}  // namespace

void TestHash(router::Context& c) { c.Status(200); }

void GetOfficePreview(router::Context& c) {
  const int64_t uid = CallerOrFail(c);
  const std::string fileid = c.Query("fileid"), file = c.Query("file"), libid = c.Query("libid");
  if (fileid.empty() || file.empty()) throw HttpError("参数错误");
  const std::string link = DecodeLink(file);
  const models::Files row = PreviewRow(fileid, libid, false);
  CheckFileLink(c, link, !libid.empty(), row.file_id);
  const Viewer v = ViewerSettings();
  if (c.Query("zd") == "mobile" && !OfficeExtension(row.file_extension, true)) return PhonePage(c, row, fileid);
  if (RedirectToViewer(c, v, row.file_extension, link) || v.type != "onlyoffice") return;

  const auto user = apis::getusernadgroupids(std::to_string(uid));
  if (!user) throw HttpError(403, 403, "您没有权限");
  const std::string lib = libid.empty() ? std::string() : std::to_string(row.libid);
  const bool edit = libid.empty() ? row.uid == uid : apis::getlibauth(*user, apis::LibAction::kSaveEdit, row.libid);
  json editor = {{"mode", edit ? "edit" : "view"},
                 {"lang", "zh-CN"},
                 {"location", "zh-CN"},
                 {"customization", Customization(edit)},
                 {"user", {{"id", std::to_string(uid)}, {"name", user->username}}}};
  // The save callback takes a save only for the entry its document key was issued for.
  editor["callbackUrl"] = router::SiteBase(c) + "/api/callback/onlyofficesave?fileid=" + router::QueryEscape(row.file_id) +
                          "&libid=" + router::QueryEscape(lib);
  json config = {{"document", Document(apis::OfficeDocumentKey(lib, row.file_id, row.updatetime), row.name, link,
                                       row.file_extension, Permissions(edit, false))},
                 {"editorConfig", std::move(editor)},
                 {"width", "100%"},
                 {"height", "100%"}};
  EditorPage(c, v, std::move(config), "officeview.html");
}

void GetOfficeSharePreview(router::Context& c) {
  const std::string fileid = c.Query("fileid"), file = c.Query("file"), libid = c.Query("libid");
  if (fileid.empty() || file.empty()) throw HttpError("参数错误");
  const std::string link = DecodeLink(file);
  const models::Files row = PreviewRow(fileid, libid, true);
  CheckFileLink(c, link, !libid.empty(), row.file_id);
  const Viewer v = ViewerSettings();
  if (c.Query("zd") == "mobile" && !OfficeExtension(row.file_extension, false)) return PhonePage(c, row, fileid);
  if (RedirectToViewer(c, v, row.file_extension, link) || v.type != "onlyoffice") return;
  json config = {{"document", Document(row.file_id, row.name, link, row.file_extension, Permissions(false, false))},
                 {"editorConfig",
                  {{"mode", "view"},
                   {"lang", "zh-CN"},
                   {"location", "zh-CN"},
                   {"customization", Customization(std::nullopt)},
                   {"user", {{"id", "0"}, {"name", "分享用户"}}}}},
                 {"width", "100%"},
                 {"height", "100%"}};
  EditorPage(c, v, std::move(config), "officeshareview.html");
}

void GetChatOfficePreview(router::Context& c) {
  const int64_t uid = CallerOrFail(c);
  const std::string msgid = c.Query("msgid"), file = c.Query("file"), groupid = c.Query("groupid");
  if (msgid.empty() || file.empty()) throw HttpError("参数错误");
  const std::string link = DecodeLink(file);
  auto& db = database::GetDB();
  std::optional<database::Row> msg;
  database::OrFail("文件错误", [&] {
    if (groupid.empty()) {
      msg = db.QueryOne("select filename,extension from dravo_chat_message where id=? and (uid=? or friendid=?)",
                        router::ParseId(msgid), uid, uid);
    } else {
      msg = db.QueryOne(
          "select m.filename,m.extension from dravo_chat_group_message m where m.id=? and m.groupid=? and "
          "exists (select 1 from dravo_chat_group_user u where u.uid=? and u.groupid=m.groupid)",
          router::ParseId(msgid), router::ParseId(groupid), uid);
    }
  });
  if (!msg) throw HttpError("文件错误", "no message " + msgid + " of a chat of user " + std::to_string(uid));
  // The chat routes hand out links into this site only (their own file route or a signed link).
  if (!OnThisSite(c, link)) throw HttpError("链接错误", "chat file link is not on this site");
  const std::string filename = msg->Text("filename"), extension = msg->Text("extension");
  const Viewer v = ViewerSettings();
  if (RedirectToViewer(c, v, extension, link) || v.type != "onlyoffice") return;
  std::string name;
  try {
    if (auto u = db.QueryOne("select username from dravo_users where id=?", uid)) name = u->Text("username");
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("chat preview: user name: ") + e.what());
  }
  json config = {{"document", Document(msgid + std::to_string(uid), filename, link, extension, Permissions(false, true))},
                 {"editorConfig",
                  {{"mode", "view"},
                   {"lang", "zh-CN"},
                   {"location", "zh-CN"},
                   {"customization", Customization(std::nullopt)},
                   {"user", {{"id", std::to_string(uid)}, {"name", name}}}}},
                 {"width", "100%"},
                 {"height", "100%"}};
  EditorPage(c, v, std::move(config), "officeview.html");
}

}  // namespace dravo::controller::docs
