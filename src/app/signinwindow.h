// The windows' side of who tests and which unit: the operator's sign-in
// (the "Sign in" prompt, File > "Sign out", the sign-out after
// [station] sign_out_minutes without a run, each an audit event) and the
// label scan field of the one-pair window. Shown only where the station
// file asks for them ([station] sign_in=, scan=): without, the windows are
// as they were.
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "operators.h"
#include "stationlock.h"

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QTimer;
class TForm1;
class TStationTiles;
namespace supervisor {
class StationSupervisor;
}
struct StationSettings;

// Who is signed in at a station's window.
class TOperatorSignIn : public QObject {
    Q_OBJECT
  public:
    TOperatorSignIn(const QString &stationPath, const StationSettings &settings, AuditHook audit,
                    QObject *parent = nullptr);
    ~TOperatorSignIn() override;

    bool Asks() const;      // sign_in= is required or optional
    bool Required() const;  // sign_in=required
    const std::optional<core::Operator> &Current() const { return Signed; }

    // File > "Sign out", above `exit`; enabled while someone is signed in.
    void AddMenuItem(QMenu *file, QAction *exit);
    // Whether a run may start now: without a required sign-in yes; else
    // the prompt is shown (over `parent`) until someone signs in or it is
    // cancelled.
    bool ReadyToRun(QWidget *parent);
    // Checks `id` against the station's operators and signs it in (the one
    // before signed out). False with the reason in *why.
    bool SignIn(const std::string &id, QString *why);
    // Signs the operator out, with `why` as the event's detail.
    void SignOut(const QString &why);
    // A run started or ended: the idle sign-out counts from now.
    void RunActivity();
    // Whether a run goes on now: the idle sign-out waits for its end.
    std::function<bool()> Busy;
    // The sign-in prompt, modal over `parent`: true once someone signed in.
    bool Prompt(QWidget *parent);

  signals:
    void Changed();

  private:
    QString StationPath;
    const StationSettings &Settings;
    AuditHook Audit;
    std::optional<core::Operator> Signed;
    QAction *SignOutAction = nullptr;
    QTimer *Idle = nullptr;
    bool Prompting = false;  // one prompt at a time
};

// The "Sign in" prompt: a badge scan or a typed operator id, Enter to sign
// in; a refusal shows its reason and asks again.
class TSignInDialog : public QDialog {
    Q_OBJECT
  public:
    TSignInDialog(TOperatorSignIn &signIn, QWidget *parent);
    QLineEdit *IdEdit = nullptr;
    QLabel *Reason = nullptr;

  private:
    void TrySignIn();
    TOperatorSignIn &SignIn;
};

// Puts the operator's name and, where the station scans labels, the scan
// field under the one-pair window's form, and holds each run back until
// the sign-in and the scan it needs. A readable scan starts the run; one
// the profile's pattern does not read is said and asked again, and records
// nothing.
class TOnePairTrace : public QObject {
    Q_OBJECT
  public:
    TOnePairTrace(TForm1 &form, const StationSettings &settings, TOperatorSignIn &signIn);
    QLineEdit *ScanEdit = nullptr;  // null where the station does not scan
    QLabel *OperatorLabel = nullptr;
    QLabel *ScanNote = nullptr;

  private:
    bool BeforeRun();
    void Scanned();
    void ShowOperator();
    TForm1 &Form;
    const StationSettings &Settings;
    TOperatorSignIn &SignIn;
    std::string NextLabel;  // read off the scan field for the run about to start
};

// The same for the station window of slots: File > "Sign out", the
// operator in its status bar and handed to every slot's run (--operator),
// no run started while a required sign-in is missing (a Start, a cable or
// a scan then brings up the prompt), and each tile's scan field where the
// station scans labels.
class TStationTrace : public QObject {
    Q_OBJECT
  public:
    TStationTrace(TStationTiles &window, supervisor::StationSupervisor &station,
                  const StationSettings &settings, TOperatorSignIn &signIn);
    QLabel *OperatorLabel = nullptr;

  private:
    void Follow();
    TStationTiles &Window;
    supervisor::StationSupervisor &Station;
    TOperatorSignIn &SignIn;
};
