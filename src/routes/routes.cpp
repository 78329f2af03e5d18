// The route table: every route of the HTTP interface, its method, path, middleware chain and
// handler. To add a route, add one line in its group below and declare the handler in the
// header of its package.
#include "routes/router.h"

#include "controller/apis/album/album.h"
#include "controller/apis/aria2/aria2.h"
#include "controller/apis/delivery/delivery.h"
#include "controller/apis/files.h"
#include "controller/apis/library/library.h"
#include "controller/apis/paid/paid.h"
#include "controller/apis/share_admin.h"
#include "controller/apis/share_public.h"
#include "controller/apis/shares.h"
#include "controller/apis/sync/sync.h"
#include "controller/apis/tuchuang/routes/tuchuang.h"
#include "controller/apis/upload/routes/routes.h"
#include "controller/bapis/partner.h"
#include "controller/chat/chat.h"
#include "controller/davauth/accounts.h"
#include "controller/docs/docs.h"
#include "controller/install/install.h"
#include "controller/llmapi/llmapi.h"
#include "controller/public/pages.h"
#include "controller/user/allfiles.h"
#include "controller/user/backup.h"
#include "controller/user/branding.h"
#include "controller/user/devices.h"
#include "controller/user/drives.h"
#include "controller/user/groups.h"
#include "controller/user/login.h"
#include "controller/user/menus.h"
#include "controller/user/notices.h"
#include "controller/user/ployauth.h"
#include "controller/user/ploys.h"
#include "controller/user/profile.h"
#include "controller/user/qrlogin.h"
#include "controller/user/register.h"
#include "controller/user/scan.h"
#include "controller/user/servers.h"
#include "controller/user/settings.h"
#include "controller/user/storageproblems.h"
#include "controller/user/twofa.h"
#include "controller/user/update.h"
#include "controller/user/users.h"
#include "controller/user/workwxlogin.h"
#include "controller/user/wxlogin.h"
#include "controller/webdav/serve.h"
#include "controller/ws/page/wspage.h"
#include "router/assets.h"

