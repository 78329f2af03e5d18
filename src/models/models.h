#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "controller/database/database.h"

// The shared records: one per table, with the JSON keys and row columns equal to the column names.
// Beside the columns, records carry values joined from other tables or worked out by handlers.
// JSON forms: integer columns listed as text travel as JSON strings; keys marked "left out when
// empty" are dropped from the JSON when zero, false or empty; lists with nothing in them are null.
// Reading JSON leaves keys that are absent or null at their current value and throws
// nlohmann::json::exception on a value of the wrong type.
namespace dravo::models {

// JSON text held as it is and written out as JSON (null when empty).
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
};

// The JSON in `options` of dravo_ploy: `def`, `capacity` and `unit` always written, the others
// left out when empty.
struct PolyOption {
  int64_t def = 0;
  std::string capacity;
  std::string unit;
  std::string token;
  std::vector<std::string> file_type;
  std::string mimetype;
  std::string od_redirect;
  std::string od_proxy;
  std::string od_driver;
  std::string region;
  std::string server_side_endpoint;
};

// The JSON in `modeloptions` and in `options` of dravo_llm_set.
struct LLmModelOptions {
  double temperature = 0;
  double top_p = 0;
  double frequency_penalty = 0;
  double presence_penalty = 0;
  int64_t max_tokens = 0;
  int64_t historylen = 0;
  bool enable_top_p = false;
  bool enable_temperature = false;
};

// The JSON in `metrics` of dravo_llm_message; zero values are left out.
struct LLmMetrics {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t time_completion_millsec = 0;
  int64_t time_first_token_millsec = 0;
  int64_t time_thinking_millsec = 0;
};

// Prices of a language model.
struct LLmModelPrice {
  double input_per_million_tokens = 0;
  double output_per_million_tokens = 0;
  std::string currencySymbol;
};

// A listed backup archive (`id` 1 for the newest).
struct Backup {
  int64_t id = 0;
  int64_t addtime = 0;
  std::string version;
  std::string sqltype;
};

// The sign-in request.
struct Login {
  std::string username;
  std::string password;
  std::string deviceid;
  std::string devicename;
  std::string devicearch;
  std::string verify;
  std::string type;
};

// The sign-in request that binds a pending WeChat identity to an account.
struct BindLogin {
  std::string username;
  std::string password;
  std::string codekey;
  std::string deviceid;
  std::string devicename;
  std::string devicearch;
  std::string verify;
};

struct Expired {  // dravo_expired
  int64_t id = 0;
  int64_t uid = 0;
  int64_t driveid = 0;
  int64_t groupid = 0;
  int64_t capacity = 0;
  int64_t addtime = 0;
  int64_t endtime = 0;
  int64_t leixing = 0;
  int64_t status = 0;
  std::string username;
};

struct Users {  // dravo_users
  int64_t id = 0;
  std::string workwxuserid;
  std::string username;
  std::string nickname;
  std::string email;
  std::string mobile;
  std::string password;
  std::string avatar;
  int64_t regtime = 0;
  int64_t lastlogintime = 0;
  int64_t status = 0;
  int64_t login = 0;
  double amount = 0;
  int64_t twofa = 0;
  std::string twofatoken;
  std::string bankname;
  std::string account;
  std::vector<std::string> groupids;
  std::string groupname;
  int64_t localcapacity = 0;
  int64_t capacity = 0;
  bool isvip = false;
  int64_t expire = 0;
  int64_t ployid = 0;
  std::string unit;
};

struct AuthGroup {  // dravo_auth_group
  int64_t id = 0;
  int64_t pid = 0;
  std::string title;
  int64_t status = 0;
  std::string rules;
  int64_t level = 0;
  std::string path;
  std::vector<AuthGroup> children;
};

struct AuthRule {  // dravo_auth_rule
  int64_t id = 0;
  int64_t pid = 0;
  std::string title;
  std::string backpath;
  std::string frontpath;
  int64_t status = 0;
  int64_t sort = 0;
  int64_t isshow = 0;
  std::string icon;
  bool onselect = false;
  std::vector<AuthRule> children;
  std::string key;
  int64_t level = 0;
};

