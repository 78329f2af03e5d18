// The public pages of the document sites. A passcode docset opens to a docset token (issued for
// the right passcode, kept one hour in the cache store and a cookie); the page endpoint takes the
// passcode itself. Passcode tries are limited per docset and address. Only live pages of the
// docset's drive are served: those in its root folder and in the folders directly inside it.
#include "controller/docs/docs.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/docs/common.h"
#include "controller/docs/markdown.h"
#include "controller/user/throttle.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/cache/cache.h"
#include "files/access/drive.h"
#include "log/logger.h"
#include "models/docs.h"
#include "router/assets.h"
#include "router/context.h"
#include "utils/error.h"
#include "router/request.h"
#include "settings/config.h"
#include "settings/markup.h"
#include "utils/utils.h"

namespace dravo::controller::docs {

namespace {

using nlohmann::json;
using utils::HttpError;

// The cache entry lives this long, and the cookie in Checklogin spells out the same 3600 seconds
// as Max-Age. Change both together, or the browser would keep sending a token the store has
// dropped, or lose one that still works.
constexpr std::chrono::seconds kTokenLifetime{3600};
// The ten minutes are written into the text and repeat the durations given to PasscodeTries, so
// the two must change together.
constexpr const char* kTooManyTries = "密码错误次数过多，请10分钟后再试";

// The static local gives the process one counter, built on first use. Checklogin and GetDocItem
// both reach it through TestPasscode, so tries made at one endpoint count at the other.
user::Throttle& PasscodeTries() {
  static user::Throttle t({10, std::chrono::minutes(10), std::chrono::minutes(10), std::chrono::minutes(10)});
  return t;
}

std::string TryKey(router::Context& c, const models::Docs& d) { return std::to_string(d.id) + '\0' + c.ClientIP(); }

// The passcode test of a passcode docset, counted against the docset and the address.
enum class Passcode { Right, Wrong, Locked };
Passcode TestPasscode(router::Context& c, const models::Docs& d, const std::string& sent) {
  user::Attempt attempt;
  // Take comes before the comparison: while the key is locked the passcode is not looked at, so
  // even the right one gets Locked.
  if (!attempt.Take(PasscodeTries(), TryKey(c, d))) return Passcode::Locked;
  if (!PasscodeMatches(d.passcode, sent)) {
    attempt.Wrong();
    return Passcode::Wrong;
  }
  attempt.Right();
  return Passcode::Right;
}

std::string CacheKey(const std::string& token) { return "docstoken:" + token; }

// An empty alias, an unknown one, a docset whose status is not 1 and a database error all come
// back as nullopt, so callers cannot tell a failed query from a missing docset; only the log can.
std::optional<models::Docs> LoadDocset(const std::string& alias) {
  if (alias.empty()) return std::nullopt;
  try {
    return database::GetDB().Get<models::Docs>(
        "select id,driveid,uid,title,keywords,description,alias,fileid,status,leixing,passcode from dravo_docs "
        "where alias=? and status=1",
        alias);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("docset ") + alias + ": " + e.what());
    return std::nullopt;
  }
}

// Whether `token` was issued for the docset `alias`.
bool checktoen(const std::string& token, const std::string& alias) {
  // A missing cookie or body field arrives here as an empty string and is refused before the
  // lookup.
  if (token.empty()) return false;
  const auto v = drive::cache::Find(CacheKey(token));
  // The entry holds the alias the token was issued for, so a token for docset "a" does not open
  // docset "b", although the browser sends the same cookie to both.
  return v && *v == alias;
}

void SortByName(std::vector<models::DocsSideList>& v) {
  // A merge sort: the name order is not a strict weak order (1 and 10 have none), which a
  // sort relying on one must not be given.
  if (v.size() < 2) return;
  // Five entries split into two and three; the recursion ends at lists of one or none. The entries
  // are moved out, but v keeps its size, and the merge below fills its slots again.
  std::vector<models::DocsSideList> left(std::make_move_iterator(v.begin()),
                                         std::make_move_iterator(v.begin() + static_cast<long>(v.size() / 2)));
  std::vector<models::DocsSideList> right(std::make_move_iterator(v.begin() + static_cast<long>(v.size() / 2)),
                                          std::make_move_iterator(v.end()));
  SortByName(left);
  SortByName(right);
  std::size_t i = 0, j = 0, k = 0;
  while (i < left.size() && j < right.size()) {
    // The right entry goes first only if it sorts before the left one, so a tie at this step keeps
    // the incoming order.
    v[k++] = NameBefore(right[j].name, left[i].name) ? std::move(right[j++]) : std::move(left[i++]);
  }
  while (i < left.size()) v[k++] = std::move(left[i++]);
  while (j < right.size()) v[k++] = std::move(right[j++]);
}

constexpr const char* kMenuColumns = "select file_id,p_file_id,name,file_extension,type from dravo_files ";

// The two-level menu; the database error of its first query propagates.
std::vector<models::DocsSideList> getsidelist(const models::Docs& d, const std::string& current) {
  auto& db = database::GetDB();
  auto first = db.Select<models::DocsSideList>(
      std::string(kMenuColumns) +
          "where uid=? and drive_id=? and status=1 and p_file_id=? and "
          "(type='folder' or (type='file' and file_extension='md')) order by id desc",
      d.uid, d.driveid, d.fileid);
  for (auto& e : first) {
    if (e.type != "folder") {
      e.name = WithoutMd(e.name);
      continue;
    }
    // A folder is open when it is the current entry itself or, as tested below, holds it. With
    // current "p2", a folder with p1 and p2 opens and both get show; an empty current opens
    // nothing.
    e.open = !current.empty() && e.file_id == current;
    try {
      e.children = db.Select<models::DocsSideList>(
          std::string(kMenuColumns) +
              "where uid=? and drive_id=? and status=1 and p_file_id=? and type='file' and file_extension='md' "
              "order by id desc",
          d.uid, d.driveid, e.file_id);
    } catch (const database::DatabaseError& err) {
      // A failed child query costs only this folder its entries: the folder stays in the menu and
      // the loop goes on.
      DLOG_ERROR(std::string("docset menu: ") + err.what());
      e.children.clear();
    }
    for (auto& child : e.children) {
      if (!current.empty() && child.file_id == current) e.open = true;
      // The name is changed before SortByName runs, so entries are ordered by the name that is
      // shown.
      child.name = WithoutMd(child.name);
    }
    if (e.open) {
      for (auto& child : e.children) child.show = true;
    }
    SortByName(e.children);
  }
  SortByName(first);
  return first;
}

enum class Outcome { Served, Login, NotFound };
// NotFound is the default, so an early return of PublicReturn reports it unless another outcome
// was set. With Login the docset is filled and the menu is empty; callers must look at outcome
// before using either.
struct Lookup {
  Outcome outcome = Outcome::NotFound;
  models::Docs docset;
  std::vector<models::DocsSideList> menu;
};

// The gate shared by Index and GetWikiInfo: docset, then token, then menu. The token test must
// stay ahead of getsidelist, since the menu already reveals the names of the pages.
Lookup PublicReturn(router::Context& c, const std::string& fileid, const std::string& token) {
  Lookup l;
  auto d = LoadDocset(c.Param("alias"));
  if (!d) return l;
  l.docset = std::move(*d);
  if (l.docset.leixing == 1) {
    std::string t = token;
    // A token passed in wins over the cookie. Index passes an empty one and so relies on the
    // cookie; GetWikiInfo passes the field of its request body.
    if (t.empty()) t = c.Cookie("docstoken").value_or("");
    if (!checktoen(t, l.docset.alias)) {
      l.outcome = Outcome::Login;
      return l;
    }
  }
  try {
    l.menu = getsidelist(l.docset, fileid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("docset menu: ") + e.what());
    // The outcome is still NotFound here, so a failed menu query looks to the reader like a
    // missing docset.
    return l;
  }
  l.outcome = Outcome::Served;
  return l;
}

std::string getcopyright() {
  const auto cfg = settings::FreshConfig();
  std::string footer = settings::SanitizeMarkup(cfg->copyright);
  if (!cfg->domain.icp.empty()) {
    footer += " <a href=\"http://beian.miit.gov.cn/\" target=\"_blank\">" + EscapeHtml(cfg->domain.icp) + "</a>";
  }
  return footer;
}

// Drive means the drive could not be loaded, File that no matching page was found in the docset,
// Read that the row was found but its bytes were not obtained. Callers use the error text only for
// Read.
enum class ReadFailure { None, Drive, File, Read };
struct Page {
  ReadFailure failure = ReadFailure::None;
  std::string error;  // the read failure's text
  std::string name, content;
};

Page ReadPage(const models::Docs& d, const std::string& fileid) {
  Page p;
  std::optional<models::Drive> drive;
  try {
    drive = files::access::LoadDrive(d.uid, d.driveid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("docset drive: ") + e.what());
  }
  if (!drive) {
    p.failure = ReadFailure::Drive;
    return p;
  }
  std::optional<models::Files> f;
  try {
    // The id comes from the request, so the query ties it to the docset again instead of relying
    // on the menu: a page at root/a/x.md matches, one at root/a/b/x.md does not, even if its id is
    // known. The arguments fill the question marks in order, with the root folder d.fileid needed
    // twice.
    f = database::GetDB().Get<models::Files>(
        "select name,path,file_id,object from dravo_files where file_id=? and uid=? and drive_id=? and status=1 and "
        "type='file' and file_extension='md' and (p_file_id=? or p_file_id in (select file_id from dravo_files "
        "where uid=? and drive_id=? and status=1 and type='folder' and p_file_id=?))",
        fileid, d.uid, d.driveid, d.fileid, d.uid, d.driveid, d.fileid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("docset page: ") + e.what());
  }
  if (!f || fileid.empty()) {
    p.failure = ReadFailure::File;
    return p;
  }
  p.name = WithoutMd(f->name);
  auto bytes = getmdbyte(d.uid, *drive, *f, p.error);
  if (!bytes) {
    p.failure = ReadFailure::Read;
    return p;
  }
  p.content = std::move(*bytes);
  return p;
}

// The docset as pages may show it (the stored passcode never leaves).
json Public(models::Docs d) {
  // The docset is taken by value, so this clears a copy and leaves the one in Lookup as it was.
  d.passcode.clear();
  return d;
}

// The page template's data: what the site object holds, and the menu with its links.
json PageData(const std::string& title, const Lookup& l, const json& site, const std::string& fileid) {
  // The template lists names and links only.
  json sidelist = json::array();
  for (const auto& e : l.menu) {
    json children = json::array();
    for (const auto& c : e.children) children.push_back({{"name", c.name}, {"file_id", c.file_id}});
    sidelist.push_back(
        {{"name", e.name}, {"file_id", e.file_id}, {"ispage", e.type != "folder"}, {"children", std::move(children)}});
  }
  // The site object is read field by field and also handed over whole as retjson, so callers must
  // finish filling it before they call PageData.
  json data = {{"title", title},
               {"info", Public(l.docset)},
               {"sidelist", sidelist},
               {"alias", l.docset.alias},
               {"fileid", fileid},
               {"needlogin", site.value("needlogin", false)},
               {"desc", site.value("desc", "")},
               {"retjson", router::ScriptJson(site)}};
  // There is no info on the docset's front page, the login page or after a failed read; pagename
  // and pagecontent are then left out.
  if (auto info = site.find("info"); info != site.end()) {
    data["pagename"] = info->value("name", "");
    data["pagecontent"] = info->value("content", "");
  }
  return data;
}

// Twenty random bytes become 40 hex digits. An empty result means the random source failed, and
// the caller must not store it as a token.
std::string NewToken() {
  unsigned char raw[20];
  if (!utils::SecureRandomBytes(raw, sizeof raw)) return "";
  return utils::HexLower(raw, sizeof raw);
}

}  // namespace

