#pragma once

namespace dravo::router {
class Context;
}

// The site's branding: the footer text, the footer links and the custom pictures in `assets`
// beside the executable, which the static-file route serves in place of the built-in ones.
namespace dravo::controller::user {

// POST /api/zarn/changecopyright: {"copyright": text}.
void ChangeCopyRight(router::Context& c);
// POST /api/zarn/savelinklist: [{"title", "uri"}, ...] replaces the footer links.
void SaveLinkList(router::Context& c);
// POST /api/zarn/uploaddiypic: multipart form with "leixing" ("favicon", "logobig", "logomin",
// "loginlogo") and the file part "file", which must be a picture by its first bytes.
void UploadDiyPic(router::Context& c);
// POST /api/file/getlinklist: the footer links (null when the settings never had a list).
void GetLinkList(router::Context& c);

}  // namespace dravo::controller::user
