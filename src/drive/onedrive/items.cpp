/*
 * Turns drive paths into Graph calls that list, look up, create, copy, rename, move and delete
 * items, and reads the JSON answers into plain structs. Thumbnails, copy, rename and move first
 * call Get to learn the item's id and then address the item by that id; deletion sends paths in
 * batches instead. A copy is asynchronous: CopyItem hands back a monitor address, which the caller
 * passes to WaitCopy or GetCopyStatus. Failures surface as Error, except in deletion, where failed
 * Graph calls are collected in a DeleteResult.
 */
#include <ctime>

#include <nlohmann/json.hpp>

#include "drive/onedrive/address.h"
#include "drive/onedrive/client.h"
#include "drive/onedrive/internal.h"

namespace dravo::drive::onedrive {

using nlohmann::json;

namespace detail {

namespace {

// Parsing stops after the seconds, so a fraction or the closing "Z" is ignored, and timegm reads
// the fields as UTC whatever the server's time zone. "1970-01-02T00:00:00Z" gives 86400; text that
// does not match gives 0.
std::int64_t ParseTime(const std::string& text) {
  std::tm tm{};
  if (text.empty() || !strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

// Optional parts are read only when they are objects, so an answer lacking them still yields a
// usable FileInfo.
FileInfo ToFileInfo(const json& j) {
  FileInfo f;
  f.ID = Text(j, "id");
  f.Name = Text(j, "name");
  // Clamped before the cast: a negative size would otherwise wrap to a huge unsigned number.
  f.Size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, Int(j, "size")));
  if (j.contains("image") && j["image"].is_object())
    f.Image = ImageInfo{Int(j["image"], "height"), Int(j["image"], "width")};
  if (j.contains("parentReference") && j["parentReference"].is_object()) {
    const json& p = j["parentReference"];
    f.Parent = {Text(p, "path"), Text(p, "name"), Text(p, "id")};
  }
  f.DownloadURL = Text(j, "@microsoft.graph.downloadUrl");
  if (j.contains("file") && j["file"].is_object()) f.MimeType = Text(j["file"], "mimeType");
  // Having a value here is what makes IsFolder() true, so an empty folder must hold 0 rather than
  // stay unset.
  if (j.contains("folder") && j["folder"].is_object()) f.ChildCount = Int(j["folder"], "childCount");
  f.LastModified = ParseTime(Text(j, "lastModifiedDateTime"));
  return f;
}

}  // namespace detail

namespace {

std::string WithoutLeadingSlash(const std::string& p) { return p.rfind('/', 0) == 0 ? p.substr(1) : p; }

// Keeps empty pieces: "a/b" gives "a" and "b", "/a" gives "" and "a", and "" gives one empty
// piece. The result therefore has at least one element, which createFolder relies on when it reads
// segments[0].
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    auto next = s.find(sep, i);
    out.push_back(s.substr(i, next == std::string::npos ? std::string::npos : next - i));
    if (next == std::string::npos) return out;
    i = next + 1;
  }
}

// Joins the first `count` parts: a, b, c with count 2 and "/" gives "a/b". Count 0 gives an empty
// string, and a count past the end is cut to the size.
std::string Join(const std::vector<std::string>& parts, std::size_t count, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace

// The root has its own address form; any other folder is wrapped in colons, so "docs" becomes
// "root:/docs:/children". A failure on a later page throws and drops the items gathered so far.
std::vector<FileInfo> Client::ListChildren(const Context& ctx, const std::string& path) {
  std::string relative = path.empty() || path == "/" ? "root/children" : PathForm(path) + ":/children";
  // A large page size keeps the number of round trips down; Graph may still split the answer,
  // hence the loop below.
  std::string url = getRequestURL(relative) + "?$top=999999999";
  address::Parsed graph;
  address::Parse(endpoints_.EndpointURL, graph);
  std::vector<FileInfo> out;
  for (;;) {
    // requestWithStr hands back just the body of a successful answer, so 200 stands in as the
    // status a parse error would carry.
    json page = detail::ParseJSON(requestWithStr(ctx, "GET", url, ""), 200);
    if (page.contains("value") && page["value"].is_array())
      for (const auto& item : page["value"]) out.push_back(detail::ToFileInfo(item));
    std::string next = detail::Text(page, "@odata.nextLink");
    if (next.empty()) return out;
    // The token goes only to the Graph host the policy names.
    address::Parsed n;
    if (!address::Parse(next, n) || !n.HasOrigin() || n.Origin() != graph.Origin())
      throw Error("OneDrive 返回的后续页地址不在 Graph 主机上");
    url = next;
  }
}

FileInfo Client::Get(const Context& ctx, const std::string& id, const std::string& path) {
  std::string relative = id.empty() ? PathForm(path) : "items/" + id;
  return detail::ToFileInfo(detail::ParseJSON(requestWithStr(ctx, "GET", getRequestURL(relative), ""), 200));
}

// Builds Graph's host-and-path form: host "h" with path "/sites/team/" becomes
// "sites/h:/sites/team". The drive resource is left out because sites hang directly off the Graph
// base.
std::string Client::GetSiteIDByURL(const Context& ctx, const std::string& siteURL) {
  address::Parsed u;
  std::string why;
  if (!address::Parse(siteURL, u, &why)) throw Error(why);
  std::string path = u.path;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string url = getRequestURL("sites/" + address::HostWithoutPort(u.host) + ":/" + path, {WithDriverResource(false)});
  json site = detail::ParseJSON(requestWithStr(ctx, "GET", url, ""), 200);
  return detail::Text(site, "id");
}

void Client::CreateFolder(const Context& ctx, const std::string& parent, const std::string& name) {
  createFolder(ctx, parent, name, false);
}

// `again` marks the second pass after the parent's folders were made: a parent still missing
// then is an error rather than another round.
void Client::createFolder(const Context& ctx, const std::string& parent, const std::string& name, bool again) {
  std::string parentURL;
  if (parent == "root") {
    // Looking first makes an existing folder a success without a POST. A failed lookup is taken as
    // "not there", and a lasting problem then shows up in the POST.
    try {
      Get(ctx, "", name);
      return;
    } catch (const Error&) {
    }
    parentURL = getRequestURL("root/children");
  } else {
    FileInfo p;
    try {
      p = Get(ctx, "", parent);
    } catch (const Error&) {
      // Without this check a parent that stays unreadable would recurse without end.
      if (again) throw;
      std::string trimmed = parent;
      while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
      std::vector<std::string> segments = Split(trimmed, '/');
      if (segments.size() == 1) {
        createFolder(ctx, "root", segments[0], false);
      } else {
        // Creates from the top down, since each level needs its parent: "a/b/c" makes "a" under
        // the root, "b" under "a", then "c" under "a/b". Levels that exist already return early.
        for (std::size_t i = 0; i < segments.size(); ++i)
          createFolder(ctx, i == 0 ? "root" : Join(segments, i, "/"), segments[i], false);
      }
      createFolder(ctx, trimmed, name, true);
      return;
    }
    try {
      Get(ctx, "", parent + "/" + name);
      return;
    } catch (const Error&) {
    }
    // The parent is addressed by the id just read, so its path needs no further encoding here.
    parentURL = getRequestURL("items/" + p.ID + "/children");
  }
  // An empty name under the root names the root itself, which exists.
  if (name.empty()) return;
  json body = json::object();
  // Should an item of this name turn up after the lookup, Graph refuses the request, and the
  // existing item is neither replaced nor duplicated under another name.
  body["@microsoft.graph.conflictBehavior"] = "fail";
  body["folder"] = json::object();
  body["name"] = name;
  requestWithStr(ctx, "POST", parentURL, body.dump());
}

ThumbResponse Client::GetThumbnails(const Context& ctx, const std::string& path, const std::string& size) {
  FileInfo item = Get(ctx, "", path);
  std::string url = getRequestURL("items/" + item.ID + "/thumbnails") + "?select=c" + size + "_crop";
  json j = detail::ParseJSON(requestWithStr(ctx, "GET", url, ""), 200);
  ThumbResponse out;
  if (!j.contains("value") || !j["value"].is_array()) return out;
  for (const auto& set : j["value"]) {
    std::map<std::string, Thumbnail> renditions;
    if (set.is_object())
      for (auto it = set.begin(); it != set.end(); ++it) {
        // A set also carries plain members such as its id; these are not renditions.
        if (!it.value().is_object() || !it.value().contains("url") || !it.value()["url"].is_string()) continue;
        renditions[it.key()] = {it.value()["url"].get<std::string>(), detail::Int(it.value(), "width"),
                                detail::Int(it.value(), "height")};
      }
    // Pushed even when no rendition was usable, so positions in Value match those in Graph's
    // array.
    out.Value.push_back(std::move(renditions));
  }
  return out;
}

std::string Client::CopyItem(const Context& ctx, const std::string& src, const std::string& dstFolder,
                             const std::string& name) {
  FileInfo item = Get(ctx, "", src);
  json body = {{"name", name}, {"parentReference", {{"path", "/drive/root:/" + WithoutLeadingSlash(dstFolder)}}}};
  std::string text = body.dump();
  // Uses call rather than requestWithStr because the result sits in a header, not in the body.
  Answer a = call(ctx, "POST", getRequestURL("items/" + item.ID + "/copy"), &text, nullptr,
                  static_cast<std::int64_t>(text.size()));
  auto it = a.headers.find("location");
  return it == a.headers.end() ? std::string() : it->second;
}

CopyStatus Client::GetCopyStatus(const Context& ctx, const std::string& monitorURL) {
  // Goes through send, which attaches no token here and returns the answer whatever its status, so
  // the 303 can be handled below.
  Answer a = send(ctx, "GET", monitorURL, nullptr, nullptr, 0, {}, std::chrono::seconds(30), false);
  CopyStatus s;
  json j;
  try {
    j = json::parse(a.body);
  } catch (const json::exception&) {
    // An unreadable body is not yet an error: a 303 may be complete without one. For other
    // successful answers the is_object check rejects it.
    j = json();
  }
  if (a.status == 303) {
    // Some monitors answer a finished copy by sending the caller to the new item.
    s.Status = "completed";
    s.Percentage = 100;
    s.ResourceID = detail::Text(j, "resourceId");
    if (s.ResourceID.empty()) {
      auto loc = a.headers.find("location");
      if (loc != a.headers.end()) {
        auto at = loc->second.find("/items/");
        // Takes the segment after "/items/" (7 characters): a location ending in "/items/42?x=1"
        // gives "42". If nothing follows the id, find_first_of returns npos and substr simply runs
        // to the end.
        if (at != std::string::npos) s.ResourceID = loc->second.substr(at + 7, loc->second.find_first_of("/?", at + 7) - at - 7);
      }
    }
    return s;
  }
  if (!detail::Success(a.status)) throw detail::GraphError(a);
  if (!j.is_object()) throw Error("OneDrive 复制进度无法读取", a.status);
  s.Status = detail::Text(j, "status");
  if (j.contains("percentageComplete") && j["percentageComplete"].is_number())
    s.Percentage = j["percentageComplete"].get<double>();
  s.ResourceID = detail::Text(j, "resourceId");
  // A failed copy leaves as an exception, so WaitCopy needs no branch for this status.
  if (s.Status == "failed") {
    std::string message = j.contains("error") ? detail::Text(j["error"], "message") : "";
    throw Error(message.empty() ? "OneDrive 复制失败" : "OneDrive 复制失败: " + message, a.status);
  }
  return s;
}

// The monitor is asked before cancellation and deadline are checked, so a finished copy is
// reported even with a zero timeout. The pause is not shortened to fit: with 1000 ms polls and a
// 2500 ms timeout, the error comes at about 3 seconds.
std::string Client::WaitCopy(const Context& ctx, const std::string& monitorURL, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    CopyStatus s = GetCopyStatus(ctx, monitorURL);
    if (s.Status == "completed") return s.ResourceID;
    if (ctx.Done()) throw Error(kCancelled);
    if (std::chrono::steady_clock::now() >= deadline) throw Error("OneDrive 复制超时");
    detail::Sleep(ctx, settings_.copy_poll);
  }
}

// The returned path is assembled from the arguments, not read from Graph, so `parent` must be the
// folder that really holds `path`.
std::string Client::RenameItem(const Context& ctx, const std::string& path, const std::string& parent,
                               const std::string& name) {
  FileInfo item = Get(ctx, "", path);
  requestWithStr(ctx, "PATCH", getRequestURL("items/" + item.ID), json{{"name", name}}.dump());
  return parent + "/" + name;
}

std::string Client::MoveItem(const Context& ctx, const std::string& path, const std::string& dst,
                             const std::string& name) {
  // Read before the destination, so a missing source fails without creating a trash folder.
  FileInfo item = Get(ctx, "", path);
  // "a/trash" splits into parent "a" and last segment "trash"; without a slash the whole of `dst`
  // is the last segment.
  auto cut = dst.rfind('/');
  std::string last = cut == std::string::npos ? dst : dst.substr(cut + 1);
  std::string parent = cut == std::string::npos ? "" : dst.substr(0, cut);
  FileInfo folder;
  try {
    folder = Get(ctx, "", dst);
  } catch (const Error&) {
    if (last != "trash") throw;
    CreateFolder(ctx, parent, "trash");
    // CreateFolder returns no id, so the new folder has to be looked up.
    folder = Get(ctx, "", dst);
  }
  json body = {{"name", name}, {"parentReference", {{"id", folder.ID}}}};
  // One PATCH carries both name and parent, so the item is not left moved but still under its old
  // name.
  requestWithStr(ctx, "PATCH", getRequestURL("items/" + item.ID), body.dump());
  return dst + "/" + name;
}

// 45 paths go out as groups of 20, 20 and 5. A failed group does not stop the ones after it.
DeleteResult Client::BatchDelete(const Context& ctx, const std::vector<std::string>& paths) {
  DeleteResult out;
  for (std::size_t i = 0; i < paths.size(); i += kBatchSize) {
    std::vector<std::string> group(paths.begin() + static_cast<std::ptrdiff_t>(i),
                                   paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), i + kBatchSize)));
    DeleteResult r = Delete(ctx, group);
    out.failed.insert(out.failed.end(), r.failed.begin(), r.failed.end());
    out.error = r.error;
  }
  return out;
}

