#pragma once

namespace dravo::router {
class Context;
}

// Backups of the database and the configuration as zip archives in the folder `backup` beside
// the executable (administrator token). The folder is 0700 and its archives 0600: they hold the
// server's secret and every password hash. Only a super administrator may download or restore one.
namespace dravo::controller::user {

// POST /api/set/backup
void GetBackupList(router::Context& c);
// POST /api/set/addbackup
void AddBackup(router::Context& c);
// POST /api/set/huifubackup
void HuifuBackup(router::Context& c);
// POST /api/set/delbackup
void DelBackup(router::Context& c);
// GET /api/set/downloadbackup?addtime=&version=&sqltype=
void DownloadBackup(router::Context& c);
// GET /testbackup: answers an empty 200.
void Testbackup(router::Context& c);

}  // namespace dravo::controller::user
