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
#include <QTextEdit>
#include <algorithm>
#include <string>

#include "appmessages.h"
#include "auditwindow.h"
#include "backend.h"
#include "eepromtext.h"
#include "formbits.h"
#include "frmProfiles.h"
#include "frmRom.h"
#include "portbinding.h"
#include "profilechoice.h"
#include "retestlimit.h"
#include "version.h"

namespace {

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

// Asks Qt whether anything is connected to the signal. The form connects KeyDown of Start but not
// of Stop, so Stop keeps the plain button's keys.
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
    // A held key is announced once. Its repeats are still accepted below, so they do not travel on
    // to the parent widget.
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
    // FormPaint draws the state picture on the canvas at this widget's position, so the widget
    // must neither cover it with a background nor take the mouse.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

TForm1::TForm1(QWidget *owner) : QMainWindow(owner) {
    BuildForm();
    // The constructor's own body.
    ConnectPortName.clear();
    DevicePortName.clear();
    DevicePortName = core::kDefaultDevicePort;
    RomWriter = new TfrmRomWriter(nullptr);
    Engine = std::make_unique<engine::TTestRun>(*RomWriter);
    RetestChecker = new results::RetestCheck(QCoreApplication::applicationFilePath(),
                                             results::RetestCheck::kBoundMs, this);
    Engine->RunSetup.version = kCabletestVersion;
    Engine->AddObserver(this);
    Engine->PumpMessages = [] { QApplication::processEvents(); };
    Engine->ShowMessage = [this](const QString &caption, const QString &text, bool error) {
        // The format error of a write is the content window's own box.
        QWidget *parent = error ? static_cast<QWidget *>(this) : RomWriter;
        ShowMessage(parent, caption, text, error ? MessageKind::Error : MessageKind::Plain);
    };
    FollowOptions();
    FormCreate();
}

// A run abandoned by closing the window ends with the engine, which lets a
// toggler still finishing its cycle end first.
TForm1::~TForm1() = default;

void TForm1::FollowOptions() {
    engine::TRunOptions &options = Engine->Options;
    for (int k = 0; k < core::kItemCount; ++k) {
        options.items[k] = ItemCheckBox(k)->isChecked();
        connect(ItemCheckBox(k), &QCheckBox::toggled, this,
                [this, k](bool on) { Engine->Options.items[k] = on; });
    }
    for (int r = 0; r < core::kSignalRowCount; ++r) {
        options.signalRows[r] = SignalRowAction(r)->isChecked();
        connect(SignalRowAction(r), &QAction::toggled, this,
                [this, r](bool on) { Engine->Options.signalRows[r] = on; });
    }
    options.writeEeprom = WriteEEPROMContent->isChecked();
    connect(WriteEEPROMContent, &QAction::toggled, this,
            [this](bool on) { Engine->Options.writeEeprom = on; });
    options.sound = SoundEnable1->isChecked();
    connect(SoundEnable1, &QAction::toggled, this, [this](bool on) { Engine->Options.sound = on; });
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
        for (int n = 1; n <= core::kComPortCount; ++n)
            combo->addItem(QString::fromStdString(core::ComPortName(n)));
        combo->setItemDelegate(new TItemHeight(13, combo));
    }
    connect(cbComPort, &QComboBox::activated, this, [this] { cbCOMPortChange(); });
    connect(cbDevicePort, &QComboBox::activated, this, [this] { cbDevicePortChange(); });

    Bevel1 = new QFrame(canvas);
    Bevel1->setGeometry(8, 8, 401, 197);
    Bevel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);

    QCheckBox **boxes[core::kItemCount] = {&CheckBox1, &CheckBox2, &CheckBox3,
                                           &CheckBox4, &CheckBox5, &CheckBox6};
    for (int k = 0; k < core::kItemCount; ++k) {
        auto *box = new QCheckBox(IdleCaptions[k], canvas);
        box->setGeometry(48, 16 + 32 * k, 353, 25);
        box->setFont(FormFont(16));
        box->setChecked(true);
        SetTextColor(box, kBlack);
        *boxes[k] = box;
    }
    for (int k = 0; k < core::kItemCount; ++k)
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
    for (int r = 0; r < core::kSignalRowCount; ++r)
        SignalRowMember(r) = option(kSignalRows[r].caption, kSignalRows[r].checkedAtStart);
    Configuration1->addSeparator();
    SoundEnable1 = option("Sound Enable", true);
    Profile1 = new QAction("Profile ...", this);
    Profile1->setVisible(false);
    connect(Profile1, &QAction::triggered, this, [this] { Profile1Click(); });
}

