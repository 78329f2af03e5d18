#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drive/request/context.h"
#include "drive/response/response.h"
#include "models/storage.h"

// The Microsoft Graph client of one OneDrive or SharePoint storage policy.
//
// A client is built from a policy row for one request or one background task and then dropped;
// it holds the policy's credential without a lock, so one task uses it at a time (a task that
// outlives its request takes a copy: `auto mine = std::make_unique<Client>(*client)`). Items are
// addressed by their drive path, the value the file tables keep in `object`.
//
// Every failure is thrown as an Error. The client never prints or logs an access or refresh
// token, an item's JSON, an upload-session address or a download address.
namespace dravo::drive::onedrive {

using request::Context;

// A failed Graph, sign-in or upload call. `status` is the HTTP status of the answer that failed
// (0 when there was none: transport, time limit, unusable answer, missing refresh token).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, int status = 0, std::string code = {})
      : std::runtime_error(what), status_(status), code_(std::move(code)) {}
  int status() const { return status_; }
  // Graph's error code ("itemNotFound", "nameAlreadyExists", ...) when the answer carried one.
  const std::string& code() const { return code_; }
  bool NotFound() const { return status_ == 404; }

 private:
  int status_;
  std::string code_;
};

inline constexpr const char* kBadOAuthEndpoint = "无法解析授权端点地址";
inline constexpr const char* kNoRefreshToken = "上传策略无有效的RefreshToken";
inline constexpr const char* kCancelled = "客户端取消操作";
inline constexpr const char* kNotDeleted = "无法删除文件";

// Files up to this size take one simple upload; larger ones an upload session.
inline constexpr std::int64_t kSimpleUploadLimit = 4194304;
// The piece size of session uploads (a multiple of 320 KiB, as Graph asks).
inline constexpr std::int64_t kChunkSize = 5242880;
// Paths per batch request.
inline constexpr std::size_t kBatchSize = 20;

// Where the client sends its requests, and how patiently. The hosts come from the `onedrive`
// settings (public Microsoft hosts by default).
struct Settings {
  std::string personal_login = "https://login.live.com";
  std::string global_login = "https://login.microsoftonline.com";
  std::string china_login = "https://login.chinacloudapi.cn";
  // The Graph base of policies whose `domain` is empty.
  std::string graph = "https://graph.microsoft.com/v1.0";
  // A 429 or 503 answer is sent again after its Retry-After, at most this many times, and only
  // when the wait asked for is at most max_retry_after; otherwise it fails like any answer.
  int throttle_retries = 4;
  std::chrono::seconds max_retry_after{120};
  // The pause before a failed upload piece is sent again.
  std::chrono::milliseconds chunk_retry_pause{3000};
  // How often WaitCopy asks the copy's monitor.
  std::chrono::milliseconds copy_poll{1000};
};

// The `onedrive` settings of the configuration file.
Settings SettingsFromConfig();

// The sign-in answer, and the value kept in the cache store (JSON with these keys; the cached
// copy leaves the refresh token out).
struct Credential {
  std::string TokenType;     // "token_type"
  // "expires_in": seconds of validity as received; once accepted, the absolute expiry in Unix
  // seconds (60 seconds before the platform's).
  std::int64_t ExpiresIn = 0;
  std::string Scope;         // "scope"
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  std::string UserID;        // "user_id"
};
void to_json(nlohmann::json& j, const Credential& c);
void from_json(const nlohmann::json& j, Credential& c);

// The cache entry holding a policy's access token. Keyed by the policy (and its application), so
// two policies on one application never share or overwrite each other's tokens. The policy
// authorisation deletes it when it starts a new sign-in.
std::string CredentialCacheKey(const models::Ploy& ploy);

struct Endpoints {
  std::string OAuthURL;     // the policy's `endpoint` as stored
  std::string TokenURL;     // chosen from the host of OAuthURL
  std::string AuthorizeURL;
  std::string EndpointURL;  // the Graph base (`domain`, or the configured one)
  std::string DriverResource;  // `oddriver`, "me/drive" when empty
};

struct Options {
  std::string code;
  std::string refreshToken;
  std::string conflictBehavior = "fail";  // "fail", "replace" (Graph also knows "rename")
  bool useDriverResource = true;
};
using Option = std::function<void(Options&)>;
Option WithCode(std::string code);
Option WithRefreshToken(std::string token);
Option WithConflictBehavior(std::string value);
Option WithDriverResource(bool use);

struct ImageInfo {
  std::int64_t Height = 0, Width = 0;
};
struct ParentReference {
  std::string Path, Name, ID;
};
// An item as Graph describes it.
struct FileInfo {
  std::string ID;
  std::string Name;
  std::uint64_t Size = 0;
  std::optional<ImageInfo> Image;
  ParentReference Parent;
  // Graph's pre-authorised address of the content ("@microsoft.graph.downloadUrl"); used
  // without a token. Empty for folders.
  std::string DownloadURL;
  std::optional<std::string> MimeType;  // set for files ("file")
  std::optional<std::int64_t> ChildCount;  // set for folders ("folder")
  std::int64_t LastModified = 0;  // "lastModifiedDateTime", Unix seconds (0 when absent)
  bool IsFolder() const { return ChildCount.has_value(); }
};

