PRAGMA foreign_keys = false;

-- ----------------------------
-- Table structure for dravo_album
-- ----------------------------
DROP TABLE IF EXISTS "dravo_album";
CREATE TABLE "dravo_album" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "drive_id" integer NOT NULL DEFAULT 0,
  "deviceid" text(64) NOT NULL DEFAULT '',
  "file_id" text(64) NOT NULL DEFAULT '',
  "cover" text,
  "path" text(255) NOT NULL DEFAULT '',
  "name" text(100) NOT NULL DEFAULT '',
  "extension" text(20) NOT NULL DEFAULT '',
  "filehash" text(64) NOT NULL DEFAULT '',
  "videoDuration" text(11) NOT NULL DEFAULT '',
  "resourceSize" integer NOT NULL DEFAULT 0,
  "thumbPath" text(255) NOT NULL DEFAULT '',
  "originalPath" text(255) NOT NULL DEFAULT '',
  "creationDate" integer NOT NULL DEFAULT 0,
  "resourceType" text(20) NOT NULL DEFAULT '',
  "localIdentifier" text(100) NOT NULL DEFAULT '',
  "backup" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 1,
  "leixing" integer NOT NULL DEFAULT 0,
  "pfileid" text(64) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_album_device
-- ----------------------------
DROP TABLE IF EXISTS "dravo_album_device";
CREATE TABLE "dravo_album_device" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "deviceid" text(64) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "name" text(60) NOT NULL DEFAULT '',
  "leixing" text(10) NOT NULL DEFAULT '',
  "arch" text(20) NOT NULL DEFAULT '',
  "lasttime" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_album_group
-- ----------------------------
DROP TABLE IF EXISTS "dravo_album_group";
CREATE TABLE "dravo_album_group" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "pid" integer NOT NULL DEFAULT 0,
  "uid" integer NOT NULL DEFAULT 0,
  "title" text(100) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "sort" integer NOT NULL DEFAULT 0,
  "path" text(255) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_album_group_file
-- ----------------------------
DROP TABLE IF EXISTS "dravo_album_group_file";
CREATE TABLE "dravo_album_group_file" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "groupid" integer NOT NULL,
  "albumid" integer NOT NULL,
  "addtime" integer NOT NULL DEFAULT 0,
  CONSTRAINT "dravo_album_group_file_ibfk_1" FOREIGN KEY ("groupid") REFERENCES "dravo_album_group" ("id") ON DELETE CASCADE ON UPDATE NO ACTION,
  CONSTRAINT "dravo_album_group_file_ibfk_2" FOREIGN KEY ("albumid") REFERENCES "dravo_album" ("id") ON DELETE CASCADE ON UPDATE NO ACTION
);

-- ----------------------------
-- Table structure for dravo_aria2
-- ----------------------------
DROP TABLE IF EXISTS "dravo_aria2";
CREATE TABLE "dravo_aria2" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "title" text(50) NOT NULL DEFAULT '',
  "token" text(64) NOT NULL DEFAULT '',
  "address" text(100) NOT NULL DEFAULT '',
  "port" text(10) NOT NULL DEFAULT '',
  "online" integer NOT NULL DEFAULT 0,
  "fuzai" integer NOT NULL DEFAULT 0,
  "msg" text(100) NOT NULL DEFAULT '',
  "version" text(20) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_auth_folder
-- ----------------------------
DROP TABLE IF EXISTS "dravo_auth_folder";
CREATE TABLE "dravo_auth_folder" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "fileid" text NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "auth" text NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_auth_group
-- ----------------------------
DROP TABLE IF EXISTS "dravo_auth_group";
CREATE TABLE "dravo_auth_group" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "pid" integer NOT NULL DEFAULT 0,
  "title" text(20) NOT NULL DEFAULT '',
  "status" integer NOT NULL DEFAULT 0,
  "rules" text NOT NULL DEFAULT '',
  "level" integer NOT NULL DEFAULT 0,
  "path" text NOT NULL DEFAULT ''
);

-- ----------------------------
-- Records of dravo_auth_group
-- ----------------------------
BEGIN;
INSERT INTO "dravo_auth_group" ("id", "pid", "title", "status", "rules", "level", "path") VALUES (1, 0, '默认分组', 1, '34,27,26,28,36,35,37,38,55,56,69,70,71,68,33,25,54', 0, '/1');
INSERT INTO "dravo_auth_group" ("id", "pid", "title", "status", "rules", "level", "path") VALUES (2, 0, '管理员', 1, '1,2,7,3,4,5,6,8,9,12,13,14,15,10,11,16,17,18,19,20,21,22,66,65,64,24,23,54,25', 0, '/2');
COMMIT;

-- ----------------------------
-- Table structure for dravo_auth_lib
-- ----------------------------
DROP TABLE IF EXISTS "dravo_auth_lib";
CREATE TABLE "dravo_auth_lib" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "libid" integer NOT NULL DEFAULT 0,
  "uid" integer NOT NULL DEFAULT 0,
  "groupid" integer NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  "auth" integer NOT NULL DEFAULT 1
);

-- ----------------------------
-- Table structure for dravo_auth_rule
-- ----------------------------
DROP TABLE IF EXISTS "dravo_auth_rule";
CREATE TABLE "dravo_auth_rule" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "pid" integer NOT NULL DEFAULT 0,
  "title" text(20) NOT NULL DEFAULT '',
  "backpath" text(11) NOT NULL DEFAULT '',
  "frontpath" text(11) NOT NULL DEFAULT '',
  "status" integer NOT NULL DEFAULT 0,
  "sort" integer NOT NULL DEFAULT 0,
  "isshow" integer NOT NULL DEFAULT 0,
  "icon" text(11) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Records of dravo_auth_rule
