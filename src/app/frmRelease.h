// The Results window's "Release ..." of an opened run: an engineer lifts the
// retest limit of the run's cable. The engineer signs in as at a locked
// station's unlock (PAM and the group of engineers); the release is a
// retest-released event of the audit trail, after which the cable's NG runs
// count from zero.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "auditevent.h"
#include "stationlock.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

// What a window needs to offer the release: the sign-in, the store of the
// event (false with the reason) and the station it names. Unset: no release
// is offered.
struct ReleaseHooks {
    Authenticator authenticate;
    std::function<bool(const core::AuditEvent &, QString *error)> store;
    std::string station;
    // The failed releases in a row, shared by every dialog of the window:
    // after five, each further attempt waits as a locked station's unlock does.
    std::shared_ptr<core::StationLock> failures = std::make_shared<core::StationLock>(true);
    explicit operator bool() const { return authenticate && store; }
};

// The release of a station whose file names a group of engineers: PAM and
// that group, the event stored where the program's audit events go (and
// sent on). Unset without [station] engineers=.
ReleaseHooks StationRelease(const StationSettings &file);

class TfrmRelease : public QDialog {
    Q_OBJECT
  public:
    TfrmRelease(QString serial, ReleaseHooks hooks, QWidget *parent = nullptr);
    ~TfrmRelease() override;

    QLineEdit *edUser = nullptr;
    QLineEdit *edPassword = nullptr;
    QLineEdit *edReason = nullptr;
    QLabel *lbMessage = nullptr;
    QPushButton *btnRelease = nullptr;
    QPushButton *btnCancel = nullptr;

    void btnReleaseClick();

  private:
    struct Pending;
    void Poll();
    // The message, with the wait after five failures in a row.
    void ShowWait();
    // Stores the failed attempt on the audit trail; why it could not be.
    QString StoreFailure(const std::string &reason);
    QString Serial;
    ReleaseHooks Hooks;
    std::shared_ptr<Pending> Check;
    std::string CheckedUser;
    QString Reason;
    QString Message;
    QTimer *Ticker = nullptr;
};
