/*
 * Plays the Microsoft Graph service in memory: sign-in, a drive tree, uploads, copies, thumbnails
 * and batch deletes. `Handle` logs each request, serves the addresses it handed out itself, then
 * applies throttling, the token endpoint and the bearer check, and passes drive addresses on to
 * `Graph`. The tree is a flat table of items linked by parent id, and paths are worked out from it
 * on demand. One mutex guards tree, tokens and log; the public accessors take it, while `Find`,
 * `PathOf`, `Create`, `ItemJson`, `Token` and `Graph` rely on the caller holding it.
 */
#include "graph_standin.h"

#include "support/support.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace dravo::test::onedrive {

using nlohmann::json;

namespace {

// Undoes percent encoding. A plus sign becomes a space only in form data: `a%20b+c` gives `a b+c`
// for a path and `a b c` for a form. A percent sign with fewer than two characters after it is
// copied as it is.
std::string Decode(const std::string& s, bool plus_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (s[i] == '+' && plus_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded ampersand stays inside its value: `code=a%26b&x` gives
// `code` = `a&b` and an empty `x`. When a key repeats, the last value wins.
std::map<std::string, std::string> ParseForm(const std::string& s) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto amp = s.find('&', i);
    std::string pair = s.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
    auto eq = pair.find('=');
    out[Decode(pair.substr(0, eq), true)] = eq == std::string::npos ? "" : Decode(pair.substr(eq + 1), true);
    if (amp == std::string::npos) break;
    i = amp + 1;
  }
  return out;
}

StubReply Json(int status, const json& body) {
  StubReply r;
  r.status = status;
  r.headers["Content-Type"] = "application/json";
  r.body = body.dump();
  return r;
}

// Graph errors nest code and message in an `error` object, whereas the sign-in errors in `Token`
// are flat.
StubReply GraphFail(int status, const std::string& code, const std::string& message) {
  return Json(status, {{"error", {{"code", code}, {"message", message}}}});
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Drops empty parts, so `/files//7/` and `files/7` both give `files`, `7`, and an empty path gives
// no segments, which `Find` takes as the root.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto s = path.find('/', i);
    std::string seg = path.substr(i, s == std::string::npos ? std::string::npos : s - i);
    if (!seg.empty()) out.push_back(seg);
    if (s == std::string::npos) break;
    i = s + 1;
  }
  return out;
}

}  // namespace

GraphStandin::GraphStandin() {
  // The root has to exist before the server starts, since a request may come in as soon as it
  // does. Its empty parent is what ends the climb in `PathOf` and leaves `parentReference` out of
  // its JSON.
  items_["root-id"] = Item{"root-id", "root", "", true, ""};
  server_ = std::make_unique<StubHttpServer>([this](const StubRequest& r) { return Handle(r); });
}

// Stops the server while the other members are still alive, because its callback uses them through
// `this`.
GraphStandin::~GraphStandin() { server_.reset(); }

// Climbs from the item to the root, putting each name in front: the folder 7 inside files gives
// `/files/7`, and the root gives an empty string. An unknown id throws from `at`.
std::string GraphStandin::PathOf(const std::string& id) const {
  std::string path;
  for (std::string cur = id; cur != "root-id" && !cur.empty(); cur = items_.at(cur).parent)
    path = "/" + items_.at(cur).name + path;
  return path;
}

// Walks down from the root one segment at a time, scanning the whole table for a child with that
// name. Returns an empty string when a segment is missing and `root-id` for an empty path, so
// callers that must not touch the root check for it.
std::string GraphStandin::Find(const std::string& path) const {
  std::string cur = "root-id";
  for (const auto& seg : Segments(path)) {
    std::string next;
    for (const auto& [id, item] : items_)
      if (item.parent == cur && item.name == seg) next = id;
    if (next.empty()) return "";
    cur = next;
  }
  return cur;
}

