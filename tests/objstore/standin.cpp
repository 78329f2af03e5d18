/*
 * Runs a small object store over HTTP on the loopback interface for driver tests. Factory makes a
 * Handler for each request, and they share one State with the Standin that the test holds. A
 * request is recorded, checked by the verify callback, mapped to a key by key_of, and then offered
 * to the staged, multipart and listing handlers before the plain methods. Object bytes live in
 * files, while a separate set of keys feeds the listings, so code that adds or removes an object
 * has to update both. The test thread and the server's threads meet in State, whose mutex guards
 * the fields that change.
 */
#include "standin.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <cctype>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "drive/s3/digest.h"
#include "drive/s3/transport.h"
#include "support/support.h"

namespace dravo::test::objstore {

// Held through shared_ptr, so a handler that is still running keeps it alive. The mutex guards the
// counters, sets, maps and settings; verify and key_of are assigned before the server starts and
// are called without the lock, possibly from several threads at once.
struct Standin::State {
  std::function<std::string(const StandinRequest&)> verify;
  std::function<std::string(const StandinRequest&)> key_of;
  TempDir dir{"dravo-standin"};
  mutable std::mutex mu;
  StandinRequest last;
  int rejected = 0;
  // One counter serves both kinds of upload, so a first multipart upload "up-1" may be followed by
  // a staged one named "uu-2".
  int next_upload = 0;
  std::set<std::string> uploads;  // multipart uploads begun and not yet completed or aborted
  // The count of parts taken is also the next part id expected, because ids start at 0.
  std::map<std::string, std::pair<long long, int>> staged;  // Upyun uploads: declared length, parts taken
  int staged_parts = 0;
  std::set<std::string> keys;  // the objects stored, for listings
  int list_page = 1000;
  int listings = 0;
  int fail_listings_from = 0;
  bool hold_listings = false;
  // Signalled by HoldListings; waiting listings then look at hold_listings again.
  std::condition_variable released;
  // Key, upload id and part number are joined by line breaks and hashed as one text, so parts of
  // different uploads to one key get files of their own, apart from the object's file.
  std::string PartPath(const std::string& key, const std::string& upload, const std::string& n) const {
    return PathOf(key + "\n" + upload + "\n" + n);
  }
  // Hashing gives a flat file name of fixed length, so slashes, spaces or very long keys need no
  // folders and no escaping.
  std::string PathOf(const std::string& key) const { return (dir.path() / drive::s3::Md5Hex(key)).string(); }
};

namespace {

using namespace Poco::Net;

class Handler : public HTTPRequestHandler {
 public:
  explicit Handler(std::shared_ptr<Standin::State> s) : s_(std::move(s)) {}

