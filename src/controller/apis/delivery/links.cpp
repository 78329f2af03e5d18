/*
 * Turns a request to view or download a personal file into an address the browser can follow. Both
 * handlers settle whose file it is, find the row under that owner and sign a 900-second link to
 * the delivery route, which later sends the content without asking for the owner again. A view may
 * instead lead to the office preview page, which receives the signed link as a parameter, or be
 * answered at once with a smaller JPEG.
 */
#include "controller/apis/delivery/delivery.h"
#include "files/access/drive.h"
#include "files/tree/tree.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "controller/apis/delivery/common.h"
#include "database/database.h"
#include "log/logger.h"
#include "router/context.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis::delivery {

namespace {

// RFC 4648, section 5, without padding.
std::string Base64Url(const std::string& s) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a NUL, hence the extra 1.
  // Four input bytes reserve 4 * 2 + 1 = 9; n is 8, and dropping two "=" leaves 6 characters.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

ThumbJob RenditionJob(const models::Files& row, const char* type, int size, const char* leixing) {
  ThumbJob job;
  job.fields.Type = type;
  job.fields.Size = {size, size};
  job.fields.Info = files::stores::drivecommon::ToFileInfo(row);
  job.fields.Leixing = leixing;
  job.id = row.id;
  job.uid = row.uid;
  job.path = row.path;
  return job;
}

// The view rendition is sent instead of the file for big images and for kinds browsers may not show.
bool TakesViewRendition(const models::Files& f) {
  // A 3 MiB jpg and a 10 KB tiff both take the rendition, while a png of exactly 2097152 bytes is
  // sent as the file. Once a failed generation has recorded "unsupport" in `url`, the answer is
  // false for that row.
  static const std::vector<std::string> shown = {"gif", "png", "jpeg", "bmp", "webp", "icon", "jpg", "svg"};
  return f.category == "images" && f.url != "unsupport" &&
         (f.size > 2097152 || !utils::InExtensionList(shown, f.name));
}

std::string OfficePreviewAddress(const router::Context& ctx, const std::string& file_id, const std::string& view,
                                 const std::string& libid) {
  // The view link has its own "?" and "&", so it is encoded first; otherwise its parameters would
  // be read as those of the preview address.
  return SiteBase(ctx) + "/officepreview?fileid=" + router::QueryEscape(file_id) +
         "&file=" + router::QueryEscape(Base64Url(view)) + "&token=" + router::QueryEscape(ctx.Query("token")) +
         (libid.empty() ? "" : "&libid=" + router::QueryEscape(libid)) +
         "&v=" + router::QueryEscape(utils::RandString(5)) + "&zd=" + router::QueryEscape(ctx.Query("zd"));
}

void GetFileView(router::Context& ctx) {
  const std::string file_id = ctx.Param("fileid");
  const std::int64_t owner = FileOwner(ctx, ctx.Query("shareid"), file_id, 200);
  auto row = files::tree::FindEntry(database::GetDB(), files::tree::Table::Files, file_id, owner);
  if (!row) {
    throw utils::HttpError("文件不存在", "view: no file " + file_id + " of user " + std::to_string(owner));
  }
  auto drv = files::access::LoadDrive(owner, row->drive_id);
  if (!drv) {
    throw utils::HttpError("获取存储空间失败", "view: no drive " + std::to_string(row->drive_id));
  }
  // `q` and `method` are carried into the signed address because the delivery route reads them
  // there to choose transcoding or a probe.
  const std::string view = SignedLink(ctx,
                                      "/getfile/" + PathSegment(row->file_id) + "/" + PathSegment(row->name) +
                                          "?q=" + router::QueryEscape(ctx.Query("q")) +
                                          "&method=" + router::QueryEscape(ctx.Query("method")),
                                      900);
  // Office is tested before the rendition, so `type=office` goes to the preview page whatever the
  // row's category.
  if (ctx.Query("type") == "office") {
    ctx.Redirect(302, OfficePreviewAddress(ctx, row->file_id, view));
    return;
  }
  if (TakesViewRendition(*row)) {
    ThumbJob job = RenditionJob(*row, "file", 1200, "view");
    drive::response::ContentResponse answer;
    try {
      answer = Getthumb(drive::request::Context().WithBaseURL(SiteBase(ctx)), job,
                        files::stores::drivecommon::ToDriveInfo(*drv));
    } catch (const std::exception& e) {
      // This request fails, but when the generation marked the row "unsupport", the next view
      // skips the rendition and redirects to the file itself.
      throw utils::HttpError("failed", std::string("view rendition of ") + file_id + ": " + e.what());
    }
    SendRendition(ctx, answer);
    return;
  }
  ctx.Redirect(302, view);
}

void GetFileDwon(router::Context& ctx) {
  const std::string file_id = ctx.Param("fileid");
  const std::int64_t owner = FileOwner(ctx, ctx.Query("shareid"), file_id, 404);
  auto row = files::tree::FindEntry(database::GetDB(), files::tree::Table::Files, file_id, owner);
  if (!row) {
    throw utils::HttpError(404, -1, "文件不存在",
                            "download: no file " + file_id + " of user " + std::to_string(owner));
  }
  // The drive isn't loaded here, as the delivery route does that. The link carries no `q`, so a
  // video is downloaded as stored and not transcoded.
  ctx.Redirect(302, SignedLink(ctx, "/getfile/" + PathSegment(row->file_id) + "?type=download", 900));
}

}  // namespace dravo::controller::apis::delivery