// Doesn't check for an existing name; callers do that where it matters. The counter also numbers
// upload sessions and copies, so item ids may have gaps.
std::string GraphStandin::Create(const std::string& parent_id, const std::string& name, bool folder) {
  std::string id = "item-" + std::to_string(next_id_++);
  items_[id] = Item{id, name, parent_id, folder, ""};
  return id;
}

std::string GraphStandin::ItemJson(const std::string& id) const {
  const Item& it = items_.at(id);
  json j = {{"id", id}, {"name", it.name}, {"size", it.content.size()}, {"lastModifiedDateTime", "2026-03-04T05:06:07Z"}};
  // The path has the form `/drive/root:/files/7`, the same form the copy request uses to name its
  // target folder.
  if (!it.parent.empty()) j["parentReference"] = {{"id", it.parent}, {"path", "/drive/root:" + PathOf(it.parent)}};
  if (it.folder) {
    int children = 0;
    for (const auto& [cid, c] : items_) children += c.parent == id;
    j["folder"] = {{"childCount", children}};
  } else {
    j["file"] = {{"mimeType", "application/octet-stream"}};
    // Only files get a download address, so asking for the source of a folder finds the item but
    // no link.
    j["@microsoft.graph.downloadUrl"] = origin() + "/download/" + id + "?tempauth=t0k";
  }
  return j.dump();
}

void GraphStandin::AddFolder(const std::string& path) {
  std::lock_guard lock(mu_);
  std::string cur = "root-id";
  for (const auto& seg : Segments(path)) {
    // Reuses folders that are already there, so adding the same path twice changes nothing.
    std::string next = Find(PathOf(cur) + "/" + seg);
    cur = next.empty() ? Create(cur, seg, true) : next;
  }
}

void GraphStandin::AddFile(const std::string& path, const std::string& content) {
  auto cut = path.rfind('/');
  std::string parent = cut == std::string::npos ? "" : path.substr(0, cut);
  // `AddFolder` takes the lock itself, so it has to finish before this function takes it.
  AddFolder(parent);
  std::lock_guard lock(mu_);
  std::string id = Create(Find(parent), path.substr(cut == std::string::npos ? 0 : cut + 1), false);
  items_[id].content = content;
}

bool GraphStandin::Exists(const std::string& path) const {
  std::lock_guard lock(mu_);
  return !Find(path).empty();
}
bool GraphStandin::IsFolder(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::string id = Find(path);
  return !id.empty() && items_.at(id).folder;
}
// An empty string can mean a missing item or an empty file; `Exists` tells them apart.
std::string GraphStandin::Content(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::string id = Find(path);
  return id.empty() ? "" : items_.at(id).content;
}
std::string GraphStandin::IdOf(const std::string& path) const {
  std::lock_guard lock(mu_);
  return Find(path);
}
void GraphStandin::SetRefreshToken(const std::string& token) {
  std::lock_guard lock(mu_);
  refresh_token_ = token;
}
std::string GraphStandin::RefreshToken() const {
  std::lock_guard lock(mu_);
  return refresh_token_;
}
int GraphStandin::TokenRequests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}
std::vector<std::string> GraphStandin::RefreshTokensUsed() const {
  std::lock_guard lock(mu_);
  return refresh_used_;
}
// Applies to the next `n` requests to the API or sign-in addresses. An empty `retry_after` leaves
// the Retry-After header out.
void GraphStandin::Throttle(int n, int status, const std::string& retry_after) {
  std::lock_guard lock(mu_);
  throttle_left_ = n;
  throttle_status_ = status;
  throttle_after_ = retry_after;
}
std::vector<SeenRequest> GraphStandin::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}
// Matches the start of the decoded path, without the query; an empty `method` counts every method.
int GraphStandin::Count(const std::string& prefix, const std::string& method) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const SeenRequest& s) {
    return s.path.rfind(prefix, 0) == 0 && (method.empty() || s.method == method);
  }));
}
// Clears the log alone: the leak count, the token count and the refresh tokens used are kept.
void GraphStandin::ClearRequests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}
int GraphStandin::TokensLeaked() const {
  std::lock_guard lock(mu_);
  return leaked_;
}
std::string GraphStandin::AccessToken() const {
  std::lock_guard lock(mu_);
  return access_tokens_.empty() ? "" : *access_tokens_.rbegin();
}

