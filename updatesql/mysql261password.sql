-- Account passwords are kept in the slow hash's text form ("$argon2id$v=19$m=…" and about 100
-- characters), longer than the 64 characters the column once held.
ALTER TABLE `dravo_users` MODIFY COLUMN `password` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
