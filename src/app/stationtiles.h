// The window of a station with test slots: one tile per slot, in a grid that
// fills the screen. Each tile shows what its slot does (waiting, the item
// running with its caption and progress, the verdict, why a run ended
// without one), how long the run took, and today's tested count and
// first-pass yield of the slot. The tiles follow the station's supervisor,
// which carries out every run in a child process of its own; the window
// only shows its events and asks it to start and stop slots.
#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QStringList>
#include <array>
#include <map>
#include <memory>

#include "frmRelease.h"
#include "profile.h"
#include "resultsdb.h"
#include "runevents.h"
#include "runrecord.h"
#include "slots.h"

class QAction;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;
class QTemporaryDir;
class TfrmResults;
class TfrmRomWriter;
class TSlotTally;

namespace supervisor {
class StationSupervisor;
}

// A tile's progress bar: the style's progress bar without its text, painted
// with the rest of the window. (QProgressBar paints itself at once on every
// value that moves its bar, a paint and a flush of its own each time.)
class TTileBar : public QWidget {
  public:
    explicit TTileBar(QWidget *parent);
    void setRange(int minimum, int maximum);
    void setValue(int value);
    int value() const { return Value; }
    int maximum() const { return Max; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    int Filled(int value) const;  // the bar's filled width in pixels
    int Min = 0, Max = 100, Value = 0;
};

// A tile's text. What it paints is the label's own painting, kept for each
// text, font, size and colour: the tiles show the same few texts run after
// run, and laying a text out again for every paint was most of what a paint
// cost.
class TTileLabel : public QLabel {
  public:
    using QLabel::QLabel;

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    QFont KeyFont;  // the font FontKey names
    QString FontKey;
};

// One slot's tile. Its parts are placed by the tile itself at fixed sizes,
// so a new text repaints that text and lays nothing out again.
class TSlotTile : public QFrame {
    Q_OBJECT
  public:
    enum class Phase { Waiting, Running, Ended, Fault };
    TSlotTile(const SlotSettings &slot, QWidget *parent);

    QLabel *NameLabel = nullptr;
    QLabel *SerialLabel = nullptr;
    QLabel *StateLabel = nullptr;   // in large type
    QLabel *DetailLabel = nullptr;  // the item's caption, the failure, the reason
    TTileBar *Progress = nullptr;
    QLabel *ElapsedLabel = nullptr;
    QLabel *TallyLabel = nullptr;
    QPushButton *btnStart = nullptr;
    QPushButton *btnStop = nullptr;
    QLineEdit *ScanEdit = nullptr;  // where the station scans labels (EnableScan)

    // Gives the tile its label scan field, beside Start and Stop.
    void EnableScan();
    // The slot's run does not start yet, or a scan was not taken: `why`
    // under "Not started" (a running tile stays as it is).
    void Held(const QString &why);
    void Waiting();
    void Started(const QString &serial);
    // A line of the child's trace. True when the tile shows something of it
    // (the item running, its caption, the progress, the serial number); the
    // rest is kept for the verdict or not shown.
    // A line of the slot child's stream; its run events change the tile.
    // True when the tile shows something new.
    bool Event(const QJsonObject &line);
    void Ended(core::Verdict verdict, const QString &reason, double seconds);
    // The run was asked to stop: "Stopping …" until it ends, and Stop is
    // not offered again.
    void Stopping();
    // The fixture is wrong: no run starts, and `reason` says why.
    void Fault(const QString &reason);
    void Tally(const results::Summary &today);
    void TallyFailed(const QString &why);

    Phase State() const { return Now; }
    QString Verdict() const { return LastVerdict; }  // of the last run that ended
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent *event) override;

  private:
    void Show(const QString &big, const QColor &colour, const QString &detail);
    void SetSerial(const QString &serial);
    // Places the parts in the tile: a row of name and serial number, the
    // large state (3 parts of the height left) over the detail (2 parts),
    // the progress bar, today's counts, and a row of elapsed time, Start
    // and Stop.
    void Arrange();
    void FitStateFont();
    // The elapsed time of a running slot, in whole seconds; the next time
    // it is shown again is when the next second begins.
    void Tick();
    Phase Now = Phase::Waiting;
    bool StopAsked = false;  // the run winds down: its items' names give way to "Stopping …"
    QString LastVerdict;
    QString Serial;
    QElapsedTimer Clock;
    QTimer *Ticker = nullptr;
    std::map<QString, int> FittedPx;  // the large type's size for each text, at this tile size
    int Item = -1;                    // the item running now
    std::array<QString, core::kItemCount> Captions;  // each item's last caption in this run
    run::FailureNotes Failure;                       // what the run said of its failure
};