// Every outcome is answered with the same template: 404 for a missing docset or page, 200 for the
// login form, the front page and a page.
void Index(router::Context& c) {
  json site = {{"haserror", false}, {"needlogin", false}};
  const std::string fileid = c.Param("fileid");
  Lookup l = PublicReturn(c, fileid, "");
  if (l.outcome == Outcome::NotFound) {
    site["haserror"] = true;
    c.HTML(404, router::RenderPage("wiki.html", json{{"title", "文档不存在"}, {"retjson", router::ScriptJson(site)}}));
    return;
  }
  const bool login = l.outcome == Outcome::Login;
  site["needlogin"] = login;
  site["copyright"] = getcopyright();
  site["title"] = l.docset.title;
  site["desc"] = l.docset.description;
  // A null menu marks a docset still waiting for its passcode; an empty one is sent as an empty
  // array.
  site["menulist"] = login ? json(nullptr) : json(l.menu);
  if (fileid.empty() || login) {
    c.HTML(200, router::RenderPage("wiki.html", PageData(l.docset.title, l, site, fileid)));
    return;
  }
  const Page p = ReadPage(l.docset, fileid);
  if (p.failure != ReadFailure::None) {
    // ReadPage has already logged its database errors, so only the read failure, which carries its
    // own text, is logged here.
    if (p.failure == ReadFailure::Read) DLOG_ERROR("docset page " + fileid + ": " + p.error);
    site["haserror"] = true;
    c.HTML(404, router::RenderPage("wiki.html", PageData(l.docset.title, l, site, fileid)));
    return;
  }
  site["info"] = {{"name", p.name}, {"content", p.content}};
  c.HTML(200, router::RenderPage("wiki.html", PageData(p.name + " · " + l.docset.title, l, site, fileid)));
}

