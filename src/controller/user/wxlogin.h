#pragma once

namespace dravo::router {
class Context;
}

// Sign-in with a WeChat identity through the open platform, and its binding to an account
// (public routes). A trip to WeChat is bound to the browser that began it.
namespace dravo::controller::user {

// GET /wechatlogin
void WechatLogin(router::Context& c);
// GET /checkwxlogin
void CheckWebWxlogin(router::Context& c);
// POST /api/confirmbinduser
void ConfirmBinduser(router::Context& c);

}  // namespace dravo::controller::user