StubReply GraphStandin::Handle(const StubRequest& r) {
  // Waits before the lock is taken, so several moves can be held at the same time while other
  // requests are still answered.
  if (r.method == "PATCH" && hold_moves) {
    ++moves_arrived;
    hold_moves->Wait();
  }
  std::lock_guard lock(mu_);
  SeenRequest seen;
  seen.method = r.method;
  auto q = r.uri.find('?');
  // The path is decoded so it can be compared with item names; the query stays raw, and that is
  // how tests see it.
  seen.path = Decode(r.uri.substr(0, q), false);
  seen.query = q == std::string::npos ? "" : r.uri.substr(q + 1);
  for (const auto& [k, v] : r.headers) {
    // Header names are case-insensitive in HTTP, so they are compared in lower case.
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower == "authorization") seen.authorization = v;
    if (lower == "content-range") seen.content_range = v;
  }
  // The log keeps at most 4096 bytes of a body, which keeps large uploads out of it. The full body
  // is put back after the push because `Graph` stores content from `seen`.
  seen.body = r.body.size() > 4096 ? r.body.substr(0, 4096) : r.body;
  seen_.push_back(seen);
  seen.body = r.body;
  const std::string& path = seen.path;

  // Addresses the stand-in hands out itself: pre-authorised, never given a token.
  for (const char* own : {"/download/", "/upload/", "/thumb/", "/monitor/"}) {
    if (path.rfind(own, 0) != 0) continue;
    // These addresses carry their own permission, so a client that sends its token along is
    // counted, yet still gets its answer.
    if (!seen.authorization.empty()) ++leaked_;
    std::string id = path.substr(std::string(own).size());
    if (path.rfind("/download/", 0) == 0) {
      if (!items_.count(id)) return GraphFail(404, "itemNotFound", "no such item");
      StubReply out;
      out.body = items_[id].content;
      return out;
    }
    if (path.rfind("/thumb/", 0) == 0) {
      StubReply out;
      out.body = "thumbnail of " + id;
      return out;
    }
    if (path.rfind("/monitor/", 0) == 0) {
      // Each entry holds the polls left and the id of the new item. With two polls left the client
      // sees two 202 answers and then the end; the entry stays, so asking again gives the same
      // end.
      auto it = copies_.find(id);
      if (it == copies_.end()) return GraphFail(404, "itemNotFound", "no such copy");
      if (it->second.first > 0) {
        --it->second.first;
        StubReply out = Json(202, {{"status", "inProgress"}, {"percentageComplete", 50.0}});
        return out;
      }
      // The other way a copy can end: the redirect leads to the new item under the API address,
      // where a token is needed.
      if (copy_redirect) {
        StubReply out;
        out.status = 303;
        out.headers["Location"] = graph() + "/me/drive/items/" + it->second.second;
        return out;
      }
      return Json(200, {{"status", "completed"}, {"percentageComplete", 100.0}, {"resourceId", it->second.second}});
    }
    // Upload sessions.
    auto sit = sessions_.find(id);
    if (sit == sessions_.end()) return GraphFail(404, "itemNotFound", "no such upload session");
    Session& s = sit->second;
    if (r.method == "DELETE") {
      sessions_.erase(sit);
      StubReply out;
      out.status = 204;
      return out;
    }
    // Tells a client where to resume: with 10 bytes held the answer is `10-`.
    if (r.method == "GET") return Json(200, {{"nextExpectedRanges", {std::to_string(s.data.size()) + "-"}}});
    long long first = -1, last = -1, total = -1;
    int fields = std::sscanf(seen.content_range.c_str(), "bytes %lld-%lld/%lld", &first, &last, &total);
    if (s.data.empty() && fields == 3) s.total = total;  // the first piece fixes the size
    // A piece must begin right where the held bytes stop, be as long as its range says, and name
    // the same total. After 10 bytes, `bytes 10-14/15` with a 5-byte body fits; sending the first
    // piece again gives 416.
    if (fields != 3 ||
        first != static_cast<long long>(s.data.size()) || last - first + 1 != static_cast<long long>(r.body.size()) ||
        total != s.total)
      return GraphFail(416, "invalidRange", "the range does not follow the bytes received");
    // Fails before the bytes are added, so the client can send the same piece again and still
    // match the expected range.
    if (fail_pieces > 0) {
      --fail_pieces;
      return GraphFail(500, "generalException", "piece failed");
    }
    s.data += r.body;
    if (static_cast<long long>(s.data.size()) < s.total)
      return Json(202, {{"expirationDateTime", "2030-01-01T00:00:00Z"},
                        {"nextExpectedRanges", {std::to_string(s.data.size()) + "-"}}});
    auto cut = s.path.rfind('/');
    std::string parent = cut == std::string::npos ? "" : s.path.substr(0, cut);
    // Like path uploads, a finished session makes the folders of its path.
    std::string pid = "root-id";
    for (const auto& seg : Segments(parent)) {
      std::string next = Find(PathOf(pid) + "/" + seg);
      pid = next.empty() ? Create(pid, seg, true) : next;
    }
    // A session opened with "replace" fills the item already there.
    std::string nid = Find(s.path);
    // The item appears only now, with the last piece; an unfinished session leaves the tree as it
    // was.
    if (nid.empty()) nid = Create(pid, s.path.substr(cut + 1), false);
    items_[nid].content = s.data;
    // `s` refers to the entry being erased, so this follows its last use. A later request to this
    // session gets 404.
    sessions_.erase(sit);
    return Json(201, json::parse(ItemJson(nid)));
  }

  // Checked after the self-issued addresses, so downloads, upload pieces and copy polls are never
  // throttled. The request is already in the log, so retries can be counted.
  if (throttle_left_ > 0 && (path.rfind("/v1.0/", 0) == 0 || EndsWith(path, "token") || EndsWith(path, ".srf"))) {
    --throttle_left_;
    StubReply out = GraphFail(throttle_status_, "activityLimitReached", "throttled");
    if (!throttle_after_.empty()) out.headers["Retry-After"] = throttle_after_;
    return out;
  }
  // Has to come before the bearer check, as a client has no access token yet when it asks for one.
  if (EndsWith(path, "/oauth2/v2.0/token") || EndsWith(path, "/oauth20_token.srf")) return Token(r, r.body);
  if (path.rfind("/v1.0/", 0) != 0) return GraphFail(404, "notFound", "unknown address");
  if (seen.authorization.rfind("Bearer ", 0) != 0 || !access_tokens_.count(seen.authorization.substr(7)))
    return GraphFail(401, "InvalidAuthenticationToken", "Access token validation failure.");
  std::string rest = path.substr(6);
  // Handles every entry of the batch as a delete by path and answers each under its own id, so one
  // failure doesn't stop the rest.
  if (rest == "$batch") {
    json in = json::parse(r.body);
    json responses = json::array();
    for (const auto& req : in["requests"]) {
      std::string url = Decode(req["url"].get<std::string>(), false);
      auto at = url.find("/root:/");
      // `/me/drive/root:/files/7/a.jpg` gives `files/7/a.jpg`. Without that marker the target is
      // empty, which `Find` resolves to the root; the root is never deleted, so the answer is 404.
      std::string target = at == std::string::npos ? "" : url.substr(at + 7);
      json resp = {{"id", req["id"]}};
      // A prepared status wins over the real delete and leaves the item in place. A 429 is used up
      // once, so the retry deletes; other statuses stay for further attempts.
      if (auto st = delete_status.find(target); st != delete_status.end()) {
        resp["status"] = st->second;
        if (st->second == 429) {
          resp["headers"] = {{"Retry-After", "1"}};
          delete_status.erase(st);
        }
      } else if (std::string id = Find(target); !id.empty() && id != "root-id") {
        std::vector<std::string> doomed = {id};
        // Collects the whole subtree first: the list grows while it is walked, hence the index,
        // and erasing waits until the scan of `items_` is over because removing entries during it
        // would break the loop.
        for (std::size_t k = 0; k < doomed.size(); ++k)
          for (const auto& [cid, c] : items_)
            if (c.parent == doomed[k]) doomed.push_back(cid);
        for (const auto& d : doomed) items_.erase(d);
        resp["status"] = 204;
      } else {
        resp["status"] = 404;
      }
      responses.push_back(resp);
    }
    return Json(200, {{"responses", responses}});
  }
  if (rest.rfind("_page/", 0) == 0) {
    auto slash = rest.find('/', 6);
    // Turns a next-page link back into a listing: `_page/item-5/2` becomes
    // `items/item-5/children?offset=2`.
    return Graph(seen, "items/" + rest.substr(6, slash - 6) + "/children?offset=" + rest.substr(slash + 1));
  }
  if (rest.rfind("me/drive/", 0) == 0) return Graph(seen, rest.substr(9));
  if (rest.rfind("sites/", 0) == 0) {
    // Drives of sites share the one tree with `me/drive`. An address without a drive part is a
    // site lookup: `h:/sites/a` gives the id `h,site-guid,web-guid`.
    auto drive = rest.find("/drive/");
    if (drive != std::string::npos) return Graph(seen, rest.substr(drive + 7));
    std::string site = rest.substr(6);
    auto colon = site.find(":/");
    if (colon == std::string::npos) return GraphFail(400, "invalidRequest", "site address");
    std::string host = site.substr(0, colon), sitepath = site.substr(colon + 2);
    return Json(200, {{"id", host + ",site-guid,web-guid"}, {"name", sitepath}, {"displayName", sitepath},
                      {"webUrl", "https://" + host + "/" + sitepath}, {"description", ""}});
  }
  return GraphFail(404, "itemNotFound", "unknown resource");
}