DeleteResult Client::Delete(const Context& ctx, const std::vector<std::string>& paths) {
  DeleteResult out;
  std::vector<std::string> pending = paths;
  // Items the batch answered as throttled are sent again in a later round.
  for (int round = 0; !pending.empty(); ++round) {
    json requests = json::array();
    for (const auto& p : pending) {
      // The slashless path doubles as the request id, which by_id later maps back to the caller's
      // own spelling.
      std::string id = WithoutLeadingSlash(p);
      std::string url = address::EscapePath(address::JoinPath({"/", endpoints_.DriverResource, "/root:/", id}));
      requests.push_back({{"id", id}, {"method", "DELETE"}, {"url", url}});
    }
    std::string body = json{{"requests", requests}}.dump();
    json answer;
    try {
      answer = detail::ParseJSON(
          request(ctx, "POST", getRequestURL("$batch", {WithDriverResource(false)}), &body, nullptr,
                  static_cast<std::int64_t>(body.size())),
          200);
    } catch (const Error& e) {
      // With no usable answer the outcome of this round is unknown, so everything still pending is
      // reported as failed, on top of failures from earlier rounds.
      out.failed.insert(out.failed.end(), pending.begin(), pending.end());
      out.error = e.what();
      return out;
    }
    std::vector<std::string> throttled;
    // At least one second passes between rounds, even when no Retry-After can be read.
    std::int64_t wait = 1;
    std::map<std::string, std::string> by_id;
    for (const auto& p : pending) by_id[WithoutLeadingSlash(p)] = p;
    std::map<std::string, bool> answered;
    if (answer.contains("responses") && answer["responses"].is_array())
      for (const auto& r : answer["responses"]) {
        std::string id = detail::Text(r, "id");
        std::int64_t status = detail::Int(r, "status");
        answered[id] = true;
        if (status == 204 || status == 404) continue;
        auto original = by_id.count(id) ? by_id[id] : id;
        // With throttle_retries at 4, rounds 0 to 3 may queue an item again; in round 4 a
        // throttled item falls through to the failures.
        if ((status == 429 || status == 503) && round < settings_.throttle_retries) {
          std::int64_t after = r.contains("headers") ? detail::Int(r["headers"], "Retry-After") : 0;
          // The group waits for its slowest member: 5 and 12 seconds give 12.
          wait = std::max(wait, after);
          throttled.push_back(original);
          continue;
        }
        out.failed.push_back(original);
      }
    // An item the answer does not mention was not deleted.
    for (const auto& [id, original] : by_id)
      if (!answered.count(id)) out.failed.push_back(original);
    // A wait above the limit (120 seconds by default) is not served; the throttled items are
    // reported as failed at once.
    if (throttled.empty() || wait > settings_.max_retry_after.count()) {
      out.failed.insert(out.failed.end(), throttled.begin(), throttled.end());
      break;
    }
    detail::Sleep(ctx, std::chrono::seconds(wait));
    pending = throttled;
  }
  // Per-item failures share one fixed text, whereas the early return above keeps the text of the
  // failed call.
  if (!out.failed.empty()) out.error = kNotDeleted;
  return out;
}

}  // namespace dravo::drive::onedrive