struct LLmModels {  // dravo_llm_models
  int64_t id = 0;
  int64_t uid = 0;
  std::string provider;
  std::string name;
  std::string title;
  std::string group;
  int64_t addtime = 0;
  int64_t textdelta = 0;
  std::string capabilities;
  std::string providertitle;
  std::string pricestr;
  LLmModelPrice price;
  LLmModelOptions options;
};

struct LLmMessageBlocks {  // dravo_llm_message_blocks
  int64_t id = 0;
  int64_t uid = 0;
  int64_t messageid = 0;
  std::string msgtype;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  int64_t addtime = 0;
  int64_t status = 0;
  std::string fileid;
  std::string filename;
  std::string fileuri;
  int64_t filesize = 0;
  std::string fileext;
  std::string filetype;
  std::string username;
  std::string avatar;
  std::string role;
};

struct LLmAgent {  // dravo_llm_agent
  int64_t id = 0;
  int64_t uid = 0;
  std::string title;
  std::string description;
  std::optional<std::string> prompt;
  std::string emoji;
  int64_t modelid = 0;
  std::string modeloptions;
  int64_t addtime = 0;
  int64_t sort = 0;
  int64_t status = 0;
  std::string username;
  LLmModels model;
  std::vector<std::string> group;
};

struct AuthFolder {  // dravo_auth_folder
  int64_t id = 0;
  int64_t uid = 0;
  std::string fileid;
  int64_t addtime = 0;
  std::string auth;
};

struct Device {  // dravo_device
  int64_t id = 0;
  int64_t uid = 0;
  std::string deviceid;
  int64_t addtime = 0;
  std::string name;
  std::string leixing;
  std::string arch;
  int64_t lasttime = 0;
};

struct UserLdap {  // dravo_user_ldap
  int64_t id = 0;
  int64_t uid = 0;
  std::string uname;
  std::string email;
  std::string dn;
  int64_t addtime = 0;
};

struct Ploy {  // dravo_ploy
  int64_t id = 0;
  std::string title;
  std::string name;
  int64_t status = 0;
  int64_t addtime = 0;
  std::string path;
  std::string region;
  std::string endpoint;
  std::string accesskeyid;
  std::string accesskeysecret;
  std::string bucket;
  std::string domain;
  std::string alc;
  std::string options;
  std::string odredirect;
  std::string oddriver;
  int64_t thumb = 0;
  int64_t forcepathstyle = 0;
  int64_t disablessl = 0;
  std::string onedrivetype;
  PolyOption optionsfmt;
};

struct Drive {  // dravo_drive
  int64_t id = 0;
  int64_t uid = 0;
  int64_t ployid = 0;
  std::string name;
  std::string type;
  std::string addby;
  int64_t capacity = 0;
  int64_t addtime = 0;
  int64_t addition = 0;
  int64_t used = 0;
  int64_t def = 0;
  std::string username;
  std::string ployname;
  std::string path;
  std::string region;
  std::string endpoint;
  std::string accesskeyid;
  std::string accesskeysecret;
  std::string bucket;
  std::string domain;
  std::string alc;
  int64_t thumb = 0;
  std::string odredirect;
  std::string oddriver;
  int64_t forcepathstyle = 0;
  int64_t disablessl = 0;
  std::vector<Expired> expired;
};

struct Files {  // dravo_files and dravo_libfiles
  int64_t id = 0;
  int64_t uid = 0;
  int64_t drive_id = 0;
  std::string file_id;
  std::string p_file_id;
  std::string name;
  std::string file_extension;
  int64_t addtime = 0;
  int64_t updatetime = 0;
  int64_t status = 0;
  std::string category;
  std::string content_hash;
  std::string content_hash_name;
  std::string content_type;
  std::string download_url;
  int64_t size = 0;
  std::string thumbnail;
  std::string type;
  std::string url;
  std::string labels;
  std::string path;
  int64_t deep = 0;
  int64_t special = 0;
  int64_t public_ = 0;
  int64_t share = 0;
  int64_t favorite = 0;
  std::string object;
  int64_t libid = 0;
  std::string uname;
  std::string libname;
  std::string objectid;
  std::string cover;
};

