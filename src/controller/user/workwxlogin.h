#pragma once

namespace dravo::router {
class Context;
}

// Sign-in with a work-WeChat member identity, the binding of one to the signed-in account, and
// the desktop client's sign-in (public routes).
namespace dravo::controller::user {

// POST /api/wxworkjump
void WorkWxJump(router::Context& c);
// GET /checkworkwxlogin
void CheckWorkWxlogin(router::Context& c);
// GET /checkappworkwxlogin
void CheckAppWorkWxlogin(router::Context& c);

}  // namespace dravo::controller::user