struct UploadResult {
  std::string ID, Name;
  std::uint64_t Size = 0;
};

struct UploadSessionResponse {
  std::string ExpirationDateTime;
  std::vector<std::string> NextExpectedRanges;
  std::string UploadURL;
};

// One piece of a session upload: bytes [Offset, Offset + ChunkSize) of a file of Total bytes.
struct Chunk {
  std::int64_t Offset = 0;
  std::int64_t ChunkSize = 0;
  std::int64_t Total = 0;
  int Retried = 0;
  const char* Data = nullptr;
  bool IsLast() const { return ChunkSize == Total - Offset; }
};

struct Thumbnail {
  std::string URL;
  std::int64_t Width = 0, Height = 0;
};
// Per thumbnail set, the renditions by name ("c300x300_crop", "large", ...); members that are
// not objects with a text "url" are left out.
struct ThumbResponse {
  std::vector<std::map<std::string, Thumbnail>> Value;
};

struct Site {
  std::string Description, ID, Name, DisplayName, WebUrl;
};

// The progress of an asynchronous copy, read from its monitor.
struct CopyStatus {
  std::string Status;      // "notStarted", "inProgress", "completed", "failed", ...
  double Percentage = 0;   // "percentageComplete"
  std::string ResourceID;  // the new item's id once completed
};

// What a batch deletion left behind: the paths not deleted and the last failure's text (empty
// when everything went).
struct DeleteResult {
  std::vector<std::string> failed;
  std::string error;
  bool ok() const { return failed.empty() && error.empty(); }
};

class Client {
 public:
  // No network traffic. Throws Error(kBadOAuthEndpoint) when the policy's `endpoint` does not
  // parse as an address.
  Client(const models::Ploy& ploy, Settings settings);

  const Endpoints& endpoints() const { return endpoints_; }
  // The policy as the client knows it: a refresh writes the new refresh token into
  // `accesskeyid` (and into the policy's row).
  const models::Ploy& Policy() const { return ploy_; }
  const Credential& credential() const { return credential_; }
  const Settings& settings() const { return settings_; }

  // --- sign-in ---

  // The address an administrator signs in at: the authorise address with client_id,
  // redirect_uri, response_type "code" and the scopes joined by spaces, form-encoded.
  std::string OAuthURL(const Context& ctx, const std::vector<std::string>& scopes);
  // Exchanges WithCode(code) or WithRefreshToken(token) for a credential (expires_in still
  // relative). Throws Error with the platform's error description on a refusal.
  Credential ObtainToken(const Context& ctx, const std::vector<Option>& opts);
  // Makes sure `credential()` holds a usable access token: this client's own, the one in the
  // cache store, or a fresh one from a refresh (written back to the policy row and the cache).
  void UpdateCredential(const Context& ctx);

  // --- addressing ---

  // The absolute Graph address of a path relative to the drive resource (or to the Graph base
  // with WithDriverResource(false)); "." and ".." resolved, a trailing "/" dropped, the path
  // percent-encoded. Empty when the Graph base does not parse.
  std::string getRequestURL(const std::string& relative, const std::vector<Option>& opts = {}) const;

  // --- items ---

  // Every child of a folder ("" and "/" are the drive root), following Graph's continuation
  // links to the last page.
  std::vector<FileInfo> ListChildren(const Context& ctx, const std::string& path);
  // An item by its id when `id` is not empty, else by its drive path.
  FileInfo Get(const Context& ctx, const std::string& id, const std::string& path);
  // The id of the SharePoint site at `siteURL` (host without port, path without outer "/").
  std::string GetSiteIDByURL(const Context& ctx, const std::string& siteURL);
  // Makes sure the folder `name` exists under `parent` ("root" is the drive root), creating the
  // missing folders of `parent` from the top first. An existing folder is success.
  void CreateFolder(const Context& ctx, const std::string& parent, const std::string& name);

  // --- uploads ---

  // Opens an upload session for a new file at `path` (an existing item makes it fail); returns
  // the session's upload address, which needs no token.
  std::string CreateUploadSession(const Context& ctx, const std::string& path, const std::vector<Option>& opts = {});
  UploadSessionResponse GetUploadSessionStatus(const Context& ctx, const std::string& uploadURL);
  // Sends one piece, at most three times with a pause between tries. The answer to the last
  // piece (the finished item) is not read: nullopt.
  std::optional<UploadSessionResponse> UploadChunk(const Context& ctx, const std::string& uploadURL, Chunk& chunk);
  // Uploads `size` bytes of `stream` to `path`: one simple upload up to kSimpleUploadLimit, else
  // a session fed in kChunkSize pieces from one reused buffer. `ctx` is looked at between pieces.
  // A stream that ends early fails the upload. `conflict` is the conflict behaviour ("fail":
  // an item already at `path` fails the upload; "replace" overwrites it).
  void Upload(const Context& ctx, const std::string& path, std::int64_t size, response::RSCloser& stream,
              const std::string& conflict = "fail");
  void DeleteUploadSession(const Context& ctx, const std::string& uploadURL);
  // One PUT of the whole content to a new item at `path` (WithConflictBehavior, "fail" by default).
  UploadResult SimpleUpload(const Context& ctx, const std::string& path, response::RSCloser& stream,
                            std::int64_t size, const std::vector<Option>& opts = {});
  // The same for the content of the existing item at `path` (callers pass "replace").
  UploadResult SimpleUploadEdit(const Context& ctx, const std::string& path, response::RSCloser& stream,
                                std::int64_t size, const std::vector<Option>& opts = {});