struct Webdav {  // dravo_webdav
  int64_t id = 0;
  int64_t uid = 0;
  int64_t driveid = 0;
  std::string fileid;
  std::string path;
  std::string password;
  int64_t addtime = 0;
  std::string name;
  std::string drivename;
  std::string drivetype;
  std::string webdavpath;
};

struct Share {  // dravo_share
  int64_t id = 0;
  int64_t uid = 0;
  int64_t libid = 0;
  int64_t drive_id = 0;
  std::string share_id;
  std::string file_id;
  std::string userid;
  std::string groupid;
  int64_t paydownload = 0;
  double amount = 0;
  int64_t downlimit = 0;
  int64_t canpreview = 0;
  int64_t sharetime = 0;
  int64_t endtime = 0;
  int64_t youxiaoqi = 0;
  int64_t linkshare = 0;
  std::string passcode;
  int64_t useuser = 0;
  int64_t usegroup = 0;
  int64_t hasview = 0;
  int64_t hasdown = 0;
  std::string libname;
  std::string p_file_id;
  std::string name;
  int64_t size = 0;
  std::string type;
  std::string category;
  std::string object;
  std::string file_extension;
  std::string content_hash;
  std::string username;
  std::string groupname;
  std::string drivename;
  int64_t ployid = 0;
  std::string ployname;
  std::string ploytype;
  std::string cover;
  std::string thumbnail;
  std::string fpath;
  // The addressees as the lists answer them: [{"id","title"}...] and [{"id","username"}...];
  // null when left empty.
  RawJson groups;
  RawJson users;
};

struct Report {  // dravo_report
  int64_t id = 0;
  int64_t uid = 0;
  std::string fileid;
  int64_t shareid = 0;
  int64_t leixing = 0;
  std::string content;
  int64_t addtime = 0;
  int64_t status = 0;
  std::string username;
  std::string filename;
  std::string filetype;
  std::string category;
  std::string file_extension;
  int64_t size = 0;
  int64_t libid = 0;
};

struct Library {  // dravo_library
  int64_t id = 0;
  int64_t uid = 0;
  std::string name;
  std::string path;
  int64_t addtime = 0;
  int64_t status = 0;
  int64_t ployid = 0;
  std::string type;
  std::string mname;
  std::string ployname;
  bool cansetauth = false;
  bool candelete = false;
  bool canupdate = false;
  bool cansaomiao = false;
  bool canmove = false;
  bool canuploadfile = false;
  bool cancreatefolder = false;
  bool canrenamefile = false;
  bool candeletefile = false;
  bool candownloadfile = false;
  int64_t publicalc = 0;
};

struct LibAuth {  // dravo_auth_lib
  int64_t id = 0;
  int64_t libid = 0;
  int64_t uid = 0;
  int64_t groupid = 0;
  int64_t addtime = 0;
  int64_t auth = 0;
  std::string uname;
  std::string avatar;
  std::string groupname;
};

struct Album {  // dravo_album
  int64_t id = 0;
  int64_t uid = 0;
  int64_t drive_id = 0;
  std::string deviceid;
  std::string file_id;
  std::string cover;
  std::string path;
  std::string name;
  std::string extension;
  std::string filehash;
  std::string videoDuration;
  int64_t resourceSize = 0;
  std::string thumbPath;
  std::string originalPath;
  int64_t creationDate = 0;
  std::string resourceType;
  std::string localIdentifier;
  int64_t backup = 0;
  int64_t status = 0;
  int64_t leixing = 0;
  std::string pfileid;
};

struct AlbumGroup {  // dravo_album_group
  int64_t id = 0;
  int64_t pid = 0;
  int64_t uid = 0;
  std::string title;
  int64_t addtime = 0;
  int64_t sort = 0;
  std::string path;
};