StubReply GraphStandin::Token(const StubRequest& r, const std::string& body) {
  // Counts refused requests too, and the count names the next tokens: if the first request is
  // refused, the second issues `at-2` and `rt-2`.
  ++token_requests_;
  auto form = ParseForm(body);
  if (form["client_id"].empty() || form["client_secret"].empty())
    return Json(401, {{"error", "invalid_client"}, {"error_description", "AADSTS7000215: Invalid client secret."}});
  // Issuing replaces the refresh token, so the previous one is refused from then on, while access
  // tokens issued earlier remain accepted.
  auto issue = [&] {
    std::string n = std::to_string(token_requests_);
    access_tokens_.insert("at-" + n);
    refresh_token_ = "rt-" + n;
    return Json(200, {{"token_type", "Bearer"}, {"expires_in", expires_in}, {"scope", "files.readwrite.all"},
                      {"access_token", "at-" + n}, {"refresh_token", refresh_token_}});
  };
  if (form["grant_type"] == "authorization_code") {
    if (fail_exchanges > 0) {
      --fail_exchanges;
      return Json(500, {{"error", "server_error"}, {"error_description", "AADSTS90033: A transient error has occurred."}});
    }
    if (form["code"] != code)
      return Json(400, {{"error", "invalid_grant"}, {"error_description", "AADSTS70008: The code has expired."}});
    return issue();
  }
  if (form["grant_type"] == "refresh_token") {
    // Noted before the check, so refused tokens show up in the list as well.
    refresh_used_.push_back(form["refresh_token"]);
    if (refuse_refresh || form["refresh_token"] != refresh_token_)
      return Json(400, {{"error", "invalid_grant"},
                        {"error_description", "AADSTS700082: The refresh token has expired due to inactivity."}});
    return issue();
  }
  return Json(400, {{"error", "unsupported_grant_type"}, {"error_description", "grant"}});
}

