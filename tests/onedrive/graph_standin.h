#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/stub_http_server.h"

// A loopback stand-in for Microsoft Graph and the Microsoft identity platform, written from
// their documented wire forms: the token endpoint (code and refresh grants), drive items by id
// and by path under "me/drive" or a site's drive, children pages with continuation links,
// folder creation, simple uploads, upload sessions (202 until the last piece, then 201),
// thumbnails, asynchronous copies with a monitor, PATCH renames and moves, $batch deletes, site
// lookup, throttling answers, and download, thumbnail and upload addresses it serves itself
// (which must arrive without a token).
namespace dravo::test::onedrive {

struct SeenRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw
  std::string authorization;
  std::string content_range;
  std::string body;
};

class GraphStandin {
 public:
  GraphStandin();
  ~GraphStandin();

  std::string origin() const { return server_->base(); }
  // The Graph base a policy's `domain` names.
  std::string graph() const { return origin() + "/v1.0"; }

  // Items by drive path ("a/b.txt"; "" is the root).
  void AddFolder(const std::string& path);
  void AddFile(const std::string& path, const std::string& content);
  bool Exists(const std::string& path) const;
  bool IsFolder(const std::string& path) const;
  std::string Content(const std::string& path) const;
  std::string IdOf(const std::string& path) const;

  // Sign-in: the code accepted by the authorisation-code grant, the refresh token currently
  // valid, the lifetime handed out, and whether refreshes are refused.
  void SetRefreshToken(const std::string& token);
  std::string RefreshToken() const;
  std::string code = "the-code";
  long long expires_in = 3600;
  bool refuse_refresh = false;
  // The next n authorisation-code exchanges fail with 500 (the platform's passing failure),
  // whatever code they carry.
  int fail_exchanges = 0;
  int TokenRequests() const;
  std::vector<std::string> RefreshTokensUsed() const;

  // Children pages are cut at this size.
  int page_size = 3;
  // The next n Graph or token requests answer `status` with Retry-After `retry_after`.
  void Throttle(int n, int status, const std::string& retry_after);
  // Upload pieces fail with 500 this many times before being taken.
  int fail_pieces = 0;
  // Thumbnail sets: "plain" (c<size>_crop), "escaped" (c<size>_x005f_crop), "other" (another
  // size only), "none" (empty list).
  std::string thumbnails = "plain";
  // Copies refused with 400; monitors answer 202 this many times before completing.
  bool refuse_copy = false;
  int copy_polls = 1;
  // A finished copy's monitor sends the caller on to the new item (303) instead of answering 200.
  bool copy_redirect = false;
  // Batch deletes answer this status for these drive paths instead of deleting.
  std::map<std::string, int> delete_status;
  // While set and shut, renames and moves (PATCH) wait for it before they are done; `moves_arrived`
  // counts those that came.
  std::shared_ptr<Gate> hold_moves;
  std::atomic<int> moves_arrived{0};

  std::vector<SeenRequest> Requests() const;
  // Requests whose path starts with `prefix` (and, when given, of that method).
  int Count(const std::string& prefix, const std::string& method = "") const;
  void ClearRequests();
  // Requests to the stand-in's own upload, download, thumbnail and monitor addresses that came
  // with an Authorization header.
  int TokensLeaked() const;
  // The access token currently accepted.
  std::string AccessToken() const;

  struct Item {
    std::string id, name, parent;  // parent id; empty for the root
    bool folder = false;
    std::string content;
  };
  struct Session {
    std::string path;
    long long total = 0;
    std::string data;
  };

 private:
  StubReply Handle(const StubRequest& r);
  StubReply Token(const StubRequest& r, const std::string& body);
  StubReply Graph(const SeenRequest& seen, const std::string& drive_rest);
  std::string PathOf(const std::string& id) const;
  std::string Find(const std::string& path) const;  // id or ""
  std::string Create(const std::string& parent_id, const std::string& name, bool folder);
  std::string ItemJson(const std::string& id) const;

  mutable std::mutex mu_;
  std::map<std::string, Item> items_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::pair<int, std::string>> copies_;  // monitor id -> polls left, new item id
  int next_id_ = 1;
  std::string refresh_token_;
  std::set<std::string> access_tokens_;
  int token_requests_ = 0;
  std::vector<std::string> refresh_used_;
  int throttle_left_ = 0;
  int throttle_status_ = 429;
  std::string throttle_after_;
  std::vector<SeenRequest> seen_;
  int leaked_ = 0;
  std::unique_ptr<StubHttpServer> server_;
};

}  // namespace dravo::test::onedrive
