#pragma once

namespace dravo::router {
class Context;
}

// One-to-one chat between users: every message is stored as a sender copy and a recipient copy,
// each party keeps a list of conversations, friends (or the organisation's directory) decide who
// may be addressed, files are sent from the computer or the drive, and phones get a push. Every
// handler answers "没有开启即时通讯" first while `chat.enable` is off.
namespace dravo::controller::chat {

// Conversations and history (POST, JSON body).
void GetMsgList(router::Context& c);          // /api/chat/getmsglist
void GetChatMessageList(router::Context& c);  // /api/chat/getmessagelist
void SetMessageRead(router::Context& c);      // /api/chat/setmessageread
void DeleteChatMessage(router::Context& c);   // /api/chat/deletechatmessage
void GetTopSearch(router::Context& c);        // /api/chat/topsearchall
void DeleteMsginfo(router::Context& c);       // /api/chat/deletemsginfo
void ClearMsginfo(router::Context& c);        // /api/chat/clearmsginfo

// Friends and the directory (POST, JSON body).
void GetFriends(router::Context& c);            // /api/chat/getfriends
void GetBumenUsers(router::Context& c);         // /api/chat/getbumenusers
void SearchAddFriend(router::Context& c);       // /api/chat/searchaddfriend
void AddNewFriend(router::Context& c);          // /api/chat/addfriend
void ChangeAddFriendAgree(router::Context& c);  // /api/chat/changeaddfriend
void DeleteFriend(router::Context& c);          // /api/chat/deletefriend
void ClearFriend(router::Context& c);           // /api/chat/clearfriend

// Group chats (POST, JSON body; the group list takes none and answers while chat is off).
void GetChatGroupList(router::Context& c);  // /api/chat/getgrouplist
void AddChatGroup(router::Context& c);      // /api/chat/addgroupchat
void ChatGroupAddUser(router::Context& c);  // /api/chat/groupchatadduser
void GetGroupUsers(router::Context& c);     // /api/chat/getgroupusers
void ChangeGroupTitle(router::Context& c);  // /api/chat/changegrouptitle
void DeleteGroupUser(router::Context& c);   // /api/chat/deletegroupuser
void DeleteGroupUsers(router::Context& c);  // /api/chat/deletegroupusers
void TuichuChatGroup(router::Context& c);   // /api/chat/tuichugroup

// Group messages (POST, JSON body).
void GetGroupMessageList(router::Context& c);     // /api/chat/getgroupmessagelist
void DeleteGroupMsginfo(router::Context& c);      // /api/chat/deletegroupmsginfo
void ClearGroupMsginfo(router::Context& c);       // /api/chat/cleargroupmsginfo
void DeleteGroupChatMessage(router::Context& c);  // /api/chat/deletegroupchatmessage

// Chat files.
void UploadChatFile(router::Context& c);   // POST /api/chat/uploadchatfile (multipart form)
void SendWangpanFile(router::Context& c);  // POST /api/chat/sendwangpanfile
void GetChatFile(router::Context& c);      // GET /api/chat/file/:msgid[/:name]

// Group chat files: the same uploads, sends and delivery with a group for a partner; only members
// send and fetch.
void UploadGroupChatFile(router::Context& c);   // POST /api/chat/uploadgroupchatfile (multipart form)
void SendGroupWangpanFile(router::Context& c);  // POST /api/chat/sendgroupwangpanfile
void GetGroupChatFile(router::Context& c);      // GET /api/chat/groupfile/:msgid[/:name]

// POST /api/custom/setpushalias: switches phone pushes on for the signed-in user.
void SetPushAlias(router::Context& c);

// Hands the websocket's "chatmsg", "sendzhendong" and "chatgroupmsg" frames to the chat relay of the process's
// hub (called once at start-up).
void InstallRelay();

}  // namespace dravo::controller::chat
