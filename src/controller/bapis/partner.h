#pragma once

namespace dravo::router {
class Context;
}

// The partner application's handlers: every route runs behind the partner middleware, which has
// verified the signature and left the application ("thirdapp") and the request ("postreq") in
// the context. Each acts for the user the request names in "uid".
namespace dravo::controller::bapis {

// Session check and the application's own check (session.cpp).
void CheckAuth(router::Context& c);   // /bapi/user/checkauth
void CheckToken(router::Context& c);  // /api/third/checktoken, /bapi/checktoken

// Users, tokens and project access (users.cpp).
void GetUserInfo(router::Context& c);      // /bapi/user/getuserinfo
void GetUserToken(router::Context& c);     // /bapi/user/getusertoken
void GetProjectToken(router::Context& c);  // /bapi/user/getprojecttoken
void CreateUser(router::Context& c);       // /bapi/user/createuser
void ChangePassword(router::Context& c);   // /bapi/user/changepassword
void GetUsedCapacity(router::Context& c);  // /bapi/user/getusedcapacity
void JoinProject(router::Context& c);      // /bapi/user/joinproject
void LeaveProject(router::Context& c);     // /bapi/user/leaveproject

// Project folders and the file list (folders.cpp).
void GetFilesList(router::Context& c);      // /bapi/file/getfilelist
void CreateFolder(router::Context& c);      // /bapi/file/createfolder
void DeleteFolder(router::Context& c);      // /bapi/file/deletefolder
void CancelBindFolder(router::Context& c);  // /bapi/file/cancelbindfolder

// Redeem codes and purchases the partner settled itself (grants.cpp).
void CheckCdKey(router::Context& c);    // /bapi/user/checkcdkey
void BuyStorage(router::Context& c);    // /bapi/user/buystorage
void BuyVipGroup(router::Context& c);   // /bapi/user/buyvip

}  // namespace dravo::controller::bapis
