#include "frmMain.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QMetaMethod>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>
#include <exception>
#include <string>

#include "Thread.h"
#include "appmessages.h"
#include "backend.h"
#include "blockgen.h"
#include "formbits.h"
#include "frmRom.h"
#include "version.h"

namespace {

// The loopback blocks' generator: state 1 at program start with one draw
// discarded; it is never seeded again, so the draws run on across transfers,
// items and runs.
core::BlockGenerator &Random() {
    static core::BlockGenerator generator = [] {
        core::BlockGenerator g(1);
        g.Draw();
        return g;
    }();
    return generator;
}

// Win32's ERROR_NOT_ENOUGH_MEMORY: what a thread start the system refuses
// leaves as the last error.
constexpr plat::DWORD kErrorNotEnoughMemory = 8;

const QColor kRed(255, 0, 0);
const QColor kBlack(0, 0, 0);
const QColor kGreen(0, 128, 0);
const QColor kFuchsia(255, 0, 255);

// Sets the text colour of an enabled control; a disabled one keeps the
// greyed text of the style.
void SetTextColor(QWidget *w, const QColor &color) {
    QPalette p = w->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive})
        for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
            p.setColor(group, role, color);
    w->setPalette(p);
}

// A label as the form places it: at its left and top, sized to its caption.
QLabel *MakeLabel(const char *caption, QWidget *parent, int left, int top) {
    auto *label = new QLabel(caption, parent);
    label->move(left, top);
    label->adjustSize();
    return label;
}

void SetBold(QWidget *w, bool bold) {
    QFont f = w->font();
    f.setBold(bold);
    w->setFont(f);
}

// Gives every item of a list one fixed height.
class TItemHeight : public QStyledItemDelegate {
  public:
    TItemHeight(int height, QObject *parent) : QStyledItemDelegate(parent), Height(height) {}
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), Height};
    }

  private:
    int Height;
};
// "19200 bps 8N1", "115200 bps 8M1.5".
std::string LineText(const plat::DCB &dcb) {
    static const char parities[] = "NOEMS";
    static const char *const stops[] = {"1", "1.5", "2"};
    return std::to_string(dcb.BaudRate) + " bps " + std::to_string(dcb.ByteSize) +
           (dcb.Parity < 5 ? parities[dcb.Parity] : '?') +
           (dcb.StopBits < 3 ? stops[dcb.StopBits] : "?");
}

// The event a waiting port watches for when a row senses `input`, and the
// escape codes that raise and lower a row's `output`.
plat::DWORD EventOf(core::Line input) {
    switch (input) {
        case core::Line::Cts:
            return plat::EV_CTS;
        case core::Line::Dsr:
            return plat::EV_DSR;
        case core::Line::Ri:
            return plat::EV_RING;
        default:
            return plat::EV_RLSD;
    }
}
plat::DWORD SetCodeOf(core::Line output) {
    return output == core::Line::Rts ? plat::SETRTS : plat::SETDTR;
}
plat::DWORD ClearCodeOf(core::Line output) {
    return output == core::Line::Rts ? plat::CLRRTS : plat::CLRDTR;
}

// The central area: its paint event is the window's paint handler.
class TFormCanvas : public QWidget {
  public:
    TFormCanvas(TForm1 *form) : QWidget(form), Form(form) {}

  protected:
    void paintEvent(QPaintEvent *) override { Form->FormPaint(); }

  private:
    TForm1 *Form;
};

}  // namespace

bool TBitBtn::HasKeyDown() const {
    return isSignalConnected(QMetaMethod::fromSignal(&TBitBtn::KeyDown));
}

void TBitBtn::keyPressEvent(QKeyEvent *event) {
    // Without a key handler it is a plain button: the space bar presses it.
    if (!HasKeyDown()) {
        QPushButton::keyPressEvent(event);
        return;
    }
    // Tab and the arrow keys move the focus as on any control.
    switch (event->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
            QPushButton::keyPressEvent(event);
            return;
        default:
            break;
    }
    if (!event->isAutoRepeat()) emit KeyDown(event->key());
    event->accept();
}

void TBitBtn::keyReleaseEvent(QKeyEvent *event) {
    if (!HasKeyDown()) {
        QPushButton::keyReleaseEvent(event);
        return;
    }
    // The press went to KeyDown; a release must not click the button too.
    event->accept();
}

