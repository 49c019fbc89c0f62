// The main window: the controls the operator uses, and how a test run shows
// on them. The run itself is the engine's (testrun.h); the window drives it
// from its controls and shows what it reports.
#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frmResults.h"
#include "recorder.h"
#include "runobserver.h"
#include "runrecord.h"
#include "testplan.h"
#include "testrun.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QProgressBar;
class QStatusBar;
namespace results {
class RetestCheck;
}
class TfrmRomWriter;

// The test items and the signal rows come from the test plan: the check
// boxes, the Configuration menu, the run, the command line (--items,
// --signals) and the report all read them there.
using core::kOptionalItems;
using core::kSignalRows;
using TSignalRow = core::SignalRow;

// A button with a picture. When a key handler (OnKeyDown) is connected, key
// presses go to it instead of pressing the button; otherwise it is pressed by
// the space bar as any button.
class TBitBtn : public QPushButton {
    Q_OBJECT
  public:
    using QPushButton::QPushButton;
  signals:
    void KeyDown(int key);

  protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;

  private:
    bool HasKeyDown() const;
};

// A 32 x 32 area that paints nothing itself: the window draws the item
// pictures onto it.
class TPaintBox : public QWidget {
    Q_OBJECT
  public:
    explicit TPaintBox(QWidget *parent);
};

class TForm1 : public QMainWindow, public TRunObserver {
    Q_OBJECT
  public:
    explicit TForm1(QWidget *owner = nullptr);
    ~TForm1() override;

    // Controls, named as on the form.
    QProgressBar *pbarCurrent = nullptr;
    QProgressBar *pbarTotal = nullptr;
    QLabel *Label5 = nullptr;
    QLabel *Label6 = nullptr;
    std::vector<QPixmap> imgList;  // 0 passed, 1 failed, 2 testing
    QComboBox *cbComPort = nullptr;
    QFrame *Bevel1 = nullptr;
    QStatusBar *sbResult = nullptr;
    QLabel *Label8 = nullptr;
    QFrame *Bevel2 = nullptr;
    QLabel *lblResult = nullptr;
    QLabel *Label7 = nullptr;
    QMenu *File1 = nullptr;
    QMenu *EEPROM1 = nullptr;
    QAction *Exit1 = nullptr;
    QAction *Content1 = nullptr;
    QMenu *Configuration1 = nullptr;
    QAction *WriteEEPROMContent = nullptr;
    QAction *DCDSignalCheck = nullptr;
    QCheckBox *CheckBox2 = nullptr;
    QCheckBox *CheckBox3 = nullptr;
    QCheckBox *CheckBox4 = nullptr;
    QCheckBox *CheckBox6 = nullptr;
    QCheckBox *CheckBox1 = nullptr;
    QCheckBox *CheckBox5 = nullptr;
    QAction *RISignalCheck = nullptr;
    TBitBtn *btnStart = nullptr;
    TBitBtn *btnStop = nullptr;
    QComboBox *cbDevicePort = nullptr;
    QLabel *Label1 = nullptr;
    QAction *SoundEnable1 = nullptr;
    QAction *RTSSignalCheck = nullptr;
    QAction *DTRSignalCheck = nullptr;
    QAction *CTSSignalCheck = nullptr;
    QAction *DSRSignalCheck = nullptr;
    QAction *Results1 = nullptr;
    // Configuration > "Profile ...": shown where the station file names a
    // folder of profiles (SetProfilesFolder).
    QAction *Profile1 = nullptr;
    void SetProfilesFolder(const QString &folder);
    void Profile1Click();
    // Sets the controls to `profile`'s plan and its image into the content
    // window; the record carries it from the next run on.
    void UseProfile(const core::Profile &profile);
    QString ProfilesFolder;
    QString ProfileName;  // the profile in use; empty: none
    bool ProfileFixed = false;  // the station file names it: a locked station keeps it
    std::optional<core::Profile> CurrentProfile;

    // The ports chosen in the two boxes; the run opens them at item 0.
    QString ConnectPortName;
    QString DevicePortName;
    // The item states as the icons show them.
    std::array<std::int32_t, core::kItemCount> ItemStatus{};
    std::array<TPaintBox *, core::kItemCount> StatusBoxes{};
    TfrmRomWriter *RomWriter = nullptr;
    // Where File > "Results ..." reads; the results window, made when first
    // opened. Call ResultsWindow->Refresh() once a run's record is stored.
    results::Location ResultsLocation = TfrmResults::DefaultLocation();
    TfrmResults *ResultsWindow = nullptr;
    // The results window's release of a cable; unset: not offered.
    ReleaseHooks ReleaseCable;
    // Where the runs are stored, for a profile's retest limit.
    results::RecorderConfig ResultsConfig;
    // The retest limit counted on a results server while the window goes
    // on answering; the run starts when it allows.
    results::RetestCheck *RetestChecker = nullptr;

    // The run the window drives: its options follow the check boxes and the
    // menu's check marks as they change, its ports the two boxes.
    std::unique_ptr<engine::TTestRun> Engine;

    // The record of the run in progress, or of the last run.
    const core::RunRecord &Record() const { return Engine->Record(); }
    // The test run (Start). With a profile whose match= the plugged cable
    // does not meet, or whose cable has reached its retest limit, the run
    // does not start: "Wrong product: ..." or "Retest limit reached: ..." is
    // shown.
    bool RunTests();
    // Asked before each Start: false holds the run back (a sign-in or a
    // label scan the station needs first).
    std::function<bool()> BeforeRun;
    bool Running() const { return Engine->Running(); }

    // Display conventions: what an item shows as it starts and as it passes.
    void ShowResult(std::int32_t code);
    void MarkItemTesting(int k);
    void MarkItemPassed(int k);
    void FormPaint();
    void RepaintNow();

    // Listeners of the run, after the window itself.
    void AddObserver(TRunObserver *observer) { Engine->AddObserver(observer); }
    void RemoveObserver(TRunObserver *observer) { Engine->RemoveObserver(observer); }

    // Handlers.
    void FormCreate();
    void FormClose();
    void btnStartClick();
    void btnStartKeyDown(int key);
    void btnStopClick();
    void cbCOMPortChange();
    void cbDevicePortChange();
    void Exit1Click();
    void Content1Click();
    void Results1Click();

    static constexpr const std::array<const char *, core::kItemCount> &IdleCaptions =
        core::kItemCaptions;
    QCheckBox *ItemCheckBox(int k) const;
    // The menu item of row `row` of kSignalRows.
    QAction *SignalRowAction(int row) const;

    // What the run shows, on the window's controls.
    void ItemState(int k, std::int32_t state) override;
    void ItemCaption(int k, const QString &text) override;
    void ItemFont(int k, bool red, bool bold) override;
    void CurrentProgress(int value) override;
    void TotalProgress(int value) override;
    void StatusText(const QString &text) override;
    void Verdict(const QString &text) override;
    void Buttons(bool start, bool stop) override;
    void ItemToolTip(int k, const QString &text) override;
    void Repaint() override;

  protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    QAction *&SignalRowMember(int row);
    void BuildForm();
    void BuildMenu();
    // The check boxes and check marks are the run's options.
    void FollowOptions();
    bool Centred = false;
};
