#include "frmRelease.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>
#include <chrono>
#include <mutex>
#include <thread>

#include "auditlog.h"

ReleaseHooks StationRelease(const StationSettings &file) {
    if (file.engineers.isEmpty()) return {};
    return {PamAuthenticator(file.engineers.toStdString()),
            [](const core::AuditEvent &event, QString *error) {
                return ::run::LogAuditEvent(event, error);
            },
            file.name.toStdString()};
}

// The check as it runs on its own thread; the dialog polls it.
struct TfrmRelease::Pending {
    std::mutex mutex;
    bool done = false;
    plat::AuthResult result;
};

TfrmRelease::TfrmRelease(QString serial, ReleaseHooks hooks, QWidget *parent)
    : QDialog(parent), Serial(std::move(serial)), Hooks(std::move(hooks)) {
    setWindowTitle("Release the cable");
    setObjectName("frmRelease");
    auto *explain =
        new QLabel(QString("Cable %1 may be tested again: its NG runs count from zero.\n"
                           "An engineer releases it with a user name and password.")
                       .arg(Serial),
                   this);
    edUser = new QLineEdit(this);
    edUser->setObjectName("edUser");
    edPassword = new QLineEdit(this);
    edPassword->setObjectName("edPassword");
    edPassword->setEchoMode(QLineEdit::Password);
    edReason = new QLineEdit(this);
    edReason->setObjectName("edReason");
    edReason->setPlaceholderText("what was repaired");
    lbMessage = new QLabel(this);
    lbMessage->setObjectName("lbMessage");
    lbMessage->setWordWrap(true);
    btnRelease = new QPushButton("Release", this);
    btnRelease->setObjectName("btnRelease");
    btnRelease->setDefault(true);
    btnCancel = new QPushButton("Cancel", this);
    btnCancel->setObjectName("btnCancel");

    auto *form = new QFormLayout;
    form->addRow("User name:", edUser);
    form->addRow("Password:", edPassword);
    form->addRow("Reason:", edReason);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnRelease);
    buttons->addWidget(btnCancel);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(explain);
    layout->addLayout(form);
    layout->addWidget(lbMessage);
    layout->addLayout(buttons);
    setMinimumWidth(400);

    Ticker = new QTimer(this);
    Ticker->setInterval(50);
    connect(Ticker, &QTimer::timeout, this, &TfrmRelease::Poll);
    connect(btnRelease, &QPushButton::clicked, this, &TfrmRelease::btnReleaseClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    ShowWait();
}

TfrmRelease::~TfrmRelease() {
    QString left = edPassword->text();
    edPassword->clear();
    left.fill(QChar(0));
}

void TfrmRelease::btnReleaseClick() {
    if (Check || Hooks.failures->WaitLeft(core::StationLock::Clock::now()).count() > 0) return;
    Reason = edReason->text().trimmed();
    if (Reason.isEmpty()) {
        Message = "Not released: say why the cable may be tested again.";
        lbMessage->setText(Message);
        edReason->setFocus();
        return;
    }
    CheckedUser = edUser->text().trimmed().toStdString();
    QString typed = edPassword->text();
    edPassword->clear();
    QByteArray bytes = typed.toUtf8();
    typed.fill(QChar(0));
    std::string password(bytes.constData(), std::size_t(bytes.size()));
    bytes.fill('\0');

    btnRelease->setEnabled(false);
    Message = "Checking ...";
    lbMessage->setText(Message);
    Check = std::make_shared<Pending>();
    // The thread owns its copy of the password and of the check; a dialog
    // closed meanwhile leaves it to finish on its own.
    std::thread([check = Check, authenticate = Hooks.authenticate, user = CheckedUser,
                 password = std::move(password)]() mutable {
        plat::AuthResult result = authenticate(user, password);
        plat::ClearSecret(password);
        std::lock_guard lock(check->mutex);
        check->result = std::move(result);
        check->done = true;
    }).detach();
    Ticker->start();
}

void TfrmRelease::Poll() {
    if (!Check) {
        ShowWait();
        return;
    }
    plat::AuthResult result;
    {
        std::lock_guard lock(Check->mutex);
        if (!Check->done) return;
        result = Check->result;
    }
    Check.reset();
    if (result.outcome != plat::AuthOutcome::Engineer) {
        Hooks.failures->Failed(core::StationLock::Clock::now());
        Message = QString::fromStdString("Not released: " + result.reason + ".");
        if (const QString unstored = StoreFailure(result.reason); !unstored.isEmpty())
            Message += "\nThe failed attempt is not on the audit trail: " + unstored;
        edPassword->setFocus();
        ShowWait();
        return;
    }
    Ticker->stop();
    btnRelease->setEnabled(true);
    Hooks.failures->Succeeded(CheckedUser);
    core::AuditEvent event;
    event.eventId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    event.time = std::chrono::system_clock::now();
    event.station = Hooks.station;
    event.user = CheckedUser;
    event.kind = core::AuditKind::RetestReleased;
    event.newValue = Serial.toStdString();
    event.detail = Reason.toStdString();
    QString error;
    if (!Hooks.store(event, &error)) {
        Message = "Not released: " + error;
        lbMessage->setText(Message);
        return;
    }
    accept();
}

void TfrmRelease::ShowWait() {
    const auto left = Hooks.failures->WaitLeft(core::StationLock::Clock::now());
    QString text = Message;
    if (left > core::StationLock::Clock::duration::zero()) {
        text += QString("%1%2 failed attempts in a row: wait %3 s before the next.")
                    .arg(text.isEmpty() ? "" : "\n")
                    .arg(Hooks.failures->FailuresInARow())
                    .arg(std::chrono::ceil<std::chrono::seconds>(left).count());
        btnRelease->setEnabled(false);
        Ticker->start();
    } else if (!Check) {
        btnRelease->setEnabled(true);
        Ticker->stop();
    }
    lbMessage->setText(text);
}

QString TfrmRelease::StoreFailure(const std::string &reason) {
    core::AuditEvent event;
    event.eventId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    event.time = std::chrono::system_clock::now();
    event.station = Hooks.station;
    event.user = plat::CurrentUnixUser();
    event.kind = core::AuditKind::ReleaseFailed;
    event.oldValue = CheckedUser;
    event.newValue = Serial.toStdString();
    event.detail = reason;
    QString error;
    return Hooks.store(event, &error) ? QString() : error;
}

#include "moc_frmRelease.cpp"  // moc's code for the classes here, compiled with them