TPaintBox::TPaintBox(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

TForm1::TForm1(QWidget *owner) : QMainWindow(owner) {
    BuildForm();
    // The constructor's own body.
    ConnectPortName.clear();
    DevicePortName.clear();
    StopRequested = false;
    hDevicePort = 0;
    hConnectPort = 0;
    DevicePortName = core::kDefaultDevicePort;
    RunSetup.version = kCabletestVersion;
    RomWriter = new TfrmRomWriter(nullptr);
    FormCreate();
}

TForm1::~TForm1() {
    // A run abandoned by closing the window may leave a toggler finishing its
    // cycle; let it end before the program does.
    TMyThread::WaitForAll();
    if (SignalOverlapped.hEvent) plat::CloseHandle(SignalOverlapped.hEvent);
}

void TForm1::BuildForm() {
    setWindowTitle(QString("QX-7140, 7150 - Cable Test Program Ver ") + kCabletestVersion);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(FormFont(11));

    auto *canvas = new TFormCanvas(this);
    canvas->setFixedSize(572, 320);
    canvas->setAutoFillBackground(true);
    canvas->setBackgroundRole(QPalette::Button);  // the button-face colour
    setCentralWidget(canvas);
    BuildMenu();
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    pbarCurrent = new QProgressBar(canvas);
    pbarCurrent->setGeometry(7, 226, 402, 20);
    pbarTotal = new QProgressBar(canvas);
    pbarTotal->setGeometry(7, 270, 402, 20);
    for (auto *bar : {pbarCurrent, pbarTotal}) {
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        bar->setFocusPolicy(Qt::NoFocus);
    }

    Label5 = MakeLabel("Current Session Progress", canvas, 8, 207);
    Label6 = MakeLabel("Total Progress", canvas, 8, 251);
    for (auto *label : {Label5, Label6}) {
        label->setFont(FormFont(13, true));
        label->adjustSize();
        SetTextColor(label, kFuchsia);
    }

    cbComPort = new QComboBox(canvas);
    cbComPort->setGeometry(496, 28, 71, 21);
    cbDevicePort = new QComboBox(canvas);
    cbDevicePort->setGeometry(418, 28, 71, 21);
    for (auto *combo : {cbComPort, cbDevicePort}) {
        for (int n = 1; n <= 9; ++n) combo->addItem(QString("COM%1").arg(n));
        combo->setItemDelegate(new TItemHeight(13, combo));
    }
    connect(cbComPort, &QComboBox::activated, this, [this] { cbCOMPortChange(); });
    connect(cbDevicePort, &QComboBox::activated, this, [this] { cbDevicePortChange(); });

    Bevel1 = new QFrame(canvas);
    Bevel1->setGeometry(8, 8, 401, 197);
    Bevel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);

    QCheckBox **boxes[6] = {&CheckBox1, &CheckBox2, &CheckBox3, &CheckBox4, &CheckBox5, &CheckBox6};
    for (int k = 0; k < 6; ++k) {
        auto *box = new QCheckBox(IdleCaptions[k], canvas);
        box->setGeometry(48, 16 + 32 * k, 353, 25);
        box->setFont(FormFont(16));
        box->setChecked(true);
        SetTextColor(box, kBlack);
        *boxes[k] = box;
    }
    for (int k = 0; k < 6; ++k)
        (*boxes[k])->setEnabled(std::find(kOptionalItems.begin(), kOptionalItems.end(), k) !=
                                kOptionalItems.end());

    Label1 = MakeLabel("Device Port:", canvas, 418, 10);
    Label8 = MakeLabel("Connect With:", canvas, 496, 10);
    Label7 = MakeLabel("Check Result", canvas, 456, 64);

    Bevel2 = new QFrame(canvas);
    Bevel2->setGeometry(428, 84, 125, 97);
    Bevel2->setFrameStyle(QFrame::Box | QFrame::Raised);

    lblResult = new QLabel(canvas);
    lblResult->setFont(FormFont(32));
    lblResult->move(442, 96);
    lblResult->resize(9, 37);

    btnStart = new TBitBtn(style()->standardIcon(QStyle::SP_DialogOkButton), "&Start", canvas);
    btnStart->setGeometry(432, 192, 121, 45);
    btnStop = new TBitBtn(style()->standardIcon(QStyle::SP_DialogCancelButton), "S&top", canvas);
    btnStop->setGeometry(432, 248, 121, 45);
    for (auto *button : {btnStart, btnStop}) {
        button->setFont(FormFont(16));
        button->setAutoDefault(false);
    }
    // Drawn as the default button; the event filter gives it Enter.
    btnStart->setDefault(true);
    btnStop->setEnabled(false);
    connect(btnStart, &QPushButton::clicked, this, [this] { btnStartClick(); });
    connect(btnStart, &TBitBtn::KeyDown, this, [this](int key) { btnStartKeyDown(key); });
    connect(btnStop, &QPushButton::clicked, this, [this] { btnStopClick(); });

    sbResult = new QStatusBar(canvas);
    sbResult->setGeometry(0, 296, 572, 24);
    sbResult->setSizeGripEnabled(false);

    imgList = {QPixmap(":/passed.xpm"), QPixmap(":/failed.xpm"), QPixmap(":/testing.xpm")};

    // Tab order; the progress bars take no focus and disabled controls are
    // passed over by Qt itself.
    QWidget *order[] = {cbComPort, CheckBox2, CheckBox3, CheckBox4, CheckBox6,
                        CheckBox1, CheckBox5, btnStart,  btnStop,   cbDevicePort};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

    // Enter and Escape work Start and Stop from whichever control has the
    // focus, and from the window itself, where a run parks the focus.
    canvas->installEventFilter(this);
    for (QWidget *w : canvas->findChildren<QWidget *>()) w->installEventFilter(this);
}