namespace dravo::routes {

namespace {
namespace pub = controller::pub;
namespace install = controller::install;
namespace user = controller::user;
namespace apis = controller::apis;
namespace delivery = controller::apis::delivery;
namespace chat = controller::chat;
namespace llm = controller::llmapi;
namespace paid = controller::apis::paid;
namespace tc = controller::apis::tuchuang;
namespace docs = controller::docs;
namespace aria2 = controller::apis::aria2;
namespace bapis = controller::bapis;
namespace sync = controller::apis::sync;
// Short names for the rows below. The chain is a row's access rule: behind Open no token is
// checked, so a handler there must ask for whatever proof it needs. Admin looks up the whole
// lower-cased path in the user's rules, so a route with a path value needs AdminKeyed:
// "/api/set/preview/abc" is looked up as "api/set/preview", while Admin would look for
// "api/set/preview/abc". A GET route that changes data behind an administrator token belongs under
// AdminAction, which does not accept the token from a cookie.
constexpr Chain Open = Chain::Open, User = Chain::User, Admin = Chain::Admin, AdminAction = Chain::AdminAction,
                AdminKeyed = Chain::AdminKeyed, UserAdmin = Chain::UserAdmin,
                Third = Chain::Third, Bapi = Chain::Bapi, Webdav = Chain::Webdav;
// The body limit of the forms anyone may send before signing in: sign-in, registration, codes,
// installation.
constexpr std::size_t kForm = 8u << 10;
// The album completion carries the cover picture as Base64 text.
constexpr std::size_t kAlbumCover = 8u << 20;
}  // namespace

// The path of a User row also decides what a project token may do there. UserAuthorizator refuses
// such a token outside "/api/file/". A row under that prefix is open to a grant that is neither
// "readonly" nor "nodelete" unless kOwnerOnly lists it; those two grants need the key in kReadonly
// or kNodelete. "/api/file/down/:fileid/:name" has the key "api/file/down", which is in both;
// "api/file/delete" is in neither. Parameter names count too: ConfineToProject finds entries by
// names such as "fileid" and "shareid", so a renamed parameter would escape its check.
const std::vector<Route>& RouteTable() {
  // Built on the first call and kept until the program ends. The fields of a row are method, path,
  // chain, handler and body limit; a row that leaves out the last gets 0, the context's default.
  // kForm is 8 << 10 = 8192 bytes and kAlbumCover 8 << 20 = 8388608 bytes. Write method lists
  // without blanks, as they are split only at the commas. Where two paths share a handler, such as
  // "/api/file/albumcomplateupload" and "/api/album/complateupload", each row carries its own
  // chain and limit, so a change to one must be repeated in the other.
  static const std::vector<Route> table = {
      // Engine root (CORS only). The fallback for every other path is pub::IndexAPI.
      {"GET", "/thirdapp", Open, pub::ThirdappAPI},
      {"GET", "/s", Open, pub::Sharepage},
      {"GET", "/s/:shareid", Open, pub::Sharepage},
      {"GET", "/p/:shareid", Open, apis::GetPublicShare},
      {"GET", "/p/:shareid/:name", Open, apis::GetPublicShare},
      {"GET", "/sdown/:shareid/:fileid/:name", Open, apis::ShareFileDown},
      {"GET", "/sview/:shareid/:fileid/:name", Open, apis::ShareFileView},
      {"GET", "/sthumb/:shareid/:fileid/:name", Open, apis::ShareFileThumb},
      {"GET,HEAD", "/tc/:tcsn", Open, tc::GetPublicTuchuang},
      {"GET,HEAD", "/tc/:tcsn/:name", Open, tc::GetPublicTuchuang},
      {"GET", "/initagents", AdminAction, install::InitAgents},
      {"GET", "/wechatlogin", Open, user::WechatLogin},
      {"GET", "/checkwxlogin", Open, user::CheckWebWxlogin},
      {"GET", "/checkworkwxlogin", Open, user::CheckWorkWxlogin},
      {"GET", "/checkappworkwxlogin", Open, user::CheckAppWorkWxlogin},
      {"GET", "/static/:filename", Open, pub::GetStaticFile},
      {"PUT", "/putfiletest", Open, apis::PutFileTest},
      {"POST", "/api/callback/onedrive/finish/:fileid", Open, controller::apis::upload::OneDriveFinishCallback},
      {"POST", "/api/callback/oss/:cachekey", Open, controller::apis::upload::AliossCallback},
      {"GET", "/assets/*filepath", Open, router::staticHandler},
      {"GET", "/testbackup", Open, user::Testbackup},
      {"GET", "/officepreview", Open, docs::GetOfficePreview},
      {"GET", "/officesharepreview", Open, docs::GetOfficeSharePreview},
      {"GET", "/chatofficepreview", Open, docs::GetChatOfficePreview},
      {"GET", "/testhash", Open, docs::TestHash},

      // "/wiki"
      {"GET", "/wiki/", Open, docs::Index},
      {"GET", "/wiki/:alias", Open, docs::Index},
      {"GET", "/wiki/:alias/:fileid", Open, docs::Index},
      {"POST", "/wiki/:alias/getinfo", Open, docs::GetWikiInfo, kForm},
      {"POST", "/wiki/:alias/checklogin", Open, docs::Checklogin, kForm},
      {"POST", "/wiki/:alias/getmenus", Open, docs::GetWikiMenus, kForm},
      {"POST", "/wiki/:alias/getitem", Open, docs::GetDocItem, kForm},

      // "/api/third" (partner middleware, first instance)
      {"POST", "/api/third/checktoken", Third, bapis::CheckToken},

      // "/bapi", "/bapi/user", "/bapi/file" (partner middleware, second instance)
      {"POST", "/bapi/checktoken", Bapi, bapis::CheckToken},
      {"POST", "/bapi/user/checkauth", Bapi, bapis::CheckAuth},
      {"POST", "/bapi/user/getuserinfo", Bapi, bapis::GetUserInfo},
      {"POST", "/bapi/user/getusertoken", Bapi, bapis::GetUserToken},
      {"POST", "/bapi/user/getprojecttoken", Bapi, bapis::GetProjectToken},
      {"POST", "/bapi/user/createuser", Bapi, bapis::CreateUser},
      {"POST", "/bapi/user/changepassword", Bapi, bapis::ChangePassword},
      {"POST", "/bapi/user/getusedcapacity", Bapi, bapis::GetUsedCapacity},
      {"POST", "/bapi/user/joinproject", Bapi, bapis::JoinProject},
      {"POST", "/bapi/user/leaveproject", Bapi, bapis::LeaveProject},
      {"POST", "/bapi/user/checkcdkey", Bapi, bapis::CheckCdKey},
      {"POST", "/bapi/user/buystorage", Bapi, bapis::BuyStorage},
      {"POST", "/bapi/user/buyvip", Bapi, bapis::BuyVipGroup},
      {"POST", "/bapi/file/getfilelist", Bapi, bapis::GetFilesList},
      {"POST", "/bapi/file/createfolder", Bapi, bapis::CreateFolder},
      {"POST", "/bapi/file/deletefolder", Bapi, bapis::DeleteFolder},
      {"POST", "/bapi/file/cancelbindfolder", Bapi, bapis::CancelBindFolder},
      {"POST", "/bapi/user/getstoragelist", Bapi, paid::GetStorageList},
      {"POST", "/bapi/user/getviplist", Bapi, paid::GetVipList},

      // "/webdav" (WebDAVAuth); MKCOL, LOCK, UNLOCK, PROPPATCH, COPY and MOVE only below "/webdav/"
      {"GET,POST,PUT,PATCH,HEAD,OPTIONS,DELETE,CONNECT,TRACE,PROPFIND", "/webdav", Webdav, controller::webdav::ServeWebDAV},
      {"GET,POST,PUT,PATCH,HEAD,OPTIONS,DELETE,CONNECT,TRACE,PROPFIND,MKCOL,LOCK,UNLOCK,PROPPATCH,COPY,MOVE", "/webdav/*path",
       Webdav, controller::webdav::ServeWebDAV},

      // "/d" (user token)
      {"GET,HEAD", "/d/albumthumb/:fileid", User, apis::AlbumThumb},
      {"GET,HEAD", "/d/albumview/:fileid", User, apis::AlbumView},

      {"GET", "/ws", Open, controller::ws::WsPage},

      // Signed delivery (the signature is the only authority) and transcoded videos.
      {"GET,HEAD", "/getfile/:fileid", Open, delivery::GetAuthFile},
      {"GET,HEAD", "/getfile/:fileid/:name", Open, delivery::GetAuthFile},
      {"GET,HEAD", "/getlibfile/:fileid", Open, delivery::GetAuthLibFile},
      {"GET,HEAD", "/getlibfile/:fileid/:name", Open, delivery::GetAuthLibFile},
      {"GET,HEAD", "/videotmp/:fileid/:name", Open, delivery::GetVideoTmp},

      // "/api" (its own routes, CORS only)
      {"POST", "/api/getbackground", Open, pub::GetBackground},
      {"POST", "/api/uploadbackground", Admin, pub::UploadBackground},
      {"POST", "/api/confirminstall", Open, install::ConfirmInstall, kForm},
      {"POST", "/api/sendemailyanzhengma", Open, user::SendEmailCode, kForm},
      {"POST", "/api/register", Open, user::Register, kForm},
      {"POST", "/api/resetpassword", Open, user::ResetPassword, kForm},
      {"POST", "/api/checktoken", Open, user::CheckToken, kForm},
      {"POST", "/api/checklogin", Open, user::Checklogin, kForm},
      {"POST", "/api/getloginqrcode", Open, user::GetLoginQrcoe, kForm},
      {"POST", "/api/appqrlogin", Open, user::AppQrLogin, kForm},
      {"POST", "/api/checkloginqrcode", Open, user::CheckLoginQrcoe, kForm},
      {"POST", "/api/confirmbinduser", Open, user::ConfirmBinduser, kForm},
      {"POST", "/api/wxworkjump", Open, user::WorkWxJump, kForm},
      {"POST", "/api/getdomaincode", Open, user::GetDomainCode},
      {"POST", "/api/getcaptcha", Open, user::GetCaptcha, kForm},
      {"POST", "/api/getthirdloginauth", Open, user::GetThirdLoginAuth, kForm},
      {"POST", "/api/checksharepasscode", Open, apis::CheckSharePasscode, kForm},
      {"POST", "/api/getshare", Open, apis::GetFrontShareInfo, kForm},
      {"POST", "/api/presdown/:shareid/:fileid", Open, apis::ShareFilePreDown, kForm},
      {"POST", "/api/addreport", Open, apis::AddNewReport, kForm},
      {"POST", "/api/getpaylist", Open, paid::GetPaylist, kForm},
      {"POST", "/notify/alipaynotify", Open, paid::AlipayNotify},
      {"POST", "/notify/wechatpaynotify", Open, paid::WxpayNotify},
      {"GET", "/notify/yipaynotify", Open, paid::YipayNotify},
      {"POST", "/notify/alipaysharenotify", Open, paid::AlipayShareNotify},
      {"POST", "/notify/wechatpaysharenotify", Open, paid::WxpayShareNotify},
      {"GET", "/notify/yipaysharenotify", Open, paid::YipayShareNotify},
      {"POST", "/api/shareprepay", Open, paid::SharePrePay, kForm},
      {"POST", "/api/checksharepaystatus", Open, paid::CheckSharePaystatus, kForm},
      {"POST", "/api/custom/getpayshareinstruction", Open, paid::GetPayShareInstruction, kForm},

      // "/api/callback"
      {"GET", "/api/callback/onedrive/auth", Open, user::OneDriveAuthCallback},
      {"POST", "/api/callback/onlyofficesave", Open, apis::OnlyofficeSave},

      // "/api/notes", "/api/device", "/api/file", "/api/sync", "/api/album", "/api/tuchuang",
      // "/api/chat" (user token)
      {"POST", "/api/notes/list", User, docs::GetNotesList},
      {"POST", "/api/notes/savenote", User, docs::SaveNote},
      {"POST", "/api/notes/deletenote", User, docs::DeleteNote},
      {"POST", "/api/device/getdevicelist", User, user::GetDeviceList},
      {"POST", "/api/device/deletedevice", User, user::DeleteDevice},
      {"POST", "/api/file/getauth", User, user::GetFrontAuth},
      {"POST", "/api/file/getsidelist", User, user::GetSideList},
      {"POST", "/api/file/getdashboard", User, user::GetDashBoard},
      {"POST", "/api/file/getfolderlist", User, apis::GetFilesFolderList},
      {"POST", "/api/file/list", User, apis::GetFilesList},
      {"POST", "/api/file/getdownlist", User, apis::GetFilesDownList},
      {"POST", "/api/file/search", User, apis::GetSearchList},
      {"POST", "/api/file/favlist", User, apis::GetFavotiteList},
      {"POST", "/api/file/get", User, apis::GetFilesInfo},
      {"POST", "/api/file/getwebdavlist", User, controller::davauth::GetWebdavList},
      {"POST", "/api/file/addwebdav", User, controller::davauth::AddWebdav},
      {"POST", "/api/file/delwebdav", User, controller::davauth::DeleteWebdav},
      {"POST", "/api/file/changewebdavpass", User, controller::davauth::ChangeWebdavPass},
      {"POST", "/api/file/getdrivelist", User, apis::GetDriveList},
      {"POST", "/api/file/getstoragedetails", User, apis::GetStorageDetails},
      {"POST", "/api/file/rename", User, apis::Rename},
      {"POST", "/api/file/filesmoveto", User, apis::FilesMoveTo},
      {"POST", "/api/file/restore", User, apis::Restore},
      {"POST", "/api/file/zhuancun", User, apis::FilesZhuancun},
      {"POST", "/api/file/setfavorite", User, apis::SetFavorite},
      {"POST", "/api/file/delete", User, apis::DeleteFiles},
      {"POST", "/api/file/truedelete", User, apis::TrueDeleteFiles},
      {"POST", "/api/file/cleartrash", User, apis::ClearTrash},
      {"POST", "/api/file/create", User, apis::CreateFiles},
      {"POST", "/api/file/uploadchunkv2", User, apis::UploadChunkv2},
      {"PUT", "/api/file/putfilechunk", User, apis::PutFileChunk},
      {"POST", "/api/file/complateuploadv2", User, apis::ComplateUploadv2},
      {"POST", "/api/file/addnewfile", User, apis::AddNewFile},
      {"POST", "/api/file/saveeditor", User, apis::SaveFileEditor, router::Context::kLargeJsonLimit},
      {"POST", "/api/file/uploadonedrive", User, controller::apis::upload::UploadOneDriveFile},
      {"POST", "/api/file/uploadossfile", User, controller::apis::upload::UploadOssFile},
      {"POST", "/api/file/jieyafiles", User, apis::SetJieyaFiles},
      {"POST", "/api/file/yasuofiles", User, apis::SetYasuoFiles},
      {"POST", "/api/file/setshare", User, apis::SetShare},
      {"POST", "/api/file/appsetshare", User, apis::AppSetShare},
      {"POST", "/api/file/getshare", User, apis::GetFileShare},
      {"POST", "/api/file/sharelist", User, apis::GetShareList},
      {"POST", "/api/file/appsharelist", User, apis::GetAppShareList},
      {"POST", "/api/file/clearshare", User, apis::ClearShare},
      {"POST", "/api/file/sharedelete", User, apis::DeleteShare},
      {"POST", "/api/file/appdeleteshares", User, apis::DeleteShares},
      {"POST", "/api/file/getpubliclink", User, apis::GetPublicLinks},
      {"POST", "/api/file/sharetome", User, apis::GetShareTome},
      {"GET", "/api/file/sharedown/:shareid/:fileid/:name", User, apis::GetShareFileDwon},
      {"POST", "/api/file/getpublicuserlist", User, user::GetPublicUserList},
      {"POST", "/api/file/getpublicgroup", User, user::GetPublicGroupList},
      {"POST", "/api/file/getusedcapacity", User, user::GetUsedCapacity},
      {"POST", "/api/file/changedriveinfo", User, user::ChangeDriveInfo},
      {"POST", "/api/file/getlinklist", User, user::GetLinkList},
      {"GET", "/api/file/thumb/:fileid", User, delivery::GetFileThumb},
      {"GET", "/api/file/view/:fileid", User, delivery::GetFileView},
      {"GET", "/api/file/view/:fileid/:name", User, delivery::GetFileView},
      {"GET", "/api/file/down/:fileid", User, delivery::GetFileDwon},
      {"GET", "/api/file/down/:fileid/:name", User, delivery::GetFileDwon},
      {"POST", "/api/file/checkupdate", User, user::CheckUpdate},
      {"POST", "/api/file/checkappupdate", User, user::CheckAppUpdate},
      {"POST", "/api/file/getstoragelist", User, paid::GetStorageList},
      {"POST", "/api/file/getviplist", User, paid::GetVipList},
      {"POST", "/api/file/prepay", User, paid::PrePay},
      {"POST", "/api/file/repayorder", User, paid::RePayOrder},
      {"POST", "/api/file/cancelpayorder", User, paid::CancelPayOrder},
      {"POST", "/api/file/checkpaystatus", User, paid::CheckPayStatus},
      {"POST", "/api/file/getpayorder", User, paid::GetPayOrders},
      {"POST", "/api/file/getpaylist", User, paid::GetPaylist},
      {"POST", "/api/file/checkcdkey", User, paid::CheckCdkey},

      // "/api/chat": one-to-one conversations, friends and chat files.
      {"POST", "/api/chat/getmsglist", User, chat::GetMsgList},
      {"POST", "/api/chat/getmessagelist", User, chat::GetChatMessageList},
      {"POST", "/api/chat/setmessageread", User, chat::SetMessageRead},
      {"POST", "/api/chat/deletechatmessage", User, chat::DeleteChatMessage},
      {"POST", "/api/chat/topsearchall", User, chat::GetTopSearch},
      {"POST", "/api/chat/deletemsginfo", User, chat::DeleteMsginfo},
      {"POST", "/api/chat/clearmsginfo", User, chat::ClearMsginfo},
      {"POST", "/api/chat/getfriends", User, chat::GetFriends},
      {"POST", "/api/chat/getbumenusers", User, chat::GetBumenUsers},
      {"POST", "/api/chat/searchaddfriend", User, chat::SearchAddFriend},
      {"POST", "/api/chat/addfriend", User, chat::AddNewFriend},
      {"POST", "/api/chat/changeaddfriend", User, chat::ChangeAddFriendAgree},
      {"POST", "/api/chat/deletefriend", User, chat::DeleteFriend},
      {"POST", "/api/chat/clearfriend", User, chat::ClearFriend},
      {"POST", "/api/chat/getgrouplist", User, chat::GetChatGroupList},
      {"POST", "/api/chat/addgroupchat", User, chat::AddChatGroup},
      {"POST", "/api/chat/groupchatadduser", User, chat::ChatGroupAddUser},
      {"POST", "/api/chat/getgroupusers", User, chat::GetGroupUsers},
      {"POST", "/api/chat/changegrouptitle", User, chat::ChangeGroupTitle},
      {"POST", "/api/chat/deletegroupuser", User, chat::DeleteGroupUser},
      {"POST", "/api/chat/deletegroupusers", User, chat::DeleteGroupUsers},
      {"POST", "/api/chat/tuichugroup", User, chat::TuichuChatGroup},
      {"POST", "/api/chat/getgroupmessagelist", User, chat::GetGroupMessageList},
      {"POST", "/api/chat/deletegroupmsginfo", User, chat::DeleteGroupMsginfo},
      {"POST", "/api/chat/cleargroupmsginfo", User, chat::ClearGroupMsginfo},
      {"POST", "/api/chat/deletegroupchatmessage", User, chat::DeleteGroupChatMessage},
      {"POST", "/api/chat/uploadchatfile", User, chat::UploadChatFile},
      {"POST", "/api/chat/sendwangpanfile", User, chat::SendWangpanFile},
      {"GET,HEAD", "/api/chat/file/:msgid", User, chat::GetChatFile},
      {"GET,HEAD", "/api/chat/file/:msgid/:name", User, chat::GetChatFile},
      {"POST", "/api/chat/uploadgroupchatfile", User, chat::UploadGroupChatFile},
      {"POST", "/api/chat/sendgroupwangpanfile", User, chat::SendGroupWangpanFile},
      {"GET,HEAD", "/api/chat/groupfile/:msgid", User, chat::GetGroupChatFile},
      {"GET,HEAD", "/api/chat/groupfile/:msgid/:name", User, chat::GetGroupChatFile},
      // Albums, under "/api/file" and "/api/album".
      {"POST", "/api/file/albumcreate", User, apis::AlbumCreate},
      {"POST", "/api/album/create", User, apis::AlbumCreate},
      {"POST", "/api/file/albumuploadchunk", User, apis::AlbumUploadChunk},
      {"POST", "/api/album/uploadchunk", User, apis::AlbumUploadChunk},
      {"PUT", "/api/file/putalbumchunk", User, apis::PutAlbumChunk},
      {"PUT", "/api/album/putchunk", User, apis::PutAlbumChunk},
      {"POST", "/api/file/albumcomplateupload", User, apis::AlbumComplateUpload, kAlbumCover},
      {"POST", "/api/album/complateupload", User, apis::AlbumComplateUpload, kAlbumCover},
      {"POST", "/api/file/getalbumlist", User, apis::GetAlbumList},
      {"POST", "/api/album/getlist", User, apis::GetAlbumListV2},
      {"POST", "/api/file/deletealbums", User, apis::DeleteAlbums},
      {"POST", "/api/album/delete", User, apis::DeleteAlbums},
      {"POST", "/api/file/albumtruedelete", User, apis::TrueDeleteAlbums},
      {"POST", "/api/album/truedelete", User, apis::TrueDeleteAlbums},
      {"POST", "/api/file/clearalbumtrash", User, apis::AlbumClearTrash},
      {"POST", "/api/album/cleartrash", User, apis::AlbumClearTrash},
      {"POST", "/api/file/albumrestore", User, apis::AlbumRestore},
      {"POST", "/api/album/restore", User, apis::AlbumRestore},
      {"POST", "/api/album/getdevicelist", User, apis::GetAlbumDeviceList},
      {"POST", "/api/album/getgrouplist", User, apis::GetAlbumGroupList},
      {"POST", "/api/album/savegroup", User, apis::SaveAlbumGroup},
      {"POST", "/api/album/delgroup", User, apis::DelAlbumGroup},
      {"POST", "/api/album/addtogroup", User, apis::AddAlbumToGroup},
      {"POST", "/api/album/removefromgroup", User, apis::RemoveAlbumFromGroup},
      // Image hosting.
      {"POST", "/api/tuchuang/gettuchuanglist", User, tc::GetTuchuangList},
      {"POST", "/api/tuchuang/savetuchuang", User, tc::SaveTuchuang},
      {"POST", "/api/tuchuang/settuchuangdef", User, tc::SetTuchuangDef},
      {"POST", "/api/tuchuang/deltuchuang", User, tc::DeleteTuchuang},
      {"POST", "/api/tuchuang/settuchuangoutput", User, tc::SetTuchuangOutput},
      {"POST", "/api/tuchuang/createfile", User, tc::CreateTuchuangFile},
      {"POST", "/api/tuchuang/uploadfilechunk", User, tc::UploadTuchuangFileChunk},
      {"PUT", "/api/tuchuang/putfilechunk", User, tc::PutTuchuangFileChunk},
      {"POST", "/api/tuchuang/complatefileupload", User, tc::ComplateTuchuangFileUpload},
      {"POST", "/api/tuchuang/gettuchuangfile", User, tc::GetTuchuangFiles},
      {"POST", "/api/tuchuang/deletefiles", User, tc::DeleteTuchuangFiles},
      {"POST", "/api/tuchuang/getgrouplist", User, tc::GetTuchuangGroupList},
      {"POST", "/api/tuchuang/savegroup", User, tc::SaveTuchuangGroup},
      {"POST", "/api/tuchuang/delgroup", User, tc::DelTuchuangGroup},
      {"POST", "/api/tuchuang/addtogroup", User, tc::AddTuchuangToGroup},
      {"POST", "/api/tuchuang/removefromgroup", User, tc::RemoveTuchuangFromGroup},

      // "/api/custom": its first route "/api/custom/getpayshareinstruction" is Open, the rest User.
      {"POST", "/api/custom/get2faqrcode", User, user::Get2FAqrcode},
      {"POST", "/api/custom/confirm2facode", User, user::Confirm2FACode},
      {"POST", "/api/custom/close2facode", User, user::Close2FAcode},
      {"POST", "/api/custom/check2facode", User, user::Check2FACode},
      {"POST", "/api/custom/sendmailcode", User, user::SendAuthEmailCode},
      {"POST", "/api/custom/setbankfields", User, user::SetBankFields},
      {"POST", "/api/custom/getsharepaylist", User, paid::GetSharepayList},
      {"POST", "/api/custom/shenqingtixian", User, paid::ShenqingTixian},
      {"POST", "/api/custom/getjiesuanlist", User, paid::GetUserJiesuanList},
      {"POST", "/api/custom/changepassword", User, user::ChangeAuthPassword},
      {"PUT", "/api/custom/uploadavatar", User, user::UploadAvatar},
      {"POST", "/api/custom/changepass", User, user::ChangePassword},
      {"POST", "/api/custom/setpushalias", User, chat::SetPushAlias},

      // "/api/library" (user token; "/api/library/list" and "/api/library/save" UserAdmin)
      {"POST", "/api/library/setshare", User, apis::LibrarySetShare},
      {"POST", "/api/library/saomiaolibrary", User, apis::SaomiaoLibrary},
      {"POST", "/api/library/appsetshare", User, apis::AppLibrarySetShare},
      {"POST", "/api/library/getshare", User, apis::LibraryGetFileShare},
      {"POST", "/api/library/clearshare", User, apis::LibraryClearShare},
      {"POST", "/api/library/sharedelete", User, apis::LibraryDeleteShare},
      {"POST", "/api/library/getlibauthlist", User, apis::GetLibraryAuthList},
      {"POST", "/api/library/addlibauth", User, apis::AddLibraryAuth},
      {"POST", "/api/library/dellibauth", User, apis::DelLibraryAuth},
      {"POST", "/api/library/zhuanrang", User, apis::ZhuanrangLib},
      {"POST", "/api/library/list", UserAdmin, apis::GetLibraryList},
      {"POST", "/api/library/getinfo", User, apis::GetLibraryInfo},
      {"POST", "/api/library/save", UserAdmin, apis::SaveLibraryInfo},
      {"POST", "/api/library/update", User, apis::UpdateLibraryInfo},
      {"POST", "/api/library/delete", User, apis::DeleteLibrary},
      {"POST", "/api/library/filelist", User, apis::GetLibraryFileList},
      {"POST", "/api/library/getdownlist", User, apis::GetLibraryFileDownList},
      {"POST", "/api/library/getfileinfo", User, apis::GetLibraryFileInfo},
      {"POST", "/api/library/createfolder", User, apis::LibraryFileCreateFolder},
      {"POST", "/api/library/addnewfile", User, apis::AddLibNewFile},
      {"POST", "/api/library/renamefile", User, apis::LibraryFileRename},
      {"POST", "/api/library/deletefiles", User, apis::LibraryDeleteFiles},
      {"POST", "/api/library/restore", User, apis::LibraryFilesRestore},
      {"POST", "/api/library/truedelete", User, apis::LibraryTrueDeleteFiles},
      {"POST", "/api/library/cleartrash", User, apis::LibraryClearTrash},
      {"POST", "/api/library/setfavorite", User, apis::LibrarySetFavorite},
      {"POST", "/api/library/filesmoveto", User, apis::LibraryFilesMoveTo},
      {"POST", "/api/library/libfilesmoveto", User, apis::LibraryFilesMoveToNew},
      {"POST", "/api/library/createfile", User, apis::LibraryCreateFiles},
      {"POST", "/api/library/uploadchunk", User, apis::LibraryUploadChunk},
      {"PUT", "/api/library/putfilechunk", User, apis::PutFileChunk},
      {"POST", "/api/library/complateupload", User, apis::LibraryComplateUpload},
      {"POST", "/api/library/uploadonedrive", User, controller::apis::upload::LibraryUploadOneDriveFile},
      {"POST", "/api/library/saveeditor", User, apis::LibrarySaveFileEditor, router::Context::kLargeJsonLimit},
      {"GET", "/api/library/thumb/:fileid", User, apis::GetLibraryFileThumb},
      {"GET", "/api/library/view/:fileid", User, apis::GetLibraryFileView},
      {"GET", "/api/library/view/:fileid/:name", User, apis::GetLibraryFileView},
      {"GET", "/api/library/down/:fileid", User, apis::GetLibraryFileDwon},
      {"GET", "/api/library/down/:fileid/:name", User, apis::GetLibraryFileDwon},
      {"POST", "/api/library/getpubliclink", User, apis::GetLibraryPublicLinks},

      // "/api/sync" (user token): the desktop sync client
      {"POST", "/api/sync/createfolder", User, sync::CreateSyncFolder},
      {"POST", "/api/sync/createfile", User, sync::CreateSyncFile},
      {"POST", "/api/sync/uploadfilechunk", User, sync::UploadSyncFileChunk},
      {"POST", "/api/sync/complatefileupload", User, sync::ComplateSyncFileUpload},
      {"POST", "/api/sync/deletefile", User, sync::DeleteSyncFiles},
      {"POST", "/api/sync/createlibfolder", User, sync::CreateSyncLibFolder},
      {"POST", "/api/sync/createlibfile", User, sync::CreateSyncLibFile},
      {"POST", "/api/sync/uploadlibfilechunk", User, sync::UploadSyncLibFileChunk},
      {"POST", "/api/sync/complatelibfileupload", User, sync::ComplateSyncLibFileUpload},
      {"POST", "/api/sync/deletelibfile", User, sync::DeleteSyncLibFiles},

      // "/api/set", "/api/zarn", "/api/aria2" (administrator token)
      {"POST", "/api/set/getuserlist", Admin, user::GetUserList},
      {"POST", "/api/set/saomiaofile", Admin, user::SaomiaoFile},
      {"POST", "/api/set/adduser", Admin, user::AddUser},
      {"POST", "/api/set/deluser", Admin, user::DelUser},
      {"POST", "/api/set/getpublicuserlist", Admin, user::GetPublicUserList},
      {"POST", "/api/set/getgrouplist", Admin, user::GetGroupList},
      {"POST", "/api/set/savegroup", Admin, user::SaveGroup},
      {"POST", "/api/set/delgroup", Admin, user::DelGroup},
      {"POST", "/api/set/getaccesslist", Admin, user::GetAccessList},
      {"POST", "/api/set/setaccess", Admin, user::SetAccess},
      {"POST", "/api/set/getpublicgroup", Admin, user::GetPublicGroupList},
      {"POST", "/api/set/getploylist", Admin, user::GetPloyList},
      {"POST", "/api/set/saveploy", Admin, user::SavePloy},
      {"POST", "/api/set/setploydef", Admin, user::SetPloyDef},
      {"POST", "/api/set/delploy", Admin, user::DelPloy},
      {"POST", "/api/set/resetploythumb", Admin, user::ResetPloyThumb},
      {"POST", "/api/set/getpublicploy", Admin, user::GetPublicPloyList},
      {"POST", "/api/set/getployauth", Admin, user::GetPloyAuth},
      {"POST", "/api/set/getdrivelist", Admin, user::GetDriveList},
      {"POST", "/api/set/getdriveadditionlist", Admin, user::GetDriveAdditionList},
      {"POST", "/api/set/savedrive", Admin, user::SaveDrive},
      {"POST", "/api/set/deldrive", Admin, user::DelDrive},
      {"POST", "/api/set/allfilelist", Admin, user::GetAllFileList},
      {"GET", "/api/set/preview/:fileid", AdminKeyed, user::GetAllFilePreview},
      {"POST", "/api/set/setting", Admin, user::GetSettings},
      {"POST", "/api/set/savesetting", Admin, user::SaveSettings},
      {"POST", "/api/set/getserverlist", Admin, user::GetServerList},
      {"POST", "/api/set/getstorageproblemlist", Admin, user::GetStorageProblemList},
      {"POST", "/api/set/delstorageproblem", Admin, user::DelStorageProblem},
      {"POST", "/api/zarn/getset", Admin, user::ZarnGetSet},
      {"POST", "/api/zarn/saveset", Admin, user::ZarnSaveSet},
      {"POST", "/api/zarn/savereferer", Admin, user::ZarnSaveReferer},
      {"POST", "/api/zarn/getnoticelist", Admin, user::ZarnGetNoticeList},
      {"POST", "/api/zarn/savenotice", Admin, user::ZarnSaveNotice},
      {"POST", "/api/zarn/delnotice", Admin, user::ZarnDelNotice},
      {"POST", "/api/zarn/changecopyright", Admin, user::ChangeCopyRight},
      {"POST", "/api/zarn/savelinklist", Admin, user::SaveLinkList},
      {"POST", "/api/zarn/uploaddiypic", Admin, user::UploadDiyPic},
      {"POST", "/api/zarn/getaria2list", Admin, aria2::ZarnGetAria2List},
      {"POST", "/api/zarn/savearia2", Admin, aria2::ZarnSaveAria2},
      {"POST", "/api/zarn/delaria2", Admin, aria2::ZarnDelAria2},
      {"POST", "/api/zarn/connectaria2", Admin, aria2::ZarnConnectAria2},
      {"POST", "/api/aria2/add", Admin, aria2::AddNewDownload},
      {"POST", "/api/aria2/list", Admin, aria2::GetAria2List},
      {"POST", "/api/aria2/testaria2", Admin, aria2::TestAria2Rpc},
      {"POST", "/api/aria2/setstart", Admin, aria2::SetAria2Start},
      {"POST", "/api/aria2/setpause", Admin, aria2::SetAria2Pause},
      {"POST", "/api/aria2/setcancel", Admin, aria2::SetAria2Cancel},
      {"POST", "/api/aria2/selectfiles", Admin, aria2::SetAria2Select},
      {"POST", "/api/aria2/retryzhuancun", Admin, aria2::RetryAria2Zhuancun},
      {"POST", "/api/set/backup", Admin, user::GetBackupList},
      {"POST", "/api/set/addbackup", Admin, user::AddBackup},
      {"POST", "/api/set/huifubackup", Admin, user::HuifuBackup},
      {"POST", "/api/set/delbackup", Admin, user::DelBackup},
      {"GET", "/api/set/downloadbackup", Admin, user::DownloadBackup},
      {"POST", "/api/set/downloadupdate", Admin, user::DownloadUpdate},
      {"POST", "/api/set/share", Admin, apis::GetAllShare},
      {"POST", "/api/set/cancelshare", Admin, apis::CancelShare},
      {"POST", "/api/set/docs", Admin, docs::GetDocset},
      {"POST", "/api/set/savedocs", Admin, docs::SaveDocset},
      {"POST", "/api/set/deldocs", Admin, docs::DelDocset},
      {"POST", "/api/zarn/getreportlist", Admin, apis::ZarnGetReportList},
      {"POST", "/api/zarn/savereport", Admin, apis::ZarnSaveReport},
      {"POST", "/api/zarn/delreport", Admin, apis::ZarnDelReport},
      {"POST", "/api/zarn/getpublicrongliang", Admin, paid::GetPublicRongliangList},
      {"POST", "/api/zarn/getronglianglist", Admin, paid::ZarnGetRongliangList},
      {"POST", "/api/zarn/saverongliang", Admin, paid::ZarnSaveRongliang},
      {"POST", "/api/zarn/delrongliang", Admin, paid::ZarnDelRongliang},
      {"POST", "/api/zarn/getpublicvipgroup", Admin, paid::GetPublicVipList},
      {"POST", "/api/zarn/getviplist", Admin, paid::ZarnGetVipList},
      {"POST", "/api/zarn/savevip", Admin, paid::ZarnSaveVip},
      {"POST", "/api/zarn/delvip", Admin, paid::ZarnDelVip},
      {"POST", "/api/zarn/saveorder", Admin, paid::ZarnSaveOrder},
      {"POST", "/api/zarn/delorder", Admin, paid::ZarnDelOrder},
      {"POST", "/api/zarn/getorderlist", Admin, paid::ZarnGetOrderList},
      {"POST", "/api/zarn/getcdkeylist", Admin, paid::ZarnGetCdkeyList},
      {"POST", "/api/zarn/savecdkey", Admin, paid::ZarnSaveCdkey},
      {"POST", "/api/zarn/delcdkey", Admin, paid::ZarnDelCdkey},
      {"POST", "/api/zarn/setpayshareinstruction", Admin, paid::SetPayShareInstr},
      {"POST", "/api/zarn/getsharepay", Admin, paid::GetSharePaylist},
      {"POST", "/api/zarn/getsharepayjiesuan", Admin, paid::GetSharePayJiesuanlist},
      {"POST", "/api/zarn/setjiesuan", Admin, paid::SetSharePayJiesuan},
      {"POST", "/api/zarn/getpay", Admin, paid::ZarnGetPay},
      {"POST", "/api/zarn/changepaystatus", Admin, paid::ZarnChangePayStatus},
      {"POST", "/api/zarn/savepay", Admin, paid::ZarnSavePay},

      // "/api/llm" (user token), "/api/llmset" (administrator token)
      {"POST", "/api/llm/response", User, llm::GetLLmResponse},
      {"POST", "/api/llm/generatetitle", User, llm::LLmGenerateTitle},
      {"POST", "/api/llm/getdefaultmodel", User, llm::GetDefModel},
      {"POST", "/api/llm/getassistantlist", User, llm::GetLLmAssistantList},
      {"POST", "/api/llm/getmodelslist", User, llm::GetLLmModelsList},
      {"POST", "/api/llm/getassistanttopics", User, llm::GetLLmAssistantTopics},
      {"POST", "/api/llm/gettopic", User, llm::GetLLmTopicInfo},
      {"POST", "/api/llm/changemsgmodel", User, llm::ChangeLLmMsgModel},
      {"POST", "/api/llm/getmessagelist", User, llm::GetLLmMessageList},
      {"POST", "/api/llm/newassistant", User, llm::AddNewLLmAssistant},
      {"POST", "/api/llm/newtopic", User, llm::NewLLmTopic},
      {"POST", "/api/llm/deleteassistant", User, llm::DelLLmAssistant},
      {"POST", "/api/llm/deletetopic", User, llm::DelLLmTopic},
      {"POST", "/api/llm/deletemessage", User, llm::DelLLmMessage},
      {"POST", "/api/llm/cleartopicmessage", User, llm::ClearLLmTopicMessage},
      {"POST", "/api/llm/saveassistant", User, llm::SaveLLmAssistant},
      {"POST", "/api/llm/savetopictitle", User, llm::ChangeLLmTopicTitle},
      {"POST", "/api/llm/getagentgrouplist", User, llm::GetLLmAgentGroupList},
      {"POST", "/api/llm/getagentlist", User, llm::GetLLmAgetnList},
      {"POST", "/api/llm/addagent", User, llm::AddLLmAgent},
      {"POST", "/api/llm/saveagent", User, llm::SaveLLmAgent},
      {"POST", "/api/llm/addagentbyassistant", User, llm::AddLLmAgentByAssistant},
      {"POST", "/api/llm/deleteagent", User, llm::DelLLmAgent},
      {"POST", "/api/llmset/getproviderlist", Admin, llm::GetLLmProviderList},
      {"POST", "/api/llmset/saveproviders", Admin, llm::SaveLLmProviders},
      {"POST", "/api/llmset/delprovider", Admin, llm::DeleteLLmProvider},
      {"POST", "/api/llmset/getmodellist", Admin, llm::GetLLmSetModelList},
      {"POST", "/api/llmset/getllmmodels", Admin, llm::GetLLmModelsV2},
      {"POST", "/api/llmset/addmodel", Admin, llm::AddLLmSetProviderModel},
      {"POST", "/api/llmset/updatemodel", Admin, llm::UpdateLLmSetProviderModel},
      {"POST", "/api/llmset/delmodel", Admin, llm::DelLLmSetProviderModel},
      {"POST", "/api/llmset/getllmset", Admin, llm::GetLLmSetDetail},
      {"POST", "/api/llmset/changellmset", Admin, llm::ChangeLLmSet},
  };
  // Callers get a reference to the one static table, not a copy. It is const and never grows, so
  // references to its rows stay valid, and the method and path views point at string literals.
  return table;
}

}  // namespace dravo::routes
