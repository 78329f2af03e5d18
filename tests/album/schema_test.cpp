// The album tables as older databases hold them: a 32-bit capture time on MySQL and repeated
// group memberships are brought to the current form at start, on both engines.
#include <gtest/gtest.h>

#include "../database/engines.h"
#include "database/indexes.h"
#include "database/schema.h"

namespace dravo::test {
namespace {

namespace db = database;

class AlbumSchema : public ::testing::TestWithParam<std::string> {};

TEST_P(AlbumSchema, StartBringsOlderTablesToTheCurrentForm) {
  TempDir dir;
  DRAVO_OPEN_ENGINE(handle, dir);
  db::RunSchemaScript(*handle, GetParam());
  const bool mysql = GetParam() == "mysql";
  if (mysql) handle->Exec("ALTER TABLE `dravo_album` MODIFY COLUMN `creationDate` int NOT NULL DEFAULT 0");
  // An older database had no membership index, so repeated memberships could be stored.
  handle->Exec(mysql ? "DROP INDEX `idx_album_group_member` ON `dravo_album_group_file`" : "DROP INDEX \"idx_album_group_member\"");
  handle->Exec("insert into dravo_album_group (id,uid,title) values (1,1,'g')");
  handle->Exec("insert into dravo_album (id,uid,file_id) values (1,1,'a'),(2,1,'b')");
  handle->Exec("insert into dravo_album_group_file (groupid,albumid) values (1,1),(1,1),(1,2),(1,1)");

  db::EnsureIndexes(*handle);
  db::EnsureIndexes(*handle);  // a second start finds everything in place
  auto rows = handle->Query("select albumid from dravo_album_group_file order by id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Int("albumid"), 1);
  EXPECT_EQ(rows[1].Int("albumid"), 2);
  EXPECT_THROW(handle->Exec("insert into dravo_album_group_file (groupid,albumid) values (1,2)"), db::DatabaseError);
  // The zero time of a photo without a date fits.
  handle->Exec("update dravo_album set creationDate=? where id=1", int64_t{-62135596800});
  EXPECT_EQ(handle->QueryOne("select creationDate from dravo_album where id=1")->Int("creationDate"), -62135596800);
  // Memberships go with their group and their item.
  handle->Exec("delete from dravo_album where id=2");
  EXPECT_EQ(handle->Query("select id from dravo_album_group_file").size(), 1u);
  handle->Exec("delete from dravo_album_group where id=1");
  EXPECT_TRUE(handle->Query("select id from dravo_album_group_file").empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, AlbumSchema, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
