#include "stationlock.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>
#include <mutex>
#include <thread>

#include "auditlog.h"

namespace {

constexpr std::chrono::seconds kAuthLimit{10};

// Overwrites the characters of a Qt copy of the password before it goes.
void Wipe(QString &text) {
    text.fill(QChar(0));
    text.clear();
}
void Wipe(QByteArray &bytes) {
    bytes.fill('\0');
    bytes.clear();
}

}  // namespace

AuditHook AuditEvents(AuditHook trace, AuditHook store) {
    return [trace = std::move(trace), store = std::move(store)](const core::AuditEvent &event) {
        if (trace) trace(event);
        if (store) store(event);
    };
}

Authenticator PamAuthenticator(const std::string &group) {
    return [group](const std::string &user, std::string &password) {
        return plat::AuthenticateEngineer(user, password, group, kAuthLimit);
    };
}

TStationLock::TStationLock(const StationSettings &file, Authenticator authenticate, AuditHook audit,
                           QObject *parent)
    : QObject(parent),
      Authenticate(std::move(authenticate)),
      State(file.locked),
      Station(file.name.toStdString()),
      Group(file.engineers.toStdString()),
      Minutes(file.unlockMinutes),
      Audit(std::move(audit)) {
    Idle = new QTimer(this);
    Idle->setSingleShot(true);
    Idle->setInterval(std::chrono::minutes(Minutes));
    IdleText = "no input for " + std::to_string(Minutes) + (Minutes == 1 ? " minute" : " minutes");
    connect(Idle, &QTimer::timeout, this, [this] { LockAgain(IdleText); });
}

TStationLock::~TStationLock() {
    if (qApp) qApp->removeEventFilter(this);
}

void TStationLock::SetIdleLimit(std::chrono::milliseconds limit) {
    Idle->setInterval(limit);
    IdleText = "no input for " + std::to_string(limit.count()) + " ms";
}

QAction *TStationLock::AddMenuItem(QMenu *menu, QWidget *dialogParent) {
    if (!State.IsLockedStation()) return nullptr;
    DialogParent = dialogParent;
    menu->addSeparator();
    Item = menu->addAction(kUnlockCaption);
    Item->setObjectName("Unlock1");
    connect(Item, &QAction::triggered, this, &TStationLock::UnlockClick);
    return Item;
}

void TStationLock::UnlockClick() {
    if (!Locked()) {
        LockAgain("Lock");
        return;
    }
    TfrmUnlock dialog(*this, DialogParent);
    dialog.exec();
}

void TStationLock::Tell(core::AuditKind kind, std::string user, std::string oldValue,
                        std::string newValue, std::string detail) {
    if (!Audit) return;
    core::AuditEvent event;
    event.eventId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    event.time = std::chrono::system_clock::now();
    event.station = Station;
    event.user = std::move(user);
    event.kind = kind;
    event.oldValue = std::move(oldValue);
    event.newValue = std::move(newValue);
    event.detail = std::move(detail);
    Audit(event);
}

void TStationLock::Attempted(const std::string &user, const plat::AuthResult &result) {
    if (result.outcome != plat::AuthOutcome::Engineer) {
        State.Failed(core::StationLock::Clock::now());
        Tell(core::AuditKind::UnlockFailed, plat::CurrentUnixUser(), {}, user, result.reason);
        return;
    }
    State.Succeeded(user);
    Tell(core::AuditKind::Unlocked, user, {}, user, "group " + Group);
    if (Item) Item->setText(kLockCaption);
    // Any key or click in any window of the program counts as input.
    qApp->installEventFilter(this);
    Idle->start();
    emit Changed(false);
}

void TStationLock::LockAgain(const std::string &why) {
    if (Locked() || !State.IsLockedStation()) return;
    qApp->removeEventFilter(this);
    Idle->stop();
    const std::string engineer = State.Lock();
    Tell(core::AuditKind::Locked, engineer, engineer, {}, why);
    if (Item) Item->setText(kUnlockCaption);
    emit Changed(true);
}

bool TStationLock::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
        case QEvent::Wheel:
            Idle->start();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

// The check as it runs on its own thread; the dialog polls it.
struct TfrmUnlock::Pending {
    std::mutex mutex;
    bool done = false;
    plat::AuthResult result;
};