void TForm1::BuildMenu() {
    File1 = menuBar()->addMenu("&File");
    Results1 = File1->addAction("Results ...");
    connect(Results1, &QAction::triggered, this, [this] { Results1Click(); });
    File1->addSeparator();
    Exit1 = File1->addAction("&Exit");
    connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(); });

    EEPROM1 = menuBar()->addMenu("&EEPROM");
    Content1 = EEPROM1->addAction("&Content ...");
    connect(Content1, &QAction::triggered, this, [this] { Content1Click(); });

    Configuration1 = menuBar()->addMenu("&Configuration");
    // Each option only flips its own check mark; the run reads the marks.
    auto option = [this](const char *caption, bool checked) {
        QAction *a = Configuration1->addAction(caption);
        a->setCheckable(true);
        a->setChecked(checked);
        return a;
    };
    WriteEEPROMContent = option("Write EEPROM Content", false);
    Configuration1->addSeparator();
    for (int r = 0; r < 6; ++r)
        SignalRowMember(r) = option(kSignalRows[r].caption, kSignalRows[r].checkedAtStart);
    Configuration1->addSeparator();
    SoundEnable1 = option("Sound Enable", true);
}

void TForm1::FormCreate() {
    cbComPort->setCurrentIndex(0);
    cbDevicePort->setCurrentIndex(2);
    ConnectPortName = cbComPort->currentText();
    DevicePortName = cbDevicePort->currentText();
    for (int i = 0; i < 6; ++i) {
        auto *box = new TPaintBox(centralWidget());
        box->setGeometry(16, 16 + 31 * i, 32, 32);
        box->show();
        StatusBoxes[i] = box;
    }
    SetStatus(core::kPressStartText);
}

void TForm1::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    if (Centred) return;
    Centred = true;
    if (QScreen *s = screen()) {
        QRect r = frameGeometry();
        r.moveCenter(s->availableGeometry().center());
        move(r.topLeft());
    }
}

bool TForm1::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return QMainWindow::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    // While a run is in progress a held key must not reach Stop as repeated
    // presses.
    if (InRun && key->isAutoRepeat()) return true;
    if (event->type() != QEvent::KeyPress) return false;
    // An open port list (a popup made by its combo box, a child of the form
    // since its item height was set) takes Enter and Escape first, to close
    // itself.
    if (auto *w = qobject_cast<QWidget *>(watched); w && w->window()->windowType() == Qt::Popup)
        return false;
    switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (btnStart->isEnabled()) btnStart->click();
            return true;
        case Qt::Key_Escape:
            if (btnStop->isEnabled()) {
                btnStop->click();
                return true;
            }
            return watched != btnStart;  // Escape on Start closes the window
        default:
            return false;
    }
}

void TForm1::closeEvent(QCloseEvent *event) {
    FormClose();
    // A run still in progress ends through the Stop path: the remaining items
    // of the skippable group are passed over and the ports are closed.
    if (InRun) StopRequested = true;
    RomWriter->hide();
    QCoreApplication::quit();
    event->accept();
}

void TForm1::FormClose() {
    for (auto &box : StatusBoxes) {
        delete box;
        box = nullptr;
    }
}

void TForm1::btnStartClick() {
    RunTests();
}

void TForm1::btnStartKeyDown(int key) {
    if (key == Qt::Key_Escape) {
        close();
        return;
    }
    if (key == Qt::Key_Alt || key == Qt::Key_AltGr) return;  // opens the menu bar
    RunTests();
}

void TForm1::btnStopClick() {
    StopRequested = true;
}

void TForm1::cbCOMPortChange() {
    ConnectPortName = cbComPort->currentText();
}

void TForm1::cbDevicePortChange() {
    DevicePortName = cbDevicePort->currentText();
}

void TForm1::Exit1Click() {
    close();
}

void TForm1::Content1Click() {
    RomWriter->ShowContent();
}

void TForm1::Results1Click() {
    if (!ResultsWindow) ResultsWindow = new TfrmResults(ResultsLocation, this);
    ResultsWindow->ShowResults();
}

void TForm1::RemoveObserver(TRunObserver *observer) {
    Observers.erase(std::remove(Observers.begin(), Observers.end(), observer), Observers.end());
}

void TForm1::SetItemState(int k, std::int32_t state) {
    ItemStatus[k] = state;
    Builder.ItemState(k, state);
    Notify([&](TRunObserver *o) { o->ItemState(k, state); });
}

void TForm1::SetItemCaption(int k, const QString &text) {
    ItemCheckBox(k)->setText(text);
    Builder.ItemCaption(k, text.toStdString());
    Notify([&](TRunObserver *o) { o->ItemCaption(k, text); });
}

void TForm1::SetItemColor(int k, const QColor &color) {
    QCheckBox *box = ItemCheckBox(k);
    SetTextColor(box, color);
    Notify([&](TRunObserver *o) { o->ItemFont(k, color == kRed, box->font().bold()); });
}

void TForm1::SetItemBold(int k, bool bold) {
    QCheckBox *box = ItemCheckBox(k);
    SetBold(box, bold);
    const bool red = box->palette().color(QPalette::Active, QPalette::WindowText) == kRed;
    Notify([&](TRunObserver *o) { o->ItemFont(k, red, bold); });
}

