#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dravo::router {
class Context;
}

// What the browser loads before any JSON call: the entry, partner and share pages, pictures of
// the local `assets` folder, and the sign-in background.
namespace dravo::controller::pub {

// The fallback of the router (any method, any unmatched path): "index.html" and the hidden footer.
// To a browser without a session cookie the page also carries the answer of `SetSignedOutAnswer`.
void IndexAPI(router::Context& ctx);
// What the token check answers a request without a token; set once by the route table before the
// server listens (the token check lives with the account handlers, which stand on this module).
using SignedOutAnswer = nlohmann::json (*)(router::Context& ctx);
void SetSignedOutAnswer(SignedOutAnswer answer);
// GET /thirdapp.
void ThirdappAPI(router::Context& ctx);
// GET /s and GET /s/:shareid: "share.html" and the shown footer.
void Sharepage(router::Context& ctx);
// GET /static/:filename: the file of the local `assets` folder, else 302 to the built-in copy.
void GetStaticFile(router::Context& ctx);
// POST /api/getbackground: the sign-in background (administrator's picture or picture of the day).
void GetBackground(router::Context& ctx);
// POST /api/uploadbackground (administrator): stores the uploaded "file" as assets/background.jpg.
void UploadBackground(router::Context& ctx);

// The host of the picture-of-the-day service: the environment variable DRAVO_BING_HOST
// ("host" or "host:port"), else "cn.bing.com".
std::string BingHost();

}  // namespace dravo::controller::pub
