#pragma once

namespace dravo::router {
class Context;
}

// Drives: a user's storage space on one storage policy.
namespace dravo::controller::user {

// POST /api/set/getdrivelist: the policy's keys are never sent.
void GetDriveList(router::Context& c);
// POST /api/set/getdriveadditionlist: the capacity grants still running on a drive.
void GetDriveAdditionList(router::Context& c);
// POST /api/set/savedrive: adds (no "id") or renames and resizes a drive.
void SaveDrive(router::Context& c);
// POST /api/set/deldrive
void DelDrive(router::Context& c);
// POST /api/file/getusedcapacity: bytes the signed-in user keeps in a drive.
void GetUsedCapacity(router::Context& c);
// POST /api/file/changedriveinfo: the signed-in user's name and default mark of a drive.
void ChangeDriveInfo(router::Context& c);

}  // namespace dravo::controller::user