// Gives as JSON what Index renders. These replies all use HTTP 200, and the status field carries
// the result: 1 for success, 2 for login needed, -1 for failure.
void GetWikiInfo(router::Context& c) {
  const json m = router::BindTextMap(c, "文档错误");
  const std::string fileid = router::Text(m, "fileid");
  json site = {{"haserror", false}, {"needlogin", false}};
  Lookup l = PublicReturn(c, fileid, router::Text(m, "docstoken"));
  if (l.outcome == Outcome::NotFound) {
    site["haserror"] = true;
    return c.JSON(200, {{"status", -1}, {"msg", "文档不存在"}, {"data", site}});
  }
  const bool login = l.outcome == Outcome::Login;
  site["needlogin"] = login;
  site["copyright"] = getcopyright();
  site["menulist"] = login ? json(nullptr) : json(l.menu);
  // Without a page id even a docset waiting for its passcode gets status 1, with needlogin true
  // and a null menulist. Status 2 is sent only when a page was asked for.
  if (fileid.empty()) {
    site["title"] = l.docset.title;
    site["desc"] = l.docset.description;
  } else {
    if (login) return c.JSON(200, {{"status", 2}, {"msg", "请登录"}, {"data", site}});
    const Page p = ReadPage(l.docset, fileid);
    if (p.failure != ReadFailure::None) {
      site["haserror"] = true;
      site["errmsg"] = p.failure == ReadFailure::Drive ? "获取存储空间失败"
                       : p.failure == ReadFailure::File ? "获取失败"
                                                        : p.error;
      return c.JSON(200, {{"status", -1}, {"msg", "文档错误"}, {"data", site}});
    }
    site["info"] = {{"name", p.name}, {"content", p.content}};
    site["title"] = l.docset.title;
    site["desc"] = p.name + " · " + l.docset.title;
  }
  site["fileid"] = fileid;
  c.JSON(200, {{"status", 1}, {"msg", "Success"}, {"data", site}});
}

