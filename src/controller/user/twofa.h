#pragma once

#include <cstdint>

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

// Spends the account's time step of `unix_seconds`: true the first time, false when a code of
// that step was accepted before. In cluster mode the step is spent for the whole site, in the
// cache store; when the store cannot answer the code is refused as the server's failure
// (drive::cache::Unavailable), so that no server accepts a code that another one did.
bool ClaimCodeStep(int64_t uid, int64_t unix_seconds);

}  // namespace dravo::controller::user