TfrmUnlock::TfrmUnlock(TStationLock &lock, QWidget *parent) : QDialog(parent), Lock(lock) {
    setWindowTitle("Unlock the station");
    setObjectName("frmUnlock");
    auto *explain = new QLabel(
        "The station is locked: its test plan cannot be changed.\n"
        "An engineer unlocks it with a user name and password.",
        this);
    edUser = new QLineEdit(this);
    edUser->setObjectName("edUser");
    edPassword = new QLineEdit(this);
    edPassword->setObjectName("edPassword");
    edPassword->setEchoMode(QLineEdit::Password);
    lbMessage = new QLabel(this);
    lbMessage->setObjectName("lbMessage");
    lbMessage->setWordWrap(true);
    btnUnlock = new QPushButton("Unlock", this);
    btnUnlock->setObjectName("btnUnlock");
    btnUnlock->setDefault(true);
    btnCancel = new QPushButton("Cancel", this);
    btnCancel->setObjectName("btnCancel");

    auto *form = new QFormLayout;
    form->addRow("User name:", edUser);
    form->addRow("Password:", edPassword);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnUnlock);
    buttons->addWidget(btnCancel);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(explain);
    layout->addLayout(form);
    layout->addWidget(lbMessage);
    layout->addLayout(buttons);
    setMinimumWidth(360);

    Ticker = new QTimer(this);
    Ticker->setInterval(50);
    connect(Ticker, &QTimer::timeout, this, &TfrmUnlock::Poll);
    connect(btnUnlock, &QPushButton::clicked, this, &TfrmUnlock::btnUnlockClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    ShowWait();
}

TfrmUnlock::~TfrmUnlock() {
    QString left = edPassword->text();
    edPassword->clear();
    Wipe(left);
}

void TfrmUnlock::ShowWait() {
    const auto left = Lock.Lock().WaitLeft(core::StationLock::Clock::now());
    QString text = Reason;
    if (left > core::StationLock::Clock::duration::zero()) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
        text += QString("%1%2 failed attempts in a row: wait %3 s before the next.")
                    .arg(text.isEmpty() ? "" : "\n")
                    .arg(Lock.Lock().FailuresInARow())
                    .arg(seconds);
        btnUnlock->setEnabled(false);
        Ticker->start();
    } else if (!Check) {
        btnUnlock->setEnabled(true);
        Ticker->stop();
    }
    lbMessage->setText(text);
}

void TfrmUnlock::btnUnlockClick() {
    if (Check || Lock.Lock().WaitLeft(core::StationLock::Clock::now()).count() > 0) return;
    CheckedUser = edUser->text().trimmed().toStdString();
    QString typed = edPassword->text();
    edPassword->clear();
    QByteArray bytes = typed.toUtf8();
    Wipe(typed);
    std::string password(bytes.constData(), std::size_t(bytes.size()));
    Wipe(bytes);

    btnUnlock->setEnabled(false);
    Reason = "Checking ...";
    lbMessage->setText(Reason);
    Check = std::make_shared<Pending>();
    // The thread owns its copy of the password and of the check; a dialog
    // closed meanwhile leaves it to finish on its own.
    std::thread([check = Check, authenticate = Lock.Authenticate, user = CheckedUser,
                 password = std::move(password)]() mutable {
        plat::AuthResult result = authenticate ? authenticate(user, password)
                                               : plat::AuthResult{plat::AuthOutcome::Failed,
                                                                  "no way to check a password"};
        plat::ClearSecret(password);
        std::lock_guard lock(check->mutex);
        check->result = std::move(result);
        check->done = true;
    }).detach();
    Ticker->start();
}

void TfrmUnlock::Poll() {
    if (Check) {
        plat::AuthResult result;
        {
            std::lock_guard lock(Check->mutex);
            if (!Check->done) return;
            result = Check->result;
        }
        Check.reset();
        Lock.Attempted(CheckedUser, result);
        if (result.outcome == plat::AuthOutcome::Engineer) {
            Ticker->stop();
            accept();
            return;
        }
        Reason = QString::fromStdString("Not unlocked: " + result.reason + ".");
        edPassword->setFocus();
    }
    ShowWait();
}

#include "moc_stationlock.cpp"  // moc's code for the classes here, compiled with them

void StoreAuditEvent(const core::AuditEvent &event) {
    ::run::LogAuditEvent(event);
    if (event.kind == core::AuditKind::Unlocked) ::run::SetAuditSignedIn(event.newValue);
    if (event.kind == core::AuditKind::Locked) ::run::SetAuditSignedIn({});
}