struct Tuchuang {  // dravo_tuchuang
  int64_t id = 0;
  int64_t uid = 0;
  std::string title;
  int64_t driveid = 0;
  std::string folderid;
  int64_t addtime = 0;
  int64_t def = 0;
  std::string drivename;
  std::string foldername;
  std::optional<std::string> folderpath;
};

struct TuchuangFile {  // dravo_tuchuangfile
  int64_t id = 0;
  int64_t uid = 0;
  int64_t tcid = 0;
  std::string sn;
  std::string file_id;
  std::string name;
  int64_t addtime = 0;
  int64_t hasview = 0;
};

struct TuchuangGroup {  // dravo_tuchuang_group
  int64_t id = 0;
  int64_t uid = 0;
  int64_t pid = 0;
  std::string title;
  int64_t addtime = 0;
  int64_t sort = 0;
  std::string path;
};

struct Download {  // dravo_download
  int64_t id = 0;
  int64_t uid = 0;
  int64_t driveid = 0;
  int64_t status = 0;
  int64_t type = 0;
  std::string src;
  int64_t totalsize = 0;
  int64_t downloadedsize = 0;
  std::string gid;
  int64_t speed = 0;
  std::string parent;
  std::string attrs;
  std::string error;
  std::string pfileid;
  std::string dst;
  int64_t addtime = 0;
  int64_t updatetime = 0;
  int64_t zcstatus = 0;
  double zcpersent = 0;
  int64_t aid = 0;
  std::string drivename;
  Users users;
  RawJson statusinfo;
};

struct Aria2list {  // dravo_aria2
  int64_t id = 0;
  std::string title;
  std::string token;
  std::string address;
  std::string port;
  int64_t online = 0;
  int64_t fuzai = 0;
  std::string msg;
  std::string version;
};

struct ChatFriends {  // dravo_chat_friends
  int64_t id = 0;
  int64_t uid = 0;
  int64_t friendid = 0;
  int64_t addtime = 0;
  std::string username;
  std::string avatar;
  std::string friendname;
  std::string friendavatar;
  bool online = false;
  bool isfriend = false;
  std::vector<std::string> groupids;
};

struct ChatFriendsRecord {  // dravo_chat_friends_record
  int64_t id = 0;
  int64_t uid = 0;
  int64_t fromuid = 0;
  int64_t addtime = 0;
  int64_t status = 0;
  std::string username;
  std::string avatar;
  std::string fromname;
  std::string fromavatar;
};

struct ChatGroup {  // dravo_chat_group
  int64_t id = 0;
  int64_t uid = 0;
  std::string title;
  int64_t addtime = 0;
  std::string username;
  std::string avatar;
};

struct ChatGroupUser {  // dravo_chat_group_user
  int64_t id = 0;
  int64_t groupid = 0;
  int64_t uid = 0;
  int64_t addtime = 0;
  std::string username;
  std::string avatar;
};

struct ChatGroupMessage {  // dravo_chat_group_message
  int64_t id = 0;
  int64_t groupid = 0;
  int64_t uid = 0;
  std::string msgtype;
  std::string fileuri;
  std::string fileid;
  std::string filename;
  int64_t filesize = 0;
  std::string message;
  int64_t addtime = 0;
  int64_t recenttime = 0;
  int64_t hasread = 0;
  std::string extension;
  std::string username;
  std::string avatar;
};

struct ChatMessage {  // dravo_chat_message
  int64_t id = 0;
  int64_t pid = 0;
  int64_t uid = 0;
  int64_t friendid = 0;
  int64_t fromuid = 0;
  int64_t touid = 0;
  std::string msgtype;
  std::string fileuri;
  std::string fileid;
  std::string filename;
  int64_t filesize = 0;
  std::string message;
  int64_t addtime = 0;
  int64_t recenttime = 0;
  int64_t hasread = 0;
  std::string extension;
  std::string username;
  std::string avatar;
  std::string friendname;
  std::string friendavatar;
  std::string fromname;
  std::string fromavatar;
  std::string toname;
  std::string toavatar;
  int64_t count = 0;
};