  // --- thumbnails ---

  // Graph's thumbnails of the item at `path`, asking for the set "c" + size + "_crop" (for
  // example size "300x300").
  ThumbResponse GetThumbnails(const Context& ctx, const std::string& path, const std::string& size);

  // --- copy, rename, move, delete ---

  // Starts Graph's asynchronous copy of the item at `src` into the folder `dstFolder` under
  // `name`. Returns the copy's monitor address (empty when Graph gave none); a refused copy
  // throws.
  std::string CopyItem(const Context& ctx, const std::string& src, const std::string& dstFolder,
                       const std::string& name);
  // Reads the copy's monitor once (no token is sent to it).
  CopyStatus GetCopyStatus(const Context& ctx, const std::string& monitorURL);
  // Asks the monitor until the copy has completed (returns the new item's id, possibly empty) or
  // failed (throws), for at most `timeout`; `ctx` ends the wait early (Error(kCancelled)).
  std::string WaitCopy(const Context& ctx, const std::string& monitorURL, std::chrono::milliseconds timeout);
  // Renames the item at `path` (in the folder `parent`) to `name`; returns its new drive path,
  // parent + "/" + name.
  std::string RenameItem(const Context& ctx, const std::string& path, const std::string& parent,
                         const std::string& name);
  // Moves (and renames) the item at `path` into the folder `dst`, creating `dst` only when its
  // last segment is "trash"; returns its new drive path, dst + "/" + name.
  std::string MoveItem(const Context& ctx, const std::string& path, const std::string& dst, const std::string& name);
  // Deletes items by drive path, kBatchSize per request, one request after the other. An item
  // that is already missing counts as deleted. Never throws for a Graph or transport failure.
  DeleteResult BatchDelete(const Context& ctx, const std::vector<std::string>& paths);
  // One batch of at most kBatchSize paths.
  DeleteResult Delete(const Context& ctx, const std::vector<std::string>& paths);

  // The answer of one request: its status, headers (names lower-cased) and whole body.
  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
  };

 private:
  // One request with bounded re-sends of throttled answers (429, 503) after their Retry-After;
  // the answer whatever its status. `bearer` adds the access token; redirects are not followed.
  Answer send(const Context& ctx, const std::string& method, const std::string& url, const std::string* text,
              response::RSCloser* stream, std::int64_t size, const std::map<std::string, std::string>& headers,
              std::chrono::milliseconds timeout, bool bearer);
  // A Graph call with the token and the JSON content type (of `headers` only "Content-Range" is
  // taken); the answer on 200-299, else Error with Graph's message.
  Answer call(const Context& ctx, const std::string& method, const std::string& url, const std::string* text,
              response::RSCloser* stream, std::int64_t size, const std::map<std::string, std::string>& headers = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(300));
  std::string request(const Context& ctx, const std::string& method, const std::string& url, const std::string* text,
                      response::RSCloser* stream, std::int64_t size,
                      const std::map<std::string, std::string>& headers = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(300));
  std::string requestWithStr(const Context& ctx, const std::string& method, const std::string& url,
                             const std::string& body);
  UploadResult simpleUpload(const Context& ctx, const std::string& url, response::RSCloser& stream, std::int64_t size);
  void createFolder(const Context& ctx, const std::string& parent, const std::string& name, bool again);
  DeleteResult deleteOnce(const Context& ctx, const std::vector<std::string>& paths);

  models::Ploy ploy_;
  Settings settings_;
  Endpoints endpoints_;
  Credential credential_;
  std::string ClientID, ClientSecret, Redirect;
};

// A client for the policy with the configured hosts. Throws Error(kBadOAuthEndpoint), or the
// configuration's error.
std::unique_ptr<Client> NewClient(const models::Ploy& ploy);
std::unique_ptr<Client> NewClient(const models::Ploy& ploy, const Settings& settings);

// Gives `link` the scheme and host of `proxy` (path and query kept); an empty proxy keeps the
// link. Throws Error when either does not parse. Used for the policy's `region`, the address
// through which browsers reach Graph's download, thumbnail and upload addresses.
std::string ReplaceHost(const std::string& link, const std::string& proxy);

// The path form of a drive path: "root:/" and the path without one leading "/".
std::string PathForm(const std::string& path);

}  // namespace dravo::drive::onedrive
