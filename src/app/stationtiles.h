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
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <array>
#include <map>

#include "resultsdb.h"
#include "slots.h"

class QAction;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class TfrmResults;
class TSlotTally;

namespace supervisor {
class StationSupervisor;
}

// One slot's tile.
class TSlotTile : public QFrame {
    Q_OBJECT
  public:
    enum class Phase { Waiting, Running, Ended };
    TSlotTile(const SlotSettings &slot, QWidget *parent);

    QLabel *NameLabel = nullptr;
    QLabel *SerialLabel = nullptr;
    QLabel *StateLabel = nullptr;   // in large type
    QLabel *DetailLabel = nullptr;  // the item's caption, the failure, the reason
    QProgressBar *Progress = nullptr;
    QLabel *ElapsedLabel = nullptr;
    QLabel *TallyLabel = nullptr;
    QPushButton *btnStart = nullptr;
    QPushButton *btnStop = nullptr;

    void Waiting();
    void Started(const QString &serial);
    // A line of the child's trace.
    void Event(const QJsonObject &event);
    void Ended(const QString &verdict, const QString &reason, double seconds);
    void Tally(const results::Summary &today);
    void TallyFailed(const QString &why);
    void Tick();  // the elapsed time of a running slot

    int Number() const { return Slot; }
    Phase State() const { return Now; }
    QString Verdict() const { return LastVerdict; }  // of the last run that ended

  protected:
    void resizeEvent(QResizeEvent *event) override;

  private:
    void Show(const QString &big, const QColor &colour, const QString &detail);
    void FitStateFont();
    int Slot;
    Phase Now = Phase::Waiting;
    QString LastVerdict;
    QString Serial;
    QElapsedTimer Clock;
    int Item = -1;        // the item running now
    int FirstFailed = -1; // the first item that failed in this run
    std::array<QString, 6> Captions;  // each item's last caption in this run
    std::array<QString, 6> Tooltips;  // and its tool tip: what went wrong
};

class TStationTiles : public QMainWindow {
    Q_OBJECT
  public:
    // `childArgs`: the options every child gets (Sound Enable adds or takes
    // away --no-sound); `tally`: where today's counts are read from (none:
    // the tiles show no counts); `traceTiles`: each event a tile shows is
    // written to the station's trace as {"ev":"tile"} with the child's "t".
    TStationTiles(supervisor::StationSupervisor &station, const StationSlots &testSlots,
                  QStringList childArgs, results::Location tally, results::Location resultsView,
                  bool traceTiles, QWidget *parent = nullptr);
    ~TStationTiles() override;

    QAction *Results1 = nullptr;
    QAction *Exit1 = nullptr;
    QAction *SoundEnable1 = nullptr;
    QAction *StartAll1 = nullptr;
    QAction *StopAll1 = nullptr;
    std::map<int, TSlotTile *> Tiles;

    // Columns of the grid for `count` tiles.
    static int Columns(int count);

    void Results1Click();
    // Stops every running slot as Stop does, waits for their records, then
    // hides the window and emits Done. Again while it waits: the runs are cut.
    void Exit1Click();
    // Escape: with runs going, asks first.
    void EscapeKey();
    bool Exiting() const { return ExitAsked; }
    // Shows the counts the reader has read (called on the GUI thread).
    void TakeTallies();

  signals:
    // After Exit, once every child has ended: the program may end.
    void Done();

  protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

  private:
    void UpdateButtons(int slot);
    supervisor::StationSupervisor &Station;
    QStringList ChildArgs;
    bool TraceTiles;
    bool ExitAsked = false;
    results::Location ResultsView;
    QPointer<TfrmResults> ResultsWindow;
    TSlotTally *TallyReader = nullptr;
    QTimer *Ticker = nullptr;
};