struct ChatMsglist {  // dravo_chat_msglist
  int64_t id = 0;
  int64_t uid = 0;
  int64_t touid = 0;
  int64_t addtime = 0;
  int64_t recenttime = 0;
  int64_t leixing = 0;
  std::string username;
  std::string avatar;
  std::string toname;
  std::string toavatar;
  bool online = false;
  std::string recentmsg;
  int64_t hasnew = 0;
};

struct LLmProviders {  // dravo_llm_providers
  int64_t id = 0;
  int64_t uid = 0;
  std::string name;
  std::string title;
  std::string type;
  std::string domain;
  std::string apikey;
  std::string apipath;
  std::string defpath;
  int64_t status = 0;
  int64_t issystem = 0;
  int64_t addtime = 0;
  int64_t sort = 0;
  bool enabled = false;
  std::vector<LLmModels> models;
};

struct LLmSetDetail {  // dravo_llm_set
  int64_t id = 0;
  std::string label;
  std::string value;
  std::optional<std::string> options;
  std::optional<LLmModelOptions> optionsfmt;
};

struct LLmAssistant {  // dravo_llm_assistant
  int64_t id = 0;
  int64_t uid = 0;
  std::string title;
  std::string description;
  std::optional<std::string> prompt;
  std::string emoji;
  int64_t modelid = 0;
  std::string modeloptions;
  int64_t defmodelid = 0;
  int64_t addtime = 0;
  int64_t edittime = 0;
  int64_t status = 0;
  std::string leixing;
  std::string username;
  LLmModels model;
  LLmModels defmodel;
};

struct LLmAgentGroup {  // dravo_llm_agent_group
  int64_t id = 0;
  std::string emoji;
  std::string title;
  int64_t agentcount = 0;
  int64_t sort = 0;
  std::vector<LLmAgent> agents;
};

struct LLmMsgList {  // dravo_llm_msglist
  int64_t id = 0;
  int64_t uid = 0;
  int64_t assistantid = 0;
  std::string assistantname;
  int64_t modelid = 0;
  std::string title;
  int64_t addtime = 0;
  int64_t edittime = 0;
  int64_t sort = 0;
  std::string username;
  std::string avatar;
  LLmModels model;
};

struct LLmMessage {  // dravo_llm_message
  int64_t id = 0;
  int64_t pid = 0;
  int64_t msgid = 0;
  int64_t uid = 0;
  std::string role;
  int64_t assistantid = 0;
  std::string assistantname;
  int64_t modelid = 0;
  std::string mentions;
  std::string usage;
  std::string metricsstr;
  int64_t addtime = 0;
  std::string username;
  std::string avatar;
  LLmModels model;
  std::vector<LLmMessageBlocks> blocks;
  LLmMetrics metrics;
};

struct Capacitypack {  // dravo_capacitypack
  int64_t id = 0;
  std::string title;
  int64_t expire = 0;
  int64_t size = 0;
  double price = 0;
  int64_t addtime = 0;
  int64_t ployid = 0;
  int64_t status = 0;
  std::string ployname;
  std::string ploytype;
};

struct Vipgroup {  // dravo_vipgroup
  int64_t id = 0;
  std::string title;
  int64_t groupid = 0;
  int64_t expire = 0;
  double price = 0;
  std::string content;
  int64_t addtime = 0;
  int64_t status = 0;
  int64_t tuijian = 0;
  int64_t ployid = 0;
  int64_t size = 0;
  std::string groupname;
  std::string ployname;
  std::string ploytype;
};

struct Cdkey {  // dravo_cdkey
  int64_t id = 0;
  std::string sn;
  int64_t cpid = 0;
  int64_t vipid = 0;
  int64_t addtime = 0;
  int64_t useby = 0;
  int64_t usetime = 0;
  int64_t status = 0;
  std::string cpname;
  std::string vipname;
  std::string usebyname;
};

struct Order {  // dravo_order
  int64_t id = 0;
  int64_t uid = 0;
  std::string sn;
  int64_t leixing = 0;
  int64_t cpid = 0;
  int64_t vipid = 0;
  int64_t cdkeyid = 0;
  double amount = 0;
  int64_t addtime = 0;
  int64_t paytime = 0;
  std::string paytype;
  std::string traceno;
  int64_t status = 0;
  std::string subject;
  std::string username;
  std::string cpname;
  std::string vipname;
};