class TStationTiles : public QMainWindow {
    Q_OBJECT
  public:
    // `childArgs`: the options every child gets, --config with the station
    // file first ("Ports ..." saves into that file; Write EEPROM Content and
    // Sound Enable add or take away --write-eeprom and --no-sound; the
    // EEPROM content changes --eeprom-text); `tally`: where today's counts
    // are read from (none: the tiles show no counts); `traceTiles`: each
    // event a tile shows is written to the station's trace as {"ev":"tile"}
    // with the child's "t" (events that show nothing are not).
    TStationTiles(supervisor::StationSupervisor &station, const StationSlots &testSlots,
                  QStringList childArgs, results::Location tally, results::Location resultsView,
                  bool traceTiles, QWidget *parent = nullptr);
    ~TStationTiles() override;

    QAction *Results1 = nullptr;
    QAction *Exit1 = nullptr;
    QMenu *Configuration1 = nullptr;
    QAction *Ports1 = nullptr;
    QAction *Content1 = nullptr;  // the EEPROM content all slots expect
    QAction *WriteEEPROMContent = nullptr;
    QAction *SoundEnable1 = nullptr;
    // Configuration > "Profile ...": shown where the station file names a
    // folder of profiles (SetProfilesFolder).
    QAction *Profile1 = nullptr;
    TfrmRomWriter *RomWriter = nullptr;
    QAction *StartAll1 = nullptr;
    QAction *StopAll1 = nullptr;
    std::map<int, TSlotTile *> Tiles;
    // The results window's release of a cable; unset: not offered.
    ReleaseHooks ReleaseCable;

    // The window's paints are at least this far apart.
    static constexpr qint64 kFrameMs = 50;

    // Columns of the grid for `count` tiles.
    static int Columns(int count);

    // A locked station: "Ports ...", "Write EEPROM Content" and the EEPROM
    // content's editing are disabled while `locked`.
    void ShowPlanLocked(bool locked);
    void Results1Click();
    // The folder of test profiles and the profile in use (a name; empty:
    // none); with a folder, "Profile ..." is shown.
    // `fixed`: the station file names the profile (a locked station keeps it).
    void SetProfilesFolder(const QString &folder, const QString &current, bool fixed = false);
    // The profile list: the one picked is every slot's from its next run on.
    void Profile1Click();
    // Every slot's next runs use `profile`: its plan and image come with
    // it, and Write EEPROM Content shows its write_eeprom.
    void UseProfile(const core::Profile &profile);
    // The slots' ports: shown with the devices found, changed ones saved into
    // the station file and used from each slot's next run on.
    void Ports1Click();
    // Puts the file of --eeprom-text (if the children were given one) into
    // the EEPROM content window. False with the reason.
    bool LoadEepromText(QString *error);
    // The EEPROM content window's text was changed: the children started
    // from now on expect it (a copy of it is their --eeprom-text).
    void EepromChanged();
    // Stops every running slot as Stop does, waits for their records, then
    // hides the window and emits Done. Again while it waits: the runs are cut.
    void Exit1Click();
    // Escape: with runs going, asks first.
    void EscapeKey();
    // Shows the counts the reader has read (called on the GUI thread).
    void TakeTallies();
    // The operator every slot's next run is tested by (--operator ID;
    // empty: none).
    void SetChildOperator(const QString &id);
    // Each tile takes a label scan (a keyboard-wedge scanner types into its
    // field; Enter hands it to the station).
    void EnableScans();

  signals:
    // After Exit, once every child has ended: the program may end.
    void Done();

  protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

  private:
    void UpdateButtons(int slot);
    // Sets option `name` of ChildArgs to `value` (adds it where missing) and
    // hands the options to the station.
    void SetChildOption(const QString &name, const QString &value);
    // Adds or takes away flag `name`.
    void SetChildFlag(const QString &name, bool on);
    supervisor::StationSupervisor &Station;
    StationSlots Slots;
    QStringList ChildArgs;
    QString ProfilesFolder, ProfileName;
    bool ProfileFixed = false;  // the station file names one: a locked station keeps it
    std::unique_ptr<QTemporaryDir> EepromDir;  // the copy of the EEPROM content the children read
    bool TraceTiles;
    bool ExitAsked = false;
    results::Location ResultsView;
    QPointer<TfrmResults> ResultsWindow;
    TSlotTally *TallyReader = nullptr;
    QElapsedTimer LastPaint;
    QTimer *NextFrame = nullptr;
};
