#pragma once

namespace dravo::router {
class Context;
}

// The side menu, dashboard and feature flags of the signed-in user, and the outside sign-in
// providers of the login page.
namespace dravo::controller::user {

// POST /api/file/getsidelist
void GetSideList(router::Context& c);
// POST /api/file/getdashboard
void GetDashBoard(router::Context& c);
// POST /api/file/getauth
void GetFrontAuth(router::Context& c);
// POST /api/getthirdloginauth
void GetThirdLoginAuth(router::Context& c);

}  // namespace dravo::controller::user
