-- WebDAV passwords are kept as digests ("sha1:" and 40 hex digits), longer than the 30
-- characters the column once held.
ALTER TABLE `dravo_webdav` MODIFY COLUMN `password` varchar(100) NOT NULL DEFAULT '';
