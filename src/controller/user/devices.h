#pragma once

namespace dravo::router {
class Context;
}

// The signed-in user's devices (user token).
namespace dravo::controller::user {

// POST /api/device/getdevicelist
void GetDeviceList(router::Context& c);
// POST /api/device/deletedevice
void DeleteDevice(router::Context& c);

}  // namespace dravo::controller::user
