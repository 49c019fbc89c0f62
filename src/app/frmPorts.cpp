#include "frmPorts.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QVBoxLayout>

#include "appmessages.h"
#include "cablewatch.h"
#include "formbits.h"
#include "portlist.h"
#include "tablefit.h"
#include "stationfile.h"

// Indexed by BindKind and added to the box in this order, so the order must stay that of the enum.
const char *const TfrmPorts::BindKindTexts[3] = {"this USB socket", "this cable", "this path"};

namespace {

TfrmPorts::BindKind KindOf(const core::PortBinding &b) {
    switch (b.kind) {
        case core::PortBinding::Kind::Socket:
            return TfrmPorts::bkSocket;
        case core::PortBinding::Kind::Serial:
            return TfrmPorts::bkCable;
        case core::PortBinding::Kind::Path:
            break;
    }
    return TfrmPorts::bkPath;
}

}  // namespace

TfrmPorts::TfrmPorts(CableWatch &watch, std::map<int, core::PortBinding> bindings, QWidget *parent)
    : QDialog(parent), Watch(watch), Start(std::move(bindings)) {
    setWindowTitle("Ports");
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(
        "Serial devices found now. Give a device a COM name and choose what the name follows: "
        "whatever cable sits in this USB socket, this one cable wherever it is plugged, or "
        "this device path.",
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    tblPorts = new QTableWidget(0, colCount, this);
    tblPorts->setHorizontalHeaderLabels({"COM", "Bind to", "Node", "Driver", "USB ID", "Serial",
                                         "Product", "Socket (ID_PATH)", "Held by"});
    tblPorts->verticalHeader()->hide();
    tblPorts->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblPorts->setSelectionMode(QAbstractItemView::SingleSelection);
    tblPorts->setEditTriggers(QAbstractItemView::NoEditTriggers);

    layout->addWidget(tblPorts, 1);
    lblLinks = new QLabel(this);
    lblLinks->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(lblLinks);
    Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(Buttons, &QDialogButtonBox::accepted, this, &TfrmPorts::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &TfrmPorts::reject);
    layout->addWidget(Buttons);
    // Connected after lblLinks is made, because ShowLinks writes to it.
    connect(tblPorts, &QTableWidget::currentCellChanged, this, &TfrmPorts::ShowLinks);
    connect(&Watch, &CableWatch::PortsChanged, this, &TfrmPorts::Refresh);
    // The first fill runs while the dialog is still hidden, which lets Fill fit its size to the
    // table.
    Refresh();
}

// Copies into the binding just the fields its kind needs, then passes it through
// StationFileCanHold. The reason goes to *why only on failure; on success *why is left untouched.
std::optional<core::PortBinding> TfrmPorts::Candidate(const plat::PortInfo &info, BindKind kind,
                                                      QString *why) {
    core::PortBinding b;
    switch (kind) {
        case bkSocket:
            if (info.idPath.empty()) {
                if (why) *why = "no USB socket (ID_PATH) is known for it";
                return std::nullopt;
            }
            b.kind = core::PortBinding::Kind::Socket;
            b.idPath = info.idPath;
            break;
        case bkCable:
            if (!info.usb || info.usb->serial.empty()) {
                if (why) *why = "it has no USB serial number";
                return std::nullopt;
            }
            b.kind = core::PortBinding::Kind::Serial;
            b.vid = info.usb->vid;
            b.pid = info.usb->pid;
            b.serial = info.usb->serial;
            break;
        case bkPath:
            // The kind is not set here: this case relies on the default of a new PortBinding.
            b.path = info.node;
            break;
    }
    // Only what the station file can hold and read back is offered.
    core::PortBinding asRead;
    QString reason;
    if (!StationFileCanHold(b, &asRead, &reason)) {
        if (why) *why = reason;
        return std::nullopt;
    }
    // The form read back is returned rather than b, so the caller gets what a later load of the
    // station file would give.
    return asRead;
}

// Rebuilds all rows while keeping the operator's work. Choices and the current row are remembered
// by key, because row numbers shift when a device comes or goes.
void TfrmPorts::Refresh() {
    std::map<QString, std::pair<int, BindKind>> chosen;
    for (const Row &r : Rows) chosen[r.key] = {r.com, r.kind};
    const QString current =
        tblPorts->currentRow() >= 0 && tblPorts->currentRow() < int(Rows.size())
            ? Rows[tblPorts->currentRow()].key
            : QString();

    std::vector<Row> rows;
    std::map<int, bool> matched;
    for (plat::PortInfo &info : Watch.Backend().listPorts()) {
        Row r;
        r.key = Q(info.node);
        for (const auto &[n, b] : Start) {
            if (!BindingMatches(b, info)) continue;
            // Start is ordered by COM number, so the lowest match wins: if COM2 and COM5 both
            // match one device, its row shows COM2. COM5 still counts as matched and gets no "not
            // present" row.
            matched[n] = true;
            if (r.com == 0) {
                r.com = n;
                r.kind = KindOf(b);
            }
        }
        if (r.com == 0) {
            // A USB device follows its socket where it can, anything else its path.
            static constexpr BindKind usbOrder[] = {bkSocket, bkPath, bkCable};
            static constexpr BindKind otherOrder[] = {bkPath, bkSocket, bkCable};
            // Stays in force when no kind is possible; Fill then disables both boxes. Otherwise
            // the first possible kind in the order is taken: a USB device without a known socket
            // gets its path, and its serial number only if the path cannot be held.
            r.kind = bkPath;
            for (BindKind k : info.usb ? usbOrder : otherOrder)
                if (KindPossible(info, k)) {
                    r.kind = k;
                    break;
                }
        }
        // Moved last, since the key, the matching and the choice of kind above all read info.
        r.info = std::move(info);
        rows.push_back(std::move(r));
    }
    for (const auto &[n, b] : Start) {
        if (matched[n]) continue;
        Row r;
        // The prefix keeps these keys apart from device nodes. When the device is plugged in, its
        // row goes by the node instead, so it starts again from Start.
        r.key = "binding:" + Q(core::FormatPortBinding(b));
        r.absent = b;
        r.com = n;
        r.kind = KindOf(b);
        rows.push_back(std::move(r));
    }
    for (Row &r : rows) {
        const auto it = chosen.find(r.key);
        if (it == chosen.end()) continue;
        // A remembered 0 is restored too: a device set to "none" does not get its old name back at
        // the next plug. The kind below is restored only if the device still allows it.
        r.com = it->second.first;
        if (r.info && KindPossible(*r.info, it->second.second)) r.kind = it->second.second;
    }
    Rows = std::move(rows);
    Fill();
    const int again = RowOf(current);
    tblPorts->setCurrentCell(again >= 0 ? again : Rows.empty() ? -1 : 0, colNode);
    // Called directly because currentCellChanged stays silent when the cell number is unchanged,
    // though another device may now be in that row.
    ShowLinks();
}

void TfrmPorts::Fill() {
    tblPorts->setRowCount(int(Rows.size()));
    for (int i = 0; i < int(Rows.size()); ++i) {
        const Row &r = Rows[i];
        auto *com = new QComboBox(tblPorts);
        com->addItem("none");
        for (int n = 1; n <= core::kComPortCount; ++n) com->addItem(Q(core::ComPortName(n)));
        com->setCurrentIndex(r.com);
        connect(com, &QComboBox::currentIndexChanged, this, [this, i](int n) { Rows[i].com = n; });
        tblPorts->setCellWidget(i, colCom, com);
        // A device that no binding can name gets no COM name.
        if (r.info && !KindPossible(*r.info, bkSocket) && !KindPossible(*r.info, bkCable) &&
            !KindPossible(*r.info, bkPath)) {
            QString why;
            Candidate(*r.info, bkPath, &why);
            com->setEnabled(false);
            com->setToolTip("This device cannot be bound: " + why);
        }

        auto *kind = new QComboBox(tblPorts);
        for (const char *text : BindKindTexts) kind->addItem(text);
        auto *model = qobject_cast<QStandardItemModel *>(kind->model());
        for (int k = 0; k < 3; ++k) {
            QString why;
            const bool possible =
                r.info ? Candidate(*r.info, BindKind(k), &why).has_value() : k == r.kind;
            model->item(k)->setEnabled(possible);
            if (!possible && !why.isEmpty()) model->item(k)->setToolTip(why);
        }
        if (r.info && !KindPossible(*r.info, r.kind)) kind->setEnabled(false);
        kind->setCurrentIndex(r.kind);
        connect(kind, &QComboBox::currentIndexChanged, this,
                [this, i](int k) { Rows[i].kind = BindKind(k); });
        tblPorts->setCellWidget(i, colBindTo, kind);

        QStringList cells(colCount);
        if (r.info) {
            const plat::PortInfo &p = *r.info;
            cells[colNode] = Q(p.node);
            cells[colDriver] = Q(p.driver);
            cells[colUsbId] = UsbIdText(p);
            cells[colSerial] = p.usb ? Q(p.usb->serial) : QString();
            cells[colProduct] = ProductText(p);
            cells[colSocket] = Q(p.idPath);
            cells[colHeldBy] = HeldByText(p);
        } else {
            cells[colNode] = "(not present)";
            const core::PortBinding &b = *r.absent;
            if (b.kind == core::PortBinding::Kind::Socket) cells[colSocket] = Q(b.idPath);
            if (b.kind == core::PortBinding::Kind::Serial) {
                cells[colUsbId] = Q(b.vid + ":" + b.pid);
                cells[colSerial] = Q(b.serial);
            }
            if (b.kind == core::PortBinding::Kind::Path) cells[colNode] = Q(b.path) + " (not present)";
        }
        for (int c = colNode; c < colCount; ++c)
            tblPorts->setItem(i, c, new QTableWidgetItem(cells[c]));
    }
    tblPorts->resizeColumnsToContents();
    tblPorts->resizeRowsToContents();
    // Once shown, the dialog keeps its size: a device plugged in meanwhile
    // comes in as a row that the table scrolls to, rather than the dialog
    // growing under the operator's pointer.
    if (isVisible()) return;
    // Room for every column and, up to half a screen, every row; the dialog
    // grows to it.
    FitTableToContents(tblPorts, 120, 2);
}

void TfrmPorts::ShowLinks() {
    const int row = tblPorts->currentRow();
    // The row is -1 when nothing is selected, and a binding without a device has no links to show.
    if (row < 0 || row >= int(Rows.size()) || !Rows[row].info) {
        lblLinks->setText(Rows.empty() ? "No serial device found." : QString());
        return;
    }
    const plat::PortInfo &p = *Rows[row].info;
    lblLinks->setText(QString("by-id: %1\nby-path: %2")
                          .arg(p.byId.empty() ? "-" : Q(p.byId))
                          .arg(p.byPath.empty() ? "-" : Q(p.byPath)));
}

int TfrmPorts::RowOf(const QString &key) const {
    for (int i = 0; i < int(Rows.size()); ++i)
        if (Rows[i].key == key) return i;
    return -1;
}

// Works through the boxes, so their handlers update Rows. The row must exist. A disabled kind can
// be set this way too, which Bindings then refuses.
void TfrmPorts::Choose(int row, int n, BindKind kind) {
    qobject_cast<QComboBox *>(tblPorts->cellWidget(row, colCom))->setCurrentIndex(n);
    qobject_cast<QComboBox *>(tblPorts->cellWidget(row, colBindTo))->setCurrentIndex(kind);
}

std::optional<std::map<int, core::PortBinding>> TfrmPorts::Bindings(QString *error) const {
    std::map<int, core::PortBinding> result;
    std::map<int, QString> who;
    for (const Row &r : Rows) {
        if (r.com == 0) continue;
        core::PortBinding b;
        if (r.absent) {
            b = *r.absent;
        } else {
            QString why;
            const auto candidate = Candidate(*r.info, r.kind, &why);
            if (!candidate) {
                *error = QString("%1 cannot be bound as \"%2\": %3")
                             .arg(r.key, BindKindTexts[r.kind], why);
                return std::nullopt;
            }
            b = *candidate;
        }
        const QString name = r.absent ? Q(core::DescribePortBinding(b)) : r.key;
        if (who.count(r.com)) {
            *error = QString("%1 is given to %2 and to %3; a COM name opens one device.")
                         .arg(Q(core::ComPortName(r.com)), who[r.com], name);
            return std::nullopt;
        }
        who[r.com] = name;
        result[r.com] = b;
    }
    return result;
}

void TfrmPorts::accept() {
    QString error;
    if (!Bindings(&error)) {
        ShowMessage(this, "Ports", error, MessageKind::Plain);
        return;
    }
    QDialog::accept();
}

#include "moc_frmPorts.cpp"  // moc's code for the classes here, compiled with them