void TForm1::SetCurrent(int value) {
    pbarCurrent->setValue(value);
    Notify([&](TRunObserver *o) { o->CurrentProgress(value); });
}

void TForm1::SetTotal(int value) {
    pbarTotal->setValue(value);
    Notify([&](TRunObserver *o) { o->TotalProgress(value); });
}

void TForm1::SetStatus(const QString &text) {
    sbResult->showMessage(text);
    // The run keeps the GUI thread busy: a text that only waited for the next
    // paint would first show after the wait or step it announces.
    sbResult->repaint();
    Notify([&](TRunObserver *o) { o->StatusText(text); });
}

void TForm1::SetItemToolTip(int k, const QString &text) {
    ItemCheckBox(k)->setToolTip(text);
    Notify([&](TRunObserver *o) { o->ItemToolTip(k, text); });
}

void TForm1::SetButtons(bool start, bool stop) {
    btnStart->setEnabled(start);
    btnStop->setEnabled(stop);
    Notify([&](TRunObserver *o) { o->Buttons(start, stop); });
}

QAction *&TForm1::SignalRowMember(int row) {
    QAction **const members[6] = {&RTSSignalCheck, &DTRSignalCheck, &CTSSignalCheck,
                                  &DSRSignalCheck, &RISignalCheck,  &DCDSignalCheck};
    return *members[row];
}

QAction *TForm1::SignalRowAction(int row) const {
    return const_cast<TForm1 *>(this)->SignalRowMember(row);
}

QCheckBox *TForm1::ItemCheckBox(int k) const {
    QCheckBox *const boxes[6] = {CheckBox1, CheckBox2, CheckBox3, CheckBox4, CheckBox5, CheckBox6};
    return boxes[k];
}

void TForm1::PumpMessages() {
    QApplication::processEvents();
}

void TForm1::RepaintNow() {
    centralWidget()->repaint();
}

// ---------------------------------------------------------------- display

void TForm1::FormPaint() {
    QPainter painter(centralWidget());
    for (int i = 0; i < 6; ++i) {
        const TPaintBox *box = StatusBoxes[i];
        if (!box) continue;  // released by the close handler
        int image = -1;
        switch (ItemStatus[i]) {
            case tsTesting:
                image = 2;
                break;
            case tsPassed:
                image = 0;
                break;
            case tsFailed:
                image = 1;
                break;
            default:
                break;
        }
        if (image >= 0) painter.drawPixmap(box->pos(), imgList[image]);
    }
}

void TForm1::ShowResult(std::int32_t code) {
    QFont f = lblResult->font();
    // "Time News Roman" (sic) is the face the form asks for; it is kept as
    // it stands on purpose, and fontconfig falls back for it.
    f.setFamily("Time News Roman");
    f.setPointSize(48);
    f.setBold(true);
    lblResult->setFont(f);
    switch (code) {
        case 0:
            lblResult->setText("");
            break;
        case 1:
            SetTextColor(lblResult, kGreen);
            lblResult->setText("OK");
            break;
        case 2:
            SetTextColor(lblResult, kRed);
            lblResult->setText("NG");
            break;
        default:
            lblResult->adjustSize();
            return;
    }
    lblResult->adjustSize();  // sized to its text, growing to the right
    const QString verdict = lblResult->text();
    Notify([&](TRunObserver *o) { o->Verdict(verdict); });
}

void TForm1::MarkItemTesting(int k) {
    SetItemColor(k, kRed);
    SetItemBold(k, true);
    SetItemState(k, tsTesting);
    RepaintNow();
}

void TForm1::MarkItemPassed(int k) {
    SetItemState(k, tsPassed);
    SetItemCaption(k, IdleCaptions[k]);
    SetItemColor(k, kBlack);
    SetItemBold(k, false);
}

// ---------------------------------------------------------------- the run

void TForm1::BeginRecord() {
    const std::shared_ptr<plat::Backend> backend = plat::CurrentBackend();
    auto port = [&](const QString &name) {
        core::PortRecord record{name.toStdString(), {}};
        if (backend) record.mapsTo = backend->describePort(record.name);
        return record;
    };
    core::RunOptions options;
    for (int k : kOptionalItems)
        if (ItemCheckBox(k)->isChecked()) options.items.push_back(k);
    for (int r = 0; r < 6; ++r)
        if (SignalRowAction(r)->isChecked()) options.signalRows.push_back(kSignalRows[r].name);
    options.writeEeprom = WriteEEPROMContent->isChecked();
    options.sound = SoundEnable1->isChecked();
    std::array<std::string, core::kItemCount> captions;
    for (int k = 0; k < 6; ++k) captions[k] = ItemCheckBox(k)->text().toStdString();
    Builder.Begin(RunSetup, port(DevicePortName), port(ConnectPortName), std::move(options),
                  captions);
}

// "COM3 (/dev/ttyUSB0)": a port of the run and what it maps to.
std::string TForm1::PortText(TPortEnd end) const {
    return run::PortText(end == peConnect ? Builder.Record().connectPort
                                          : Builder.Record().devicePort);
}