struct Sharepay {  // dravo_sharepay
  int64_t id = 0;
  int64_t uid = 0;
  int64_t suid = 0;
  std::string sn;
  int64_t sid = 0;
  double daozhang = 0;
  double amount = 0;
  int64_t addtime = 0;
  int64_t paytime = 0;
  std::string paytype;
  std::string traceno;
  int64_t status = 0;
  std::string subject;
  std::string browserid;
  int64_t jsid = 0;
  std::string username;
  std::string susername;
};

struct SharepayJiesuan {  // dravo_sharepay_jiesuan
  int64_t id = 0;
  int64_t uid = 0;
  int64_t mid = 0;
  double amount = 0;
  int64_t addtime = 0;
  int64_t jiesuantime = 0;
  int64_t status = 0;
  std::string bankname;
  std::string account;
  std::string remark;
  std::string username;
  std::string mname;
};

struct Notice {  // dravo_notice
  int64_t id = 0;
  int64_t uid = 0;
  std::string title;
  std::string content;
  int64_t addtime = 0;
  int64_t status = 0;
  std::string username;
  std::string addtimefmt;
};

struct Notes {  // dravo_notes
  int64_t id = 0;
  int64_t uid = 0;
  std::string title;
  std::string content;
  int64_t addtime = 0;
  int64_t edittime = 0;
  int64_t feel = 0;
  std::string feeling;
  std::string weather;
  std::string addtimefmt;
};

struct Fields {  // dravo_fields
  int64_t id = 0;
  std::string field;
  std::string value;
  int64_t addtime = 0;
};