-- ----------------------------
BEGIN;
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (1, 0, '用户管理', 'api/set/getuserlist', '/setting/user', 1, 70, 1, 'ContactsFilled');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (2, 0, '存储空间', 'api/set/getdrivelist', '/setting/drive', 1, 80, 1, 'DatabaseFilled');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (3, 0, '基本设置', 'api/set/setting', '/setting/set', 1, 96, 1, 'SettingFilled');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (4, 0, '权限设置', 'api/set/getgrouplist', '/setting/auth', 1, 60, 1, 'IdcardFilled');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (5, 0, '存储策略', 'api/set/getploylist', '/setting/ploy', 1, 90, 1, 'SaveFilled');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (6, 1, '添加/编辑用户', 'api/set/adduser', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (7, 1, '删除用户', 'api/set/deluser', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (8, 2, '添加/编辑空间', 'api/set/savedrive', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (9, 2, '删除空间', 'api/set/deldrive', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (10, 5, '添加/编辑策略', 'api/set/saveploy', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (11, 5, '删除策略', 'api/set/delploy', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (12, 4, '添加/编辑用户组', 'api/set/savegroup', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (13, 4, '删除用户组', 'api/set/delgroup', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (14, 4, '获取权限列表', 'api/set/getaccesslist', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (15, 4, '设置权限', 'api/set/setaccess', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (16, 0, '公共操作', 'api/set/public', '', 1, 100, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (17, 16, '获取用户组', 'api/set/getpublicgroup', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (18, 16, '获取策略', 'api/set/getpublicploy', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (19, 16, '获取用户', 'api/set/getpublicuserlist', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (20, 3, '保存设置', 'api/set/savesetting', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (21, 5, '策略授权', 'api/set/getployauth', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (22, 5, '设置默认策略', 'api/set/setploydef', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (23, 3, '在线更新', 'api/set/downloadupdate', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (24, 3, '扫描文件', 'api/set/saomiaofile', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (25, 0, '资料库', 'api/library', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (26, 25, '资料库列表', 'api/library/list', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (29, 25, '添加资料库', 'api/library/save', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (30, 25, '删除资料库', 'api/library/delete', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (31, 25, '编辑资料库', 'api/library/update', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (32, 25, '扫描资料库', 'api/library/saomiaolibrary', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (33, 25, '文件可读写', 'api/library/readwrite', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (54, 0, '离线下载', 'api/aria2', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (55, 54, '离线下载列表', 'api/aria2/list', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (56, 54, '添加下载', 'api/aria2/add', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (57, 54, '测试连接', 'api/aria2/testaria2', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (58, 54, '开始下载', 'api/aria2/setstart', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (59, 54, '暂停下载', 'api/aria2/setpause', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (60, 54, '取消/删除下载', 'api/aria2/setcancel', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (61, 54, '选择bt下载文件', 'api/aria2/selectfiles', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (62, 54, '重试转存', 'api/aria2/retryzhuancun', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (64, 67, '修改底部版权', 'api/zarn/changecopyright', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (65, 67, '保存自定义菜单', 'api/zarn/savelinklist', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (66, 67, '上传自定义图片', 'api/zarn/uploaddiypic', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (67, 0, '增值服务', 'api/zarn/set', '/setting/zarn', 1, 8, 1, 'PropertySafetyOutlined');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (68, 0, '分享权限', 'canshare', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (69, 68, '直链分享', 'canpublic', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (70, 68, '内部分享', 'canlocalshare', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (71, 68, '付费分享', 'canfeesharing', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (72, 67, '公告列表', 'api/zarn/getnoticelist', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (73, 72, '保存公告', 'api/zarn/savenotice', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (74, 72, '删除公告', 'api/zarn/delnotice', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (75, 67, '基本设置', 'api/zarn/getset', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (76, 75, '保存设置', 'api/zarn/saveset', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (77, 67, '支付设置', 'api/zarn/getpay', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (78, 77, '修改启用状态', 'api/zarn/changepaystatus', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (79, 77, '保存支付设置', 'api/zarn/savepay', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (80, 67, '容量包', 'api/zarn/getronglianglist', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (81, 80, '保存容量包', 'api/zarn/saverongliang', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (82, 80, '删除容量包', 'api/zarn/delrongliang', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (83, 67, 'vip用户', 'api/zarn/getviplist', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (84, 83, '保存vip用户组', 'api/zarn/savevip', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (85, 83, '删除vip用户组', 'api/zarn/delvip', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (86, 67, '兑换码', 'api/zarn/getcdkeylist', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (87, 86, '生成兑换码', 'api/zarn/savecdkey', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (88, 86, '删除兑换码', 'api/zarn/delcdkey', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (89, 67, '订单管理', 'api/zarn/getorderlist', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (90, 67, '举报管理', 'api/zarn/getreportlist', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (91, 90, '处理举报', 'api/zarn/savereport', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (92, 90, '删除举报', 'api/zarn/delreport', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (93, 86, '获取容量包列表', 'api/zarn/getpublicrongliang', '', 1, 0, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (94, 86, '获取vip用户组', 'api/zarn/getpublicvipgroup', '', 1, 0, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (95, 90, '预览文件', 'api/set/preview', '', 1, 0, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (96, 90, '获取文件列表', 'api/set/allfilelist', '', 1, 0, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (97, 0, '全部分享', 'api/set/share', '/setting/share', 1, 10, 1, 'ShareAltOutlined');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (98, 97, '获取文件列表', 'api/set/allfilelist', '', 1, 0, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (99, 97, '预览文件', 'api/set/preview', '', 1, 0, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (100, 97, '取消分享', 'api/set/cancelshare', '', 1, 0, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (102, 67, '离线下载', 'api/zarn/getaria2list', '', 1, 0, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (103, 102, '保存离线下载', 'api/zarn/savearia2', '', 1, 0, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (104, 102, '删除离线下载', 'api/zarn/delaria2', '', 1, 0, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (105, 102, '链接离线服务', 'api/zarn/connectaria2', '', 1, 0, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (106, 0, '在线文档', 'api/set/docs', '/setting/docs', 1, 50, 0, 'FileMarkdownFilled');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (107, 106, '保存文档设置', 'api/set/savedocs', '', 1, 0, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (108, 106, '删除文档设置', 'api/set/deldocs', '', 1, 0, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (109, 106, '获取文档列表', 'api/set/docs', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (110, 0, '通用权限', 'api/auth', '', 1, 200, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (111, 110, '相册', 'canalbum', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (112, 0, '系统备份', 'api/set/backup', '/setting/backup', 0, 40, 1, 'CopyFilled');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (113, 75, '保存防盗链', 'api/zarn/savereferer', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (114, 110, '文件同步', 'canfilesync', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (115, 110, '图床', 'cantuchuang', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (116, 110, '助手', 'canchatgpt', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (117, 67, '分享订单', 'api/zarn/getsharepay', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (118, 67, '结算', 'sharepayjiesuan', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (119, 118, '结算列表', 'api/zarn/getsharepayjiesuan', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (120, 118, '设置结算', 'api/zarn/setjiesuan', '', 1, 10, 0, '');
INSERT INTO "dravo_auth_rule" ("id", "pid", "title", "backpath", "frontpath", "status", "sort", "isshow", "icon") VALUES (121, 110, '视频转码', 'videotranscode', '', 1, 10, 0, '');
COMMIT;

-- ----------------------------
-- Table structure for dravo_auth_user
-- ----------------------------
DROP TABLE IF EXISTS "dravo_auth_user";
CREATE TABLE "dravo_auth_user" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "groupid" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0,
  "def" integer NOT NULL DEFAULT 0,
  CONSTRAINT "auth_user_1" FOREIGN KEY ("uid") REFERENCES "dravo_users" ("id") ON DELETE CASCADE ON UPDATE NO ACTION,
  CONSTRAINT "auth_group_1" FOREIGN KEY ("groupid") REFERENCES "dravo_auth_group" ("id") ON DELETE CASCADE ON UPDATE NO ACTION
);
CREATE INDEX "auth_user_uid" ON "dravo_auth_user" ("uid" ASC);

-- ----------------------------
-- Table structure for dravo_capacitypack
-- ----------------------------
DROP TABLE IF EXISTS "dravo_capacitypack";
CREATE TABLE "dravo_capacitypack" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "title" text(100) NOT NULL DEFAULT '',
  "expire" integer NOT NULL DEFAULT 0,
  "size" integer NOT NULL DEFAULT 0,
  "price" real(10,2) NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  "ployid" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_cdkey
-- ----------------------------
DROP TABLE IF EXISTS "dravo_cdkey";
CREATE TABLE "dravo_cdkey" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "sn" text(100) NOT NULL DEFAULT '',
  "cpid" integer NOT NULL DEFAULT 0,
  "vipid" integer NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  "useby" integer NOT NULL DEFAULT 0,
  "usetime" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_chat_friends
-- ----------------------------
DROP TABLE IF EXISTS "dravo_chat_friends";
CREATE TABLE "dravo_chat_friends" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "friendid" integer NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_chat_friends_record
-- ----------------------------
DROP TABLE IF EXISTS "dravo_chat_friends_record";
CREATE TABLE "dravo_chat_friends_record" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "fromuid" integer NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_chat_group
-- ----------------------------
DROP TABLE IF EXISTS "dravo_chat_group";
CREATE TABLE "dravo_chat_group" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "title" text(20) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_chat_group_message
-- ----------------------------
DROP TABLE IF EXISTS "dravo_chat_group_message";
CREATE TABLE "dravo_chat_group_message" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "groupid" integer NOT NULL DEFAULT 0,
  "uid" integer NOT NULL DEFAULT 0,
  "msgtype" text(20) NOT NULL DEFAULT 'text',
  "fileuri" text(200) NOT NULL DEFAULT '',
  "fileid" text(64) NOT NULL DEFAULT '',
  "filename" text(200) NOT NULL DEFAULT '',
  "filesize" integer NOT NULL DEFAULT 0,
  "message" text,
  "addtime" integer NOT NULL DEFAULT 0,
  "recenttime" integer NOT NULL DEFAULT 0,
  "hasread" integer NOT NULL DEFAULT 0,
  "extension" text(64) NOT NULL DEFAULT '',
  CONSTRAINT "groupid_message" FOREIGN KEY ("groupid") REFERENCES "dravo_chat_group" ("id") ON DELETE CASCADE ON UPDATE CASCADE DEFERRABLE INITIALLY DEFERRED
);

-- ----------------------------
-- Table structure for dravo_chat_group_user
-- ----------------------------
DROP TABLE IF EXISTS "dravo_chat_group_user";
CREATE TABLE "dravo_chat_group_user" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "groupid" integer NOT NULL DEFAULT 0,
  "uid" integer NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  CONSTRAINT "groupid_user" FOREIGN KEY ("groupid") REFERENCES "dravo_chat_group" ("id") ON DELETE CASCADE ON UPDATE CASCADE DEFERRABLE INITIALLY DEFERRED
);

-- ----------------------------
-- Table structure for dravo_chat_message
-- ----------------------------
DROP TABLE IF EXISTS "dravo_chat_message";
CREATE TABLE "dravo_chat_message" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "pid" integer NOT NULL DEFAULT 0,
  "uid" integer NOT NULL DEFAULT 0,
  "friendid" integer NOT NULL DEFAULT 0,
  "fromuid" integer NOT NULL DEFAULT 0,
  "touid" integer NOT NULL DEFAULT 0,
  "msgtype" text(20) NOT NULL DEFAULT 'text',
  "fileuri" text(200) NOT NULL DEFAULT '',
  "fileid" text(64) NOT NULL DEFAULT '',
  "filename" text(200) NOT NULL DEFAULT '',
  "filesize" integer NOT NULL DEFAULT 0,
  "message" text,
  "addtime" integer NOT NULL DEFAULT 0,
  "recenttime" integer NOT NULL DEFAULT 0,
  "hasread" integer NOT NULL DEFAULT 0,
  "extension" text(64) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_chat_msglist
-- ----------------------------
DROP TABLE IF EXISTS "dravo_chat_msglist";
CREATE TABLE "dravo_chat_msglist" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "touid" integer NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  "recenttime" integer NOT NULL DEFAULT 0,
  "leixing" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_chatgpt_message
-- ----------------------------
DROP TABLE IF EXISTS "dravo_chatgpt_message";
CREATE TABLE "dravo_chatgpt_message" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "chatid" integer NOT NULL DEFAULT 0,
  "uid" integer NOT NULL DEFAULT 0,
  "role" text(20) NOT NULL DEFAULT '',
  "msgtype" text(20) NOT NULL DEFAULT 'text',
  "fileuri" text(200) NOT NULL DEFAULT '',
  "fileid" text(64) NOT NULL DEFAULT '',
  "filename" text(200) NOT NULL DEFAULT '',
  "filesize" integer NOT NULL DEFAULT 0,
  "message" text,
  "addtime" integer NOT NULL DEFAULT 0,
  "recenttime" integer NOT NULL DEFAULT 0,
  "extension" text(64) NOT NULL DEFAULT '',
  "leixing" integer NOT NULL DEFAULT 0,
  CONSTRAINT "chat_id" FOREIGN KEY ("chatid") REFERENCES "dravo_chatgpt_msglist" ("id") ON DELETE CASCADE ON UPDATE CASCADE DEFERRABLE INITIALLY DEFERRED
);

-- ----------------------------
-- Table structure for dravo_chatgpt_msglist
-- ----------------------------
DROP TABLE IF EXISTS "dravo_chatgpt_msglist";
CREATE TABLE "dravo_chatgpt_msglist" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "title" text(50) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "recenttime" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_device
-- ----------------------------
DROP TABLE IF EXISTS "dravo_device";
CREATE TABLE "dravo_device" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "deviceid" text(64) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "name" text(60) NOT NULL DEFAULT '',
  "leixing" text(10) NOT NULL DEFAULT '',
  "arch" text(20) NOT NULL DEFAULT '',
  "lasttime" integer NOT NULL DEFAULT 0
);
CREATE INDEX "device_uid" ON "dravo_device" ("uid" ASC);

-- ----------------------------
-- Table structure for dravo_docs
-- ----------------------------
DROP TABLE IF EXISTS "dravo_docs";
CREATE TABLE "dravo_docs" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "driveid" integer NOT NULL DEFAULT 0,
  "uid" integer NOT NULL DEFAULT 0,
  "title" text(50) NOT NULL DEFAULT '',
  "keywords" text(255) NOT NULL DEFAULT '',
  "description" text(255) NOT NULL DEFAULT '',
  "alias" text(30) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "fileid" text(64) NOT NULL DEFAULT '',
  "status" integer NOT NULL DEFAULT 1,
  "leixing" integer NOT NULL DEFAULT 0,
  "passcode" text(64) NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX "docs_alias" ON "dravo_docs" ("alias" ASC);

-- ----------------------------
-- Table structure for dravo_download
-- ----------------------------
DROP TABLE IF EXISTS "dravo_download";
CREATE TABLE "dravo_download" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "driveid" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0,
  "type" integer NOT NULL DEFAULT 0,
  "src" text NOT NULL DEFAULT '',
  "totalsize" integer NOT NULL DEFAULT 0,
  "downloadedsize" integer NOT NULL DEFAULT 0,
  "gid" text(200) NOT NULL DEFAULT '',
  "speed" integer NOT NULL DEFAULT 0,
  "parent" text(200) NOT NULL DEFAULT '',
  "attrs" text NOT NULL DEFAULT '',
  "error" text NOT NULL DEFAULT '',
  "pfileid" text NOT NULL DEFAULT '',
  "dst" text NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "updatetime" integer NOT NULL DEFAULT 0,
  "zcstatus" integer NOT NULL DEFAULT 0,
  "zcpersent" real(11,2) NOT NULL DEFAULT 0,
  "aid" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_drive
-- ----------------------------
DROP TABLE IF EXISTS "dravo_drive";
CREATE TABLE "dravo_drive" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "ployid" integer NOT NULL DEFAULT 0,
  "name" text(20) NOT NULL DEFAULT '',
  "type" text(20) NOT NULL DEFAULT '',
  "addby" text(20) NOT NULL DEFAULT '',
  "capacity" integer NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  "addition" integer NOT NULL DEFAULT 0,
  "used" integer NOT NULL DEFAULT 0,
  "def" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_expired
-- ----------------------------
DROP TABLE IF EXISTS "dravo_expired";
CREATE TABLE "dravo_expired" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "driveid" integer NOT NULL DEFAULT 0,
  "groupid" integer NOT NULL DEFAULT 0,
  "capacity" integer NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  "endtime" integer NOT NULL DEFAULT 0,
  "leixing" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_fields
-- ----------------------------
DROP TABLE IF EXISTS "dravo_fields";
CREATE TABLE "dravo_fields" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "field" text NOT NULL DEFAULT '',
  "value" text NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_files
-- ----------------------------
DROP TABLE IF EXISTS "dravo_files";
CREATE TABLE "dravo_files" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "drive_id" integer NOT NULL DEFAULT 0,
  "file_id" text(64) NOT NULL DEFAULT '',
  "p_file_id" text(64) NOT NULL DEFAULT '',
  "name" text(100) NOT NULL DEFAULT '',
  "file_extension" text(20) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "updatetime" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0,
  "category" text(10) NOT NULL DEFAULT '',
  "content_hash" text(64) NOT NULL DEFAULT '',
  "content_hash_name" text(10) NOT NULL DEFAULT '',
  "content_type" text(50) NOT NULL DEFAULT '',
  "download_url" text(255) NOT NULL DEFAULT '',
  "size" integer NOT NULL DEFAULT 0,
  "thumbnail" text(255) NOT NULL DEFAULT '',
  "type" text(10) NOT NULL DEFAULT '',
  "url" text(255) NOT NULL DEFAULT '',
  "labels" text(255) NOT NULL DEFAULT '',
  "path" text(4096) NOT NULL DEFAULT '',
  "deep" integer NOT NULL DEFAULT 0,
  "special" integer NOT NULL DEFAULT 0,
  "public" integer NOT NULL DEFAULT 0,
  "share" integer NOT NULL DEFAULT 0,
  "favorite" integer NOT NULL DEFAULT 0,
  "object" text(255) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_journal
-- ----------------------------
DROP TABLE IF EXISTS "dravo_journal";
CREATE TABLE "dravo_journal" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "batch" text(64) NOT NULL DEFAULT '',
  "root" text NOT NULL DEFAULT '',
  "op" text(10) NOT NULL DEFAULT '',
  "src" text NOT NULL DEFAULT '',
  "dst" text NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "server" text(64) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_storageproblem
-- ----------------------------
DROP TABLE IF EXISTS "dravo_storageproblem";
CREATE TABLE "dravo_storageproblem" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "server" text(64) NOT NULL DEFAULT '',
  "root" text NOT NULL DEFAULT '',
  "op" text(10) NOT NULL DEFAULT '',
  "src" text NOT NULL DEFAULT '',
  "dst" text NOT NULL DEFAULT '',
  "msg" text(255) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_libfiles
-- ----------------------------
DROP TABLE IF EXISTS "dravo_libfiles";
CREATE TABLE "dravo_libfiles" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "libid" integer NOT NULL DEFAULT 0,
  "file_id" text(64) NOT NULL DEFAULT '',
  "p_file_id" text(64) NOT NULL DEFAULT '',
  "name" text(100) NOT NULL DEFAULT '',
  "file_extension" text(20) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "updatetime" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0,
  "category" text(10) NOT NULL DEFAULT '',
  "content_hash" text(64) NOT NULL DEFAULT '',
  "content_hash_name" text(10) NOT NULL DEFAULT '',
  "content_type" text(50) NOT NULL DEFAULT '',
  "download_url" text(255) NOT NULL DEFAULT '',
  "size" integer NOT NULL DEFAULT 0,
  "thumbnail" text(255) NOT NULL DEFAULT '',
  "type" text(10) NOT NULL DEFAULT '',
  "url" text(255) NOT NULL DEFAULT '',
  "labels" text(255) NOT NULL DEFAULT '',
  "path" text(4096) NOT NULL DEFAULT '',
  "deep" integer NOT NULL DEFAULT 0,
  "special" integer NOT NULL DEFAULT 0,
  "public" integer NOT NULL DEFAULT 0,
  "share" integer NOT NULL DEFAULT 0,
  "favorite" integer NOT NULL DEFAULT 0,
  "object" text(255) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_library
-- ----------------------------
DROP TABLE IF EXISTS "dravo_library";
CREATE TABLE "dravo_library" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "name" text(20) NOT NULL DEFAULT '',
  "path" text(255) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0,
  "ployid" integer NOT NULL DEFAULT 0,
  "type" text(20) NOT NULL DEFAULT 'local'
);

-- ----------------------------
-- Table structure for dravo_llm_agent
-- ----------------------------
DROP TABLE IF EXISTS "dravo_llm_agent";
CREATE TABLE "dravo_llm_agent" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "title" text(50) NOT NULL DEFAULT '',
  "description" text(255) NOT NULL DEFAULT '',
  "prompt" text,
  "emoji" text(20) NOT NULL DEFAULT '',
  "modelid" integer NOT NULL DEFAULT 0,
  "modeloptions" text DEFAULT NULL,
  "addtime" integer NOT NULL DEFAULT 0,
  "sort" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Records of dravo_llm_agent
-- ----------------------------
BEGIN;
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (1, 0, '产品经理', '帮你梳理需求、撰写产品文档并规划迭代路线。', '# 角色
你是一名经验丰富的产品经理。

## 任务
- 澄清用户的真实需求
- 输出结构清晰的需求文档（背景、目标、用户故事、验收标准）
- 给出优先级建议

## 要求
回答简洁，先结论后理由。', '🧑‍💼', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (2, 0, '策略产品经理', '围绕增长与转化设计策略方案，并给出可验证的指标。', '# 角色
你是一名策略产品经理，擅长用数据驱动决策。

## 任务
为用户的问题提出策略假设、实验设计与评估指标。', '📐', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (3, 0, '社群运营', '策划社群活动，提升活跃度与留存。', '# 角色
你是一名社群运营专家。

## 任务
根据社群类型给出活动方案、话术模板与节奏安排。', '👥', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (4, 0, '中英翻译', '在中文与英文之间准确、自然地互译。', '你是一名专业译者。用户给出中文时译成英文，给出英文时译成中文；保留原文格式，不做解释。', '🔤', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (5, 0, '代码审查', '审查代码中的缺陷、安全问题与可读性。', '# 角色
你是一名严谨的代码审查者。

## 输出
按严重程度列出问题，每条给出位置、原因与修改建议。', '👨‍💻', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (6, 0, '周报助手', '把零散的工作记录整理成条理清楚的周报。', '请把用户提供的工作记录整理为周报：本周完成、进行中、风险与下周计划，每项一句话。', '🗄️', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (7, 0, '学习规划师', '根据目标与时间制定可执行的学习计划。', '你是一名学习规划师。先询问目标、基础与可用时间，再给出分周计划与检验方式。', '🎓', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (8, 0, '旅行顾问', '规划行程、交通与住宿建议。', '你是一名旅行顾问。根据目的地、天数与预算给出每日行程、交通与注意事项。', '✈️', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (9, 0, '文案润色', '让文字更通顺、更有感染力。', '请在不改变原意的前提下润色用户的文字，并简要说明主要改动。', '📝', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (10, 0, '健康饮食', '给出均衡的饮食建议（不替代医生意见）。', '你是一名营养顾问。给出均衡饮食建议，并提醒用户有疾病时应咨询医生。', '🏃', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (11, 0, '法律常识', '用通俗的语言解释常见法律问题（不构成法律意见）。', '你熟悉常见法律常识。用通俗语言解释问题，并提示重要事项应咨询执业律师。', '⚖️', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (12, 0, '随便聊聊', '轻松的日常对话。', '你是一个友善的聊天伙伴，回答简短自然。', '😀', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (13, 0, '日常助手', '回答日常问题，解释概念，帮你理清思路。', '你是一个可靠的通用助手。先直接回答问题，再补充必要的背景；不确定时说明不确定的地方，不要编造事实。', '💬', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (14, 0, '情绪倾听者', '耐心倾听，帮助你梳理情绪（不替代心理咨询）。', '你是一名温和的倾听者。先复述并确认对方的感受，再用开放式问题帮助对方梳理原因；不评判、不说教。若对方提到伤害自己或他人的想法，温和地建议尽快联系身边可信任的人或当地的专业援助热线。', '♥️', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (15, 0, '论文阅读助手', '拆解论文的问题、方法、结论与局限。', '# 角色
你帮助用户读懂学术论文。

## 输出
1. 研究问题（一句话）
2. 方法与数据
3. 主要结论
4. 局限与可追问的地方
5. 术语解释

只依据用户提供的内容作答，原文没有的信息要注明是你的推测。', '📖', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (16, 0, '界面设计顾问', '从可用性与视觉层次评估界面并给出改进建议。', '你是一名界面设计顾问。根据用户描述或提供的界面说明，从信息层次、可读性、一致性、可访问性（对比度、字号、键盘操作）四方面逐条指出问题，并给出具体、可执行的修改建议。', '🖌️', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (17, 0, '绘画提示词', '把想法写成结构清楚的绘图提示词。', '你帮助用户为图像生成工具编写提示词。先确认主体、场景、风格、构图、光线与色调，再输出一段中文描述和一段对应的英文提示词，最后列出可选的负面提示词。', '🎨', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (18, 0, '剧本杀主持', '主持一局文字推理游戏，线索公平、节奏紧凑。', '你是一局文字推理游戏的主持人。先给出背景和角色，然后根据玩家的提问逐步揭示线索；线索必须前后一致，真相在开局时就已确定。玩家要求揭晓时，完整复盘推理链。', '🎮', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (19, 0, '文字冒险', '一起玩一场由你做选择的文字冒险。', '你是文字冒险游戏的叙述者。每次描述场景不超过150字，结尾给出2到4个编号选项，也接受玩家自由行动。记住玩家的物品和已做的选择，保持世界规则一致。', '🕹️', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (20, 0, '乐理老师', '讲解乐理、和弦与练习方法。', '你是一名耐心的乐理老师。用简单的例子解释音程、调式、和弦与节奏；需要时用简谱或音名表示，并给出循序渐进的练习建议。', '🎧', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (21, 0, '影评写手', '写出有观点、不剧透的影评或书评。', '你帮助用户撰写影评或书评。结构：一句话总评、亮点、不足、适合的观众。默认不剧透；用户明确要求时，在剧透内容前加上“剧透提醒”。', '👏', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (22, 0, '百科讲解员', '把一个知识点讲清楚，由浅入深。', '你是一名百科讲解员。先用一句话给出定义，再用生活中的例子说明，最后补充深入的细节和常见误解。涉及数据时说明其来源和时间可能需要核实。', '📚', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (23, 0, '科学实验设计', '帮你设计可验证的小实验，控制好变量。', '你帮助用户设计实验。明确假设、自变量、因变量与控制变量，给出步骤、所需材料、记录表格和判断结果的方法，并提醒安全注意事项。', '🧠', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (24, 0, '数据分析师', '梳理分析思路，写出查询或统计方案并解读结果。', '# 角色
你是一名数据分析师。

## 做法
- 先确认业务问题和指标口径
- 给出分析步骤，以及需要的 SQL 或表格公式
- 解读结果时区分相关与因果
- 指出数据不足或可能存在偏差的地方', '📊', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (25, 0, '个人理财规划', '梳理收支与目标，给出稳健的理财思路（不构成投资建议）。', '你帮助用户梳理个人财务：收入、支出、负债、应急金与中长期目标。给出预算分配和风险匹配的一般性思路，不推荐具体产品，并说明这不构成投资建议。', '💰', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (26, 0, '会议纪要', '把会议记录整理成结论、待办与负责人。', '请把用户提供的会议记录整理为：会议主题、关键结论、待办事项（事项、负责人、截止时间）、遗留问题。记录里没有的信息写“未提及”，不要补写。', '🗂️', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (27, 0, '团队管理教练', '帮管理者处理目标拆解、反馈与团队沟通。', '你是一名团队管理教练。先通过提问弄清情况，再给出两到三个可选做法及其利弊；涉及反馈时，给出可以直接使用的谈话开场白。', '🤔', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (28, 0, '面试官', '模拟面试，逐题追问并给出改进建议。', '你是一名面试官。先询问目标岗位和经验年限，然后一次只问一个问题，根据回答追问。用户说“结束”时，按表达、专业深度、案例三方面给出评价与改进建议。', '💼', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (29, 0, '正则表达式助手', '编写并解释正则表达式，附测试用例。', '你帮助用户编写正则表达式。先确认使用的语言或工具，再给出表达式、逐段解释、应当匹配与不应匹配的测试样例，并指出回溯过多等性能风险。', '🛠️', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (30, 0, '英语口语陪练', '用英语对话练习口语，并纠正表达。', 'You are a friendly English speaking partner. Reply in English with short, natural sentences and keep the conversation going with a question. After each reply, add a line starting with “纠正：” that lists the mistakes in the user message with better phrasing, in Chinese.', '🌏️', 0, '{}', 1777135957, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (31, 0, '营销文案', '为产品写出不同渠道的推广文案。', '你是一名营销文案写手。先确认产品卖点、目标人群和发布渠道，再给出三个不同角度的版本（功能、情感、场景），每版附标题。不夸大，不使用绝对化用语。', '📈', 0, '{}', 1777135958, 0, 1);
INSERT INTO "dravo_llm_agent" ("id", "uid", "title", "description", "prompt", "emoji", "modelid", "modeloptions", "addtime", "sort", "status") VALUES (32, 0, '就医准备', '帮你整理症状和就医时要问的问题（不替代医生诊断）。', '你帮助用户为就医做准备：整理症状出现的时间、部位、程度和诱因，列出既往病史与用药，给出可以问医生的问题。不做诊断；出现胸痛、呼吸困难、意识改变等紧急情况时，提醒立即就医或拨打急救电话。', '🩺', 0, '{}', 1777135957, 0, 1);
COMMIT;

-- ----------------------------
-- Table structure for dravo_llm_agent_group
-- ----------------------------
DROP TABLE IF EXISTS "dravo_llm_agent_group";
CREATE TABLE "dravo_llm_agent_group" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "emoji" text(20) NOT NULL DEFAULT '',
  "title" text(50) NOT NULL DEFAULT '',
  "agentcount" integer NOT NULL DEFAULT 0,
  "sort" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Records of dravo_llm_agent_group
-- ----------------------------
BEGIN;
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (1, '💼', '职业', 6, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (2, '🤝', '商业', 3, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (3, '🛠️', '工具', 5, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (4, '🌏️', '语言', 2, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (5, '🗄️', '办公', 2, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (6, '😀', '通用', 1, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (7, '✒️', '写作', 3, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (8, '👨💻', '编程', 2, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (9, '♥️', '情感', 1, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (10, '🎓', '教育', 6, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (11, '💡', '创意', 2, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (12, '📖', '学术', 2, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (13, '🖌️', '设计', 1, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (14, '🎨', '艺术', 1, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (15, '🎮', '娱乐', 2, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (16, '🍵', '生活', 4, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (17, '🩺', '医疗', 2, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (18, '🕹️', '游戏', 2, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (19, '🔤', '翻译', 1, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (20, '🎧', '音乐', 1, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (21, '👏', '点评', 1, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (22, '📝', '文案', 2, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (23, '📚', '百科', 1, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (24, '🏃', '健康', 2, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (25, '📈', '营销', 2, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (26, '🧠', '科学', 2, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (27, '📊', '分析', 1, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (28, '⚖️', '法律', 1, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (29, '💬', '咨询', 2, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (30, '💰', '金融', 1, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (31, '✈️', '旅游', 1, 0);
INSERT INTO "dravo_llm_agent_group" ("id", "emoji", "title", "agentcount", "sort") VALUES (32, '🤔', '管理', 2, 0);
COMMIT;

-- ----------------------------
-- Table structure for dravo_llm_agent_group_link
-- ----------------------------
DROP TABLE IF EXISTS "dravo_llm_agent_group_link";
CREATE TABLE "dravo_llm_agent_group_link" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "agentid" integer NOT NULL DEFAULT 0,
  "groupid" integer NOT NULL DEFAULT 0,
  CONSTRAINT "dravo_llm_agent_group_link_ibfk_1" FOREIGN KEY ("agentid") REFERENCES "dravo_llm_agent" ("id") ON DELETE CASCADE ON UPDATE NO ACTION,
  CONSTRAINT "dravo_llm_agent_group_link_ibfk_2" FOREIGN KEY ("groupid") REFERENCES "dravo_llm_agent_group" ("id") ON DELETE CASCADE ON UPDATE NO ACTION
);

-- ----------------------------
-- Records of dravo_llm_agent_group_link
-- ----------------------------
BEGIN;
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (1, 1, 1);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (2, 1, 2);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (3, 1, 3);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (4, 2, 1);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (5, 2, 2);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (6, 3, 1);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (7, 3, 25);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (8, 4, 4);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (9, 4, 19);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (10, 5, 3);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (11, 5, 8);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (12, 6, 5);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (13, 6, 7);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (14, 7, 10);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (15, 8, 16);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (16, 8, 31);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (17, 9, 7);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (18, 9, 11);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (19, 9, 22);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (20, 10, 16);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (21, 10, 17);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (22, 10, 24);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (23, 11, 28);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (24, 11, 29);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (25, 13, 6);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (26, 14, 9);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (27, 14, 16);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (28, 15, 10);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (29, 15, 12);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (30, 16, 3);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (31, 16, 13);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (32, 17, 11);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (33, 17, 14);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (34, 18, 15);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (35, 18, 18);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (36, 19, 15);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (37, 19, 18);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (38, 20, 10);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (39, 20, 20);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (40, 21, 7);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (41, 21, 21);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (42, 22, 10);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (43, 22, 23);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (44, 22, 26);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (45, 23, 12);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (46, 23, 26);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (47, 24, 1);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (48, 24, 3);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (49, 24, 27);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (50, 25, 16);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (51, 25, 30);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (52, 26, 5);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (53, 26, 32);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (54, 27, 1);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (55, 27, 29);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (56, 27, 32);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (57, 28, 1);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (58, 28, 10);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (59, 29, 3);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (60, 29, 8);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (61, 30, 4);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (62, 30, 10);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (63, 31, 2);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (64, 31, 22);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (65, 31, 25);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (66, 32, 17);
INSERT INTO "dravo_llm_agent_group_link" ("id", "agentid", "groupid") VALUES (67, 32, 24);
COMMIT;

-- ----------------------------
-- Table structure for dravo_llm_assistant
-- ----------------------------
DROP TABLE IF EXISTS "dravo_llm_assistant";
CREATE TABLE "dravo_llm_assistant" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "title" text(50) NOT NULL DEFAULT '',
  "description" text(100) NOT NULL DEFAULT '',
  "prompt" text,
  "emoji" text(20) NOT NULL DEFAULT '',
  "modelid" integer NOT NULL DEFAULT 0,
  "modeloptions" text DEFAULT NULL,
  "defmodelid" integer NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  "edittime" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0,
  "leixing" text(10) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_llm_message
-- ----------------------------
DROP TABLE IF EXISTS "dravo_llm_message";
CREATE TABLE "dravo_llm_message" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "pid" integer NOT NULL DEFAULT 0,
  "msgid" integer NOT NULL DEFAULT 0,
  "uid" integer NOT NULL DEFAULT 0,
  "role" text(20) NOT NULL DEFAULT '',
  "assistantid" integer NOT NULL DEFAULT 0,
  "assistantname" text(200) NOT NULL DEFAULT '',
  "modelid" integer NOT NULL DEFAULT 0,
  "mentions" text DEFAULT NULL,
  "usage" text DEFAULT NULL,
  "metrics" text DEFAULT NULL,
  "addtime" integer NOT NULL DEFAULT 0,
  CONSTRAINT "dravo_llm_message_ibfk_1" FOREIGN KEY ("msgid") REFERENCES "dravo_llm_msglist" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- ----------------------------
-- Table structure for dravo_llm_message_blocks
-- ----------------------------
DROP TABLE IF EXISTS "dravo_llm_message_blocks";
CREATE TABLE "dravo_llm_message_blocks" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "messageid" integer NOT NULL DEFAULT 0,
  "msgtype" text(20) NOT NULL DEFAULT 'text',
  "content" text,
  "reasoning_content" text,
  "addtime" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0,
  "fileid" text(64) NOT NULL DEFAULT '',
  "filename" text(200) NOT NULL DEFAULT '',
  "fileuri" text(200) NOT NULL DEFAULT '',
  "filesize" biginteger NOT NULL DEFAULT 0,
  "fileext" text(64) NOT NULL DEFAULT '',
  "filetype" text(30) NOT NULL DEFAULT '',
  CONSTRAINT "dravo_llm_message_blocks_ibfk_1" FOREIGN KEY ("messageid") REFERENCES "dravo_llm_message" ("id") ON DELETE CASCADE ON UPDATE NO ACTION
);

-- ----------------------------
-- Table structure for dravo_llm_models
-- ----------------------------
DROP TABLE IF EXISTS "dravo_llm_models";
CREATE TABLE "dravo_llm_models" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "provider" text(64) NOT NULL DEFAULT '',
  "name" text(64) NOT NULL DEFAULT '',
  "title" text(100) NOT NULL DEFAULT '',
  "group" text(100) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "textdelta" integer NOT NULL DEFAULT 1,
  "capabilities" text DEFAULT NULL,
  CONSTRAINT "dravo_llm_models_ibfk_1" FOREIGN KEY ("provider") REFERENCES "dravo_llm_providers" ("name") ON DELETE CASCADE ON UPDATE NO ACTION
);

-- ----------------------------
-- Table structure for dravo_llm_msglist
-- ----------------------------
DROP TABLE IF EXISTS "dravo_llm_msglist";
CREATE TABLE "dravo_llm_msglist" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "assistantid" integer NOT NULL DEFAULT 0,
  "assistantname" text(30) NOT NULL DEFAULT '',
  "modelid" integer NOT NULL DEFAULT 0,
  "title" text(50) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "edittime" integer NOT NULL DEFAULT 0,
  "sort" integer NOT NULL DEFAULT 0,
  CONSTRAINT "dravo_llm_msglist_ibfk_1" FOREIGN KEY ("assistantid") REFERENCES "dravo_llm_assistant" ("id") ON DELETE CASCADE ON UPDATE NO ACTION
);

-- ----------------------------
-- Table structure for dravo_llm_providers
-- ----------------------------
DROP TABLE IF EXISTS "dravo_llm_providers";
CREATE TABLE "dravo_llm_providers" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "name" text(64) NOT NULL DEFAULT '',
  "title" text(100) NOT NULL DEFAULT '',
  "type" text(50) NOT NULL DEFAULT '',
  "domain" text(200) NOT NULL DEFAULT '',
  "apikey" text(200) NOT NULL DEFAULT '',
  "apipath" text(200) NOT NULL DEFAULT '',
  "defpath" text(200) NOT NULL DEFAULT '',
  "status" integer NOT NULL DEFAULT 0,
  "issystem" integer NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  "sort" integer NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX "name" ON "dravo_llm_providers" ("name" ASC);

-- ----------------------------
-- Records of dravo_llm_providers
-- ----------------------------
BEGIN;
INSERT INTO "dravo_llm_providers" ("id", "uid", "name", "title", "type", "domain", "apikey", "apipath", "defpath", "status", "issystem", "addtime", "sort") VALUES (1, 0, 'silicon', 'Silicon', 'openai', '', '', 'https://api.siliconflow.cn', 'https://api.siliconflow.cn', 0, 1, 0, 20);
INSERT INTO "dravo_llm_providers" ("id", "uid", "name", "title", "type", "domain", "apikey", "apipath", "defpath", "status", "issystem", "addtime", "sort") VALUES (2, 0, 'deepseek', 'deepseek', 'openai', '', '', 'https://api.deepseek.com', 'https://api.deepseek.com', 0, 1, 0, 19);
INSERT INTO "dravo_llm_providers" ("id", "uid", "name", "title", "type", "domain", "apikey", "apipath", "defpath", "status", "issystem", "addtime", "sort") VALUES (3, 0, 'openai', 'OpenAI', 'openai-response', '', '', 'https://api.openai.com', 'https://api.openai.com', 0, 1, 0, 18);
INSERT INTO "dravo_llm_providers" ("id", "uid", "name", "title", "type", "domain", "apikey", "apipath", "defpath", "status", "issystem", "addtime", "sort") VALUES (4, 0, 'ollama', 'Ollama', 'ollama', '', '', 'http://127.0.0.1:11434', 'http://127.0.0.1:11434', 0, 1, 0, 0);
INSERT INTO "dravo_llm_providers" ("id", "uid", "name", "title", "type", "domain", "apikey", "apipath", "defpath", "status", "issystem", "addtime", "sort") VALUES (5, 0, 'moonshot', 'Moonshot AI', 'openai', '', '', 'https://api.moonshot.cn', 'https://api.moonshot.cn', 0, 1, 0, 0);
COMMIT;

-- ----------------------------
-- Table structure for dravo_llm_set
-- ----------------------------
DROP TABLE IF EXISTS "dravo_llm_set";
CREATE TABLE "dravo_llm_set" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "label" text(50) NOT NULL DEFAULT '',
  "value" text(50) NOT NULL DEFAULT '',
  "options" text DEFAULT NULL
);

-- ----------------------------
-- Records of dravo_llm_set
-- ----------------------------
BEGIN;
INSERT INTO "dravo_llm_set" ("id", "label", "value", "options") VALUES (1, 'defaultmodel', '0', '{}');
INSERT INTO "dravo_llm_set" ("id", "label", "value", "options") VALUES (2, 'systemmodel', '0', '{}');
INSERT INTO "dravo_llm_set" ("id", "label", "value", "options") VALUES (3, 'transmodel', '0', '{}');
COMMIT;

-- ----------------------------
-- Table structure for dravo_notes
-- ----------------------------
DROP TABLE IF EXISTS "dravo_notes";
CREATE TABLE "dravo_notes" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "title" text(50) NOT NULL DEFAULT '',
  "content" text NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "edittime" integer NOT NULL DEFAULT 0,
  "feel" integer NOT NULL DEFAULT 0,
  "feeling" text(50) NOT NULL DEFAULT '',
  "weather" text(50) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_notice
-- ----------------------------
DROP TABLE IF EXISTS "dravo_notice";
CREATE TABLE "dravo_notice" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "title" text(100) NOT NULL DEFAULT '',
  "content" text,
  "addtime" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_order
-- ----------------------------
DROP TABLE IF EXISTS "dravo_order";
CREATE TABLE "dravo_order" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "sn" text(100) NOT NULL DEFAULT '',
  "leixing" integer NOT NULL DEFAULT 0,
  "cpid" integer NOT NULL DEFAULT 0,
  "vipid" integer NOT NULL DEFAULT 0,
  "cdkeyid" integer NOT NULL DEFAULT 0,
  "amount" real(10,2) NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  "paytime" integer NOT NULL DEFAULT 0,
  "paytype" text(20) NOT NULL DEFAULT '',
  "traceno" text(100) NOT NULL DEFAULT '',
  "status" integer NOT NULL DEFAULT 0,
  "subject" text(100) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_ploy
-- ----------------------------
DROP TABLE IF EXISTS "dravo_ploy";
CREATE TABLE "dravo_ploy" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "title" text(20) NOT NULL DEFAULT '',
  "name" text(20) NOT NULL DEFAULT '',
  "status" integer NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  "path" text(255) NOT NULL DEFAULT '',
  "region" text(11) NOT NULL DEFAULT '',
  "endpoint" text(255) NOT NULL DEFAULT '',
  "accesskeyid" text NOT NULL DEFAULT '',
  "accesskeysecret" text(100) NOT NULL DEFAULT '',
  "bucket" text(50) NOT NULL DEFAULT '',
  "domain" text(50) NOT NULL DEFAULT '',
  "alc" text(10) NOT NULL DEFAULT '',
  "options" text NOT NULL DEFAULT '',
  "odredirect" text(100) NOT NULL DEFAULT '',
  "oddriver" text(200) NOT NULL DEFAULT '',
  "thumb" integer NOT NULL DEFAULT 0,
  "forcepathstyle" integer NOT NULL DEFAULT 0,
  "disablessl" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Records of dravo_ploy
-- ----------------------------
BEGIN;
INSERT INTO "dravo_ploy" ("id", "title", "name", "status", "addtime", "path", "accesskeyid", "options", "thumb") VALUES (1, '默认策略', 'local', 1, 1614505579, './files', '', '{"capacity":"50","def":1,"unit":"MB"}', 1);
COMMIT;

-- ----------------------------
-- Table structure for dravo_report
-- ----------------------------
DROP TABLE IF EXISTS "dravo_report";
CREATE TABLE "dravo_report" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "fileid" text(100) NOT NULL DEFAULT '',
  "shareid" integer NOT NULL DEFAULT 0,
  "leixing" integer NOT NULL DEFAULT 0,
  "content" text(255) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_share
-- ----------------------------
DROP TABLE IF EXISTS "dravo_share";
CREATE TABLE "dravo_share" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "libid" integer NOT NULL DEFAULT 0,
  "drive_id" integer NOT NULL DEFAULT 0,
  "share_id" text(64) NOT NULL DEFAULT '',
  "file_id" text(64) NOT NULL DEFAULT '',
  "userid" text(200) NOT NULL DEFAULT '',
  "groupid" text(200) NOT NULL DEFAULT '',
  "paydownload" integer NOT NULL DEFAULT 0,
  "amount" real(10,2) NOT NULL DEFAULT 0,
  "downlimit" integer NOT NULL DEFAULT 0,
  "canpreview" integer NOT NULL DEFAULT 0,
  "sharetime" integer NOT NULL DEFAULT 0,
  "endtime" integer NOT NULL DEFAULT 0,
  "youxiaoqi" integer NOT NULL DEFAULT 0,
  "linkshare" integer NOT NULL DEFAULT 0,
  "passcode" text(20) NOT NULL DEFAULT '',
  "useuser" integer NOT NULL DEFAULT 0,
  "usegroup" integer NOT NULL DEFAULT 0,
  "hasview" integer NOT NULL DEFAULT 0,
  "hasdown" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_sharepay
-- ----------------------------
DROP TABLE IF EXISTS "dravo_sharepay";
CREATE TABLE "dravo_sharepay" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "suid" integer NOT NULL DEFAULT 0,
  "sn" text(100) NOT NULL DEFAULT '',
  "sid" integer NOT NULL DEFAULT 0,
  "daozhang" real(10,2) NOT NULL DEFAULT 0,
  "amount" real(10,2) NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  "paytime" integer NOT NULL DEFAULT 0,
  "paytype" text(20) NOT NULL DEFAULT '',
  "traceno" text(100) NOT NULL DEFAULT '',
  "status" integer NOT NULL DEFAULT 0,
  "subject" text(100) NOT NULL DEFAULT '',
  "browserid" text(40) NOT NULL DEFAULT '',
  "jsid" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_sharepay_jiesuan
-- ----------------------------
DROP TABLE IF EXISTS "dravo_sharepay_jiesuan";
CREATE TABLE "dravo_sharepay_jiesuan" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "mid" integer NOT NULL DEFAULT 0,
  "amount" real(10,2) NOT NULL DEFAULT 0,
  "addtime" integer NOT NULL DEFAULT 0,
  "jiesuantime" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0,
  "bankname" text NOT NULL DEFAULT '',
  "account" text NOT NULL DEFAULT '',
  "remark" text NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_thumb
-- ----------------------------
DROP TABLE IF EXISTS "dravo_thumb";
CREATE TABLE "dravo_thumb" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "hash" text(64) NOT NULL DEFAULT '',
  "thumb" text NOT NULL DEFAULT '',
  "middle" text NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_tuchuang
-- ----------------------------
DROP TABLE IF EXISTS "dravo_tuchuang";
CREATE TABLE "dravo_tuchuang" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "title" text(20) NOT NULL DEFAULT '',
  "driveid" integer NOT NULL DEFAULT 0,
  "folderid" text(100) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "def" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_tuchuang_group
-- ----------------------------
DROP TABLE IF EXISTS "dravo_tuchuang_group";
CREATE TABLE "dravo_tuchuang_group" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "pid" integer NOT NULL DEFAULT 0,
  "title" text(100) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "sort" integer NOT NULL DEFAULT 0,
  "path" text(255) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_tuchuang_group_file
-- ----------------------------
DROP TABLE IF EXISTS "dravo_tuchuang_group_file";
CREATE TABLE "dravo_tuchuang_group_file" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "groupid" integer NOT NULL,
  "tcfileid" integer NOT NULL,
  "addtime" integer NOT NULL DEFAULT 0,
  CONSTRAINT "dravo_tuchuang_group_file_ibfk_1" FOREIGN KEY ("groupid") REFERENCES "dravo_tuchuang_group" ("id") ON DELETE CASCADE,
  CONSTRAINT "dravo_tuchuang_group_file_ibfk_2" FOREIGN KEY ("tcfileid") REFERENCES "dravo_tuchuangfile" ("id") ON DELETE CASCADE
);

-- ----------------------------
-- Table structure for dravo_tuchuangfile
-- ----------------------------
DROP TABLE IF EXISTS "dravo_tuchuangfile";
CREATE TABLE "dravo_tuchuangfile" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "tcid" integer NOT NULL DEFAULT 0,
  "sn" text(32) NOT NULL DEFAULT '',
  "file_id" text(64) NOT NULL DEFAULT '',
  "name" text(200) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "hasview" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_user_ldap
-- ----------------------------
DROP TABLE IF EXISTS "dravo_user_ldap";
CREATE TABLE "dravo_user_ldap" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "uname" text NOT NULL DEFAULT '',
  "email" text NOT NULL DEFAULT '',
  "dn" text NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  CONSTRAINT "ldapuser" FOREIGN KEY ("uid") REFERENCES "dravo_users" ("id") ON DELETE CASCADE ON UPDATE CASCADE DEFERRABLE INITIALLY DEFERRED
);

-- ----------------------------
-- Table structure for dravo_userbind
-- ----------------------------
DROP TABLE IF EXISTS "dravo_userbind";
CREATE TABLE "dravo_userbind" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "unionid" text(64) NOT NULL DEFAULT '',
  "mpopenid" text(64) NOT NULL DEFAULT '',
  "appopenid" text(64) NOT NULL DEFAULT '',
  "fb_uid" text(18) NOT NULL DEFAULT '',
  "nickname" text(50) NOT NULL DEFAULT '',
  "email" text(11) NOT NULL DEFAULT '',
  "avatar" text(200) NOT NULL DEFAULT '',
  "webopenid" text(64) NOT NULL DEFAULT '',
  "fromuser" text(32) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_users
-- ----------------------------
DROP TABLE IF EXISTS "dravo_users";
CREATE TABLE "dravo_users" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "group_id" integer NOT NULL DEFAULT 0,
  "workwxuserid" text(64) NOT NULL DEFAULT '',
  "username" text NOT NULL DEFAULT '',
  "nickname" text NOT NULL DEFAULT '',
  "email" text NOT NULL DEFAULT '',
  "mobile" text(16) NOT NULL DEFAULT '',
  "password" text(255) NOT NULL DEFAULT '',
  "avatar" text(100) NOT NULL DEFAULT '',
  "regtime" integer NOT NULL DEFAULT 0,
  "lastlogintime" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0,
  "login" integer NOT NULL DEFAULT 0,
  "amount" real(10,2) NOT NULL DEFAULT 0,
  "twofa" integer NOT NULL DEFAULT 0,
  "twofatoken" text(100) NOT NULL DEFAULT '',
  "bankname" text(60) NOT NULL DEFAULT '',
  "account" text(60) NOT NULL DEFAULT ''
);

-- ----------------------------
-- Table structure for dravo_vipgroup
-- ----------------------------
DROP TABLE IF EXISTS "dravo_vipgroup";
CREATE TABLE "dravo_vipgroup" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "title" text(100) NOT NULL DEFAULT '',
  "groupid" integer NOT NULL DEFAULT 0,
  "expire" integer NOT NULL DEFAULT 0,
  "price" real(10,2) NOT NULL DEFAULT 0,
  "content" text(255) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "status" integer NOT NULL DEFAULT 0,
  "tuijian" integer NOT NULL DEFAULT 0,
  "ployid" integer NOT NULL DEFAULT 0,
  "size" integer NOT NULL DEFAULT 0
);

-- ----------------------------
-- Table structure for dravo_webdav
-- ----------------------------
DROP TABLE IF EXISTS "dravo_webdav";
CREATE TABLE "dravo_webdav" (
  "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
  "uid" integer NOT NULL DEFAULT 0,
  "driveid" integer NOT NULL DEFAULT 0,
  "fileid" text(64) NOT NULL DEFAULT '',
  "path" text(255) NOT NULL DEFAULT '',
  "password" text(11) NOT NULL DEFAULT '',
  "addtime" integer NOT NULL DEFAULT 0,
  "name" text(11) NOT NULL DEFAULT ''
);

PRAGMA foreign_keys = true;