void TForm1::NoteFailure(const std::string &reason) {
    Builder.NoteFailure(reason);
}

// "COM3 (/dev/ttyUSB0): open failed: Permission denied", with the system's
// text of the call that just failed, where the platform gave one.
void TForm1::NotePlatformFailure(TPortEnd end, const std::string &operation) {
    const std::string text = plat::GetLastErrorText();
    // A port another program holds is the commonest open failure on a shared
    // PC; "busy" tells the operator at once that the cable is not at fault.
    const std::string what =
        operation == "open" && plat::GetLastError() == plat::ERROR_SHARING_VIOLATION
            ? "busy"
            : operation + " failed";
    NoteFailure(PortText(end) + ": " + what + (text.empty() ? "" : ": " + text));
}

void TForm1::EndItem(int k, core::ItemResult result) {
    const core::ItemRecord &item = Builder.EndItem(k, result);
    if (result == core::ItemResult::Failed && !item.reason.empty())
        SetItemToolTip(k, QString::fromStdString(item.reason));
    Notify([&](TRunObserver *o) { o->ItemEnded(item); });
}

bool TForm1::RunTests() {
    if (InRun) return false;
    InRun = true;
    // Cleared before the run is announced: a stop that comes once it has been
    // (a station holds its stop back until a slot's first line) is kept.
    StopRequested = false;
    BeginRecord();
    Notify([](TRunObserver *o) { o->RunStarted(); });
    const int totalMax = pbarTotal->maximum();
    SetTotal(0);
    bool pass = true;

    for (int k = 0; k < 6; ++k) SetItemColor(k, kBlack);
    for (int k = 0; k < 6; ++k) SetItemBold(k, false);
    for (int k = 0; k < 6; ++k) SetItemCaption(k, IdleCaptions[k]);

    // Disabling Start would hand the focus on to the next control, where a
    // stray arrow key changes the device port; the window itself takes none.
    centralWidget()->setFocus();
    SetButtons(false, true);
    for (int k = 0; k < 6; ++k)
        if (!ItemCheckBox(k)->toolTip().isEmpty()) SetItemToolTip(k, QString());
    for (int k = 0; k < 6; ++k) SetItemState(k, tsIdle);

    ShowResult(0);
    SetStatus("");
    RepaintNow();

    if (WriteEEPROMContent->isChecked()) {
        SetStatus("Writing EEPROM ...");
        RomWriter->btnWriteClick(this);
    }

    const auto groupCheck = [this](int k) {
        switch (k) {
            case 0:
                return CheckPortOpen();
            case 1:
                return CheckBaudRates();
            case 2:
                return CheckFrameFormats();
            default:
                return CheckSignalEvents();
        }
    };
    for (int k = 0; k < 4; ++k) {
        if (!ItemCheckBox(k)->isChecked()) continue;
        const bool skipped = StopRequested;
        CurrentItem = k;
        const bool passed = skipped || groupCheck(k);
        CurrentItem = -1;
        if (!passed) {
            SetItemState(k, tsFailed);
            EndItem(k, core::ItemResult::Failed);
            if (const char *text = core::kPlanItems[k].failText) SetStatus(text);
            pass = false;
            break;
        }
        if (!skipped) EndItem(k, core::ItemResult::Passed);
        SetTotal(totalMax / 6 * (k + 1));
        RepaintNow();
        if (k == 0) {
            SetPortTimeouts(hConnectPort);
            SetPortTimeouts(hDevicePort);
        }
    }

    const auto alwaysRun = [&](int k, bool (TForm1::*check)()) {
        CurrentItem = k;
        const bool passed = (this->*check)();
        CurrentItem = -1;
        if (!passed) {
            SetItemState(k, tsFailed);
            pass = false;
        }
        EndItem(k, passed ? core::ItemResult::Passed : core::ItemResult::Failed);
    };
    if (CheckBox5->isChecked()) {
        alwaysRun(4, &TForm1::CheckPortClose);
        SetTotal(totalMax / 6 * 5);
    }
    if (CheckBox6->isChecked()) {
        alwaysRun(5, &TForm1::CheckEepromContent);
        SetTotal(totalMax);
    }

    SetStatus("Total Checked!");
    if (StopRequested) {
        for (int k = 0; k < 6; ++k) SetItemState(k, tsIdle);
        SetCurrent(0);
        SetTotal(0);
        SetStatus(core::kUserCancelledText);
    }

    const core::RunRecord &record = Builder.Finish(StopRequested ? core::Verdict::Cancelled
                                                   : pass        ? core::Verdict::OK
                                                                 : core::Verdict::NG);
    Notify([&](TRunObserver *o) { o->RunRecorded(record); });

    if (StopRequested) {
        ShowResult(0);
    } else if (pass) {
        ShowResult(1);
    } else {
        if (SoundEnable1->isChecked()) {
            plat::PlaySoundA("default.wav");
            Notify([](TRunObserver *o) { o->Sound("default.wav"); });
        }
        ShowResult(2);
    }

    if (!StopRequested) SetTotal(100);
    RepaintNow();

    SetButtons(true, false);
    btnStart->setFocus();
    InRun = false;
    Builder.End();
    const bool cancelled = StopRequested;
    Notify([&](TRunObserver *o) { o->RunEnded(pass, cancelled); });
    return pass;
}

