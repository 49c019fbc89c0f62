// The main window: the controls the operator uses, the test run and the
// serial line test items.
#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "frmResults.h"
#include "recordbuilder.h"
#include "runobserver.h"
#include "runrecord.h"
#include "serialapi.h"
#include "testplan.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QProgressBar;
class QStatusBar;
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

class TForm1 : public QMainWindow {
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

    // Run state.
    QString ConnectPortName;
    plat::OVERLAPPED SignalOverlapped;
    // Where an event wait reports the events it saw. It lives beside
    // SignalOverlapped, as long as the window, because a wait that timed out
    // stays pending and may complete at a later call.
    plat::DWORD SignalEvents = 0;
    plat::HANDLE hConnectPort = 0;
    plat::HANDLE hDevicePort = 0;
    std::array<std::int32_t, 6> ItemStatus{};
    std::array<TPaintBox *, 6> StatusBoxes{};
    std::vector<std::uint8_t> TxBlock;
    std::vector<std::uint8_t> RxBlock;
    plat::DCB ConnectDcb;
    plat::DCB DeviceDcb;
    bool StopRequested = false;
    std::int32_t BlockLength = 0;
    TfrmRomWriter *RomWriter = nullptr;
    QString DevicePortName;
    // Where File > "Results ..." reads; the results window, made when first
    // opened. Call ResultsWindow->Refresh() once a run's record is stored.
    results::Location ResultsLocation = TfrmResults::DefaultLocation();
    TfrmResults *ResultsWindow = nullptr;

    // What every run's record says of the set-up (version, simulated cable,
    // station); each run fills in the rest.
    core::RunRecord RunSetup;
    // The record of the run in progress, or of the last run.
    const core::RunRecord &Record() const { return Builder.Record(); }
    // The cable under test, once item 0 has opened the device port.
    void SetCable(const core::CableIdentity &cable) { Builder.SetCable(cable); }

    // The test run.
    bool RunTests();
    bool Running() const { return InRun; }

    // Items.
    bool CheckPortOpen();
    bool CheckBaudRates();
    bool CheckFrameFormats();
    bool CheckSignalEvents();
    bool CheckPortClose();
    bool CheckEepromContent();
    bool SetPortTimeouts(plat::HANDLE handle);
    bool TransferBlock(std::uint8_t direction);
    bool BlocksEqual() const;
    bool WaitSignalEvent(plat::HANDLE toggleHandle, plat::DWORD setCode, plat::DWORD clearCode,
                         plat::HANDLE waitHandle, plat::DWORD eventMask);

    // Display.
    void ShowResult(std::int32_t code);
    void MarkItemTesting(int k);
    void MarkItemPassed(int k);
    void FormPaint();
    void RepaintNow();

    // Display changes, each reported to the observers.
    void SetItemState(int k, std::int32_t state);
    void SetItemCaption(int k, const QString &text);
    void SetItemColor(int k, const QColor &color);
    void SetItemBold(int k, bool bold);
    void SetCurrent(int value);
    void SetTotal(int value);
    void SetStatus(const QString &text);
    void SetButtons(bool start, bool stop);
    void SetItemToolTip(int k, const QString &text);

    void AddObserver(TRunObserver *observer) { Observers.push_back(observer); }
    void RemoveObserver(TRunObserver *observer);
    template <class F>
    void Notify(F f) {
        for (TRunObserver *o : Observers) f(o);
    }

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

  protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    QAction *&SignalRowMember(int row);
    void BuildForm();
    void BuildMenu();
    static void PumpMessages();
    bool TransferBothWays();
    void BeginRecord();
    enum TPortEnd { peConnect, peDevice };
    TPortEnd EndOf(plat::HANDLE port) const { return port == hConnectPort ? peConnect : peDevice; }
    std::string PortText(TPortEnd end) const;
    void NoteFailure(const std::string &reason);
    bool ItemZeroPassed();
    bool GetLineStates();
    bool SetLineStates();
    void NotePlatformFailure(TPortEnd end, const std::string &operation);
    void EndItem(int k, core::ItemResult result);
    std::vector<TRunObserver *> Observers;
    TRunObserver::TransferFault LastFault;
    run::RecordBuilder Builder;  // the record of the run in progress, or of the last run
    int CurrentItem = -1;        // the item whose check runs now
    bool InRun = false;
    bool Centred = false;
};
