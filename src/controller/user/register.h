#pragma once

namespace dravo::router {
class Context;
}

// Registration, e-mail codes and password reset (routes without a token).
namespace dravo::controller::user {

// POST /api/sendemailyanzhengma
void SendEmailCode(router::Context& c);
// POST /api/register
void Register(router::Context& c);
// POST /api/resetpassword
void ResetPassword(router::Context& c);

}  // namespace dravo::controller::user
