/*
 * Serves the administrators' view over all files: one handler lists a folder, the other redirects
 * to a single entry. In both, the request's libid picks between the personal table and the library
 * table through Personal. Listing reads the entries first and, for libraries, adds their names
 * with a second query. Preview looks the entry up, signs a path to it and redirects either to that
 * link or to the office page, which receives the link encoded in a parameter. Neither handler
 * checks who is calling, so the route's guard must run before them.
 */
#include "controller/user/allfiles.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <map>
#include <set>

#include "controller/user/admin.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/auth/auth.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "models/storage.h"
#include "router/context.h"
#include "router/request.h"
#include "utils/url.h"
#include "utils/utils.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;

// The list request: the folder, a name filter, the tree, paging and order.
struct ListReq {
  std::string p_file_id, keywords, libid, order_by, order_direction;
  int64_t page = 0, limit = 0;
};
// Keys that are absent or null keep their defaults. Ids are read as texts, so a libid sent as the
// number 5 fails the binding while "5" passes.
void from_json(const nlohmann::json& j, ListReq& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "type must be object", &j);
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  auto num = [&](const char* key, int64_t& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<int64_t>();
  };
  text("p_file_id", r.p_file_id);
  text("keywords", r.keywords);
  text("libid", r.libid);
  text("order_by", r.order_by);
  text("order_direction", r.order_direction);
  num("page", r.page);
  num("limit", r.limit);
}

// Compares text, not numbers: only "" and "0" mean personal files, and "00" would select the
// library table.
bool Personal(const std::string& libid) { return libid.empty() || libid == "0"; }

// Every three bytes become four characters, and a shorter rest is written without "=": "Man" gives
// "TWFu", "Ma" gives "TWE" and "M" gives "TQ".
std::string Base64UrlNoPad(const std::string& s) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for texts shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte above 127 would otherwise extend its
    // sign over the neighbouring bits.
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(abc[(v >> k) & 63]);
  }
  if (i + 1 == s.size()) {
    // One byte left: its 8 bits fill two characters, the last four bits being zero.
    uint32_t v = uint8_t(s[i]) << 16;
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
  } else if (i + 2 == s.size()) {
    // Two bytes left: 16 bits fill three characters, the last two bits being zero.
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(abc[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace

void GetAllFileList(router::Context& c) {
  std::string why;
  auto bound = router::BindLenient<ListReq>(c, &why);
  if (!bound) {
    throw HttpError("数据获取失败", why);
  }
  const ListReq& req = *bound;
  namespace ft = files::tree;
  ft::TreeScope scope;
  scope.table = Personal(req.libid) ? ft::Table::Files : ft::Table::LibFiles;
  ft::ListQuery q;
  q.every_owner = true;
  q.parent = req.p_file_id;
  q.keywords = req.keywords;
  // Trashed library entries are shown; trashed personal ones are not.
  q.status = scope.table == ft::Table::Files ? std::optional<int64_t>(1) : std::nullopt;
  q.order = {req.order_by, req.order_direction, {"file_extension", "category", "id"}, "id desc"};
  q.folders_first = true;
  q.page = req.page;
  q.limit = req.limit;
  q.always_paged = true;
  std::vector<models::Files> list;
  auto& db = database::GetDB();
  // Both reads sit in one OrFail, so a failure while fetching library names fails the whole list
  // and no half-filled answer is sent.
  database::OrFail("获取失败", [&] {
    list = ft::List(db, scope, q);
    // The empty check also keeps the query below from being built with no placeholders.
    if (scope.table == ft::Table::LibFiles && !list.empty()) {
      // The library's name beside each entry; an entry whose library is gone keeps an empty one.
      std::set<int64_t> libs;
      // The set drops duplicates: fifty entries from two libraries bind two ids.
      for (const auto& f : list) libs.insert(f.libid);
      std::vector<database::Value> ids(libs.begin(), libs.end());
      std::map<int64_t, std::string> names;
      for (const auto& row : db.QueryValues(
               "select id,name from dravo_library where id in (" + database::Placeholders(ids.size()) + ")", ids)) {
        names[row.Int("id")] = row.Text("name");
      }
      for (auto& f : list) f.libname = names[f.libid];
    }
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", list}});
}

// `personal` settles the table, the refusal text and the link's route together; they must agree,
// or the signed path would name an entry from the other table.
void GetAllFilePreview(router::Context& c) {
  const std::string base = router::SiteBase(c);
  const std::string fileid = c.Param("fileid");
  const std::string libid = c.Query("libid");
  const bool personal = Personal(libid);
  const auto entry = database::OrFail(personal ? "文件不存在" : "获取文件失败", [&] {
    return files::tree::FindEntry(database::GetDB(),
                                     personal ? files::tree::Table::Files : files::tree::Table::LibFiles, fileid);
  });
  if (!entry) throw HttpError(personal ? "文件不存在" : "获取文件失败");
  auto signer = drive::auth::General();
  if (!signer) throw HttpError("failed");
  // The name is free text and may hold characters with a meaning in a URL, so it is encoded before
  // the path is signed.
  const std::string path =
      std::string(personal ? "/getfile/" : "/getlibfile/") + fileid + "/" + utils::PercentEncode(entry->name);
  auto link = signer->SignURI(path, 900);
  if (!link.error.empty()) {
    throw HttpError("failed", "签名链接失败: " + link.error);
  }
  // The site's base is put in front only after signing; the signer sees the path alone.
  const std::string absolute = base + link.url;
  if (c.Query("type") == "office") {
    // The absolute link has its own slashes and query characters, so it travels as URL-safe Base64
    // inside the `file` parameter.
    std::string url = base + "/officesharepreview?fileid=" + router::QueryEscape(fileid) +
                      "&file=" + router::QueryEscape(Base64UrlNoPad(absolute)) +
                      "&token=" + router::QueryEscape(c.Query("token"));
    // Takes the library from the entry found, not from the request, whose libid served only to
    // choose the table.
    if (!personal) url += "&libid=" + router::QueryEscape(std::to_string(entry->libid));
    // The random value makes the address differ from one request to the next.
    url += "&v=" + router::QueryEscape(utils::RandString(5));
    c.Redirect(302, url);
    // Without this return the direct redirect below would be issued as well.
    return;
  }
  // Images the browser cannot show directly would get the thumbnail service's view rendition;
  // this server has no such service yet, so every other entry opens through its signed link.
  c.Redirect(302, absolute);
}

}  // namespace dravo::controller::user
