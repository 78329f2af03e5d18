#pragma once

namespace dravo::router {
class Context;
}

// Two-step sign-in codes of the signed-in user (user token).
namespace dravo::controller::user {

// POST /api/custom/get2faqrcode
void Get2FAqrcode(router::Context& c);
// POST /api/custom/confirm2facode
void Confirm2FACode(router::Context& c);
// POST /api/custom/close2facode
void Close2FAcode(router::Context& c);
// POST /api/custom/check2facode
void Check2FACode(router::Context& c);

}  // namespace dravo::controller::user
