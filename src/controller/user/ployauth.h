#pragma once

namespace dravo::router {
class Context;
}

// Signing a OneDrive or SharePoint storage policy in to its account: the administrator starts it,
// the identity platform sends the browser back with a code, the refresh token goes into the policy.
// Each sign-in carries a state of its own, tied to the policy and to the administrator's session
// that started it, and good for one callback.
namespace dravo::controller::user {

// POST /api/set/getployauth: the address to sign in at.
void GetPloyAuth(router::Context& c);
// GET /api/callback/onedrive/auth: the platform's return with "code" and "state".
void OneDriveAuthCallback(router::Context& c);

}  // namespace dravo::controller::user