// JSON and row mapping of every record above.
void to_json(nlohmann::json& j, const PolyOption& r);
void from_json(const nlohmann::json& j, PolyOption& r);
void FromRow(const controller::database::Row& row, PolyOption& r);
void to_json(nlohmann::json& j, const LLmModelOptions& r);
void from_json(const nlohmann::json& j, LLmModelOptions& r);
void FromRow(const controller::database::Row& row, LLmModelOptions& r);
void to_json(nlohmann::json& j, const LLmMetrics& r);
void from_json(const nlohmann::json& j, LLmMetrics& r);
void FromRow(const controller::database::Row& row, LLmMetrics& r);
void to_json(nlohmann::json& j, const LLmModelPrice& r);
void from_json(const nlohmann::json& j, LLmModelPrice& r);
void FromRow(const controller::database::Row& row, LLmModelPrice& r);
void to_json(nlohmann::json& j, const Backup& r);
void from_json(const nlohmann::json& j, Backup& r);
void FromRow(const controller::database::Row& row, Backup& r);
void to_json(nlohmann::json& j, const Login& r);
void from_json(const nlohmann::json& j, Login& r);
void FromRow(const controller::database::Row& row, Login& r);
void to_json(nlohmann::json& j, const BindLogin& r);
void from_json(const nlohmann::json& j, BindLogin& r);
void FromRow(const controller::database::Row& row, BindLogin& r);
void to_json(nlohmann::json& j, const Expired& r);
void from_json(const nlohmann::json& j, Expired& r);
void FromRow(const controller::database::Row& row, Expired& r);
void to_json(nlohmann::json& j, const Users& r);
void from_json(const nlohmann::json& j, Users& r);
void FromRow(const controller::database::Row& row, Users& r);
void to_json(nlohmann::json& j, const AuthGroup& r);
void from_json(const nlohmann::json& j, AuthGroup& r);
void FromRow(const controller::database::Row& row, AuthGroup& r);
void to_json(nlohmann::json& j, const AuthRule& r);
void from_json(const nlohmann::json& j, AuthRule& r);
void FromRow(const controller::database::Row& row, AuthRule& r);
void to_json(nlohmann::json& j, const LLmModels& r);
void from_json(const nlohmann::json& j, LLmModels& r);
void FromRow(const controller::database::Row& row, LLmModels& r);
void to_json(nlohmann::json& j, const LLmMessageBlocks& r);
void from_json(const nlohmann::json& j, LLmMessageBlocks& r);
void FromRow(const controller::database::Row& row, LLmMessageBlocks& r);
void to_json(nlohmann::json& j, const LLmAgent& r);
void from_json(const nlohmann::json& j, LLmAgent& r);
void FromRow(const controller::database::Row& row, LLmAgent& r);
void to_json(nlohmann::json& j, const AuthFolder& r);
void from_json(const nlohmann::json& j, AuthFolder& r);
void FromRow(const controller::database::Row& row, AuthFolder& r);
void to_json(nlohmann::json& j, const Device& r);
void from_json(const nlohmann::json& j, Device& r);
void FromRow(const controller::database::Row& row, Device& r);
void to_json(nlohmann::json& j, const UserLdap& r);
void from_json(const nlohmann::json& j, UserLdap& r);
void FromRow(const controller::database::Row& row, UserLdap& r);
void to_json(nlohmann::json& j, const Ploy& r);
void from_json(const nlohmann::json& j, Ploy& r);
void FromRow(const controller::database::Row& row, Ploy& r);
void to_json(nlohmann::json& j, const Drive& r);
void from_json(const nlohmann::json& j, Drive& r);
void FromRow(const controller::database::Row& row, Drive& r);
void to_json(nlohmann::json& j, const Files& r);
void from_json(const nlohmann::json& j, Files& r);
void FromRow(const controller::database::Row& row, Files& r);
void to_json(nlohmann::json& j, const Webdav& r);
void from_json(const nlohmann::json& j, Webdav& r);
void FromRow(const controller::database::Row& row, Webdav& r);
void to_json(nlohmann::json& j, const Share& r);
void from_json(const nlohmann::json& j, Share& r);
void FromRow(const controller::database::Row& row, Share& r);
void to_json(nlohmann::json& j, const Report& r);
void from_json(const nlohmann::json& j, Report& r);
void FromRow(const controller::database::Row& row, Report& r);
void to_json(nlohmann::json& j, const Library& r);
void from_json(const nlohmann::json& j, Library& r);
void FromRow(const controller::database::Row& row, Library& r);
void to_json(nlohmann::json& j, const LibAuth& r);
void from_json(const nlohmann::json& j, LibAuth& r);
void FromRow(const controller::database::Row& row, LibAuth& r);
void to_json(nlohmann::json& j, const Album& r);
void from_json(const nlohmann::json& j, Album& r);
void FromRow(const controller::database::Row& row, Album& r);
void to_json(nlohmann::json& j, const AlbumGroup& r);
void from_json(const nlohmann::json& j, AlbumGroup& r);
void FromRow(const controller::database::Row& row, AlbumGroup& r);
void to_json(nlohmann::json& j, const Tuchuang& r);
void from_json(const nlohmann::json& j, Tuchuang& r);
void FromRow(const controller::database::Row& row, Tuchuang& r);
void to_json(nlohmann::json& j, const TuchuangFile& r);
void from_json(const nlohmann::json& j, TuchuangFile& r);
void FromRow(const controller::database::Row& row, TuchuangFile& r);
void to_json(nlohmann::json& j, const TuchuangGroup& r);
void from_json(const nlohmann::json& j, TuchuangGroup& r);
void FromRow(const controller::database::Row& row, TuchuangGroup& r);
void to_json(nlohmann::json& j, const Download& r);
void from_json(const nlohmann::json& j, Download& r);
void FromRow(const controller::database::Row& row, Download& r);
void to_json(nlohmann::json& j, const Aria2list& r);
void from_json(const nlohmann::json& j, Aria2list& r);
void FromRow(const controller::database::Row& row, Aria2list& r);
void to_json(nlohmann::json& j, const ChatFriends& r);
void from_json(const nlohmann::json& j, ChatFriends& r);
void FromRow(const controller::database::Row& row, ChatFriends& r);
void to_json(nlohmann::json& j, const ChatFriendsRecord& r);
void from_json(const nlohmann::json& j, ChatFriendsRecord& r);
void FromRow(const controller::database::Row& row, ChatFriendsRecord& r);
void to_json(nlohmann::json& j, const ChatGroup& r);
void from_json(const nlohmann::json& j, ChatGroup& r);
void FromRow(const controller::database::Row& row, ChatGroup& r);
void to_json(nlohmann::json& j, const ChatGroupUser& r);
void from_json(const nlohmann::json& j, ChatGroupUser& r);
void FromRow(const controller::database::Row& row, ChatGroupUser& r);
void to_json(nlohmann::json& j, const ChatGroupMessage& r);
void from_json(const nlohmann::json& j, ChatGroupMessage& r);
void FromRow(const controller::database::Row& row, ChatGroupMessage& r);
void to_json(nlohmann::json& j, const ChatMessage& r);
void from_json(const nlohmann::json& j, ChatMessage& r);
void FromRow(const controller::database::Row& row, ChatMessage& r);
void to_json(nlohmann::json& j, const ChatMsglist& r);
void from_json(const nlohmann::json& j, ChatMsglist& r);
void FromRow(const controller::database::Row& row, ChatMsglist& r);
void to_json(nlohmann::json& j, const LLmProviders& r);
void from_json(const nlohmann::json& j, LLmProviders& r);
void FromRow(const controller::database::Row& row, LLmProviders& r);
void to_json(nlohmann::json& j, const LLmSetDetail& r);
void from_json(const nlohmann::json& j, LLmSetDetail& r);
void FromRow(const controller::database::Row& row, LLmSetDetail& r);
void to_json(nlohmann::json& j, const LLmAssistant& r);
void from_json(const nlohmann::json& j, LLmAssistant& r);
void FromRow(const controller::database::Row& row, LLmAssistant& r);
void to_json(nlohmann::json& j, const LLmAgentGroup& r);
void from_json(const nlohmann::json& j, LLmAgentGroup& r);
void FromRow(const controller::database::Row& row, LLmAgentGroup& r);
void to_json(nlohmann::json& j, const LLmMsgList& r);
void from_json(const nlohmann::json& j, LLmMsgList& r);
void FromRow(const controller::database::Row& row, LLmMsgList& r);
void to_json(nlohmann::json& j, const LLmMessage& r);
void from_json(const nlohmann::json& j, LLmMessage& r);
void FromRow(const controller::database::Row& row, LLmMessage& r);
void to_json(nlohmann::json& j, const Capacitypack& r);
void from_json(const nlohmann::json& j, Capacitypack& r);
void FromRow(const controller::database::Row& row, Capacitypack& r);
void to_json(nlohmann::json& j, const Vipgroup& r);
void from_json(const nlohmann::json& j, Vipgroup& r);
void FromRow(const controller::database::Row& row, Vipgroup& r);
void to_json(nlohmann::json& j, const Cdkey& r);
void from_json(const nlohmann::json& j, Cdkey& r);
void FromRow(const controller::database::Row& row, Cdkey& r);
void to_json(nlohmann::json& j, const Order& r);
void from_json(const nlohmann::json& j, Order& r);
void FromRow(const controller::database::Row& row, Order& r);
void to_json(nlohmann::json& j, const Sharepay& r);
void from_json(const nlohmann::json& j, Sharepay& r);
void FromRow(const controller::database::Row& row, Sharepay& r);
void to_json(nlohmann::json& j, const SharepayJiesuan& r);
void from_json(const nlohmann::json& j, SharepayJiesuan& r);
void FromRow(const controller::database::Row& row, SharepayJiesuan& r);
void to_json(nlohmann::json& j, const Notice& r);
void from_json(const nlohmann::json& j, Notice& r);
void FromRow(const controller::database::Row& row, Notice& r);
void to_json(nlohmann::json& j, const Notes& r);
void from_json(const nlohmann::json& j, Notes& r);
void FromRow(const controller::database::Row& row, Notes& r);
void to_json(nlohmann::json& j, const Fields& r);
void from_json(const nlohmann::json& j, Fields& r);
void FromRow(const controller::database::Row& row, Fields& r);

}  // namespace dravo::models
