#include "frmSlotPorts.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QSocketNotifier>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "appmessages.h"
#include "auditwindow.h"
#include "formbits.h"
#include "frmPorts.h"
#include "portlist.h"
#include "stationfile.h"
#include "tablefit.h"

namespace {

// The bindings the station file can hold for a device found: its socket,
// the cable itself, its node (as the one-pair Ports window offers them).
std::vector<QString> Candidates(const plat::PortInfo &info) {
    std::vector<QString> texts;
    // The order here is the order of a device's choices in the drop-down list; a kind for which
    // Candidate gives nothing is left out.
    for (TfrmPorts::BindKind kind : {TfrmPorts::bkSocket, TfrmPorts::bkCable, TfrmPorts::bkPath})
        if (const auto b = TfrmPorts::Candidate(info, kind)) texts.push_back(Q(core::FormatPortBinding(*b)));
    return texts;
}

// "/dev/ttyUSB0 (FTDI FT232R USB UART)"
QString DeviceText(const plat::PortInfo &info) {
    const QString product = ProductText(info);
    return Q(info.node) + (product.isEmpty() ? QString() : " (" + product + ")");
}

// The number is added only when the name does not already say it: slot 2 named "Slot 2" stays
// "Slot 2", while slot 2 named "Left" becomes "Left (slot 2)".
QString SlotTitle(const SlotSettings &slot) {
    const QString plain = QString("Slot %1").arg(slot.number);
    return slot.name == plain ? plain : QString("%1 (slot %2)").arg(slot.name).arg(slot.number);
}

}  // namespace