  // The order matters: staged uploads, multipart calls and listings use the same methods as plain
  // objects. A staged part, for example, is also a PUT and would overwrite the object if the plain
  // branch saw it first.
  void handleRequest(HTTPServerRequest& req, HTTPServerResponse& resp) override {
    StandinRequest r;
    r.method = req.getMethod();
    std::string uri = req.getURI();
    size_t q = uri.find('?');
    r.raw_path = uri.substr(0, q);
    r.raw_query = q == std::string::npos ? "" : uri.substr(q + 1);
    r.decoded_path = drive::s3::PercentDecode(r.raw_path);
    r.query = drive::s3::ParseQuery(r.raw_query);
    for (const auto& [k, v] : req) {
      std::string n = k;
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which a plain char can hold for non-ASCII bytes.
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[n] = v;
    }
    {
      // Stored before the signature check, so Last() also shows a request that is then refused.
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->last = r;
    }
    std::string why = s_->verify(r);
    if (!why.empty()) {
      {
        std::lock_guard<std::mutex> lock(s_->mu);
        ++s_->rejected;
      }
      // Reads the body off before answering, so its bytes do not stay behind on a connection the
      // client may use again.
      std::string drain;
      Poco::StreamCopier::copyToString(req.stream(), drain);
      resp.setStatus(HTTPResponse::HTTP_FORBIDDEN);
      resp.send() << "<Error><Code>SignatureDoesNotMatch</Code><Message>" << why << "</Message></Error>";
      return;
    }
    const std::string key = s_->key_of(r);
    const std::string path = s_->PathOf(key);
    if (Stages(r, key, req, resp)) return;
    if (Multipart(r, key, req, resp)) return;
    if (List(r, key, resp)) return;
    if (r.method == "PUT") {
      std::ofstream out(path, std::ios::binary);
      Poco::StreamCopier::copyStream(req.stream(), out);
      {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->keys.insert(key);
      }
      // A whole object gets this fixed ETag, not a digest; uploaded parts get their real MD5 in
      // Multipart.
      resp.set("ETag", "\"etag\"");
      resp.setContentLength(0);
      resp.send();
    } else if (r.method == "GET") {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        resp.setStatus(HTTPResponse::HTTP_NOT_FOUND);
        resp.send() << "<Error><Code>NoSuchKey</Code></Error>";
        return;
      }
      // The length has to be set before send(), so it is measured by seeking to the end; the
      // stream then returns to the start for the copy.
      in.seekg(0, std::ios::end);
      resp.setContentLength64(in.tellg());
      in.seekg(0);
      Poco::StreamCopier::copyStream(in, resp.send());
    } else if (r.method == "HEAD") {
      // The object's size as Upyun tells it (and as a Content-Length for the other kinds).
      std::ifstream in(path, std::ios::binary | std::ios::ate);
      if (!in) {
        resp.setStatus(HTTPResponse::HTTP_NOT_FOUND);
        resp.send();
        return;
      }
      resp.set("x-upyun-file-type", "file");
      resp.set("x-upyun-file-size", std::to_string(static_cast<long long>(in.tellg())));
      resp.setContentLength64(in.tellg());
      resp.send();
    } else if (r.method == "DELETE") {
      // The result is ignored, so deleting an unknown key also answers 204.
      std::remove(path.c_str());
      {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->keys.erase(key);
      }
      resp.setStatus(HTTPResponse::HTTP_NO_CONTENT);
      resp.send();
    } else if (r.method == "POST" && r.raw_query.find("delete") != std::string::npos) {
      std::string body;
      Poco::StreamCopier::copyToString(req.stream(), body);
      for (const auto& k : drive::s3::XmlBlocks(body, "Key")) {
        // XmlBlocks gives the text between the tags, so it is wrapped in a Key element again for
        // XmlText to read.
        const std::string gone = drive::s3::XmlText("<Key>" + k + "</Key>", "Key");
        std::remove(s_->PathOf(gone).c_str());
        // Taken anew for each key and released at the end of the loop body.
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->keys.erase(gone);
      }
      resp.send() << "<DeleteResult/>";
    } else {
      resp.setStatus(HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
      resp.send();
    }
  }

  // Returns the first match. Since a parameter such as "?uploads" has an empty value, found is
  // what tells it from an absent one.
  static std::string Param(const StandinRequest& r, const std::string& name, bool* found = nullptr) {
    for (const auto& [k, v] : r.query)
      if (k == name) {
        if (found) *found = true;
        return v;
      }
    if (found) *found = false;
    return {};
  }

