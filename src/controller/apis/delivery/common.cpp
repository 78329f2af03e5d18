/*
 * Decides whether a user may reach a shared file and builds the signed links that lead to content.
 * A request with a share id is checked for a live share, for its addressees and for the file's
 * place below the shared entry, and yields the owner of the share. One-use links leave a marker in
 * the cache when they are made, and the marker is spent when the link is used. The rest finds the
 * storage settings of a library and tests hashes and names taken from requests.
 */
#include "controller/apis/delivery/common.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "database/database.h"
#include "drive/auth/auth.h"
#include "drive/cache/cache.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/context.h"
#include "utils/url.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis::delivery {

// Items are compared whole and untrimmed: in "3,15" the id "15" is found but "1" is not, and "3,
// 15" does not hold "15". An empty list holds nothing.
bool InCommaList(std::string_view list, std::string_view id) {
  while (!list.empty()) {
    auto comma = list.find(',');
    // Without a further comma, substr takes everything that is left, which is the last item.
    if (list.substr(0, comma) == id) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool AddressedTo(const models::Share& share, std::int64_t uid, const std::vector<std::string>& groups) {
  if (share.useuser == 1 && InCommaList(share.userid, std::to_string(uid))) return true;
  if (share.usegroup != 1) return false;
  return std::any_of(groups.begin(), groups.end(), [&](const std::string& g) { return InCommaList(share.groupid, g); });
}

std::string SignedLink(const router::Context& ctx, const std::string& link, std::int64_t ttl, bool bound) {
  auto signer = drive::auth::General();
  if (!signer) throw std::runtime_error("no link signer");
  // The signer gets the site path alone; the site base is put in front afterwards and is not part
  // of what is signed.
  auto signed_link = bound ? signer->SignBoundURI(link, ttl) : signer->SignURI(link, ttl);
  if (!signed_link.error.empty()) throw std::runtime_error(signed_link.error);
  return SiteBase(ctx) + signed_link.url;
}

namespace {
// Making and spending a link must build the same cache key, so both go through here.
std::string OnceKey(const std::string& once) { return "linkonce_" + once; }
}  // namespace

std::string SignedOnceLink(const router::Context& ctx, const std::string& link, std::int64_t ttl) {
  unsigned char bytes[16];
  if (!utils::SecureRandomBytes(bytes, sizeof bytes)) throw std::runtime_error("no random value for a one-use link");
  const std::string once = utils::HexLower(bytes, sizeof bytes);
  // The marker is stored before the link exists, so a link handed out has its marker already. If
  // signing then fails, the marker simply expires after `ttl`.
  drive::cache::Put(OnceKey(once), "1", std::chrono::seconds(ttl));
  // "once" has to be in the link before it is signed. "/a" becomes "/a?once=..." and "/a?x=1"
  // becomes "/a?x=1&once=...".
  return SignedLink(ctx, link + (link.find('?') == std::string::npos ? "?" : "&") + "once=" + once, ttl, true);
}

// Call this only after the signature was checked: a request without "once" passes here, and only
// the signature shows that the value was not dropped.
bool SpendOnce(const router::Context& ctx) {
  const std::string once = ctx.Query("once");
  return once.empty() || drive::cache::Spend(OnceKey(once));
}

std::string PathSegment(std::string_view name) { return utils::PercentEncode(name); }

// A local library needs no policy, only its own folder. For other kinds the result is empty when
// the policy's row no longer exists.
std::optional<files::stores::drivecommon::DriveInfo> LibraryStore(const models::Library& lib) {
  files::stores::drivecommon::DriveInfo store;
  if (lib.type.empty() || files::stores::drivecommon::ParseStoreKind(lib.type) == files::stores::drivecommon::StoreKind::Local) {
    store.type = "local";
    store.path = lib.path;
    return store;
  }
  auto ploy = database::GetDB().Get<models::Ploy>("select * from dravo_ploy where id=?", lib.ployid);
  if (!ploy) return std::nullopt;
  // The policy is copied into a temporary Drive so that ToDriveInfo does the conversion, as it
  // does for personal drives. A setting not copied here keeps its default.
  models::Drive drive;
  drive.ployid = ploy->id;
  drive.type = ploy->name;
  drive.path = ploy->path;
  drive.region = ploy->region;
  drive.endpoint = ploy->endpoint;
  drive.accesskeyid = ploy->accesskeyid;
  drive.accesskeysecret = ploy->accesskeysecret;
  drive.bucket = ploy->bucket;
  drive.domain = ploy->domain;
  drive.alc = ploy->alc;
  drive.thumb = ploy->thumb;
  drive.forcepathstyle = ploy->forcepathstyle;
  drive.disablessl = ploy->disablessl;
  return files::stores::drivecommon::ToDriveInfo(drive);
}

// Without a share id the user's own id is returned and nothing is looked up, not even the file.
// With one, an unknown or ended share, a user it is not meant for, a file outside it and a failed
// lookup all give the same refusal.
std::int64_t FileOwner(const router::Context& ctx, const std::string& shareid, const std::string& file_id,
                       int http_status) {
  const std::int64_t uid = UserID(ctx);
  if (shareid.empty()) return uid;
  const utils::HttpError refused(http_status, -1, "分享文件错误");
  try {
    auto& db = database::GetDB();
    auto share = db.Get<models::Share>("select * from dravo_share where share_id=? and " + models::ShareLiveSql(),
                                       shareid, static_cast<std::int64_t>(std::time(nullptr)));
    if (!share) throw refused;
    std::vector<std::string> groups;
    // AddressedTo looks at the groups only when `usegroup` is 1, so the query is spared otherwise.
    if (share->usegroup == 1) groups = models::GetUserGroupids(db, std::to_string(uid));
    const bool addressed = AddressedTo(*share, uid, groups);
    if (!addressed || !files::tree::Contains(db, files::tree::Table::Files, file_id, share->file_id)) throw refused;
    return share->uid;
  } catch (const utils::HttpError&) {
    // Passes refusals on as they are, so that the handler below logs only real failures.
    throw;
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("share lookup: ") + e.what());
    throw refused;
  }
}

bool IsHexHash(std::string_view text) {
  // Forty hexadecimal digits are the length of a SHA-1; upper case is accepted too. The cast
  // matters because isxdigit is undefined for negative char values.
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool SinglePathElement(std::string_view name) {
  // The length 3 is given because the set contains a zero byte, at which a plain literal would
  // end.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace dravo::controller::apis::delivery