TfrmSlotPorts::TfrmSlotPorts(std::shared_ptr<plat::Backend> ports, QString path,
                             StationSlots testSlots, bool simulated, QWidget *parent)
    : QDialog(parent),
      Ports(std::move(ports)),
      Path(std::move(path)),
      Start(std::move(testSlots)),
      Simulated(simulated) {
    setWindowTitle("Ports");
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(
        "Each slot's two ports: Device is the cable's own port, Connect the port its serial end "
        "is wired to. Choose a port found now, or type a binding: socket:ID_PATH, "
        "serial:VID:PID:SERIAL or a device path.",
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    tblSlots = new QTableWidget(0, scCount, this);
    tblSlots->setHorizontalHeaderLabels({"Slot", "Device", "Connect", "Device now", "Connect now"});
    tblSlots->verticalHeader()->hide();
    tblSlots->setSelectionMode(QAbstractItemView::NoSelection);
    tblSlots->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(tblSlots, 1);

    layout->addWidget(new QLabel("Serial devices found now:", this));
    tblPorts = new QTableWidget(0, pcCount, this);
    tblPorts->setHorizontalHeaderLabels({"Node", "Serves", "Driver", "USB ID", "Serial", "Product",
                                         "Socket (ID_PATH)", "Held by"});
    tblPorts->verticalHeader()->hide();
    tblPorts->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblPorts->setSelectionMode(QAbstractItemView::SingleSelection);
    tblPorts->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(tblPorts, 1);

    lblNote = new QLabel(this);
    lblNote->setWordWrap(true);
    if (Simulated)
        lblNote->setText("The slots test simulated cables (--simulate): their runs use none of "
                         "these ports.");
    lblNote->setVisible(Simulated);
    layout->addWidget(lblNote);

    Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(Buttons, &QDialogButtonBox::accepted, this, &TfrmSlotPorts::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &TfrmSlotPorts::reject);
    layout->addWidget(Buttons);

    // A negative descriptor means there is nothing to watch; the list then stays as it was read
    // when the dialog was built.
    if (const int fd = Ports->hotplugFd(); fd >= 0) {
        Hotplug = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(Hotplug, &QSocketNotifier::activated, this, [this] {
            if (Ports->takeHotplugEvents()) Refresh();
        });
    }

    // The rows must exist before items and cell widgets can be put into them.
    tblSlots->setRowCount(int(Start.size()));
    int row = 0;
    for (const auto &[n, slot] : Start) {
        // Pushed once per row in the order of Start, so a position in Numbers is also a row of
        // tblSlots.
        Numbers.push_back(n);
        auto *title = new QTableWidgetItem(SlotTitle(slot));
        tblSlots->setItem(row, scSlot, title);
        for (int column : {scDevice, scConnect}) {
            auto *box = new QComboBox(tblSlots);
            box->setEditable(true);
            // Enter in a box must not add the typed text to its choices; FillSlots alone decides
            // what the list offers.
            box->setInsertPolicy(QComboBox::NoInsert);
            box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
            // Set before the signal is connected: ShowFound reads both boxes of every row in
            // Numbers, and at this point this row's boxes are not all in place.
            box->setEditText(Q(core::FormatPortBinding(column == scDevice ? slot.device : slot.connect)));
            connect(box, &QComboBox::editTextChanged, this, &TfrmSlotPorts::ShowFound);
            tblSlots->setCellWidget(row, column, box);
        }
        ++row;
    }
    // Comes last because it needs Numbers and all the boxes; as the dialog is not visible yet,
    // this call also sizes the tables.
    Refresh();
}

QComboBox *TfrmSlotPorts::BindingBox(int number, SlotEnd end) const {
    // Slot numbers need not be consecutive: with Numbers holding 1 and 3, slot 3 is found at
    // position 1 and so in row 1.
    const auto at = std::find(Numbers.begin(), Numbers.end(), number);
    if (at == Numbers.end()) return nullptr;
    return qobject_cast<QComboBox *>(
        tblSlots->cellWidget(int(at - Numbers.begin()), end == SlotEnd::Device ? scDevice : scConnect));
}

void TfrmSlotPorts::Refresh() {
    Found = Ports->listPorts();
    FillSlots();
    // Needed although the boxes have just been refilled: FillSlots blocks their signals, so no
    // edit signal has updated the "now" columns.
    ShowFound();
}

// Each box offers the slot's own binding and what each device found can be
// bound as; what the operator typed stays.
void TfrmSlotPorts::FillSlots() {
    for (int row = 0; row < int(Numbers.size()); ++row) {
        const SlotSettings &slot = Start.at(Numbers[row]);
        for (int column : {scDevice, scConnect}) {
            auto *box = qobject_cast<QComboBox *>(tblSlots->cellWidget(row, column));
            // Taken before clear(), which empties the edit field along with the list.
            const QString typed = box->currentText();
            // Without this, clearing and refilling would run ShowFound for half-filled boxes again
            // and again.
            const QSignalBlocker quiet(box);
            box->clear();
            const QString own = Q(core::FormatPortBinding(column == scDevice ? slot.device : slot.connect));
            box->addItem(own);
            box->setItemData(0, "as the station file has it", Qt::ToolTipRole);
            for (const plat::PortInfo &info : Found)
                for (const QString &text : Candidates(info)) {
                    // Each text is offered once. The first to bring it keeps its tooltip, so the
                    // slot's own binding stays marked as the station file's even when a device
                    // found offers the same text.
                    if (box->findText(text) >= 0) continue;
                    box->addItem(text);
                    box->setItemData(box->count() - 1, DeviceText(info), Qt::ToolTipRole);
                }
            // Adding the first item to an empty box selects it; the selection is dropped so that
            // the box shows the typed text and no list entry counts as chosen.
            box->setCurrentIndex(-1);
            box->setEditText(typed);
        }
    }
}

// Describes the first device in Found that matches, even if the binding fits several. Serial and
// holder are added only when known, as in "present, /dev/ttyUSB0 (FT232R), serial A1; held by
// ...".
QString TfrmSlotPorts::NowText(const core::PortBinding &binding) const {
    for (const plat::PortInfo &info : Found) {
        if (!BindingMatches(binding, info)) continue;
        QString text = "present, " + DeviceText(info);
        if (info.usb && !info.usb->serial.empty()) text += ", serial " + Q(info.usb->serial);
        if (!info.heldBy.empty()) text += "; held by " + HeldByText(info);
        return text;
    }
    return "not found now";
}

// The "now" columns and which slot and end each device serves, as the
// boxes say now.
void TfrmSlotPorts::ShowFound() {
    // A working copy, so that bindings still being typed reach neither Saved() nor the choices
    // FillSlots builds from Start.
    StationSlots shown = Start;
    for (int row = 0; row < int(Numbers.size()); ++row) {
        SlotSettings &slot = shown.at(Numbers[row]);
        for (int column : {scDevice, scConnect}) {
            const auto *box = qobject_cast<QComboBox *>(tblSlots->cellWidget(row, column));
            core::PortBinding binding;
            std::string why;
            QString now;
            // A text that does not parse leaves the slot's binding from Start in the copy, so the
            // Serves column goes on counting that one while the "now" column gives the reason.
            if (core::ParsePortBinding(box->currentText().trimmed().toStdString(), &binding, &why)) {
                (column == scDevice ? slot.device : slot.connect) = binding;
                now = NowText(binding);
            } else {
                now = "not a binding: " + Q(why);
            }
            const int nowColumn = column == scDevice ? scDeviceNow : scConnectNow;
            auto *item = tblSlots->item(row, nowColumn);
            // The item is made on the first pass and reused later; the table owns it.
            if (!item) tblSlots->setItem(row, nowColumn, item = new QTableWidgetItem);
            item->setText(now);
            item->setToolTip(now);
        }
    }
    // Shrinking drops the rows of devices that are gone; added rows start without items, which the
    // loop below creates.
    tblPorts->setRowCount(int(Found.size()));
    for (int i = 0; i < int(Found.size()); ++i) {
        const plat::PortInfo &p = Found[i];
        QString serves;
        // The first match in the order of SlotPorts wins, so a device that several bindings fit
        // shows one slot and end.
        for (const SlotPort &port : SlotPorts(shown))
            if (BindingMatches(port.binding(), p)) {
                serves = port.text();
                break;
            }
        // Sized by pcCount, so a new PortColumn needs a header label and an assignment here, or
        // its cells stay blank.
        QStringList cells(pcCount);
        cells[pcNode] = Q(p.node);
        cells[pcServes] = serves;
        cells[pcDriver] = Q(p.driver);
        cells[pcUsbId] = UsbIdText(p);
        cells[pcSerial] = p.usb ? Q(p.usb->serial) : QString();
        cells[pcProduct] = ProductText(p);
        cells[pcSocket] = Q(p.idPath);
        cells[pcHeldBy] = HeldByText(p);
        for (int c = 0; c < pcCount; ++c) {
            auto *item = tblPorts->item(i, c);
            if (!item) tblPorts->setItem(i, c, item = new QTableWidgetItem);
            item->setText(cells[c]);
        }
    }
    // Once shown, the dialog keeps its size; until then it grows to its
    // tables, up to the screen.
    if (isVisible()) return;
    for (QTableWidget *table : {tblSlots, tblPorts}) {
        // Off while measuring, so that the last column too gets the width of its contents.
        table->horizontalHeader()->setStretchLastSection(false);
        table->resizeColumnsToContents();
        table->resizeRowsToContents();
        FitTableToContents(table, 80, 3);
        table->horizontalHeader()->setStretchLastSection(true);  // the room left, to the last column
    }
}

// Stops at the first box that fails, going row by row with Device before Connect, and returns no
// partial result. error must not be null.
std::optional<StationSlots> TfrmSlotPorts::Slots(QString *error) const {
    StationSlots result = Start;
    for (int row = 0; row < int(Numbers.size()); ++row) {
        SlotSettings &slot = result.at(Numbers[row]);
        for (SlotEnd end : {SlotEnd::Device, SlotEnd::Connect}) {
            // The lookup goes by slot.number, which therefore has to equal the slot's key in
            // Start.
            const QString text = BindingBox(slot.number, end)->currentText().trimmed();
            // asRead is filled by StationFileCanHold, and it is this value, not the parsed one,
            // that goes into the result.
            core::PortBinding binding, asRead;
            std::string parseWhy;
            QString why;
            bool held = core::ParsePortBinding(text.toStdString(), &binding, &parseWhy);
            if (!held)
                why = Q(parseWhy);
            else
                held = StationFileCanHold(binding, &asRead, &why);
            if (!held) {
                *error = QString("%1 %2: %3").arg(SlotTitle(slot), SlotEndName(end), why);
                return std::nullopt;
            }
            (end == SlotEnd::Device ? slot.device : slot.connect) = asRead;
        }
    }
    return result;
}

void TfrmSlotPorts::accept() {
    QString error;
    const auto chosen = Slots(&error);
    if (!chosen) {
        ShowMessage(this, windowTitle(), error, MessageKind::Plain);
        return;
    }
    // Only the slots changed here are written, into the file as it is now.
    StationSettings loaded, shown;
    loaded.testSlots = Start;
    shown.testSlots = *chosen;
    if (!SaveStationFile(Path, loaded, shown, &error)) {
        ShowMessage(this, QApplication::applicationName(), "The station file was not saved: " + error,
                    MessageKind::Error);
        return;
    }
    for (const auto &[n, slot] : *chosen) {
        const SlotSettings &was = Start.at(n);
        for (SlotEnd end : {SlotEnd::Device, SlotEnd::Connect}) {
            const auto &a = end == SlotEnd::Device ? was.device : was.connect;
            const auto &b = end == SlotEnd::Device ? slot.device : slot.connect;
            if (a == b) continue;
            core::AuditEvent e =
                MakeAuditEvent(core::AuditKind::BindingChanged, core::FormatPortBinding(a),
                               core::FormatPortBinding(b), SlotEndName(end));
            e.slot = n;
            LogWindowEvent(this, e);
        }
    }
    LogWindowEvent(this, MakeAuditEvent(core::AuditKind::StationSaved, {}, {},
                                        QFile::encodeName(Path).toStdString()));
    Start = *chosen;
    QDialog::accept();
}

#include "moc_frmSlotPorts.cpp"  // moc's code for the classes here, compiled with them