void TForm1::SetProfilesFolder(const QString &folder) {
    ProfilesFolder = folder;
    if (folder.isEmpty()) return;
    Configuration1->addSeparator();
    Configuration1->addAction(Profile1);
    Profile1->setVisible(true);
}

void TForm1::Profile1Click() {
    TfrmProfiles list(ProfilesFolder, ProfileName, this);
    if (list.exec() != QDialog::Accepted || !list.Chosen()) return;
    const QString before = ProfileName;
    UseProfile(*list.Chosen());
    LogWindowEvent(this, ProfileChosenEvent(before.toStdString(), *list.Chosen()));
}

void TForm1::UseProfile(const core::Profile &profile) {
    engine::TRunOptions plan;
    engine::ApplyProfilePlan(profile, &plan, &Engine->RunSetup);
    for (int k : kOptionalItems) ItemCheckBox(k)->setChecked(plan.items[k]);
    for (int r = 0; r < core::kSignalRowCount; ++r) SignalRowAction(r)->setChecked(plan.signalRows[r]);
    WriteEEPROMContent->setChecked(plan.writeEeprom);
    QStringList lines;
    for (const std::string &line : core::SplitLines(profile.expectedImage))
        lines << QString::fromLatin1(line.data(), qsizetype(line.size()));
    RomWriter->SetImageText(lines.join('\n'));
    ProfileName = QString::fromStdString(profile.name);
    CurrentProfile = profile;
    setWindowTitle(QString("QX-7140, 7150 - Cable Test Program Ver ") + kCabletestVersion + " - " +
                   QString::fromStdString(profile.partNumber + " rev " + profile.revision));
}

void TForm1::FormCreate() {
    cbComPort->setCurrentText(core::kDefaultConnectPort);
    cbDevicePort->setCurrentText(core::kDefaultDevicePort);
    cbCOMPortChange();
    cbDevicePortChange();
    for (int i = 0; i < core::kItemCount; ++i) {
        auto *box = new TPaintBox(centralWidget());
        box->setGeometry(16, 16 + 31 * i, 32, 32);
        box->show();
        StatusBoxes[i] = box;
    }
    sbResult->showMessage(core::kPressStartText);
}

void TForm1::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    // Only the first show centres the window; after being hidden and shown again it stays where
    // the operator put it.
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
    if (Engine->Running() && key->isAutoRepeat()) return true;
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
    if (Engine->Running()) Engine->StopRequested = true;
    RetestChecker->Cancel();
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

bool TForm1::RunTests() {
    // A Start while the retest limit is counted is the same Start.
    if (RetestChecker->Running()) return false;
    // An edit of the expected image is on the trail before a run is judged
    // against it.
    if (!Engine->Running()) RomWriter->NoteEdits();
    if (!Engine->Running() && BeforeRun && !BeforeRun()) return false;
    // A cable of another product is not tested: an NG would count against a
    // cable that was never meant for this plan.
    if (!Engine->Running() && CurrentProfile) {
        if (const std::shared_ptr<plat::Backend> ports = plat::CurrentBackend()) {
            const std::string device = DevicePortName.toStdString();
            std::string wrong = WrongProduct(*CurrentProfile, *ports, device);
            const std::optional<plat::PortInfo> cable = ports->findPort(device);
            const QString serial =
                cable && cable->usb ? QString::fromStdString(cable->usb->serial) : QString();
            if (!wrong.empty()) {
                LogWindowEvent(this, WrongProductEvent(*CurrentProfile, *ports, device, wrong));
            } else if (results::RetestCheck::Needed(*CurrentProfile, serial, ResultsConfig)) {
                StatusText("Checking the retest limit of cable " + serial + " ...");
                // Stop (and Escape) end the count; Start waits for it.
                Buttons(false, true);
                RetestChecker->Start(*CurrentProfile, serial, ResultsConfig,
                                     [this](const QString &refusal) {
                                         StatusText(core::kPressStartText);
                                         Buttons(true, false);
                                         if (refusal.isEmpty()) {
                                             Engine->RunTests();
                                             return;
                                         }
                                         ShowMessage(this, QApplication::applicationName(), refusal,
                                                     MessageKind::Error);
                                     });
                return false;
            } else {
                wrong = RetestLimit(*CurrentProfile, *ports, device, ResultsConfig);
            }
            if (!wrong.empty()) {
                ShowMessage(this, QApplication::applicationName(), QString::fromStdString(wrong),
                            MessageKind::Error);
                return false;
            }
        }
    }
    return Engine->RunTests();
}