// ---------------------------------------------------------------- ports

bool TForm1::CheckPortOpen() {
    MarkItemTesting(0);
    const int m = pbarCurrent->maximum();
    SetCurrent(0);

    hConnectPort = plat::CreateFileA(ConnectPortName.toStdString());
    SetCurrent(m / 2);
    if (hConnectPort == plat::INVALID_HANDLE_VALUE) {
        hConnectPort = 0;
        NotePlatformFailure(peConnect, "open");
        return false;
    }
    hDevicePort = plat::CreateFileA(DevicePortName.toStdString());
    SetCurrent(m);
    if (hDevicePort == plat::INVALID_HANDLE_VALUE) {
        hDevicePort = 0;
        NotePlatformFailure(peDevice, "open");
        return false;
    }

    plat::EscapeCommFunction(hConnectPort, plat::CLRRTS);
    plat::EscapeCommFunction(hDevicePort, plat::CLRRTS);
    plat::EscapeCommFunction(hConnectPort, plat::CLRDTR);
    plat::EscapeCommFunction(hDevicePort, plat::CLRDTR);
    plat::Sleep(100);

    MarkItemPassed(0);
    return true;
}

bool TForm1::SetPortTimeouts(plat::HANDLE handle) {
    plat::COMMTIMEOUTS timeouts;
    plat::GetCommTimeouts(handle, timeouts);
    timeouts.ReadIntervalTimeout = plat::MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 3000;
    timeouts.WriteTotalTimeoutMultiplier = 10;
    timeouts.WriteTotalTimeoutConstant = 3000;
    return plat::SetCommTimeouts(handle, timeouts);
}

bool TForm1::CheckPortClose() {
    MarkItemTesting(4);
    const int m = pbarCurrent->maximum();
    SetCurrent(0);

    // A toggler asked to stop may still be finishing its cycle on one of the
    // ports; it must be gone before the ports are.
    TMyThread::WaitForAll();

    // A port that item 0 could not open has nothing to close; saying so
    // points the operator at item 0's reason instead of a handle code.
    const auto closeFailed = [this](TPortEnd end, plat::HANDLE handle) {
        if (handle == 0)
            NoteFailure(PortText(end) + ": close failed: the port was not open");
        else
            NotePlatformFailure(end, "close");
    };
    const bool connectClosed = plat::CloseHandle(hConnectPort);
    if (!connectClosed) closeFailed(peConnect, hConnectPort);
    hConnectPort = 0;
    SetCurrent(m / 2);
    if (!connectClosed) return false;

    const bool deviceClosed = plat::CloseHandle(hDevicePort);
    if (!deviceClosed) closeFailed(peDevice, hDevicePort);
    hDevicePort = 0;
    SetCurrent(m);
    if (!deviceClosed) return false;

    MarkItemPassed(4);
    return true;
}

bool TForm1::ItemZeroPassed() {
    if (ItemStatus[0] == tsPassed) return true;
    NoteFailure("the ports did not open in this run");
    return false;
}

bool TForm1::GetLineStates() {
    for (TPortEnd end : {peConnect, peDevice}) {
        if (!plat::GetCommState(end == peConnect ? hConnectPort : hDevicePort,
                                end == peConnect ? ConnectDcb : DeviceDcb)) {
            NotePlatformFailure(end, "reading the line settings");
            return false;
        }
    }
    return true;
}

