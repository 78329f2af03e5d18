// What a restore accepts of a MySQL dump: statements of the dump's own form on the system's
// tables, and nothing else.
#include <gtest/gtest.h>

#include "controller/user/backup_dump.h"

namespace dravo::test {
namespace {

namespace backup = controller::user::backup;

// The statements a dump is made of, in the forms of our own dumps and of older ones.
TEST(BackupDump, AcceptsTheDumpsOwnStatements) {
  const char* accepted[] = {
      "SET FOREIGN_KEY_CHECKS = 0",
      "set foreign_key_checks=1",
      "DROP TABLE IF EXISTS dravo_users",
      "DROP TABLE IF EXISTS `dravo_auth_user`",
      "CREATE TABLE `dravo_auth_user` (  `id` int(11) NOT NULL AUTO_INCREMENT,  `uid` int(11) NOT NULL DEFAULT 0,"
      "  `groupid` int(11) NOT NULL,  `note` varchar(20) DEFAULT 'a;b',  PRIMARY KEY (`id`),  KEY `uid` (`uid`),"
      "  UNIQUE KEY `u_g` (`uid`,`groupid`),  CONSTRAINT `dravo_auth_user_ibfk_1` FOREIGN KEY (`uid`) REFERENCES "
      "`dravo_users` (`id`) ON DELETE CASCADE,  CONSTRAINT `c` CHECK (json_valid(`note`))"
      ") ENGINE=InnoDB AUTO_INCREMENT=5 DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci COMMENT='x'",
      "CREATE TABLE dravo_notice (id int NOT NULL auto_increment,size decimal(10,2) NOT NULL  DEFAULT '0' ,"
      "PRIMARY KEY (id) USING BTREE) ENGINE=InnoDB CHARACTER SET = utf8mb4",
      "insert into dravo_users values('1','a;b\\'c\\\"d\\\\e',NULL,'-1',-2.5e3)",
      "INSERT INTO `dravo_users` (`id`,`name`) VALUES (1,'x'),(2,NULL)",
  };
  for (const char* s : accepted) EXPECT_EQ(backup::CheckStatement(s), std::nullopt) << s;
}

// Anything else is refused before a single statement runs.
TEST(BackupDump, RefusesEveryOtherStatement) {
  const char* refused[] = {
      "DROP DATABASE dravo",
      "DROP TABLE IF EXISTS users",
      "DROP TABLE IF EXISTS dravo_users, mysql.user",
      "UPDATE dravo_users SET password='x'",
      "SET GLOBAL general_log = 1",
      "SET FOREIGN_KEY_CHECKS = 0, @@GLOBAL.read_only = 1",
      "GRANT ALL ON *.* TO 'x'@'%'",
      "select load_file('/etc/passwd')",
      "insert into dravo_users select * from mysql.user",
      "insert into dravo_users values((select authentication_string from mysql.user))",
      "insert into dravo_users values(load_file('/etc/passwd'))",
      "insert into dravo_users values('a') on duplicate key update password='x'",
      "insert into other_table values('a')",
      "insert into dravo_users values('a') /* x */",
      "insert into dravo_users values('a') -- x",
      "/*!50000 DROP DATABASE dravo */",
      "CREATE TABLE dravo_x (id int) SELECT * FROM mysql.user",
      "CREATE TABLE dravo_x LIKE mysql.user",
      "CREATE TABLE dravo_x (id int) ENGINE=FEDERATED CONNECTION='mysql://u@h/db/t'",
      "CREATE TABLE dravo_x (id int) DATA DIRECTORY='/tmp'",
      "CREATE TABLE dravo_x (id int, FOREIGN KEY (id) REFERENCES mysql.user (id))",
      "CREATE TABLE dravo_x (id int AS (1))",
      "CREATE TEMPORARY TABLE dravo_x (id int)",
      "insert into dravo_users values('unterminated)",
  };
  for (const char* s : refused) EXPECT_NE(backup::CheckStatement(s), std::nullopt) << s;
}

// A value holding ";", both quotes, a backslash and line breaks stays inside its statement, and
// the statement passes the check.
TEST(BackupDump, QuotedValuesSurviveTheSplit) {
  const std::string value = "a;b'c\"d\\e\nf\r\x1a;';--";
  const std::string text = "SET FOREIGN_KEY_CHECKS = 0;insert into dravo_users values(" +
                           backup::QuoteValue(value) + ",NULL);\n  ;SET FOREIGN_KEY_CHECKS = 1;";
  const auto statements = backup::SplitStatements(text);
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[1].rfind("insert into dravo_users values('a;b\\'c\\\"d\\\\e\\nf\\r\\Z;\\';--',NULL)", 0), 0u)
      << statements[1];
  for (const auto& s : statements) EXPECT_EQ(backup::CheckStatement(s), std::nullopt) << s;
  // A backslash escapes the quote: what looks like a second statement is part of the value.
  EXPECT_EQ(backup::SplitStatements("insert into dravo_users values('x\\'); DROP DATABASE d; -- ')").size(), 1u);
}

}  // namespace
}  // namespace dravo::test