// Splits an address into the item `id` and the action `sub`, then acts on the pair. An empty `id`
// means that nothing is there yet, which only the two upload actions can work with.
StubReply GraphStandin::Graph(const SeenRequest& seen, const std::string& rest_in) {
  std::string rest = rest_in, local_query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    // The offset of a page link arrives inside the address, not in the query of the request.
    local_query = rest.substr(q + 1);
    rest.resize(q);
  }
  const std::string& m = seen.method;
  // Resolve the item the address names and what it asks of it.
  std::string id, sub;
  std::string by_path;  // the drive path for path addressing
  if (rest == "root" || rest == "root:") {
    id = "root-id";
  } else if (rest == "root/children") {
    id = "root-id";
    sub = "children";
  } else if (rest.rfind("root:/", 0) == 0) {
    by_path = rest.substr(6);
    // `files/7/a.jpg:/content` is cut into the path `files/7/a.jpg` and the action `content`.
    for (const char* s : {":/children", ":/content", ":/createUploadSession"}) {
      if (EndsWith(by_path, s)) {
        sub = std::string(s).substr(2);
        by_path.resize(by_path.size() - std::string(s).size());
      }
    }
    id = Find(by_path);
  } else if (rest.rfind("items/", 0) == 0) {
    std::string tail = rest.substr(6);
    auto slash = tail.find('/');
    id = tail.substr(0, slash);
    if (slash != std::string::npos) sub = tail.substr(slash + 1);
    if (!items_.count(id)) id.clear();
  } else {
    return GraphFail(400, "invalidRequest", "unknown drive address");
  }

  auto conflict = [&] { return GraphFail(409, "nameAlreadyExists", "The specified item name already exists."); };
  // By path, an existing item gives 409 unless the query asks to replace, and missing folders are
  // created on the way. By id, the content is simply overwritten.
  if (sub == "content" && m == "PUT") {
    bool replace = seen.query.find("conflictBehavior=replace") != std::string::npos;
    if (!by_path.empty()) {
      if (!id.empty() && !replace) return conflict();
      if (id.empty()) {
        auto cut = by_path.rfind('/');
        std::string parent = cut == std::string::npos ? "" : by_path.substr(0, cut);
        std::string pid = "root-id";
        for (const auto& seg : Segments(parent)) {
          std::string next = Find(PathOf(pid) + "/" + seg);
          pid = next.empty() ? Create(pid, seg, true) : next;
        }
        id = Create(pid, by_path.substr(cut == std::string::npos ? 0 : cut + 1), false);
      }
    }
    if (id.empty()) return GraphFail(404, "itemNotFound", "The resource could not be found.");
    items_[id].content = seen.body;
    return Json(201, json::parse(ItemJson(id)));
  }
  if (sub == "createUploadSession" && m == "POST") {
    // Here the wish to replace is read from the body, not the query. The conflict shows when the
    // session is opened, before any bytes are sent.
    if (!id.empty() && seen.body.find("\"replace\"") == std::string::npos) return conflict();
    std::string sid = "s" + std::to_string(next_id_++);
    sessions_[sid] = Session{by_path, 0, ""};
    return Json(200, {{"uploadUrl", origin() + "/upload/" + sid}, {"expirationDateTime", "2030-01-01T00:00:00Z"}});
  }
  // Comes after the uploads because they may name an item that doesn't exist yet; everything below
  // needs one.
  if (id.empty()) return GraphFail(404, "itemNotFound", "The resource could not be found.");

  if (sub.empty() && m == "GET") return Json(200, json::parse(ItemJson(id)));
  if (sub.empty() && m == "PATCH") {
    json in = json::parse(seen.body);
    Item& it = items_[id];
    std::string parent = it.parent, name = it.name;
    if (in.contains("name")) name = in["name"];
    if (in.contains("parentReference")) parent = in["parentReference"]["id"];
    // Checks the target place before changing anything, so a refused move leaves the item
    // untouched. The item itself is skipped, so a patch that changes nothing succeeds.
    for (const auto& [cid, c] : items_)
      if (cid != id && c.parent == parent && c.name == name) return conflict();
    it.parent = parent;
    it.name = name;
    return Json(200, json::parse(ItemJson(id)));
  }
  if (sub == "children" && m == "GET") {
    std::vector<std::string> kids;
    for (const auto& [cid, c] : items_)
      if (c.parent == id) kids.push_back(cid);
    // A fixed order by name makes offsets mean the same thing from one page to the next.
    std::sort(kids.begin(), kids.end(), [&](const std::string& a, const std::string& b) { return items_[a].name < items_[b].name; });
    std::size_t offset = 0;
    if (local_query.rfind("offset=", 0) == 0) offset = std::stoul(local_query.substr(7));
    json value = json::array();
    for (std::size_t k = offset; k < kids.size() && k < offset + static_cast<std::size_t>(page_size); ++k)
      value.push_back(json::parse(ItemJson(kids[k])));
    json page = {{"value", value}};
    // With 5 children and a page size of 2 the pages start at 0, 2 and 4; the last has no link
    // because 4 + 2 is not below 5.
    if (offset + page_size < kids.size())
      page["@odata.nextLink"] = graph() + "/_page/" + id + "/" + std::to_string(offset + page_size);
    return Json(200, page);
  }
  if (sub == "children" && m == "POST") {
    json in = json::parse(seen.body);
    std::string name = in["name"];
    for (const auto& [cid, c] : items_)
      if (c.parent == id && c.name == name) return conflict();
    return Json(201, json::parse(ItemJson(Create(id, name, true))));
  }
  if (sub == "thumbnails" && m == "GET") {
    std::string select = seen.query.substr(seen.query.find("select=") + 7);
    // "none" returns no sets, "escaped" turns `c300x300_crop` into `c300x300_x005f_crop`, "other"
    // returns a set of a fixed name, and any other value echoes the requested name.
    if (thumbnails == "none") return Json(200, {{"value", json::array()}});
    std::string name = select;
    if (thumbnails == "escaped") name.replace(name.rfind("_crop"), 5, "_x005f_crop");
    if (thumbnails == "other") name = "c100x100_crop";
    return Json(200, {{"value", {{{"id", "0"}, {name, {{"url", origin() + "/thumb/" + id}, {"width", 300}, {"height", 300}}}}}}});
  }
  if (sub == "copy" && m == "POST") {
    if (refuse_copy) return GraphFail(400, "invalidRequest", "The copy was refused.");
    json in = json::parse(seen.body);
    std::string dst = in["parentReference"]["path"];
    if (dst.rfind("/drive/root:/", 0) != 0) return GraphFail(400, "invalidRequest", "parent path");
    // Cuts the 13 characters of `/drive/root:/`, so `/drive/root:/files/8` leaves `files/8`;
    // folders missing there are created.
    dst = dst.substr(13);
    std::string pid = "root-id";
    for (const auto& seg : Segments(dst)) {
      std::string next = Find(PathOf(pid) + "/" + seg);
      pid = next.empty() ? Create(pid, seg, true) : next;
    }
    std::string nid = Create(pid, in["name"], items_[id].folder);
    items_[nid].content = items_[id].content;
    std::string mid = "m" + std::to_string(next_id_++);
    // The copy is already in the tree at this point; `copy_polls` only sets how many times the
    // monitor reports it as still running.
    copies_[mid] = {copy_polls, nid};
    StubReply out;
    out.status = 202;
    out.headers["Location"] = origin() + "/monitor/" + mid;
    return out;
  }
  return GraphFail(405, "invalidRequest", "unsupported");
}

}  // namespace dravo::test::onedrive