bool TForm1::SetLineStates() {
    for (TPortEnd end : {peConnect, peDevice}) {
        const plat::DCB &dcb = end == peConnect ? ConnectDcb : DeviceDcb;
        if (!plat::SetCommState(end == peConnect ? hConnectPort : hDevicePort, dcb)) {
            NotePlatformFailure(end, "set " + LineText(dcb));
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- transfers

bool TForm1::BlocksEqual() const {
    return std::equal(TxBlock.begin(), TxBlock.begin() + BlockLength, RxBlock.begin());
}

bool TForm1::TransferBlock(std::uint8_t direction) {
    const plat::HANDLE sender = direction == 0 ? hConnectPort : hDevicePort;
    const plat::HANDLE receiver = direction == 0 ? hDevicePort : hConnectPort;

    BlockLength = 512;
    TxBlock.assign(BlockLength, 0);
    RxBlock.assign(BlockLength, 0);
    struct Release {
        TForm1 *f;
        ~Release() {
            f->TxBlock.clear();
            f->TxBlock.shrink_to_fit();
            f->RxBlock.clear();
            f->RxBlock.shrink_to_fit();
        }
    } release{this};

    for (auto &byte : TxBlock) byte = Random().NextByte();

    LastFault = {};
    LastFault.direction = direction == 0 ? 0 : 1;
    plat::DWORD written = 0;
    const bool wrote = plat::WriteFile(sender, TxBlock.data(), BlockLength, &written);
    LastFault.written = int(written);
    if (!wrote) {
        NotePlatformFailure(EndOf(sender), "write");
        return false;
    }
    if (written != plat::DWORD(BlockLength)) {
        NoteFailure("sent " + std::to_string(written) + " of " + std::to_string(BlockLength) +
                    " bytes to " + PortText(EndOf(sender)));
        return false;
    }

    std::fill(RxBlock.begin(), RxBlock.end(), 0);
    plat::DWORD read = 0;
    const bool readOk = plat::ReadFile(receiver, RxBlock.data(), BlockLength, &read);
    LastFault.received = int(read);
    // Where the block first differs, for the report: the first changed byte,
    // or the first missing one of a short block.
    const int got = std::min(int(read), BlockLength);
    const auto end = TxBlock.begin() + got;
    const auto diff = std::mismatch(TxBlock.begin(), end, RxBlock.begin());
    if (diff.first != end) {
        LastFault.offset = int(diff.first - TxBlock.begin());
        LastFault.expectedByte = *diff.first;
        LastFault.receivedByte = *diff.second;
    } else if (got < BlockLength) {
        LastFault.offset = got;
        LastFault.expectedByte = TxBlock[got];
    }
    if (!readOk) {
        NotePlatformFailure(EndOf(receiver), "read");
        return false;
    }
    if (read != plat::DWORD(BlockLength)) {
        NoteFailure("received " + std::to_string(read) + " of " + std::to_string(BlockLength) +
                    " bytes from " + PortText(EndOf(receiver)));
        return false;
    }
    if (!BlocksEqual()) {
        char text[64];
        std::snprintf(text, sizeof text, "byte %d differs: sent 0x%02X got 0x%02X",
                      LastFault.offset, unsigned(LastFault.expectedByte),
                      unsigned(LastFault.receivedByte));
        NoteFailure(text);
        return false;
    }
    return true;
}

// One attempt is a block each way; a failed attempt is tried once more with
// fresh blocks.
bool TForm1::TransferBothWays() {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (TransferBlock(0) && TransferBlock(1)) return true;
        LastFault.attempt = attempt;
        Builder.TransferFailed(CurrentItem, LastFault);
        Notify([&](TRunObserver *o) { o->TransferFailed(CurrentItem, LastFault); });
    }
    return false;
}

bool TForm1::CheckBaudRates() {
    static const plat::DWORD rates[6] = {9600, 14400, 19200, 28800, 57600, 115200};
    MarkItemTesting(1);
    if (!ItemZeroPassed()) return false;
    const int m = pbarCurrent->maximum();
    SetCurrent(0);

    if (!GetLineStates()) return false;
    for (plat::DCB *dcb : {&ConnectDcb, &DeviceDcb}) {
        dcb->fOutxCtsFlow = false;
        dcb->fOutxDsrFlow = false;
        dcb->fDtrControl = plat::DTR_CONTROL_DISABLE;
        dcb->ByteSize = 8;
        dcb->Parity = plat::NOPARITY;
        dcb->StopBits = plat::ONESTOPBIT;
    }

    for (int i = 0; i < 6; ++i) {
        ConnectDcb.BaudRate = rates[i];
        DeviceDcb.BaudRate = rates[i];
        SetItemCaption(1, QString::fromStdString(core::BaudRateStepCaption(rates[i])));
        if (!SetLineStates()) return false;
        PumpMessages();
        if (!TransferBothWays()) return false;
        SetCurrent((i + 1) * m / 6);
        if (StopRequested) break;
    }

    SetStatus("BaudRate Test OK!");
    MarkItemPassed(1);
    return true;
}

bool TForm1::CheckFrameFormats() {
    static const plat::BYTE byteSizes[] = {8};
    static const plat::BYTE parities[] = {plat::NOPARITY, plat::ODDPARITY, plat::EVENPARITY,
                                          plat::MARKPARITY, plat::SPACEPARITY};
    static const plat::BYTE stopBits[] = {plat::ONESTOPBIT, plat::ONE5STOPBITS, plat::TWOSTOPBITS};
    auto skipped = [](int size, int stop) {
        return (size == 5 && stop == plat::TWOSTOPBITS) ||
               (size >= 6 && size <= 8 && stop == plat::ONE5STOPBITS);
    };
    int tested = 0;
    for (int size : byteSizes)
        for ([[maybe_unused]] int parity : parities)
            for (int stop : stopBits)
                if (!skipped(size, stop)) ++tested;

    if (!ItemZeroPassed()) return false;
    if (!GetLineStates()) return false;
    ConnectDcb.BaudRate = 115200;
    DeviceDcb.BaudRate = 115200;

    MarkItemTesting(2);
    const int m = pbarCurrent->maximum();
    SetCurrent(0);
    int n = 0;

    for (int size : byteSizes) {
        for (int parity : parities) {
            for (int stop : stopBits) {
                for (plat::DCB *dcb : {&ConnectDcb, &DeviceDcb}) {
                    dcb->ByteSize = plat::BYTE(size);
                    dcb->Parity = plat::BYTE(parity);
                    dcb->StopBits = plat::BYTE(stop);
                }
                if (skipped(size, stop)) continue;
                SetItemCaption(2, QString::fromStdString(core::FrameStepCaption(size, parity, stop)));
                if (!SetLineStates()) return false;
                PumpMessages();
                if (!TransferBothWays()) return false;
                ++n;
                SetCurrent(n * m / tested);
                if (StopRequested) break;  // the next parity code is still tested
            }
        }
    }

    SetStatus("Size, Parity, Stop bits Test OK!");
    plat::Sleep(500);
    MarkItemPassed(2);
    return true;
}

// ---------------------------------------------------------------- signals

bool TForm1::CheckSignalEvents() {
    if (!GetLineStates()) return false;
    for (plat::DCB *dcb : {&ConnectDcb, &DeviceDcb}) {
        dcb->BaudRate = 115200;
        dcb->ByteSize = 8;
        dcb->StopBits = plat::ONESTOPBIT;
        dcb->Parity = plat::NOPARITY;
    }
    if (!SetLineStates()) return false;

    MarkItemTesting(3);
    if (!ItemZeroPassed()) return false;

    const int m = pbarCurrent->maximum();
    const int s = m / 6;

    // A new event object for this run of the item; the previous one is no
    // longer waited on by anybody.
    if (SignalOverlapped.hEvent) plat::CloseHandle(SignalOverlapped.hEvent);
    SignalOverlapped.hEvent = plat::CreateEventA();

    for (int r = 0; r < 6; ++r) {
        const TSignalRow &row = kSignalRows[r];
        if (!SignalRowAction(r)->isChecked()) continue;
        const plat::DWORD event = EventOf(row.input);
        plat::SetCommMask(hDevicePort, event);
        plat::SetCommMask(hConnectPort, event);
        SetItemCaption(3, row.testing);
        SetCurrent(r == 5 ? m : s * (r + 1));
        RepaintNow();  // the row's caption and bar stand through its settle wait
        const bool toggleDevice = row.driver == core::CableEnd::Device;
        const plat::HANDLE toggled = toggleDevice ? hDevicePort : hConnectPort;
        const plat::HANDLE waiting = toggleDevice ? hConnectPort : hDevicePort;
        if (!WaitSignalEvent(toggled, SetCodeOf(row.output), ClearCodeOf(row.output), waiting,
                             event)) {
            NoteFailure(PortText(EndOf(waiting)) + ": no " + core::LineName(row.input) +
                        " change while " + PortText(EndOf(toggled)) + " toggled " +
                        core::LineName(row.output));
            return false;
        }
    }

    SetCurrent(m);
    SetStatus("Signal Events Test OK!");
    plat::Sleep(500);
    MarkItemPassed(3);
    return true;
}

bool TForm1::WaitSignalEvent(plat::HANDLE toggleHandle, plat::DWORD setCode, plat::DWORD clearCode,
                             plat::HANDLE waitHandle, plat::DWORD eventMask) {
    bool result = false;
    plat::Sleep(300);
    PumpMessages();

    ToggleHandle.store(toggleHandle);
    ToggleSetFunc.store(setCode);
    ToggleClearFunc.store(clearCode);
    TMyThread *toggler = nullptr;
    try {
        toggler = new TMyThread();
    } catch (const std::exception &e) {
        // No toggler, no edge: the row fails as one whose event never came.
        // The reason is the test station's, not the cable's, so the operator
        // gets it in the standard error box.
        const std::string reason = std::string("Cannot start the line toggler: ") + e.what();
        plat::SetLastError(kErrorNotEnoughMemory, reason);
        ShowMessage(this, QApplication::applicationName(), QString::fromLocal8Bit(reason),
                    MessageKind::Error);
        return false;
    }

    for (int attempt = 0; attempt < 3; ++attempt) {
        plat::ResetEvent(SignalOverlapped.hEvent);
        SignalEvents = 0;
        plat::WaitCommEvent(waitHandle, &SignalEvents, &SignalOverlapped);
        if (plat::WaitForSingleObject(SignalOverlapped.hEvent, 500) == plat::WAIT_OBJECT_0 &&
            (SignalEvents & eventMask) != 0) {
            result = true;
            break;
        }
    }

    toggler->Terminate();
    return result;
}

bool TForm1::CheckEepromContent() {
    MarkItemTesting(5);
    const int m = pbarCurrent->maximum();
    SetCurrent(0);
    if (!ItemZeroPassed()) return false;
    SetItemCaption(5, core::kEepromStepCaption);
    PumpMessages();
    plat::SetLastError(plat::ERROR_SUCCESS, "");
    const bool same = RomWriter->CompareWithDevice();
    SetCurrent(m);
    if (!same) {
        const std::string text = plat::GetLastErrorText();
        if (RomWriter->hDevice == 0)
            NoteFailure("control device: open failed" + (text.empty() ? "" : ": " + text));
        else if (plat::GetLastError() != plat::ERROR_SUCCESS)
            NoteFailure("control device: EEPROM read failed" + (text.empty() ? "" : ": " + text));
        else
            NoteFailure("EEPROM content differs from the expected image");
        return false;
    }
    MarkItemPassed(5);
    return true;
}

#include "moc_frmMain.cpp"  // moc's code for the classes here, compiled with them
