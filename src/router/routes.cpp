// The route table: every route of the HTTP interface, its method, path, middleware chain and
// handler. To add a route, add one line in its group below and declare the handler in the
// header of its package.
#include "router/router.h"

#include "controller/install/install.h"
#include "controller/public/pages.h"
#include "router/assets.h"

namespace dravo::router {

namespace {
namespace pub = controller::pub;
namespace install = controller::install;
constexpr Chain Open = Chain::Open, User = Chain::User, Admin = Chain::Admin, UserAdmin = Chain::UserAdmin,
                Third = Chain::Third, Bapi = Chain::Bapi, Webdav = Chain::Webdav;
}  // namespace

const std::vector<Route>& RouteTable() {
  static const std::vector<Route> table = {
      // Engine root (CORS only). The fallback for every other path is pub::IndexAPI.
      {"GET", "/thirdapp", Open, pub::ThirdappAPI},
      {"GET", "/s", Open, pub::Sharepage},
      {"GET", "/s/:shareid", Open, pub::Sharepage},
      {"GET", "/initagents", Admin, install::InitAgents},
      {"GET", "/static/:filename", Open, pub::GetStaticFile},
      {"GET", "/assets/*filepath", Open, staticHandler},

      // "/wiki"

      // "/api/third" (partner middleware, first instance)

      // "/bapi", "/bapi/user", "/bapi/file" (partner middleware, second instance)

      // "/webdav" (WebDAVAuth)

      // "/d" (user token)

      // "/api" (its own routes, CORS only)
      {"POST", "/api/getbackground", Open, pub::GetBackground},
      {"POST", "/api/uploadbackground", Admin, pub::UploadBackground},
      {"POST", "/api/confirminstall", Open, install::ConfirmInstall},

      // "/api/callback"

      // "/api/notes", "/api/device", "/api/file", "/api/sync", "/api/album", "/api/tuchuang",
      // "/api/chat" (user token)

      // "/api/custom": its first route "/api/custom/getpayshareinstruction" is Open, the rest User.

      // "/api/library" (user token; "/api/library/list" and "/api/library/save" UserAdmin)

      // "/api/set", "/api/zarn", "/api/aria2" (administrator token)

      // "/api/llm" (user token), "/api/llmset" (administrator token)
  };
  (void)Third;
  (void)Bapi;
  (void)Webdav;
  (void)User;
  (void)UserAdmin;
  return table;
}

}  // namespace dravo::router
