#pragma once

namespace dravo::router {
class Context;
}

// Shares of personal entries: creation and re-saving, the settings read, the owner's list and
// removal (user token, POST, JSON bodies).
namespace dravo::controller::apis {

void SetShare(router::Context& c);      // /api/file/setshare
void AppSetShare(router::Context& c);   // /api/file/appsetshare
void GetFileShare(router::Context& c);  // /api/file/getshare
void GetShareList(router::Context& c);  // /api/file/sharelist
void GetAppShareList(router::Context& c);  // /api/file/appsharelist
void ClearShare(router::Context& c);    // /api/file/clearshare
void DeleteShare(router::Context& c);   // /api/file/sharedelete
void DeleteShares(router::Context& c);  // /api/file/appdeleteshares

}  // namespace dravo::controller::apis
