#pragma once

#include <cstdint>

namespace dravo::router {
class Context;
}

// The signed-in user's devices (user token).
namespace dravo::controller::user {

// POST /api/device/getdevicelist
void GetDeviceList(router::Context& c);
// POST /api/device/deletedevice
void DeleteDevice(router::Context& c);

// The device list is kept for a few seconds after it is read; whatever writes a user's device
// rows calls this right after the change is stored.
void ForgetDeviceList(std::int64_t uid);
// The same for every user, when the whole table was replaced (a restored backup).
void ForgetAllDeviceLists();

}  // namespace dravo::controller::user
