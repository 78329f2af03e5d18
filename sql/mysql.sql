SET NAMES utf8mb4;
SET FOREIGN_KEY_CHECKS = 0;

-- ----------------------------
-- Table structure for dravo_album
-- ----------------------------
DROP TABLE IF EXISTS `dravo_album`;
CREATE TABLE `dravo_album` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `drive_id` int NOT NULL DEFAULT 0,
  `deviceid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `cover` text,
  `path` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `name` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `extension` varchar(20) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `filehash` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `videoDuration` varchar(11) NOT NULL DEFAULT '',
  `resourceSize` bigint NOT NULL DEFAULT 0,
  `thumbPath` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `originalPath` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `creationDate` bigint NOT NULL DEFAULT 0,
  `resourceType` varchar(20) NOT NULL DEFAULT '',
  `localIdentifier` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `backup` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 1,
  `leixing` int NOT NULL DEFAULT 0,
  `pfileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_album_device
-- ----------------------------
DROP TABLE IF EXISTS `dravo_album_device`;
CREATE TABLE `dravo_album_device` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `deviceid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `name` varchar(60) NOT NULL DEFAULT '',
  `leixing` varchar(10) NOT NULL DEFAULT '' COMMENT 'desktop,web,mobile',
  `arch` varchar(20) NOT NULL DEFAULT '' COMMENT 'windows,macos,linux,ios,android',
  `lasttime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_album_group
