// A locked station's lock in a window: Configuration > "Unlock ..." (and
// "Lock" while unlocked), the unlock dialog, the end of an unlock after the
// station file's unlock_minutes without input, and an audit event for every
// attempt, unlock and lock.
#pragma once

#include <QDialog>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "auditevent.h"
#include "lockstate.h"
#include "pamauth.h"
#include "stationfile.h"

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;

// What is told of each unlock, lock and failed attempt. The program writes
// it to the trace; a store of events takes it from here as well.
using AuditHook = std::function<void(const core::AuditEvent &)>;

// Where the audit events of a window go: each to `trace` (the --trace,
// where one is open), then to `store` (the results database's events).
// Either may be empty.
AuditHook AuditEvents(AuditHook trace, AuditHook store);
// The store of an unlock's events: the results database's audit trail; the
// engineer an unlock admits is the user of the events that follow, until the
// lock.
void StoreAuditEvent(const core::AuditEvent &event);

// Checks an engineer: the user name, the password (cleared by the call)
// and the station's group of engineers.
using Authenticator =
    std::function<plat::AuthResult(const std::string &user, std::string &password)>;

// An authenticator through PAM (service "cabletest") and the Unix group
// `group`, bounded at 10 s.
Authenticator PamAuthenticator(const std::string &group);

class TStationLock : public QObject {
    Q_OBJECT
  public:
    static constexpr const char *kUnlockCaption = "Unlock ...";
    static constexpr const char *kLockCaption = "Lock";

    // `file`: the station's [station] locked, engineers, unlock_minutes and
    // name. `audit` may be empty.
    TStationLock(const StationSettings &file, Authenticator authenticate, AuditHook audit,
                 QObject *parent = nullptr);
    ~TStationLock() override;

    // Adds "Unlock ..." at the end of `menu` (after a separator), for a
    // locked station only; null otherwise.
    QAction *AddMenuItem(QMenu *menu, QWidget *dialogParent);

    // The plan cannot be changed now.
    bool Locked() const { return State.Locked(); }
    const core::StationLock &Lock() const { return State; }

    // The menu item: the dialog while locked, Lock while unlocked.
    void UnlockClick();
    // One attempt, as the dialog makes it (on the GUI thread, once the
    // check has answered).
    void Attempted(const std::string &user, const plat::AuthResult &result);
    // Locks it again; `why` goes into the event ("Lock", "no input for 15
    // minutes", "the program ended"). Nothing when it is locked.
    void LockAgain(const std::string &why);
    // How long an unlock lasts without input (the station file's minutes
    // unless set here).
    void SetIdleLimit(std::chrono::milliseconds limit);

    Authenticator Authenticate;

  signals:
    // Locked or unlocked: the windows enable or disable what changes the plan.
    void Changed(bool locked);

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void Tell(core::AuditKind kind, std::string user, std::string oldValue, std::string newValue,
              std::string detail);
    core::StationLock State;
    std::string Station, Group;
    int Minutes;
    std::string IdleText;  // why an unlock without input ended
    AuditHook Audit;
    QAction *Item = nullptr;
    QWidget *DialogParent = nullptr;
    QTimer *Idle = nullptr;
};

// The unlock dialog: user name, password, the answer of the last attempt,
// and the wait after five failures in a row. The check runs off the GUI
// thread; the dialog stays responsive meanwhile.
class TfrmUnlock : public QDialog {
    Q_OBJECT
  public:
    TfrmUnlock(TStationLock &lock, QWidget *parent = nullptr);
    ~TfrmUnlock() override;

    QLineEdit *edUser = nullptr;
    QLineEdit *edPassword = nullptr;
    QLabel *lbMessage = nullptr;
    QPushButton *btnUnlock = nullptr;
    QPushButton *btnCancel = nullptr;

    void btnUnlockClick();

  private:
    struct Pending;
    void Poll();
    void ShowWait();
    TStationLock &Lock;
    std::shared_ptr<Pending> Check;
    std::string CheckedUser;
    QString Reason;  // the answer of the last attempt
    QTimer *Ticker = nullptr;
};