void Checklogin(router::Context& c) {
  const json m = router::BindTextMap(c, "文档错误");
  const auto d = LoadDocset(c.Param("alias"));
  if (!d) throw HttpError("文档错误");
  switch (TestPasscode(c, *d, router::Text(m, "passcode"))) {
    case Passcode::Locked:
      throw HttpError(kTooManyTries);
    case Passcode::Wrong:
      throw HttpError("密码错误");
    case Passcode::Right:
      break;
  }
  const std::string token = NewToken();
  if (token.empty()) throw HttpError("生成UUID失败");
  // The token is stored before it is sent, because checktoen looks it up on the reader's next
  // request.
  drive::cache::Put(CacheKey(token), d->alias, kTokenLifetime);
  // HttpOnly hides the cookie from scripts. A script that calls GetWikiMenus, which reads the
  // token from the body, takes it from authtoken in the reply.
  std::string cookie = "docstoken=" + token + "; Max-Age=3600; Path=/wiki; HttpOnly; SameSite=Lax";
  // The rfind at position 0 is a prefix test. Secure is added only under https, since browsers do
  // not keep a Secure cookie set over plain HTTP.
  if (router::RequestBase(c).rfind("https://", 0) == 0) cookie += "; Secure";
  c.AddHeader("Set-Cookie", cookie);
  c.JSON(200, {{"status", 1}, {"msg", "验证成功"}, {"authtoken", token}});
}

void GetWikiMenus(router::Context& c) {
  const json m = router::BindTextMap(c, "参数错误");
  const auto d = LoadDocset(c.Param("alias"));
  if (!d) throw HttpError("文档不存在");
  // Only the token in the body counts here; unlike PublicReturn, this does not fall back to the
  // cookie.
  if (d->leixing == 1 && !checktoen(router::Text(m, "docstoken"), d->alias)) throw HttpError("Token error");
  std::vector<models::DocsSideList> menu;
  // The empty current entry leaves the folders closed. getsidelist throws when its first query
  // fails, which is why the call is wrapped.
  database::OrFail("获取失败", [&] { menu = getsidelist(*d, ""); });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", menu}});
}

void GetDocItem(router::Context& c) {
  const json m = router::BindTextMap(c, "参数错误");
  const auto d = LoadDocset(c.Param("alias"));
  if (!d) throw HttpError("文档不存在");
  // No token is read or issued here: each request for a passcode docset carries the passcode and
  // counts as a try. Other docsets skip the test.
  if (d->leixing == 1) {
    switch (TestPasscode(c, *d, router::Text(m, "passcode"))) {
      case Passcode::Locked:
        throw HttpError(kTooManyTries);
      case Passcode::Wrong:
        throw HttpError(200, 2, "密码错误");
      case Passcode::Right:
        break;
    }
  }
  const Page p = ReadPage(*d, router::Text(m, "fileid"));
  if (p.failure != ReadFailure::None) {
    const std::string msg = p.failure == ReadFailure::Drive ? "获取存储空间失败"
                            : p.failure == ReadFailure::File ? "获取失败"
                                                             : p.error;
    // A failed read is answered with a rendered page, a successful one with JSON, both under HTTP
    // 200.
    c.HTML(200, router::RenderPage("docs/error.html", json{{"msg", msg}}));
    return;
  }
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", {{"name", p.name}, {"content", p.content}}}});
}

}  // namespace dravo::controller::docs