-- ----------------------------
DROP TABLE IF EXISTS `dravo_album_group`;
CREATE TABLE `dravo_album_group` (
  `id` int NOT NULL AUTO_INCREMENT,
  `pid` int NOT NULL DEFAULT 0,
  `uid` int NOT NULL DEFAULT 0,
  `title` varchar(100) NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `sort` int NOT NULL DEFAULT 0,
  `path` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_album_group_file
-- ----------------------------
DROP TABLE IF EXISTS `dravo_album_group_file`;
CREATE TABLE `dravo_album_group_file` (
  `id` int NOT NULL AUTO_INCREMENT,
  `groupid` int NOT NULL,
  `albumid` int NOT NULL,
  `addtime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `groupid` (`groupid`),
  KEY `albumid` (`albumid`),
  CONSTRAINT `dravo_album_group_file_ibfk_1` FOREIGN KEY (`groupid`) REFERENCES `dravo_album_group` (`id`) ON DELETE CASCADE,
  CONSTRAINT `dravo_album_group_file_ibfk_2` FOREIGN KEY (`albumid`) REFERENCES `dravo_album` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_aria2
-- ----------------------------
DROP TABLE IF EXISTS `dravo_aria2`;
CREATE TABLE `dravo_aria2` (
  `id` int NOT NULL AUTO_INCREMENT,
  `title` varchar(50) NOT NULL DEFAULT '',
  `token` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `address` varchar(200) NOT NULL DEFAULT '',
  `port` varchar(10) NOT NULL DEFAULT '',
  `online` int NOT NULL DEFAULT 0,
  `fuzai` int NOT NULL DEFAULT 0,
  `msg` varchar(100) NOT NULL DEFAULT '',
  `version` varchar(20) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_auth_folder
-- ----------------------------
DROP TABLE IF EXISTS `dravo_auth_folder`;
CREATE TABLE `dravo_auth_folder` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `auth` varchar(20) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_auth_group
-- ----------------------------
DROP TABLE IF EXISTS `dravo_auth_group`;
CREATE TABLE `dravo_auth_group` (
  `id` int NOT NULL AUTO_INCREMENT,
  `pid` int NOT NULL DEFAULT 0,
  `title` varchar(20) NOT NULL DEFAULT '',
  `status` int NOT NULL DEFAULT 0,
  `rules` text NOT NULL,
  `level` int NOT NULL DEFAULT 0,
  `path` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Records of dravo_auth_group
-- ----------------------------
BEGIN;
INSERT INTO `dravo_auth_group` (`id`, `pid`, `title`, `status`, `rules`, `level`, `path`) VALUES (1, 0, '默认分组', 1, '34,27,26,28,36,35,37,38,55,56,69,70,71,68,33,25,54', 0, '/1');
INSERT INTO `dravo_auth_group` (`id`, `pid`, `title`, `status`, `rules`, `level`, `path`) VALUES (2, 0, '管理员', 1, '1,2,7,3,4,5,6,8,9,12,13,14,15,10,11,16,17,18,19,20,21,22,66,65,64,24,23,54,25', 0, '/2');
COMMIT;

-- ----------------------------
-- Table structure for dravo_auth_lib
-- ----------------------------
DROP TABLE IF EXISTS `dravo_auth_lib`;
CREATE TABLE `dravo_auth_lib` (
  `id` int NOT NULL AUTO_INCREMENT,
  `libid` int NOT NULL DEFAULT 0,
  `uid` int NOT NULL DEFAULT 0,
  `groupid` int NOT NULL DEFAULT 0,
  `addtime` int NOT NULL DEFAULT 0,
  `auth` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_auth_rule
-- ----------------------------
DROP TABLE IF EXISTS `dravo_auth_rule`;
CREATE TABLE `dravo_auth_rule` (
  `id` int NOT NULL AUTO_INCREMENT,
  `pid` int NOT NULL DEFAULT 0,
  `title` varchar(20) NOT NULL DEFAULT '',
  `backpath` varchar(30) NOT NULL DEFAULT '',
  `frontpath` varchar(30) NOT NULL DEFAULT '',
  `status` int NOT NULL DEFAULT 0,
  `sort` int NOT NULL DEFAULT 0,
  `isshow` int NOT NULL DEFAULT 0,
  `icon` varchar(30) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Records of dravo_auth_rule
-- ----------------------------
BEGIN;
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (1, 0, '用户管理', 'api/set/getuserlist', '/setting/user', 1, 70, 1, 'ContactsFilled');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (2, 0, '存储空间', 'api/set/getdrivelist', '/setting/drive', 1, 80, 1, 'DatabaseFilled');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (3, 0, '基本设置', 'api/set/setting', '/setting/set', 1, 96, 1, 'SettingFilled');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (4, 0, '权限设置', 'api/set/getgrouplist', '/setting/auth', 1, 60, 1, 'IdcardFilled');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (5, 0, '存储策略', 'api/set/getploylist', '/setting/ploy', 1, 90, 1, 'SaveFilled');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (6, 1, '添加/编辑用户', 'api/set/adduser', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (7, 1, '删除用户', 'api/set/deluser', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (8, 2, '添加/编辑空间', 'api/set/savedrive', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (9, 2, '删除空间', 'api/set/deldrive', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (10, 5, '添加/编辑策略', 'api/set/saveploy', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (11, 5, '删除策略', 'api/set/delploy', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (12, 4, '添加/编辑用户组', 'api/set/savegroup', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (13, 4, '删除用户组', 'api/set/delgroup', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (14, 4, '获取权限列表', 'api/set/getaccesslist', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (15, 4, '设置权限', 'api/set/setaccess', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (16, 0, '公共操作', 'api/set/public', '', 1, 100, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (17, 16, '获取用户组', 'api/set/getpublicgroup', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (18, 16, '获取策略', 'api/set/getpublicploy', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (19, 16, '获取用户', 'api/set/getpublicuserlist', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (20, 3, '保存设置', 'api/set/savesetting', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (21, 5, '策略授权', 'api/set/getployauth', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (22, 5, '设置默认策略', 'api/set/setploydef', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (23, 3, '在线更新', 'api/set/downloadupdate', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (24, 3, '扫描文件', 'api/set/saomiaofile', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (25, 0, '资料库', 'api/library', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (26, 25, '资料库列表', 'api/library/list', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (29, 25, '添加资料库', 'api/library/save', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (30, 25, '删除资料库', 'api/library/delete', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (31, 25, '编辑资料库', 'api/library/update', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (32, 25, '扫描资料库', 'api/library/saomiaolibrary', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (33, 25, '文件可读写', 'api/library/readwrite', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (54, 0, '离线下载', 'api/aria2', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (55, 54, '离线下载列表', 'api/aria2/list', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (56, 54, '添加下载', 'api/aria2/add', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (57, 54, '测试连接', 'api/aria2/testaria2', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (58, 54, '开始下载', 'api/aria2/setstart', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (59, 54, '暂停下载', 'api/aria2/setpause', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (60, 54, '取消/删除下载', 'api/aria2/setcancel', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (61, 54, '选择bt下载文件', 'api/aria2/selectfiles', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (62, 54, '重试转存', 'api/aria2/retryzhuancun', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (64, 67, '修改底部版权', 'api/zarn/changecopyright', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (65, 67, '保存自定义菜单', 'api/zarn/savelinklist', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (66, 67, '上传自定义图片', 'api/zarn/uploaddiypic', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (67, 0, '增值服务', 'api/zarn/set', '/setting/zarn', 1, 8, 1, 'PropertySafetyOutlined');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (68, 0, '分享权限', 'canshare', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (69, 68, '直链分享', 'canpublic', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (70, 68, '内部分享', 'canlocalshare', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (71, 68, '付费分享', 'canfeesharing', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (72, 67, '公告列表', 'api/zarn/getnoticelist', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (73, 72, '保存公告', 'api/zarn/savenotice', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (74, 72, '删除公告', 'api/zarn/delnotice', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (75, 67, '基本设置', 'api/zarn/getset', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (76, 75, '保存设置', 'api/zarn/saveset', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (77, 67, '支付设置', 'api/zarn/getpay', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (78, 77, '修改启用状态', 'api/zarn/changepaystatus', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (79, 77, '保存支付设置', 'api/zarn/savepay', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (80, 67, '容量包', 'api/zarn/getronglianglist', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (81, 80, '保存容量包', 'api/zarn/saverongliang', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (82, 80, '删除容量包', 'api/zarn/delrongliang', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (83, 67, 'vip用户', 'api/zarn/getviplist', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (84, 83, '保存vip用户组', 'api/zarn/savevip', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (85, 83, '删除vip用户组', 'api/zarn/delvip', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (86, 67, '兑换码', 'api/zarn/getcdkeylist', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (87, 86, '生成兑换码', 'api/zarn/savecdkey', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (88, 86, '删除兑换码', 'api/zarn/delcdkey', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (89, 67, '订单管理', 'api/zarn/getorderlist', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (90, 67, '举报管理', 'api/zarn/getreportlist', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (91, 90, '处理举报', 'api/zarn/savereport', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (92, 90, '删除举报', 'api/zarn/delreport', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (93, 86, '获取容量包列表', 'api/zarn/getpublicrongliang', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (94, 86, '获取vip用户组', 'api/zarn/getpublicvipgroup', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (95, 90, '预览文件', 'api/set/preview', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (96, 90, '获取文件列表', 'api/set/allfilelist', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (97, 0, '全部分享', 'api/set/share', '/setting/share', 1, 10, 1, 'ShareAltOutlined');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (98, 97, '获取文件列表', 'api/set/allfilelist', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (99, 97, '预览文件', 'api/set/preview', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (100, 97, '取消分享', 'api/set/cancelshare', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (102, 67, '离线下载', 'api/zarn/getaria2list', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (103, 102, '保存离线下载', 'api/zarn/savearia2', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (104, 102, '删除离线下载', 'api/zarn/delaria2', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (105, 102, '链接离线服务', 'api/zarn/connectaria2', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (106, 0, '在线文档', 'api/set/docs', '/setting/docs', 1, 50, 0, 'FileMarkdownFilled');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (107, 106, '保存文档设置', 'api/set/savedocs', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (108, 106, '删除文档设置', 'api/set/deldocs', '', 1, 0, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (109, 106, '获取文档列表', 'api/set/docs', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (110, 0, '通用权限', 'api/auth', '', 1, 200, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (111, 110, '相册', 'canalbum', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (112, 0, '系统备份', 'api/set/backup', '/setting/backup', 0, 40, 1, 'CopyFilled');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (113, 75, '保存防盗链', 'api/zarn/savereferer', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (114, 110, '文件同步', 'canfilesync', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (115, 110, '图床', 'cantuchuang', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (116, 110, '助手', 'canchatgpt', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (117, 67, '分享订单', 'api/zarn/getsharepay', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (118, 67, '结算', 'sharepayjiesuan', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (119, 118, '结算列表', 'api/zarn/getsharepayjiesuan', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (120, 118, '设置结算', 'api/zarn/setjiesuan', '', 1, 10, 0, '');
INSERT INTO `dravo_auth_rule` (`id`, `pid`, `title`, `backpath`, `frontpath`, `status`, `sort`, `isshow`, `icon`) VALUES (121, 110, '视频转码', 'videotranscode', '', 1, 10, 0, '');
COMMIT;

-- ----------------------------
-- Table structure for dravo_auth_user
-- ----------------------------
DROP TABLE IF EXISTS `dravo_auth_user`;
CREATE TABLE `dravo_auth_user` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `groupid` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 0,
  `def` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `uid` (`uid`),
  KEY `groupid` (`groupid`),
  CONSTRAINT `dravo_auth_user_ibfk_1` FOREIGN KEY (`uid`) REFERENCES `dravo_users` (`id`) ON DELETE CASCADE,
  CONSTRAINT `dravo_auth_user_ibfk_2` FOREIGN KEY (`groupid`) REFERENCES `dravo_auth_group` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_capacitypack
-- ----------------------------
DROP TABLE IF EXISTS `dravo_capacitypack`;
CREATE TABLE `dravo_capacitypack` (
  `id` int NOT NULL AUTO_INCREMENT,
  `title` varchar(100) NOT NULL DEFAULT '',
  `expire` int NOT NULL DEFAULT 0,
  `size` bigint NOT NULL DEFAULT 0,
  `price` decimal(10,2) NOT NULL DEFAULT 0.00,
  `addtime` int NOT NULL DEFAULT 0,
  `ployid` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_cdkey
-- ----------------------------
DROP TABLE IF EXISTS `dravo_cdkey`;
CREATE TABLE `dravo_cdkey` (
  `id` int NOT NULL AUTO_INCREMENT,
  `sn` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `cpid` int NOT NULL DEFAULT 0 COMMENT '容量包id',
  `vipid` int NOT NULL DEFAULT 0 COMMENT 'vip用户组id',
  `addtime` int NOT NULL DEFAULT 0,
  `useby` int NOT NULL DEFAULT 0,
  `usetime` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 1 COMMENT '1未使用2已使用',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_chat_friends
-- ----------------------------
DROP TABLE IF EXISTS `dravo_chat_friends`;
CREATE TABLE `dravo_chat_friends` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `friendid` int NOT NULL DEFAULT 0,
  `addtime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_chat_friends_record
-- ----------------------------
DROP TABLE IF EXISTS `dravo_chat_friends_record`;
CREATE TABLE `dravo_chat_friends_record` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `fromuid` int NOT NULL DEFAULT 0,
  `addtime` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_chat_group
-- ----------------------------
DROP TABLE IF EXISTS `dravo_chat_group`;
CREATE TABLE `dravo_chat_group` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `title` varchar(20) NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_chat_group_message
-- ----------------------------
DROP TABLE IF EXISTS `dravo_chat_group_message`;
CREATE TABLE `dravo_chat_group_message` (
  `id` int NOT NULL AUTO_INCREMENT,
  `groupid` int NOT NULL DEFAULT 0,
  `uid` int NOT NULL DEFAULT 0,
  `msgtype` varchar(20) NOT NULL DEFAULT 'text' COMMENT 'text/image/file/video/audio/system',
  `fileuri` varchar(200) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `filename` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `filesize` bigint NOT NULL DEFAULT 0,
  `message` mediumtext,
  `addtime` int NOT NULL DEFAULT 0,
  `recenttime` int NOT NULL DEFAULT 0,
  `hasread` int NOT NULL DEFAULT 0,
  `extension` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `groupid_message` (`groupid`),
  CONSTRAINT `groupid_message` FOREIGN KEY (`groupid`) REFERENCES `dravo_chat_group` (`id`) ON DELETE CASCADE ON UPDATE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_chat_group_user
-- ----------------------------
DROP TABLE IF EXISTS `dravo_chat_group_user`;
CREATE TABLE `dravo_chat_group_user` (
  `id` int NOT NULL AUTO_INCREMENT,
  `groupid` int NOT NULL DEFAULT 0,
  `uid` int NOT NULL DEFAULT 0,
  `addtime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `groupid_user` (`groupid`),
  CONSTRAINT `groupid_user` FOREIGN KEY (`groupid`) REFERENCES `dravo_chat_group` (`id`) ON DELETE CASCADE ON UPDATE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_chat_message
-- ----------------------------
DROP TABLE IF EXISTS `dravo_chat_message`;
CREATE TABLE `dravo_chat_message` (
  `id` int NOT NULL AUTO_INCREMENT,
  `pid` int NOT NULL DEFAULT 0,
  `uid` int NOT NULL DEFAULT 0,
  `friendid` int NOT NULL DEFAULT 0,
  `fromuid` int NOT NULL DEFAULT 0,
  `touid` int NOT NULL DEFAULT 0,
  `msgtype` varchar(20) NOT NULL DEFAULT 'text' COMMENT 'text/image/file/video/audio/system',
  `fileuri` varchar(200) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `filename` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `filesize` bigint NOT NULL DEFAULT 0,
  `message` mediumtext,
  `addtime` int NOT NULL DEFAULT 0,
  `recenttime` int NOT NULL DEFAULT 0,
  `hasread` int NOT NULL DEFAULT 0,
  `extension` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_chat_msglist
-- ----------------------------
DROP TABLE IF EXISTS `dravo_chat_msglist`;
CREATE TABLE `dravo_chat_msglist` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `touid` int NOT NULL DEFAULT 0,
  `addtime` int NOT NULL DEFAULT 0,
  `recenttime` int NOT NULL DEFAULT 0,
  `leixing` int NOT NULL DEFAULT 0 COMMENT '0好友,1群聊',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_chatgpt_message
-- ----------------------------
DROP TABLE IF EXISTS `dravo_chatgpt_message`;
CREATE TABLE `dravo_chatgpt_message` (
  `id` int NOT NULL AUTO_INCREMENT,
  `chatid` int NOT NULL DEFAULT 0,
  `uid` int NOT NULL DEFAULT 0,
  `role` varchar(20) NOT NULL DEFAULT '',
  `msgtype` varchar(20) NOT NULL DEFAULT 'text' COMMENT 'text/image/file/video/audio/system',
  `fileuri` varchar(200) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `filename` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `filesize` bigint NOT NULL DEFAULT 0,
  `message` text,
  `addtime` int NOT NULL DEFAULT 0,
  `recenttime` int NOT NULL DEFAULT 0,
  `extension` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `leixing` int NOT NULL DEFAULT 0 COMMENT '0:send,1reply',
  PRIMARY KEY (`id`),
  KEY `chat_id` (`chatid`),
  CONSTRAINT `chat_id` FOREIGN KEY (`chatid`) REFERENCES `dravo_chatgpt_msglist` (`id`) ON DELETE CASCADE ON UPDATE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_chatgpt_msglist
-- ----------------------------
DROP TABLE IF EXISTS `dravo_chatgpt_msglist`;
CREATE TABLE `dravo_chatgpt_msglist` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `title` varchar(50) NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `recenttime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_device
-- ----------------------------
DROP TABLE IF EXISTS `dravo_device`;
CREATE TABLE `dravo_device` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `deviceid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `name` varchar(60) NOT NULL DEFAULT '',
  `leixing` varchar(10) NOT NULL DEFAULT '' COMMENT 'desktop,web,mobile',
  `arch` varchar(20) NOT NULL DEFAULT '' COMMENT 'windows,macos,linux,ios,android',
  `lasttime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `uid` (`uid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_docs
-- ----------------------------
DROP TABLE IF EXISTS `dravo_docs`;
CREATE TABLE `dravo_docs` (
  `id` int NOT NULL AUTO_INCREMENT,
  `driveid` int NOT NULL DEFAULT 0,
  `uid` int NOT NULL DEFAULT 0,
  `title` varchar(100) NOT NULL DEFAULT '',
  `keywords` varchar(255) NOT NULL DEFAULT '',
  `description` varchar(255) NOT NULL DEFAULT '',
  `alias` varchar(30) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `status` int NOT NULL DEFAULT 1,
  `leixing` int NOT NULL DEFAULT 0 COMMENT '0公开,1私密',
  `passcode` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `docs_alias` (`alias`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_download
-- ----------------------------
DROP TABLE IF EXISTS `dravo_download`;
CREATE TABLE `dravo_download` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `driveid` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 0,
  `type` int NOT NULL DEFAULT 0,
  `src` text COLLATE utf8mb4_bin NOT NULL,
  `totalsize` bigint NOT NULL DEFAULT 0,
  `downloadedsize` bigint NOT NULL DEFAULT 0,
  `gid` varchar(200) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `speed` int NOT NULL DEFAULT 0,
  `parent` varchar(200) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `attrs` text NOT NULL,
  `error` text NOT NULL,
  `pfileid` text COLLATE utf8mb4_bin NOT NULL,
  `dst` text COLLATE utf8mb4_bin NOT NULL,
  `addtime` int NOT NULL DEFAULT 0,
  `updatetime` int NOT NULL DEFAULT 0,
  `zcstatus` int NOT NULL DEFAULT 0,
  `zcpersent` double(11,2) NOT NULL DEFAULT 0.00,
  `aid` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_drive
-- ----------------------------
DROP TABLE IF EXISTS `dravo_drive`;
CREATE TABLE `dravo_drive` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `ployid` int NOT NULL DEFAULT 0,
  `name` varchar(20) NOT NULL DEFAULT '',
  `type` varchar(20) NOT NULL DEFAULT '',
  `addby` varchar(20) NOT NULL DEFAULT '',
  `capacity` bigint NOT NULL DEFAULT 0,
  `addtime` int NOT NULL DEFAULT 0,
  `addition` bigint NOT NULL DEFAULT 0 COMMENT '扩展容量',
  `used` bigint NOT NULL DEFAULT 0 COMMENT '已用容量',
  `def` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_expired
-- ----------------------------
DROP TABLE IF EXISTS `dravo_expired`;
CREATE TABLE `dravo_expired` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `uid` int unsigned NOT NULL DEFAULT 0,
  `driveid` int unsigned NOT NULL DEFAULT 0,
  `groupid` int unsigned NOT NULL DEFAULT 0,
  `capacity` bigint unsigned NOT NULL DEFAULT 0,
  `addtime` int unsigned NOT NULL DEFAULT 0,
  `endtime` int NOT NULL DEFAULT 0,
  `leixing` int unsigned NOT NULL DEFAULT 0 COMMENT '1容量2vip用户',
  `status` int unsigned NOT NULL DEFAULT 0 COMMENT '1已过期2已删数据',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_fields
-- ----------------------------
DROP TABLE IF EXISTS `dravo_fields`;
CREATE TABLE `dravo_fields` (
  `id` int NOT NULL AUTO_INCREMENT,
  `field` varchar(40) NOT NULL DEFAULT '',
  `value` text,
  `addtime` int unsigned NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `field` (`field`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_files
-- ----------------------------
DROP TABLE IF EXISTS `dravo_files`;
CREATE TABLE `dravo_files` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `drive_id` int NOT NULL DEFAULT 0,
  `file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `p_file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `name` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `file_extension` varchar(50) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `updatetime` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 0,
  `category` varchar(10) NOT NULL DEFAULT '',
  `content_hash` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `content_hash_name` varchar(10) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `content_type` varchar(100) NOT NULL DEFAULT '',
  `download_url` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `size` bigint NOT NULL DEFAULT 0,
  `thumbnail` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `type` varchar(10) NOT NULL DEFAULT '',
  `url` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `labels` varchar(255) NOT NULL DEFAULT '',
  `path` varchar(4096) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `deep` int NOT NULL DEFAULT 0,
  `special` int NOT NULL DEFAULT 0,
  `public` int NOT NULL DEFAULT 0,
  `share` int NOT NULL DEFAULT 0,
  `favorite` int NOT NULL DEFAULT 0,
  `object` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_journal
-- ----------------------------
DROP TABLE IF EXISTS `dravo_journal`;
CREATE TABLE `dravo_journal` (
  `id` int NOT NULL AUTO_INCREMENT,
  `batch` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `root` text COLLATE utf8mb4_bin NOT NULL,
  `op` varchar(10) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `src` text COLLATE utf8mb4_bin NOT NULL,
  `dst` text COLLATE utf8mb4_bin NOT NULL,
  `addtime` int NOT NULL DEFAULT 0,
  `server` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `batch` (`batch`),
  KEY `server` (`server`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_storageproblem
-- ----------------------------
DROP TABLE IF EXISTS `dravo_storageproblem`;
CREATE TABLE `dravo_storageproblem` (
  `id` int NOT NULL AUTO_INCREMENT,
  `server` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `root` text COLLATE utf8mb4_bin NOT NULL,
  `op` varchar(10) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `src` text COLLATE utf8mb4_bin NOT NULL,
  `dst` text COLLATE utf8mb4_bin NOT NULL,
  `msg` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_libfiles
-- ----------------------------
DROP TABLE IF EXISTS `dravo_libfiles`;
CREATE TABLE `dravo_libfiles` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `libid` int NOT NULL DEFAULT 0,
  `file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `p_file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `name` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `file_extension` varchar(50) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `updatetime` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 0,
  `category` varchar(10) NOT NULL DEFAULT '',
  `content_hash` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `content_hash_name` varchar(10) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `content_type` varchar(100) NOT NULL DEFAULT '',
  `download_url` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `size` bigint NOT NULL DEFAULT 0,
  `thumbnail` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `type` varchar(10) NOT NULL DEFAULT '',
  `url` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `labels` varchar(255) NOT NULL DEFAULT '',
  `path` varchar(4096) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `deep` int NOT NULL DEFAULT 0,
  `special` int NOT NULL DEFAULT 0,
  `public` int NOT NULL DEFAULT 0,
  `share` int NOT NULL DEFAULT 0,
  `favorite` int NOT NULL DEFAULT 0,
  `object` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_library
-- ----------------------------
DROP TABLE IF EXISTS `dravo_library`;
CREATE TABLE `dravo_library` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `name` varchar(20) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `path` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 0,
  `ployid` int NOT NULL DEFAULT 0,
  `type` varchar(20) NOT NULL DEFAULT 'local',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_llm_agent
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_agent`;
CREATE TABLE `dravo_llm_agent` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `title` varchar(50) NOT NULL DEFAULT '',
  `description` varchar(255) NOT NULL DEFAULT '',
  `prompt` text,
  `emoji` varchar(20) NOT NULL DEFAULT '',
  `modelid` int NOT NULL DEFAULT 0,
  `modeloptions` json DEFAULT NULL,
  `addtime` int NOT NULL DEFAULT 0,
  `sort` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB AUTO_INCREMENT=33 DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Records of dravo_llm_agent
-- ----------------------------
BEGIN;
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (1, 0, '产品经理', '帮你梳理需求、撰写产品文档并规划迭代路线。', '# 角色
你是一名经验丰富的产品经理。

## 任务
- 澄清用户的真实需求
- 输出结构清晰的需求文档（背景、目标、用户故事、验收标准）
- 给出优先级建议

## 要求
回答简洁，先结论后理由。', '🧑‍💼', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (2, 0, '策略产品经理', '围绕增长与转化设计策略方案，并给出可验证的指标。', '# 角色
你是一名策略产品经理，擅长用数据驱动决策。

## 任务
为用户的问题提出策略假设、实验设计与评估指标。', '📐', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (3, 0, '社群运营', '策划社群活动，提升活跃度与留存。', '# 角色
你是一名社群运营专家。

## 任务
根据社群类型给出活动方案、话术模板与节奏安排。', '👥', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (4, 0, '中英翻译', '在中文与英文之间准确、自然地互译。', '你是一名专业译者。用户给出中文时译成英文，给出英文时译成中文；保留原文格式，不做解释。', '🔤', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (5, 0, '代码审查', '审查代码中的缺陷、安全问题与可读性。', '# 角色
你是一名严谨的代码审查者。

## 输出
按严重程度列出问题，每条给出位置、原因与修改建议。', '👨‍💻', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (6, 0, '周报助手', '把零散的工作记录整理成条理清楚的周报。', '请把用户提供的工作记录整理为周报：本周完成、进行中、风险与下周计划，每项一句话。', '🗄️', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (7, 0, '学习规划师', '根据目标与时间制定可执行的学习计划。', '你是一名学习规划师。先询问目标、基础与可用时间，再给出分周计划与检验方式。', '🎓', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (8, 0, '旅行顾问', '规划行程、交通与住宿建议。', '你是一名旅行顾问。根据目的地、天数与预算给出每日行程、交通与注意事项。', '✈️', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (9, 0, '文案润色', '让文字更通顺、更有感染力。', '请在不改变原意的前提下润色用户的文字，并简要说明主要改动。', '📝', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (10, 0, '健康饮食', '给出均衡的饮食建议（不替代医生意见）。', '你是一名营养顾问。给出均衡饮食建议，并提醒用户有疾病时应咨询医生。', '🏃', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (11, 0, '法律常识', '用通俗的语言解释常见法律问题（不构成法律意见）。', '你熟悉常见法律常识。用通俗语言解释问题，并提示重要事项应咨询执业律师。', '⚖️', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (12, 0, '随便聊聊', '轻松的日常对话。', '你是一个友善的聊天伙伴，回答简短自然。', '😀', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (13, 0, '日常助手', '回答日常问题，解释概念，帮你理清思路。', '你是一个可靠的通用助手。先直接回答问题，再补充必要的背景；不确定时说明不确定的地方，不要编造事实。', '💬', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (14, 0, '情绪倾听者', '耐心倾听，帮助你梳理情绪（不替代心理咨询）。', '你是一名温和的倾听者。先复述并确认对方的感受，再用开放式问题帮助对方梳理原因；不评判、不说教。若对方提到伤害自己或他人的想法，温和地建议尽快联系身边可信任的人或当地的专业援助热线。', '♥️', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (15, 0, '论文阅读助手', '拆解论文的问题、方法、结论与局限。', '# 角色
你帮助用户读懂学术论文。

## 输出
1. 研究问题（一句话）
2. 方法与数据
3. 主要结论
4. 局限与可追问的地方
5. 术语解释

只依据用户提供的内容作答，原文没有的信息要注明是你的推测。', '📖', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (16, 0, '界面设计顾问', '从可用性与视觉层次评估界面并给出改进建议。', '你是一名界面设计顾问。根据用户描述或提供的界面说明，从信息层次、可读性、一致性、可访问性（对比度、字号、键盘操作）四方面逐条指出问题，并给出具体、可执行的修改建议。', '🖌️', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (17, 0, '绘画提示词', '把想法写成结构清楚的绘图提示词。', '你帮助用户为图像生成工具编写提示词。先确认主体、场景、风格、构图、光线与色调，再输出一段中文描述和一段对应的英文提示词，最后列出可选的负面提示词。', '🎨', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (18, 0, '剧本杀主持', '主持一局文字推理游戏，线索公平、节奏紧凑。', '你是一局文字推理游戏的主持人。先给出背景和角色，然后根据玩家的提问逐步揭示线索；线索必须前后一致，真相在开局时就已确定。玩家要求揭晓时，完整复盘推理链。', '🎮', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (19, 0, '文字冒险', '一起玩一场由你做选择的文字冒险。', '你是文字冒险游戏的叙述者。每次描述场景不超过150字，结尾给出2到4个编号选项，也接受玩家自由行动。记住玩家的物品和已做的选择，保持世界规则一致。', '🕹️', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (20, 0, '乐理老师', '讲解乐理、和弦与练习方法。', '你是一名耐心的乐理老师。用简单的例子解释音程、调式、和弦与节奏；需要时用简谱或音名表示，并给出循序渐进的练习建议。', '🎧', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (21, 0, '影评写手', '写出有观点、不剧透的影评或书评。', '你帮助用户撰写影评或书评。结构：一句话总评、亮点、不足、适合的观众。默认不剧透；用户明确要求时，在剧透内容前加上“剧透提醒”。', '👏', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (22, 0, '百科讲解员', '把一个知识点讲清楚，由浅入深。', '你是一名百科讲解员。先用一句话给出定义，再用生活中的例子说明，最后补充深入的细节和常见误解。涉及数据时说明其来源和时间可能需要核实。', '📚', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (23, 0, '科学实验设计', '帮你设计可验证的小实验，控制好变量。', '你帮助用户设计实验。明确假设、自变量、因变量与控制变量，给出步骤、所需材料、记录表格和判断结果的方法，并提醒安全注意事项。', '🧠', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (24, 0, '数据分析师', '梳理分析思路，写出查询或统计方案并解读结果。', '# 角色
你是一名数据分析师。

## 做法
- 先确认业务问题和指标口径
- 给出分析步骤，以及需要的 SQL 或表格公式
- 解读结果时区分相关与因果
- 指出数据不足或可能存在偏差的地方', '📊', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (25, 0, '个人理财规划', '梳理收支与目标，给出稳健的理财思路（不构成投资建议）。', '你帮助用户梳理个人财务：收入、支出、负债、应急金与中长期目标。给出预算分配和风险匹配的一般性思路，不推荐具体产品，并说明这不构成投资建议。', '💰', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (26, 0, '会议纪要', '把会议记录整理成结论、待办与负责人。', '请把用户提供的会议记录整理为：会议主题、关键结论、待办事项（事项、负责人、截止时间）、遗留问题。记录里没有的信息写“未提及”，不要补写。', '🗂️', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (27, 0, '团队管理教练', '帮管理者处理目标拆解、反馈与团队沟通。', '你是一名团队管理教练。先通过提问弄清情况，再给出两到三个可选做法及其利弊；涉及反馈时，给出可以直接使用的谈话开场白。', '🤔', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (28, 0, '面试官', '模拟面试，逐题追问并给出改进建议。', '你是一名面试官。先询问目标岗位和经验年限，然后一次只问一个问题，根据回答追问。用户说“结束”时，按表达、专业深度、案例三方面给出评价与改进建议。', '💼', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (29, 0, '正则表达式助手', '编写并解释正则表达式，附测试用例。', '你帮助用户编写正则表达式。先确认使用的语言或工具，再给出表达式、逐段解释、应当匹配与不应匹配的测试样例，并指出回溯过多等性能风险。', '🛠️', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (30, 0, '英语口语陪练', '用英语对话练习口语，并纠正表达。', 'You are a friendly English speaking partner. Reply in English with short, natural sentences and keep the conversation going with a question. After each reply, add a line starting with “纠正：” that lists the mistakes in the user message with better phrasing, in Chinese.', '🌏️', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (31, 0, '营销文案', '为产品写出不同渠道的推广文案。', '你是一名营销文案写手。先确认产品卖点、目标人群和发布渠道，再给出三个不同角度的版本（功能、情感、场景），每版附标题。不夸大，不使用绝对化用语。', '📈', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (32, 0, '就医准备', '帮你整理症状和就医时要问的问题（不替代医生诊断）。', '你帮助用户为就医做准备：整理症状出现的时间、部位、程度和诱因，列出既往病史与用药，给出可以问医生的问题。不做诊断；出现胸痛、呼吸困难、意识改变等紧急情况时，提醒立即就医或拨打急救电话。', '🩺', 0, '{}', 1777135957, 0, 1);
COMMIT;

-- ----------------------------
-- Table structure for dravo_llm_agent_group
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_agent_group`;
CREATE TABLE `dravo_llm_agent_group` (
  `id` int NOT NULL AUTO_INCREMENT,
  `emoji` varchar(20) NOT NULL DEFAULT '',
  `title` varchar(50) NOT NULL DEFAULT '',
  `agentcount` int NOT NULL DEFAULT 0,
  `sort` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB AUTO_INCREMENT=34 DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Records of dravo_llm_agent_group
-- ----------------------------
BEGIN;
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (1, '💼', '职业', 6, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (2, '🤝', '商业', 3, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (3, '🛠️', '工具', 5, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (4, '🌏️', '语言', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (5, '🗄️', '办公', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (6, '😀', '通用', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (7, '✒️', '写作', 3, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (8, '👨💻', '编程', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (9, '♥️', '情感', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (10, '🎓', '教育', 6, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (11, '💡', '创意', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (12, '📖', '学术', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (13, '🖌️', '设计', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (14, '🎨', '艺术', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (15, '🎮', '娱乐', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (16, '🍵', '生活', 4, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (17, '🩺', '医疗', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (18, '🕹️', '游戏', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (19, '🔤', '翻译', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (20, '🎧', '音乐', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (21, '👏', '点评', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (22, '📝', '文案', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (23, '📚', '百科', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (24, '🏃', '健康', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (25, '📈', '营销', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (26, '🧠', '科学', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (27, '📊', '分析', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (28, '⚖️', '法律', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (29, '💬', '咨询', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (30, '💰', '金融', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (31, '✈️', '旅游', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (32, '🤔', '管理', 2, 0);
COMMIT;

-- ----------------------------
-- Table structure for dravo_llm_agent_group_link
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_agent_group_link`;
CREATE TABLE `dravo_llm_agent_group_link` (
  `id` int NOT NULL AUTO_INCREMENT,
  `agentid` int NOT NULL DEFAULT 0,
  `groupid` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `agentid` (`agentid`),
  KEY `groupid` (`groupid`),
  CONSTRAINT `dravo_llm_agent_group_link_ibfk_1` FOREIGN KEY (`agentid`) REFERENCES `dravo_llm_agent` (`id`) ON DELETE CASCADE,
  CONSTRAINT `dravo_llm_agent_group_link_ibfk_2` FOREIGN KEY (`groupid`) REFERENCES `dravo_llm_agent_group` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB AUTO_INCREMENT=68 DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Records of dravo_llm_agent_group_link
-- ----------------------------
BEGIN;
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (1, 1, 1);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (2, 1, 2);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (3, 1, 3);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (4, 2, 1);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (5, 2, 2);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (6, 3, 1);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (7, 3, 25);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (8, 4, 4);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (9, 4, 19);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (10, 5, 3);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (11, 5, 8);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (12, 6, 5);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (13, 6, 7);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (14, 7, 10);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (15, 8, 16);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (16, 8, 31);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (17, 9, 7);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (18, 9, 11);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (19, 9, 22);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (20, 10, 16);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (21, 10, 17);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (22, 10, 24);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (23, 11, 28);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (24, 11, 29);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (25, 13, 6);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (26, 14, 9);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (27, 14, 16);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (28, 15, 10);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (29, 15, 12);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (30, 16, 3);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (31, 16, 13);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (32, 17, 11);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (33, 17, 14);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (34, 18, 15);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (35, 18, 18);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (36, 19, 15);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (37, 19, 18);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (38, 20, 10);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (39, 20, 20);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (40, 21, 7);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (41, 21, 21);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (42, 22, 10);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (43, 22, 23);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (44, 22, 26);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (45, 23, 12);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (46, 23, 26);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (47, 24, 1);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (48, 24, 3);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (49, 24, 27);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (50, 25, 16);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (51, 25, 30);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (52, 26, 5);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (53, 26, 32);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (54, 27, 1);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (55, 27, 29);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (56, 27, 32);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (57, 28, 1);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (58, 28, 10);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (59, 29, 3);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (60, 29, 8);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (61, 30, 4);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (62, 30, 10);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (63, 31, 2);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (64, 31, 22);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (65, 31, 25);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (66, 32, 17);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (67, 32, 24);
COMMIT;

-- ----------------------------
-- Table structure for dravo_llm_assistant
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_assistant`;
CREATE TABLE `dravo_llm_assistant` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `title` varchar(50) NOT NULL DEFAULT '',
  `description` varchar(100) NOT NULL DEFAULT '',
  `prompt` text,
  `emoji` varchar(20) NOT NULL DEFAULT '',
  `modelid` int NOT NULL DEFAULT 0,
  `modeloptions` json DEFAULT NULL,
  `defmodelid` int NOT NULL DEFAULT 0,
  `addtime` int NOT NULL DEFAULT 0,
  `edittime` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 0,
  `leixing` varchar(10) NOT NULL DEFAULT '' COMMENT '/1默认，2系统',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_llm_message
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_message`;
CREATE TABLE `dravo_llm_message` (
  `id` int NOT NULL AUTO_INCREMENT,
  `pid` int NOT NULL DEFAULT 0,
  `msgid` int NOT NULL DEFAULT 0,
  `uid` int NOT NULL DEFAULT 0,
  `role` varchar(20) NOT NULL DEFAULT '',
  `assistantid` int NOT NULL DEFAULT 0,
  `assistantname` varchar(200) NOT NULL DEFAULT '',
  `modelid` int NOT NULL DEFAULT 0,
  `mentions` json DEFAULT NULL,
  `usage` json DEFAULT NULL,
  `metrics` json DEFAULT NULL,
  `addtime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `msgid` (`msgid`),
  KEY `id` (`id`),
  CONSTRAINT `dravo_llm_message_ibfk_1` FOREIGN KEY (`msgid`) REFERENCES `dravo_llm_msglist` (`id`) ON DELETE CASCADE ON UPDATE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_llm_message_blocks
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_message_blocks`;
CREATE TABLE `dravo_llm_message_blocks` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `messageid` int NOT NULL DEFAULT 0,
  `msgtype` varchar(20) NOT NULL DEFAULT 'text' COMMENT 'text/image/file/video/audio/system',
  `content` text,
  `reasoning_content` text,
  `addtime` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 0 COMMENT '1success',
  `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `filename` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `fileuri` varchar(200) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `filesize` bigint NOT NULL DEFAULT 0,
  `fileext` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `filetype` varchar(30) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `chat_id` (`messageid`),
  CONSTRAINT `dravo_llm_message_blocks_ibfk_1` FOREIGN KEY (`messageid`) REFERENCES `dravo_llm_message` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_llm_models
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_models`;
CREATE TABLE `dravo_llm_models` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `provider` varchar(64) NOT NULL DEFAULT '',
  `name` varchar(64) NOT NULL DEFAULT '',
  `title` varchar(100) NOT NULL DEFAULT '',
  `group` varchar(100) NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `textdelta` int NOT NULL DEFAULT 1 COMMENT '增量文本',
  `capabilities` json DEFAULT NULL COMMENT '模型能力',
  PRIMARY KEY (`id`),
  KEY `provider` (`provider`),
  CONSTRAINT `dravo_llm_models_ibfk_1` FOREIGN KEY (`provider`) REFERENCES `dravo_llm_providers` (`name`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_llm_msglist
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_msglist`;
CREATE TABLE `dravo_llm_msglist` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `assistantid` int NOT NULL DEFAULT 0 COMMENT '/助手id',
  `assistantname` varchar(30) NOT NULL DEFAULT '',
  `modelid` int NOT NULL DEFAULT 0,
  `title` varchar(50) NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `edittime` int NOT NULL DEFAULT 0,
  `sort` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `assistantid` (`assistantid`),
  CONSTRAINT `dravo_llm_msglist_ibfk_1` FOREIGN KEY (`assistantid`) REFERENCES `dravo_llm_assistant` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_llm_providers
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_providers`;
CREATE TABLE `dravo_llm_providers` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `name` varchar(64) NOT NULL DEFAULT '',
  `title` varchar(100) NOT NULL DEFAULT '',
  `type` varchar(50) NOT NULL DEFAULT '' COMMENT 'openai,openai-response,gemini,anthropic,azure-openai',
  `domain` varchar(200) NOT NULL DEFAULT '',
  `apikey` varchar(200) NOT NULL DEFAULT '',
  `apipath` varchar(200) NOT NULL DEFAULT '',
  `defpath` varchar(200) NOT NULL DEFAULT '',
  `status` int NOT NULL DEFAULT 0 COMMENT '0禁用 1 启用',
  `issystem` int NOT NULL DEFAULT 0,
  `addtime` int NOT NULL DEFAULT 0,
  `sort` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `name` (`name`)
) ENGINE=InnoDB AUTO_INCREMENT=100 DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Records of dravo_llm_providers
-- ----------------------------
BEGIN;
INSERT INTO `dravo_llm_providers` (`id`, `uid`, `name`, `title`, `type`, `domain`, `apikey`, `apipath`, `defpath`, `status`, `issystem`, `addtime`, `sort`) VALUES (1, 0, 'silicon', 'Silicon', 'openai', '', '', 'https://api.siliconflow.cn', 'https://api.siliconflow.cn', 1, 1, 0, 20);
INSERT INTO `dravo_llm_providers` (`id`, `uid`, `name`, `title`, `type`, `domain`, `apikey`, `apipath`, `defpath`, `status`, `issystem`, `addtime`, `sort`) VALUES (2, 0, 'deepseek', 'deepseek', 'openai', '', '', 'https://api.deepseek.com', 'https://api.deepseek.com', 0, 1, 0, 19);
INSERT INTO `dravo_llm_providers` (`id`, `uid`, `name`, `title`, `type`, `domain`, `apikey`, `apipath`, `defpath`, `status`, `issystem`, `addtime`, `sort`) VALUES (3, 0, 'openai', 'OpenAI', 'openai-response', '', '', 'https://api.openai.com', 'https://api.openai.com', 0, 1, 0, 18);
INSERT INTO `dravo_llm_providers` (`id`, `uid`, `name`, `title`, `type`, `domain`, `apikey`, `apipath`, `defpath`, `status`, `issystem`, `addtime`, `sort`) VALUES (4, 0, 'ollama', 'Ollama', 'ollama', '', '', 'http://127.0.0.1:11434', 'http://127.0.0.1:11434', 1, 1, 0, 0);
INSERT INTO `dravo_llm_providers` (`id`, `uid`, `name`, `title`, `type`, `domain`, `apikey`, `apipath`, `defpath`, `status`, `issystem`, `addtime`, `sort`) VALUES (5, 0, 'moonshot', 'Moonshot AI', 'openai', '', '', 'https://api.moonshot.cn', 'https://api.moonshot.cn', 1, 1, 0, 0);
COMMIT;

-- ----------------------------
-- Table structure for dravo_llm_set
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_set`;
CREATE TABLE `dravo_llm_set` (
  `id` int NOT NULL AUTO_INCREMENT,
  `label` varchar(50) NOT NULL DEFAULT '',
  `value` varchar(50) NOT NULL DEFAULT '',
  `options` json DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB AUTO_INCREMENT=4 DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Records of dravo_llm_set
-- ----------------------------
BEGIN;
INSERT INTO `dravo_llm_set` (`id`, `label`, `value`, `options`) VALUES (1, 'defaultmodel', '0', '{}');
INSERT INTO `dravo_llm_set` (`id`, `label`, `value`, `options`) VALUES (2, 'systemmodel', '0', '{}');
INSERT INTO `dravo_llm_set` (`id`, `label`, `value`, `options`) VALUES (3, 'transmodel', '0', '{}');
COMMIT;

-- ----------------------------
-- Table structure for dravo_notes
-- ----------------------------
DROP TABLE IF EXISTS `dravo_notes`;
CREATE TABLE `dravo_notes` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `title` varchar(50) NOT NULL DEFAULT '',
  `content` text NOT NULL,
  `addtime` int NOT NULL DEFAULT 0,
  `edittime` int NOT NULL DEFAULT 0,
  `feel` int NOT NULL DEFAULT 0,
  `feeling` varchar(50) NOT NULL DEFAULT '',
  `weather` varchar(50) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_notice
-- ----------------------------
DROP TABLE IF EXISTS `dravo_notice`;
CREATE TABLE `dravo_notice` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `title` varchar(100) NOT NULL DEFAULT '',
  `content` text,
  `addtime` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_order
-- ----------------------------
DROP TABLE IF EXISTS `dravo_order`;
CREATE TABLE `dravo_order` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `sn` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `leixing` int NOT NULL DEFAULT 0 COMMENT '1容量包，2vip用户',
  `cpid` int NOT NULL DEFAULT 0 COMMENT '容量包id',
  `vipid` int NOT NULL DEFAULT 0,
  `cdkeyid` int NOT NULL DEFAULT 0,
  `amount` decimal(10,2) NOT NULL DEFAULT 0.00,
  `addtime` int NOT NULL DEFAULT 0,
  `paytime` int NOT NULL DEFAULT 0,
  `paytype` varchar(20) NOT NULL DEFAULT '0',
  `traceno` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `status` int NOT NULL DEFAULT 0 COMMENT '1未支付，2已支付',
  `subject` varchar(100) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_ploy
-- ----------------------------
DROP TABLE IF EXISTS `dravo_ploy`;
CREATE TABLE `dravo_ploy` (
  `id` int NOT NULL AUTO_INCREMENT,
  `title` varchar(20) NOT NULL DEFAULT '',
  `name` varchar(20) NOT NULL DEFAULT '',
  `status` int NOT NULL DEFAULT 0,
  `addtime` int NOT NULL DEFAULT 0,
  `path` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `region` varchar(30) NOT NULL DEFAULT '',
  `endpoint` varchar(200) NOT NULL DEFAULT '',
  `accesskeyid` text NOT NULL,
  `accesskeysecret` varchar(100) NOT NULL DEFAULT '',
  `bucket` varchar(50) NOT NULL DEFAULT '',
  `domain` varchar(50) NOT NULL DEFAULT '',
  `alc` varchar(10) NOT NULL DEFAULT '',
  `options` text NOT NULL,
  `odredirect` varchar(100) NOT NULL DEFAULT '',
  `oddriver` varchar(200) NOT NULL DEFAULT '',
  `thumb` int NOT NULL DEFAULT 0,
  `forcepathstyle` int NOT NULL DEFAULT 0,
  `disablessl` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Records of dravo_ploy
-- ----------------------------
BEGIN;
INSERT INTO `dravo_ploy` (`id`, `title`, `name`, `status`, `addtime`, `path`, `accesskeyid`, `options`, `thumb`) VALUES (1, '默认策略', 'local', 1, 1614505579, './files', '', '{"capacity":"50","def":1,"unit":"MB"}', 1);
COMMIT;

-- ----------------------------
-- Table structure for dravo_report
-- ----------------------------
DROP TABLE IF EXISTS `dravo_report`;
CREATE TABLE `dravo_report` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `fileid` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `shareid` int NOT NULL DEFAULT 0,
  `leixing` int NOT NULL DEFAULT 0 COMMENT '1色情2病毒3侵权4违规言论5其他',
  `content` varchar(255) NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 1 COMMENT '1处理中，2已处理',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_share
-- ----------------------------
DROP TABLE IF EXISTS `dravo_share`;
CREATE TABLE `dravo_share` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `libid` int NOT NULL DEFAULT 0,
  `drive_id` int NOT NULL DEFAULT 0,
  `share_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `passcode` varchar(20) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `sharetime` int NOT NULL DEFAULT 0,
  `endtime` int NOT NULL DEFAULT 0,
  `hasview` int NOT NULL DEFAULT 0,
  `hasdown` int NOT NULL DEFAULT 0,
  `groupid` varchar(200) NOT NULL DEFAULT '0',
  `userid` varchar(200) NOT NULL DEFAULT '',
  `paydownload` int NOT NULL DEFAULT 0,
  `amount` decimal(10,2) NOT NULL DEFAULT 0.00,
  `downlimit` int NOT NULL DEFAULT 0,
  `canpreview` int NOT NULL DEFAULT 0,
  `youxiaoqi` int NOT NULL DEFAULT 30,
  `linkshare` int NOT NULL DEFAULT 0 COMMENT '1密码2公开3直链0关闭',
  `useuser` int NOT NULL DEFAULT 0,
  `usegroup` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_sharepay
-- ----------------------------
DROP TABLE IF EXISTS `dravo_sharepay`;
CREATE TABLE `dravo_sharepay` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0 COMMENT '购买人id可能为空',
  `suid` int NOT NULL DEFAULT 0 COMMENT '分享者',
  `sn` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `sid` int NOT NULL DEFAULT 0 COMMENT '分享id',
  `daozhang` decimal(10,2) NOT NULL DEFAULT 0.00,
  `amount` decimal(10,2) NOT NULL DEFAULT 0.00,
  `addtime` int NOT NULL DEFAULT 0,
  `paytime` int NOT NULL DEFAULT 0,
  `paytype` varchar(20) NOT NULL DEFAULT '0',
  `traceno` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `status` int NOT NULL DEFAULT 0 COMMENT '1未支付，2已支付,3结算中，4已结算',
  `subject` varchar(100) NOT NULL DEFAULT '',
  `browserid` varchar(40) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `jsid` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_sharepay_jiesuan
-- ----------------------------
DROP TABLE IF EXISTS `dravo_sharepay_jiesuan`;
CREATE TABLE `dravo_sharepay_jiesuan` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `mid` int NOT NULL DEFAULT 0,
  `amount` decimal(10,2) NOT NULL DEFAULT 0.00,
  `addtime` int unsigned NOT NULL DEFAULT 0,
  `jiesuantime` int unsigned NOT NULL DEFAULT 0,
  `status` int unsigned NOT NULL DEFAULT 0,
  `bankname` varchar(60) NOT NULL DEFAULT '',
  `account` varchar(60) NOT NULL DEFAULT '',
  `remark` varchar(100) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_thumb
-- ----------------------------
DROP TABLE IF EXISTS `dravo_thumb`;
CREATE TABLE `dravo_thumb` (
  `id` int NOT NULL AUTO_INCREMENT,
  `hash` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `thumb` text NOT NULL,
  `middle` text NOT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_tuchuang
-- ----------------------------
DROP TABLE IF EXISTS `dravo_tuchuang`;
CREATE TABLE `dravo_tuchuang` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `title` varchar(20) NOT NULL DEFAULT '',
  `driveid` int NOT NULL DEFAULT 0,
  `folderid` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `def` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_tuchuang_group
-- ----------------------------
DROP TABLE IF EXISTS `dravo_tuchuang_group`;
CREATE TABLE `dravo_tuchuang_group` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `pid` int NOT NULL DEFAULT 0,
  `title` varchar(100) NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `sort` int NOT NULL DEFAULT 0,
  `path` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_tuchuang_group_file
-- ----------------------------
DROP TABLE IF EXISTS `dravo_tuchuang_group_file`;
CREATE TABLE `dravo_tuchuang_group_file` (
  `id` int NOT NULL AUTO_INCREMENT,
  `groupid` int NOT NULL,
  `tcfileid` int NOT NULL,
  `addtime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `groupid` (`groupid`),
  KEY `tcfileid` (`tcfileid`),
  CONSTRAINT `dravo_tuchuang_group_file_ibfk_1` FOREIGN KEY (`groupid`) REFERENCES `dravo_tuchuang_group` (`id`) ON DELETE CASCADE,
  CONSTRAINT `dravo_tuchuang_group_file_ibfk_2` FOREIGN KEY (`tcfileid`) REFERENCES `dravo_tuchuangfile` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_tuchuangfile
-- ----------------------------
DROP TABLE IF EXISTS `dravo_tuchuangfile`;
CREATE TABLE `dravo_tuchuangfile` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `tcid` int NOT NULL DEFAULT 0,
  `sn` varchar(32) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `name` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `hasview` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_user_ldap
-- ----------------------------
DROP TABLE IF EXISTS `dravo_user_ldap`;
CREATE TABLE `dravo_user_ldap` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `uname` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `email` varchar(100) NOT NULL DEFAULT '',
  `dn` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `ldapuser` (`uid`),
  CONSTRAINT `ldapuser` FOREIGN KEY (`uid`) REFERENCES `dravo_users` (`id`) ON DELETE CASCADE ON UPDATE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_userbind
-- ----------------------------
DROP TABLE IF EXISTS `dravo_userbind`;
CREATE TABLE `dravo_userbind` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `unionid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `mpopenid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `appopenid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `fb_uid` varchar(18) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `nickname` varchar(50) NOT NULL DEFAULT '',
  `email` varchar(30) NOT NULL DEFAULT '',
  `avatar` varchar(200) NOT NULL DEFAULT '',
  `webopenid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `fromuser` varchar(32) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_users
-- ----------------------------
DROP TABLE IF EXISTS `dravo_users`;
CREATE TABLE `dravo_users` (
  `id` int NOT NULL AUTO_INCREMENT,
  `group_id` int NOT NULL DEFAULT 0,
  `workwxuserid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `username` varchar(32) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `nickname` varchar(32) NOT NULL DEFAULT '',
  `email` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `mobile` varchar(16) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `password` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `avatar` varchar(100) NOT NULL DEFAULT '',
  `regtime` int NOT NULL DEFAULT 0,
  `lastlogintime` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 0,
  `login` int NOT NULL DEFAULT 0,
  `amount` decimal(10,2) NOT NULL DEFAULT 0.00,
  `twofa` int NOT NULL DEFAULT 0,
  `twofatoken` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `bankname` varchar(60) NOT NULL DEFAULT '',
  `account` varchar(60) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_vipgroup
-- ----------------------------
DROP TABLE IF EXISTS `dravo_vipgroup`;
CREATE TABLE `dravo_vipgroup` (
  `id` int NOT NULL AUTO_INCREMENT,
  `title` varchar(100) NOT NULL DEFAULT '',
  `groupid` int NOT NULL DEFAULT 0,
  `expire` int NOT NULL DEFAULT 0,
  `price` decimal(10,2) unsigned NOT NULL DEFAULT 0.00,
  `content` varchar(255) NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 1,
  `tuijian` int NOT NULL DEFAULT 0,
  `ployid` int unsigned NOT NULL DEFAULT 0,
  `size` bigint unsigned NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_webdav
-- ----------------------------
DROP TABLE IF EXISTS `dravo_webdav`;
CREATE TABLE `dravo_webdav` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `driveid` int NOT NULL DEFAULT 0,
  `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `path` varchar(4096) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `password` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `name` varchar(30) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

SET FOREIGN_KEY_CHECKS = 1;
