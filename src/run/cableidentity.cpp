#include "cableidentity.h"

namespace run {

core::CableIdentity CableOf(const plat::PortInfo &info) {
    core::CableIdentity c;
    c.node = info.node;
    c.idPath = info.idPath;
    if (info.usb) {
        c.vid = info.usb->vid;
        c.pid = info.usb->pid;
        c.serial = info.usb->serial;
    }
    return c;
}

void CableRecorder::ItemState(int k, std::int32_t state) {
    if (k != 0 || Cable || (state != tsPassed && state != tsFailed) || !PortOpen()) return;
    // The port is open, so the binding resolves to the very device in use.
    if (const auto found = Find()) {
        Cable = CableOf(*found);
        if (Known) Known(*Cable);
    }
}

}  // namespace run
