#pragma once

namespace dravo::router {
class Context;
}

// The signed-in user's password, payout details and picture, and the image captcha.
namespace dravo::controller::user {

// POST /api/custom/sendmailcode
void SendAuthEmailCode(router::Context& c);
// POST /api/custom/setbankfields
void SetBankFields(router::Context& c);
// POST /api/custom/changepassword
void ChangeAuthPassword(router::Context& c);
// PUT /api/custom/uploadavatar
void UploadAvatar(router::Context& c);
// POST /api/getcaptcha
void GetCaptcha(router::Context& c);

// Largest avatar picture accepted, in bytes.
inline constexpr unsigned kAvatarLimit = 5u << 20;

}  // namespace dravo::controller::user
