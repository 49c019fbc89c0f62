// The port list as text: the table and JSON of --list-ports, and the short
// texts of the "Ports ..." dialog and the COM names' tool tips.
#include <QJsonObject>
#include <QStringList>
#include <algorithm>

#include "portlist.h"

namespace {

// Null tells a JSON reader that the value is not known, which an empty string would leave open.
QJsonValue TextOrNull(const std::string &text) {
    return text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(text));
}

QString Q(const std::string &text) { return QString::fromStdString(text); }

}  // namespace

// The keys are the same for each device of one list: what is not known becomes null instead of
// being left out, so a reader need not test for missing keys.
QJsonArray PortListJson(const std::vector<ListedPort> &ports, bool testSlots) {
    QJsonArray array;
    for (const ListedPort &p : ports) {
        const plat::PortInfo &i = p.info;
        QJsonObject o{{"node", Q(i.node)},
                      {"by_id", TextOrNull(i.byId)},
                      {"by_path", TextOrNull(i.byPath)},
                      {"id_path", TextOrNull(i.idPath)},
                      {"driver", TextOrNull(i.driver)},
                      {"com", p.com.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(p.com)}};
        if (i.usb) {
            // The ids stay text, which keeps leading zeros such as those of "0403".
            o["usb"] = QJsonObject{{"vid", Q(i.usb->vid)},
                                   {"pid", Q(i.usb->pid)},
                                   {"serial", TextOrNull(i.usb->serial)},
                                   {"manufacturer", TextOrNull(i.usb->manufacturer)},
                                   {"product", TextOrNull(i.usb->product)}};
        } else {
            o["usb"] = QJsonValue(QJsonValue::Null);
        }
        // A device nobody holds gets an empty array here, not null.
        QJsonArray held;
        for (const plat::PortHolder &h : i.heldBy)
            held.append(QJsonObject{{"pid", h.pid}, {"program", Q(h.program)}});
        o["held_by"] = held;
        // Without testSlots the key is absent altogether; with it, null means that the device
        // serves no slot.
        if (testSlots)
            o["slot"] = p.slot.isEmpty() ? QJsonValue(QJsonValue::Null)
                                         : QJsonObject{{"number", p.slotNumber},
                                                       {"name", p.slotName},
                                                       {"end", p.slotEnd}};
        array.append(o);
    }
    return array;
}

QString UsbIdText(const plat::PortInfo &info) {
    return info.usb ? Q(info.usb->vid + ":" + info.usb->pid) : QString();
}

QString ProductText(const plat::PortInfo &info) {
    if (!info.usb) return QString();
    QStringList parts;
    // Joining only the parts that are there avoids a stray blank: with no manufacturer the text is
    // just the product.
    for (const std::string &s : {info.usb->manufacturer, info.usb->product})
        if (!s.empty()) parts << Q(s);
    return parts.join(' ');
}

QString HeldByText(const plat::PortInfo &info) {
    QStringList parts;
    for (const plat::PortHolder &h : info.heldBy)
        parts << QString("%1 (%2)").arg(h.pid).arg(Q(h.program));
    // Two holders read "1234 (minicom), 1300 (cat)"; none gives an empty text.
    return parts.join(", ");
}

// Collects every cell as text first, because a column's width is known only after its longest cell
// has been seen, and then prints the rows with their links and the footer.
QString PortListTable(const std::vector<ListedPort> &ports, bool modemManagerRuns, bool testSlots) {
    QStringList head{"NODE",   "COM",     "DRIVER", "USB ID",
                     "SERIAL", "PRODUCT", "SOCKET (ID_PATH)", "HELD BY"};
    // Index 2 is the place right after COM. The device rows insert their slot at the same index,
    // and both must change together or the cells no longer stand under their heads.
    if (testSlots) head.insert(2, "SLOT");
    // The head is row 0, so it counts towards the widths, and row r shows ports[r - 1].
    std::vector<QStringList> rows{head};
    bool held = false;
    for (const ListedPort &p : ports) {
        const plat::PortInfo &i = p.info;
        rows.push_back({Q(i.node), p.com.isEmpty() ? "-" : p.com, Q(i.driver), UsbIdText(i),
                        i.usb ? Q(i.usb->serial) : QString(), ProductText(i), Q(i.idPath),
                        i.heldBy.empty() ? QString() : "* " + HeldByText(i)});
        if (testSlots) rows.back().insert(2, p.slot);
        // Remembers whether any row carries the "* " mark, so that the footer explains it only
        // then.
        held = held || !i.heldBy.empty();
    }
    // An empty cell counts as one character wide, since it is printed as "-".
    std::vector<qsizetype> width(head.size(), 0);
    for (const QStringList &row : rows)
        for (qsizetype c = 0; c < row.size(); ++c)
            width[c] = std::max(width[c], row[c].isEmpty() ? qsizetype(1) : row[c].size());
    QString text;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        QString line;
        for (qsizetype c = 0; c < rows[r].size(); ++c) {
            const QString cell = rows[r][c].isEmpty() ? "-" : rows[r][c];
            // Two blanks separate the columns: if the longest node has 12 characters, the cell is
            // padded to 14. The last column needs no padding.
            line += c + 1 < rows[r].size() ? cell.leftJustified(width[c] + 2) : cell;
        }
        text += line.trimmed() + '\n';
        // The head has no device behind it, and r - 1 would run out of range.
        if (r == 0) continue;
        const plat::PortInfo &i = ports[r - 1].info;
        if (!i.byId.empty()) text += "    by-id:   " + Q(i.byId) + '\n';
        if (!i.byPath.empty()) text += "    by-path: " + Q(i.byPath) + '\n';
    }
    // Only exactly one takes the singular, so an empty list reads "0 serial devices found."
    text += QString("%1 serial device%2 found.\n").arg(ports.size()).arg(ports.size() == 1 ? "" : "s");
    if (held)
        text += "* held open by another program: a run cannot have that port until it lets go.\n";
    if (modemManagerRuns)
        text +=
            "Note: ModemManager is running. It sends AT commands to a USB serial adapter in the\n"
            "first seconds after it is plugged in. Keep it off the station's ports with the rules\n"
            "that `cabletest --udev-rules` prints (see docs/station.md, \"Setting up a station\").\n";
    return text;
}

// Builds the text from the outside in: the mapping, then the device found through it with whatever
// is known of it, or the reason why there is none.
QString PortStateText(plat::Backend &backend, const QString &com) {
    const std::string name = com.toStdString();
    const QString maps = Q(backend.describePort(name));
    if (const auto found = backend.findPort(name)) {
        QString text = maps + ": present now";
        // Where the mapping already reads as the node, the node is not repeated.
        if (Q(found->node) != maps) text += ", " + Q(found->node);
        const QString product = ProductText(*found);
        if (!product.isEmpty()) text += " (" + product + ")";
        if (found->usb && !found->usb->serial.empty())
            text += ", serial " + Q(found->usb->serial);
        if (!found->heldBy.empty()) text += "; held by " + HeldByText(*found);
        return text;
    }
    // The reason is asked for directly after findPort came back empty; keep other backend calls
    // out from between. With no reason, the colon before it is dropped too.
    const QString why = Q(plat::GetLastErrorText());
    return maps + ": not present" + (why.isEmpty() ? QString() : ": " + why);
}
