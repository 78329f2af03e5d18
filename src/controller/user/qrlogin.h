#pragma once

namespace dravo::router {
class Context;
}

// Signing a browser in from a phone that is signed in: the browser registers a code and shows it
// as a QR image, the phone confirms the code with its own token, the browser's next poll gets a
// token for its own device (public routes).
namespace dravo::controller::user {

// POST /api/getloginqrcode
void GetLoginQrcoe(router::Context& c);
// POST /api/appqrlogin
void AppQrLogin(router::Context& c);
// POST /api/checkloginqrcode
void CheckLoginQrcoe(router::Context& c);

}  // namespace dravo::controller::user