void TForm1::btnStartClick() {
    RunTests();
}

// Any key that gets this far, other than Escape and Alt, starts a run. Enter does not arrive here,
// because the event filter has already turned it into a click.
void TForm1::btnStartKeyDown(int key) {
    if (key == Qt::Key_Escape) {
        close();
        return;
    }
    if (key == Qt::Key_Alt || key == Qt::Key_AltGr) return;  // opens the menu bar
    RunTests();
}

void TForm1::btnStopClick() {
    if (RetestChecker->Running()) {
        RetestChecker->Cancel();
        StatusText(core::kPressStartText);
        Buttons(true, false);
    }
    Engine->StopRequested = true;
}

void TForm1::cbCOMPortChange() {
    ConnectPortName = cbComPort->currentText();
    Engine->ConnectPortName = ConnectPortName.toStdString();
}

void TForm1::cbDevicePortChange() {
    DevicePortName = cbDevicePort->currentText();
    Engine->DevicePortName = DevicePortName.toStdString();
}

void TForm1::Exit1Click() {
    close();
}

void TForm1::Content1Click() {
    RomWriter->ShowContent();
}

void TForm1::Results1Click() {
    if (!ResultsWindow) {
        ResultsWindow = new TfrmResults(ResultsLocation, this);
        if (ReleaseCable) ResultsWindow->SetRelease(ReleaseCable);
    }
    ResultsWindow->ShowResults();
}

// ---------------------------------------------------------------- what the run shows

void TForm1::ItemState(int k, std::int32_t state) {
    ItemStatus[k] = state;
}

void TForm1::ItemCaption(int k, const QString &text) {
    ItemCheckBox(k)->setText(text);
}

void TForm1::ItemFont(int k, bool red, bool bold) {
    QCheckBox *box = ItemCheckBox(k);
    SetTextColor(box, red ? kRed : kBlack);
    SetBold(box, bold);
}

void TForm1::CurrentProgress(int value) {
    pbarCurrent->setValue(value);
}

void TForm1::TotalProgress(int value) {
    pbarTotal->setValue(value);
}

void TForm1::StatusText(const QString &text) {
    sbResult->showMessage(text);
    // The run keeps the GUI thread busy: a text that only waited for the next
    // paint would first show after the wait or step it announces.
    sbResult->repaint();
}

void TForm1::ItemToolTip(int k, const QString &text) {
    ItemCheckBox(k)->setToolTip(text);
}

void TForm1::Verdict(const QString &text) {
    ShowResult(text == "OK" ? 1 : text == "NG" ? 2 : 0);
}

void TForm1::Buttons(bool start, bool stop) {
    // Disabling Start would hand the focus on to the next control, where a
    // stray arrow key changes the device port; the window itself takes none.
    if (!start) centralWidget()->setFocus();
    btnStart->setEnabled(start);
    btnStop->setEnabled(stop);
    if (start) btnStart->setFocus();
}

void TForm1::Repaint() {
    RepaintNow();
}

QAction *&TForm1::SignalRowMember(int row) {
    QAction **const members[core::kSignalRowCount] = {&RTSSignalCheck, &DTRSignalCheck,
                                                      &CTSSignalCheck, &DSRSignalCheck,
                                                      &RISignalCheck,  &DCDSignalCheck};
    return *members[row];
}

QAction *TForm1::SignalRowAction(int row) const {
    // The cast only lets a const method share the table above; the pointer is read, not changed.
    return const_cast<TForm1 *>(this)->SignalRowMember(row);
}

QCheckBox *TForm1::ItemCheckBox(int k) const {
    QCheckBox *const boxes[core::kItemCount] = {CheckBox1, CheckBox2, CheckBox3,
                                                CheckBox4, CheckBox5, CheckBox6};
    return boxes[k];
}

void TForm1::RepaintNow() {
    // Paints before returning, where update() would wait for an event loop the run is holding up.
    centralWidget()->repaint();
}

// ---------------------------------------------------------------- display

void TForm1::FormPaint() {
    QPainter painter(centralWidget());
    for (int i = 0; i < core::kItemCount; ++i) {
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
}

void TForm1::MarkItemTesting(int k) {
    ItemFont(k, true, true);
    ItemState(k, tsTesting);
    RepaintNow();
}

void TForm1::MarkItemPassed(int k) {
    ItemState(k, tsPassed);
    ItemCaption(k, IdleCaptions[k]);
    ItemFont(k, false, false);
}

#include "moc_frmMain.cpp"  // moc's code for the classes here, compiled with them
