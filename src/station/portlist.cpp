// The port list: which serial devices there are, and the COM name and slot
// port that open each. Its texts are in portlisttext.cpp.
#include "portlist.h"

std::vector<ListedPort> ListPorts(plat::Backend &backend, const StationSlots &testSlots) {
    std::map<std::string, QString> comOfNode;
    for (int n = core::kComPortCount; n >= 1; --n) {  // downwards, so the lowest name stays
        const std::string com = core::ComPortName(n);
        if (const auto found = backend.findPort(com)) comOfNode[found->node] = QString::fromStdString(com);
    }
    std::vector<ListedPort> ports;
    for (plat::PortInfo &info : backend.listPorts()) {
        const auto it = comOfNode.find(info.node);
        ListedPort listed;
        listed.info = std::move(info);
        if (it != comOfNode.end()) listed.com = it->second;
        for (const SlotPort &port : SlotPorts(testSlots))
            if (BindingMatches(port.binding(), listed.info)) {
                listed.slot = port.text();
                listed.slotNumber = port.slot->number;
                listed.slotName = port.slot->name;
                listed.slotEnd = SlotEndName(port.end);
                break;
            }
        ports.push_back(std::move(listed));
    }
    return ports;
}

bool BindingMatches(const core::PortBinding &b, const plat::PortInfo &info) {
    switch (b.kind) {
        case core::PortBinding::Kind::Socket:
            // An unknown id path matches nothing, not even a binding whose own idPath is empty.
            return !info.idPath.empty() && b.idPath == info.idPath;
        case core::PortBinding::Kind::Serial:
            // All three must agree, and a device without USB data cannot match.
            return info.usb && info.usb->vid == b.vid && info.usb->pid == b.pid &&
                   info.usb->serial == b.serial;
        case core::PortBinding::Kind::Path:
            break;
    }
    // Empty links are skipped, so that an empty path does not match a device that merely lacks
    // them.
    return b.path == info.node || (!info.byId.empty() && b.path == info.byId) ||
           (!info.byPath.empty() && b.path == info.byPath);
}