  // Listings: a GET of the bucket (OSS, OBS) or a GET with x-list-limit (an Upyun folder).
  bool List(const StandinRequest& r, const std::string& key, HTTPServerResponse& resp) {
    if (r.method != "GET") return false;
    const bool upyun = r.headers.count("x-list-limit") > 0;
    // Without the Upyun header, a non-empty key means a GET of an object, which is left to the
    // caller.
    if (!upyun && !key.empty()) return false;
    std::unique_lock<std::mutex> lock(s_->mu);
    // Counted before the wait, so a test can see through Listings() that a held request has
    // arrived.
    ++s_->listings;
    // Waiting releases the mutex, so other requests and HoldListings itself can go on; the
    // condition is tested again after each wake-up.
    s_->released.wait(lock, [&] { return !s_->hold_listings; });
    // With n = 3 and requests handled one after another, the first two listings succeed and the
    // third and later ones get a 500.
    if (s_->fail_listings_from > 0 && s_->listings >= s_->fail_listings_from) {
      resp.setStatus(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
      resp.send() << "<Error><Code>InternalError</Code><Message>listing refused</Message></Error>";
      return true;
    }
    if (upyun) {
      // The names directly inside the folder, folders implied by longer keys.
      std::string folder = key;
      while (!folder.empty() && folder.back() == '/') folder.pop_back();
      // "dir" and "dir/" both give the prefix "dir/", which keeps "dir2/x" out; the root has an
      // empty prefix.
      const std::string prefix = folder.empty() ? "" : folder + "/";
      std::map<std::string, std::pair<bool, long long>> names;
      for (const auto& k : s_->keys) {
        // The size test skips a key equal to the prefix, such as "dir/", which would leave an
        // empty name.
        if (k.compare(0, prefix.size(), prefix) != 0 || k.size() == prefix.size()) continue;
        const std::string rest = k.substr(prefix.size());
        const size_t slash = rest.find('/');
        // For folder "d", the keys "d/a", "d/s/b" and "d/s/c" give the file "a" and one folder
        // "s", because the map folds equal names together.
        if (slash == std::string::npos) names[rest] = {false, static_cast<long long>(ReadFile(s_->PathOf(k)).size())};
        else names[rest.substr(0, slash)] = {true, 0};
      }
      const int limit = std::stoi(r.headers.at("x-list-limit"));
      const int from = r.headers.count("x-list-iter") ? std::stoi(r.headers.at("x-list-iter")) : 0;
      std::string files;
      int i = 0, taken = 0;
      for (const auto& [name, v] : names) {
        // Pages count positions in the sorted names. With five names, a limit of 2 and x-list-iter
        // 2, positions 0 and 1 are skipped and 2 and 3 taken; since 2 + 2 < 5 the answer carries
        // "4". The next page takes the last name and, as 4 + 1 is not below 5, ends with a fixed
        // text instead of a number.
        if (i++ < from || taken >= limit) continue;
        ++taken;
        files += std::string(files.empty() ? "" : ",") + "{\"name\":\"" + name + "\",\"type\":\"" +
                 (v.first ? "folder" : "N") + "\",\"length\":" + std::to_string(v.second) + ",\"last_modified\":1}";
      }
      const bool more = from + taken < static_cast<int>(names.size());
      resp.setContentType("application/json");
      resp.send() << "{\"files\":[" << files << "],\"iter\":\""
                  << (more ? std::to_string(from + taken) : std::string("g2gCZAAEbmV4dGQAA2VvZg")) << "\"}";
      return true;
    }
    const std::string prefix = Param(r, "prefix");
    const bool v2 = Param(r, "list-type") == "2";
    const bool url = Param(r, "encoding-type") == "url";
    const std::string after = v2 ? Param(r, "continuation-token") : Param(r, "marker");
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
    int n = 0;
    std::string last;
    bool truncated = false;
    // upper_bound starts strictly behind the last key sent, so the next page does not repeat it
    // and still works if that key has been deleted in between.
    for (auto it = after.empty() ? s_->keys.begin() : s_->keys.upper_bound(after); it != s_->keys.end(); ++it) {
      if (it->compare(0, prefix.size(), prefix) != 0) continue;
      // Truncation is set when one more matching key turns up, not when the page fills. With pages
      // of 2, keys a, b, c give "a, b" truncated at b, then "c"; keys a, b alone give one page
      // that is not truncated.
      if (n == s_->list_page) {
        truncated = true;
        break;
      }
      ++n;
      last = *it;
      body += "<Contents><Key>" + drive::s3::XmlEscape(url ? drive::s3::UriEncode(*it, true) : *it) + "</Key><Size>" +
              std::to_string(ReadFile(s_->PathOf(*it)).size()) + "</Size></Contents>";
    }
    body += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
    if (truncated) {
      // The marker is encoded like the listed keys when "encoding-type=url" is asked for, while
      // the token stays plain. What comes back is compared with unencoded keys.
      body += v2 ? "<NextContinuationToken>" + drive::s3::XmlEscape(last) + "</NextContinuationToken>"
                 : "<NextMarker>" + drive::s3::XmlEscape(url ? drive::s3::UriEncode(last, true) : last) + "</NextMarker>";
    }
    resp.setContentType("application/xml");
    resp.send() << body << "</ListBucketResult>";
    return true;
  }

  // Upyun's upload in stages: PUT with "X-Upyun-Multi-Stage" initiate (answers the upload id),
  // upload (part "X-Upyun-Part-Id" from 0), complete (joins the parts, which must add up to the
  // declared "X-Upyun-Multi-Length"). True when the request was one of these.
  bool Stages(const StandinRequest& r, const std::string& key, HTTPServerRequest& req, HTTPServerResponse& resp) {
    auto stage = r.headers.find("x-upyun-multi-stage");
    if (r.method != "PUT" || stage == r.headers.end()) return false;
    std::string body;
    // Reads the body before taking the lock, so a slow upload does not block other requests.
    Poco::StreamCopier::copyToString(req.stream(), body);
    std::lock_guard<std::mutex> lock(s_->mu);
    // Gives an empty text when the request lacks the header.
    auto header = [&](const char* n) { return r.headers.count(n) ? r.headers.at(n) : std::string(); };
    if (stage->second == "initiate") {
      const std::string up = "uu-" + std::to_string(++s_->next_upload);
      s_->staged[up] = {std::stoll(header("x-upyun-multi-length")), 0};
      resp.set("X-Upyun-Multi-Uuid", up);
      resp.set("X-Upyun-Next-Part-Id", "0");
      resp.setStatus(HTTPResponse::HTTP_NO_CONTENT);
      resp.send();
      return true;
    }
    auto it = s_->staged.find(header("x-upyun-multi-uuid"));
    if (it == s_->staged.end()) {
      resp.setStatus(HTTPResponse::HTTP_NOT_FOUND);
      resp.send() << "{\"msg\":\"no such upload\"}";
      return true;
    }
    if (stage->second == "upload") {
      const int n = std::stoi(header("x-upyun-part-id"));
      // Parts must come strictly in order: after parts 0 and 1 the count is 2, so sending 1 again
      // or jumping to 3 answers 400 and leaves the upload as it was.
      if (n != it->second.second) {
        resp.setStatus(HTTPResponse::HTTP_BAD_REQUEST);
        resp.send() << "{\"msg\":\"part out of order\"}";
        return true;
      }
      WriteFile(s_->PartPath(key, it->first, std::to_string(n)), body);
      ++it->second.second;
      ++s_->staged_parts;
      resp.set("X-Upyun-Next-Part-Id", std::to_string(n + 1));
    } else if (stage->second == "complete") {
      std::string joined;
      // Counts numerically instead of sorting names, so part 10 follows part 9.
      for (int n = 0; n < it->second.second; ++n) joined += ReadFile(s_->PartPath(key, it->first, std::to_string(n)));
      // On a mismatch nothing is stored and the upload stays open, so the client can send another
      // part or complete it later.
      if (static_cast<long long>(joined.size()) != it->second.first) {
        resp.setStatus(HTTPResponse::HTTP_BAD_REQUEST);
        resp.send() << "{\"msg\":\"length mismatch\"}";
        return true;
      }
      WriteFile(s_->PathOf(key), joined);
      s_->keys.insert(key);
      // Forgetting the id makes a second complete for it answer 404.
      s_->staged.erase(it);
    }
    resp.setStatus(HTTPResponse::HTTP_NO_CONTENT);
    resp.send();
    return true;
  }

  // The multipart calls as the S3 API, OSS and OBS share them: POST ?uploads begins, PUT
  // ?partNumber&uploadId stores a part (ETag: its quoted MD5), POST ?uploadId joins the listed parts
  // after checking each ETag, DELETE ?uploadId aborts. True when the request was one of these.
  bool Multipart(const StandinRequest& r, const std::string& key, HTTPServerRequest& req, HTTPServerResponse& resp) {
    bool has_uploads = false, has_id = false;
    Param(r, "uploads", &has_uploads);
    const std::string id = Param(r, "uploadId", &has_id);
    if (!has_uploads && !has_id) return false;
    // Held until the method returns, body included, so multipart calls are served one at a time.
    std::lock_guard<std::mutex> lock(s_->mu);
    if (has_uploads && r.method == "POST") {
      std::string drain;
      Poco::StreamCopier::copyToString(req.stream(), drain);
      const std::string up = "up-" + std::to_string(++s_->next_upload);
      s_->uploads.insert(up);
      resp.send() << "<InitiateMultipartUploadResult><Key>" << drive::s3::XmlEscape(key) << "</Key><UploadId>" << up
                  << "</UploadId></InitiateMultipartUploadResult>";
      return true;
    }
    // Covers ids never given out as well as uploads already completed or aborted.
    if (!s_->uploads.count(id)) {
      std::string drain;
      Poco::StreamCopier::copyToString(req.stream(), drain);
      resp.setStatus(HTTPResponse::HTTP_NOT_FOUND);
      resp.send() << "<Error><Code>NoSuchUpload</Code></Error>";
      return true;
    }
    if (r.method == "PUT") {
      std::string body;
      Poco::StreamCopier::copyToString(req.stream(), body);
      // The same part number leads to the same file, so sending a part again replaces it.
      WriteFile(s_->PartPath(key, id, Param(r, "partNumber")), body);
      resp.set("ETag", "\"" + drive::s3::Md5Hex(body) + "\"");
      resp.setContentLength(0);
      resp.send();
    } else if (r.method == "POST") {
      std::string body;
      Poco::StreamCopier::copyToString(req.stream(), body);
      std::string joined;
      // Joins in the order of the request's list, whatever the part numbers are.
      for (const auto& part : drive::s3::XmlBlocks(body, "Part")) {
        const std::string path = s_->PartPath(key, id, drive::s3::XmlText(part, "PartNumber"));
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        // For an empty part, inserting the buffer sets the fail bit on content but not on in, so
        // the part still passes if its MD5 matches. The ETag is compared with its quotes, as it
        // was sent on upload. A failed check stores nothing and keeps the upload open.
        if (!in || "\"" + drive::s3::Md5Hex(content.str()) + "\"" != drive::s3::XmlText(part, "ETag")) {
          resp.setStatus(HTTPResponse::HTTP_BAD_REQUEST);
          resp.send() << "<Error><Code>InvalidPart</Code></Error>";
          return true;
        }
        joined += content.str();
      }
      WriteFile(s_->PathOf(key), joined);
      s_->keys.insert(key);
      s_->uploads.erase(id);
      resp.send() << "<CompleteMultipartUploadResult><ETag>\"joined\"</ETag></CompleteMultipartUploadResult>";
    } else if (r.method == "DELETE") {
      s_->uploads.erase(id);
      resp.setStatus(HTTPResponse::HTTP_NO_CONTENT);
      resp.send();
    } else {
      resp.setStatus(HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
      resp.send();
    }
    return true;
  }

 private:
  std::shared_ptr<Standin::State> s_;
};

class Factory : public HTTPRequestHandlerFactory {
 public:
  explicit Factory(std::shared_ptr<Standin::State> s) : s_(std::move(s)) {}
  // Poco deletes the handler once the request is done.
  HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override { return new Handler(s_); }

 private:
  std::shared_ptr<Standin::State> s_;
};

}  // namespace

Standin::Standin(std::function<std::string(const StandinRequest&)> verify,
                 std::function<std::string(const StandinRequest&)> key_of)
    : state_(std::make_shared<State>()) {
  state_->verify = std::move(verify);
  state_->key_of = std::move(key_of);
  ServerSocket socket(SocketAddress("127.0.0.1", 0));
  port_ = socket.address().port();
  server_ = std::make_unique<HTTPServer>(new Factory(state_), socket, new HTTPServerParams);
  server_->start();
}

// Passing true also aborts connections that are still open instead of letting them finish.
Standin::~Standin() { server_->stopAll(true); }

bool Standin::Has(const std::string& key) const { return std::ifstream(state_->PathOf(key)).good(); }
std::string Standin::Content(const std::string& key) const { return ReadFile(state_->PathOf(key)); }
// Writes the file first and adds the key second, so a listing that meets the key finds its bytes.
// The server need not see a request, so the counters do not change.
void Standin::Store(const std::string& key, const std::string& content) {
  WriteFile(state_->PathOf(key), content);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->keys.insert(key);
}
void Standin::Remove(const std::string& key) {
  std::remove(state_->PathOf(key).c_str());
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->keys.erase(key);
}
// Notifies after the lock is released, so a woken listing can take it at once. Waking waiters when
// hold is true changes nothing, as they check the flag again.
void Standin::HoldListings(bool hold) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->hold_listings = hold;
  }
  state_->released.notify_all();
}
void Standin::SetListPage(int n) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->list_page = n;
}
// Includes listings that are held or were answered with a 500.
int Standin::Listings() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->listings;
}
void Standin::FailListingsFrom(int n) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->fail_listings_from = n;
}
// Returns a copy made under the lock, because the next request may overwrite the stored one at
// that moment.
StandinRequest Standin::Last() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->last;
}
int Standin::StagedParts() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->staged_parts;
}
int Standin::Rejected() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->rejected;
}

}  // namespace dravo::test::objstore
