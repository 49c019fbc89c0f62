#include "signinwindow.h"

#include <QAction>
#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "auditwindow.h"
#include "frmMain.h"
#include "operatorsfile.h"
#include "signin.h"
#include "slotsupervisor.h"
#include "stationfile.h"
#include "stationtiles.h"
#include "testrun.h"

TOperatorSignIn::TOperatorSignIn(const QString &stationPath, const StationSettings &settings,
                                 AuditHook audit, QObject *parent)
    : QObject(parent), StationPath(stationPath), Settings(settings), Audit(std::move(audit)) {
    Idle = new QTimer(this);
    Idle->setSingleShot(true);
    connect(Idle, &QTimer::timeout, this, [this] {
        if (Busy && Busy()) {
            RunActivity();
            return;
        }
        SignOut(QString("no run for %1 min").arg(Settings.signOutSeconds / 60.0));
    });
}

TOperatorSignIn::~TOperatorSignIn() = default;

bool TOperatorSignIn::Asks() const {
    return Settings.signIn != StationSettings::Ask::Off;
}
bool TOperatorSignIn::Required() const {
    return Settings.signIn == StationSettings::Ask::Required;
}

void TOperatorSignIn::AddMenuItem(QMenu *file, QAction *exit) {
    if (!Asks()) return;
    SignOutAction = new QAction(kSignOutCaption, file);
    file->insertAction(exit, SignOutAction);
    SignOutAction->setEnabled(Signed.has_value());
    connect(SignOutAction, &QAction::triggered, this, [this] { SignOut("signed out"); });
}

bool TOperatorSignIn::SignIn(const std::string &id, QString *why) {
    const std::optional<core::Operator> op = SignInOperator(StationPath, Settings, id, why);
    if (!op) return false;
    if (Signed) SignOut("another operator signed in");
    Signed = op;
    if (Audit) Audit(MakeAuditEvent(core::AuditKind::SignedIn, {}, op->id, op->name));
    if (SignOutAction) SignOutAction->setEnabled(true);
    RunActivity();
    emit Changed();
    return true;
}

void TOperatorSignIn::SignOut(const QString &why) {
    if (!Signed) return;
    const core::Operator was = *Signed;
    Signed.reset();
    Idle->stop();
    if (Audit) Audit(MakeAuditEvent(core::AuditKind::SignedOut, was.id, {}, why.toStdString()));
    if (SignOutAction) SignOutAction->setEnabled(false);
    emit Changed();
}

void TOperatorSignIn::RunActivity() {
    if (Signed && Settings.signOutSeconds > 0) Idle->start(Settings.signOutSeconds * 1000);
}

bool TOperatorSignIn::ReadyToRun(QWidget *parent) {
    if (!Required() || Signed) return true;
    return Prompt(parent);
}

bool TOperatorSignIn::Prompt(QWidget *parent) {
    // A prompt already open (a Start and a cable at once) is the one.
    if (Prompting) return false;
    Prompting = true;
    TSignInDialog dialog(*this, parent);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    Prompting = false;
    return accepted && Signed.has_value();
}

