-- Names, paths, content hashes, share ids, tokens and the other identifiers compare byte for byte,
-- as the file systems that hold the content do (the default collation takes 'Docs' for 'docs',
-- 'café' for 'cafe' and one emoji for another); names hold 255 characters, the paths of WebDAV
-- accounts those of deep folders, and chat messages what a chat message may carry.
-- dravo_files comes last: the start runs this file again until its name column has changed.
ALTER TABLE `dravo_album` MODIFY COLUMN `deviceid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `path` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `name` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `extension` varchar(20) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `filehash` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `thumbPath` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `originalPath` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `localIdentifier` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `pfileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_album_device` MODIFY COLUMN `deviceid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_album_group` MODIFY COLUMN `path` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_aria2` MODIFY COLUMN `token` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_auth_folder` MODIFY COLUMN `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_auth_group` MODIFY COLUMN `path` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_cdkey` MODIFY COLUMN `sn` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_chat_group_message` MODIFY COLUMN `fileuri` varchar(200) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `filename` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `message` mediumtext,
  MODIFY COLUMN `extension` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_chat_message` MODIFY COLUMN `fileuri` varchar(200) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `filename` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `message` mediumtext,
  MODIFY COLUMN `extension` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_chatgpt_message` MODIFY COLUMN `fileuri` varchar(200) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `filename` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `extension` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_device` MODIFY COLUMN `deviceid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_docs` MODIFY COLUMN `alias` varchar(30) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `passcode` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_download` MODIFY COLUMN `src` text COLLATE utf8mb4_bin NOT NULL,
  MODIFY COLUMN `gid` varchar(200) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `parent` varchar(200) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `pfileid` text COLLATE utf8mb4_bin NOT NULL,
  MODIFY COLUMN `dst` text COLLATE utf8mb4_bin NOT NULL;
ALTER TABLE `dravo_journal` MODIFY COLUMN `batch` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `root` text COLLATE utf8mb4_bin NOT NULL,
  MODIFY COLUMN `op` varchar(10) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `src` text COLLATE utf8mb4_bin NOT NULL,
  MODIFY COLUMN `dst` text COLLATE utf8mb4_bin NOT NULL,
  MODIFY COLUMN `server` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_storageproblem` MODIFY COLUMN `server` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `root` text COLLATE utf8mb4_bin NOT NULL,
  MODIFY COLUMN `op` varchar(10) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `src` text COLLATE utf8mb4_bin NOT NULL,
  MODIFY COLUMN `dst` text COLLATE utf8mb4_bin NOT NULL,
  MODIFY COLUMN `msg` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_libfiles` MODIFY COLUMN `file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `p_file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `name` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `file_extension` varchar(50) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `content_hash` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `content_hash_name` varchar(10) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `download_url` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `thumbnail` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `url` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `path` varchar(4096) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `object` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_library` MODIFY COLUMN `name` varchar(20) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `path` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_llm_message_blocks` MODIFY COLUMN `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `filename` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `fileuri` varchar(200) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `fileext` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_order` MODIFY COLUMN `sn` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `traceno` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_ploy` MODIFY COLUMN `path` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_report` MODIFY COLUMN `fileid` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_share` MODIFY COLUMN `share_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `passcode` varchar(20) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_sharepay` MODIFY COLUMN `sn` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `traceno` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `browserid` varchar(40) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_thumb` MODIFY COLUMN `hash` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_tuchuang` MODIFY COLUMN `folderid` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_tuchuang_group` MODIFY COLUMN `path` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_tuchuangfile` MODIFY COLUMN `sn` varchar(32) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `name` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_user_ldap` MODIFY COLUMN `uname` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `dn` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_userbind` MODIFY COLUMN `unionid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `mpopenid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `appopenid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `fb_uid` varchar(18) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `webopenid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_users` MODIFY COLUMN `workwxuserid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `username` varchar(32) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `email` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `mobile` varchar(16) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `password` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `twofatoken` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_webdav` MODIFY COLUMN `fileid` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `path` varchar(4096) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `password` varchar(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `name` varchar(30) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `dravo_files` MODIFY COLUMN `file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `p_file_id` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `name` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `file_extension` varchar(50) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `content_hash` varchar(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `content_hash_name` varchar(10) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `download_url` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `thumbnail` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `url` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `path` varchar(4096) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  MODIFY COLUMN `object` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