TSignInDialog::TSignInDialog(TOperatorSignIn &signIn, QWidget *parent)
    : QDialog(parent), SignIn(signIn) {
    setWindowTitle(kSignInCaption);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(kSignInPromptText, this));
    IdEdit = new QLineEdit(this);
    IdEdit->setObjectName("operatorId");
    IdEdit->setMaxLength(64);
    layout->addWidget(IdEdit);
    Reason = new QLabel(this);
    Reason->setObjectName("signInReason");
    Reason->setWordWrap(true);
    Reason->setStyleSheet("color: #c00000");
    Reason->hide();
    layout->addWidget(Reason);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(kSignInCaption);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { TrySignIn(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    setMinimumWidth(360);
    IdEdit->setFocus();
}

void TSignInDialog::TrySignIn() {
    const std::string id = IdEdit->text().trimmed().toStdString();
    IdEdit->clear();
    if (id.empty()) return;
    QString why;
    if (SignIn.SignIn(id, &why)) {
        accept();
        return;
    }
    // A refused badge is said, and the prompt waits for the next one.
    Reason->setText(why);
    Reason->show();
    adjustSize();
    IdEdit->setFocus();
}

namespace {

// Tells the window's trace row when a run starts and ends.
class RunWatch : public TRunObserver {
  public:
    explicit RunWatch(std::function<void(bool ended)> told) : Told(std::move(told)) {}
    void RunStarted() override { Told(false); }
    void RunEnded(bool, bool) override { Told(true); }

  private:
    std::function<void(bool)> Told;
};

}  // namespace

TOnePairTrace::TOnePairTrace(TForm1 &form, const StationSettings &settings, TOperatorSignIn &signIn)
    : QObject(&form), Form(form), Settings(settings), SignIn(signIn) {
    const bool scans = Settings.scan != StationSettings::Ask::Off;
    if (!SignIn.Asks() && !scans) return;
    // A row of its own under the form: the form's controls stay where they
    // are.
    QWidget *canvas = Form.takeCentralWidget();
    auto *box = new QWidget(&Form);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(canvas);
    auto *row = new QWidget(box);
    row->setAutoFillBackground(true);
    row->setBackgroundRole(QPalette::Button);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(8, 4, 8, 4);
    OperatorLabel = new QLabel(row);
    OperatorLabel->setObjectName("operatorName");
    line->addWidget(OperatorLabel, 1);
    if (scans) {
        line->addWidget(new QLabel("Label:", row));
        ScanEdit = new QLineEdit(row);
        ScanEdit->setObjectName("labelScan");
        ScanEdit->setMaxLength(128);
        ScanEdit->setFixedWidth(200);
        line->addWidget(ScanEdit);
        connect(ScanEdit, &QLineEdit::returnPressed, this, [this] { Scanned(); });
    }
    column->addWidget(row);
    ScanNote = new QLabel(box);
    ScanNote->setObjectName("scanNote");
    ScanNote->setContentsMargins(8, 0, 8, 4);
    ScanNote->setWordWrap(true);
    ScanNote->setAutoFillBackground(true);
    ScanNote->setBackgroundRole(QPalette::Button);
    ScanNote->setStyleSheet("color: #c00000");
    ScanNote->hide();
    column->addWidget(ScanNote);
    Form.setCentralWidget(box);

    Form.BeforeRun = [this] { return BeforeRun(); };
    SignIn.Busy = [this] { return Form.Running(); };
    auto *watch = new RunWatch([this](bool ended) {
        SignIn.RunActivity();
        if (!ended) return;
        // A scan counts for one run.
        Form.Engine->Label.clear();
        if (ScanEdit) ScanEdit->setFocus();
    });
    Form.AddObserver(watch);
    connect(this, &QObject::destroyed, [watch] { delete watch; });
    connect(&SignIn, &TOperatorSignIn::Changed, this, [this] {
        ShowOperator();
        // Signed in, the next thing is the first cable's label.
        if (ScanEdit && SignIn.Current()) ScanEdit->setFocus();
    });
    ShowOperator();
    if (ScanEdit) ScanEdit->setFocus();
}

void TOnePairTrace::ShowOperator() {
    const std::optional<core::Operator> &op = SignIn.Current();
    core::RunRecord &setup = Form.Engine->RunSetup;
    if (op) {
        setup.operatorId = op->id;
        setup.operatorName = op->name;
        OperatorLabel->setText(
            QString("Operator: %1 (%2)")
                .arg(QString::fromStdString(op->name), QString::fromStdString(op->id)));
    } else {
        if (!setup.operatorId.empty()) setup.operatorName = Settings.operatorName.toStdString();
        setup.operatorId.clear();
        OperatorLabel->setText(SignIn.Asks() ? QString("Operator: nobody signed in") : QString());
    }
}

bool TOnePairTrace::BeforeRun() {
    if (!SignIn.ReadyToRun(&Form)) {
        ScanNote->setText(kSignInNeededText);
        ScanNote->show();
        return false;
    }
    if (ScanEdit && Form.Engine->Label.empty() && Settings.scan == StationSettings::Ask::Required) {
        ScanNote->setText(kScanLabelText);
        ScanNote->show();
        ScanEdit->setFocus();
        return false;
    }
    ScanNote->hide();
    return true;
}

void TOnePairTrace::Scanned() {
    const std::string text = ScanEdit->text().trimmed().toStdString();
    ScanEdit->clear();
    if (text.empty() || Form.Running()) return;
    std::string serial, why;
    if (!ReadScannedLabel(Form.CurrentProfile, text, &serial, &why)) {
        ScanNote->setText(QString::fromStdString(why));
        ScanNote->show();
        return;
    }
    ScanNote->hide();
    SetRunLabel(*Form.Engine, *Form.CurrentProfile, text);
    // The scan is the start.
    Form.RunTests();
}

TStationTrace::TStationTrace(TStationTiles &window, supervisor::StationSupervisor &station,
                             const StationSettings &settings, TOperatorSignIn &signIn)
    : QObject(&window), Window(window), Station(station), SignIn(signIn) {
    if (settings.scan != StationSettings::Ask::Off) Window.EnableScans();
    if (!SignIn.Asks()) return;
    if (auto *file = qobject_cast<QMenu *>(Window.Exit1->parent()))
        SignIn.AddMenuItem(file, Window.Exit1);
    OperatorLabel = new QLabel(&Window);
    OperatorLabel->setObjectName("operatorName");
    Window.statusBar()->addWidget(OperatorLabel, 1);
    connect(&SignIn, &TOperatorSignIn::Changed, this, [this] { Follow(); });
    SignIn.Busy = [this] { return Station.RunningCount() > 0; };
    using supervisor::StationSupervisor;
    connect(&Station, &StationSupervisor::SlotStarted, this, [this] { SignIn.RunActivity(); });
    connect(&Station, &StationSupervisor::SlotEnded, this, [this] { SignIn.RunActivity(); });
    connect(&Station, &StationSupervisor::SlotHeld, this, [this](int, const QString &why) {
        if (why != kSignInNeededText) return;
        // After the slot's own signal has been shown.
        QTimer::singleShot(0, this, [this] {
            if (!SignIn.Current()) SignIn.Prompt(&Window);
        });
    });
    Follow();
}

void TStationTrace::Follow() {
    const std::optional<core::Operator> &op = SignIn.Current();
    Window.SetChildOperator(op ? QString::fromStdString(op->id) : QString());
    if (op)
        Station.SetOperator(op->id, op->name);
    else
        Station.SetOperator({}, {});
    Station.HoldRuns(SignIn.Required() && !op ? QString(kSignInNeededText) : QString());
    OperatorLabel->setText(
        op ? QString("Operator: %1 (%2)")
                 .arg(QString::fromStdString(op->name), QString::fromStdString(op->id))
           : QString("Operator: nobody signed in"));
}
