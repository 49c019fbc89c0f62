#include "stationtiles.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QKeyEvent>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <condition_variable>
#include <mutex>
#include <set>

#include "frmResults.h"
#include "slotsupervisor.h"
#include "testplan.h"

// Reads today's summary of each slot in a thread of its own, so that a slow
// database never holds up the tiles. Slots asked for are read in one go;
// the answers wait under a lock of ours until the window takes them.
class TSlotTally : public QThread {
  public:
    TSlotTally(results::Location where, TStationTiles *receiver)
        : Where(std::move(where)), Receiver(receiver) {}
    ~TSlotTally() override {
        {
            std::lock_guard lock(Mutex);
            Stopped = true;
            Wake.notify_all();
        }
        wait();
    }

    void Ask(int slot) {
        std::lock_guard lock(Mutex);
        Pending.insert(slot);
        Wake.notify_all();
    }

    struct Answer {
        bool ok = false;
        results::Summary summary;
        QString error;
    };
    std::map<int, Answer> Take() {
        std::lock_guard lock(Mutex);
        return std::exchange(Answers, {});
    }

  protected:
    void run() override {
        std::unique_ptr<results::ResultsDb> db;
        for (;;) {
            std::unique_lock lock(Mutex);
            Wake.wait(lock, [this] { return Stopped || !Pending.empty(); });
            if (Stopped) break;
            const std::set<int> asked = std::exchange(Pending, {});
            lock.unlock();
            std::map<int, Answer> answers;
            for (int slot : asked) {
                Answer &answer = answers[slot];
                results::Filter filter = results::DayFilter(QDate::currentDate());
                filter.slot = slot;
                QString error;
                if (!db && Where.kind == results::Location::Sqlite && !QFileInfo::exists(Where.path)) {
                    answer.ok = true;  // nothing stored yet: nothing tested today
                    continue;
                }
                if (!db) db = results::ResultsDb::Open(Where, results::ResultsDb::Mode::ReadOnly, &error);
                if (db && db->Summarize(filter, &answer.summary, &error)) {
                    answer.ok = true;
                } else {
                    db.reset();  // opened afresh next time
                    answer.error = error;
                }
            }
            lock.lock();
            for (auto &[slot, answer] : answers) Answers[slot] = answer;
            // A call that carries nothing of ours: the window takes the
            // answers under Mutex, which a thread checker sees (Qt's own
            // hand-over of a queued call it may not).
            if (!Stopped)
                QMetaObject::invokeMethod(Receiver, &TStationTiles::TakeTallies, Qt::QueuedConnection);
        }
        db.reset();
        std::lock_guard lock(Mutex);  // the thread's last writes, before the destructor's reads
    }

  private:
    results::Location Where;
    TStationTiles *Receiver;
    std::mutex Mutex;
    std::condition_variable Wake;
    bool Stopped = false;
    std::set<int> Pending;
    std::map<int, Answer> Answers;
};

namespace {

const QColor kOkColour(0, 128, 0), kNgColour(Qt::red), kErrorColour(176, 0, 0),
    kPlainColour(Qt::black), kQuietColour(96, 96, 96);

QString Seconds(double s) {
    return QString::number(s, 'f', 1) + " s";
}

}  // namespace

// ------------------------------------------------------------------ a tile

TSlotTile::TSlotTile(const SlotSettings &slot, QWidget *parent)
    : QFrame(parent), Slot(slot.number) {
    setObjectName(QString("slot%1").arg(slot.number));
    setFrameShape(QFrame::Box);
    setAutoFillBackground(true);
    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(8, 6, 8, 6);
    box->setSpacing(2);

    auto *top = new QHBoxLayout;
    NameLabel = new QLabel(slot.name);
    QFont bold = NameLabel->font();
    bold.setBold(true);
    NameLabel->setFont(bold);
    SerialLabel = new QLabel;
    SerialLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    top->addWidget(NameLabel, 1);
    top->addWidget(SerialLabel);
    box->addLayout(top);

    StateLabel = new QLabel;
    StateLabel->setAlignment(Qt::AlignCenter);
    StateLabel->setMinimumWidth(1);  // the font shrinks to the tile, not the tile to the text
    box->addWidget(StateLabel, 3);
    DetailLabel = new QLabel;
    DetailLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    DetailLabel->setWordWrap(true);
    DetailLabel->setMinimumWidth(1);
    box->addWidget(DetailLabel, 2);
    Progress = new QProgressBar;
    Progress->setTextVisible(false);
    Progress->setMaximumHeight(10);
    box->addWidget(Progress);
    TallyLabel = new QLabel;
    box->addWidget(TallyLabel);

    auto *bottom = new QHBoxLayout;
    ElapsedLabel = new QLabel;
    btnStart = new QPushButton("Start");
    btnStop = new QPushButton("Stop");
    for (QPushButton *b : {btnStart, btnStop}) b->setFocusPolicy(Qt::NoFocus);
    btnStop->setEnabled(false);
    bottom->addWidget(ElapsedLabel, 1);
    bottom->addWidget(btnStart);
    bottom->addWidget(btnStop);
    box->addLayout(bottom);
    Waiting();
}

void TSlotTile::Show(const QString &big, const QColor &colour, const QString &detail) {
    StateLabel->setText(big);
    QPalette palette = StateLabel->palette();
    palette.setColor(QPalette::WindowText, colour);
    StateLabel->setPalette(palette);
    DetailLabel->setText(detail);
    DetailLabel->setToolTip(detail);  // whole, where a small tile cuts it
    FitStateFont();
}

// The large type: as large as the tile's height allows, smaller where the
// text would not fit its width.
void TSlotTile::FitStateFont() {
    const QString text = StateLabel->text();
    if (text.isEmpty()) return;
    QFont font = StateLabel->font();
    font.setBold(true);
    const int room = std::max(20, width() - 20);
    int px = std::clamp(height() / 5, 14, 96);
    for (; px > 10; px -= 2) {
        font.setPixelSize(px);
        if (QFontMetrics(font).horizontalAdvance(text) <= room) break;
    }
    StateLabel->setFont(font);
}

void TSlotTile::resizeEvent(QResizeEvent *event) {
    QFrame::resizeEvent(event);
    FitStateFont();
}

void TSlotTile::Waiting() {
    if (Now == Phase::Running) return;  // the run's end comes first
    Now = Phase::Waiting;
    Progress->setValue(0);
    const QString last = LastVerdict.isEmpty() ? QString()
                                               : "Last: " + (Serial.isEmpty() ? QString() : Serial + " ") +
                                                     LastVerdict;
    Show("Waiting for cable", kQuietColour, last);
}

void TSlotTile::Started(const QString &serial) {
    Now = Phase::Running;
    Serial = serial;
    SerialLabel->setText(serial);
    Item = FirstFailed = -1;
    Captions = {};
    Tooltips = {};
    Clock.start();
    Progress->setRange(0, 100);
    Progress->setValue(0);
    ElapsedLabel->setText("0 s");
    Show("Starting", kPlainColour, QString());
}

void TSlotTile::Event(const QJsonObject &event) {
    if (Now != Phase::Running) return;
    const QString ev = event.value("ev").toString();
    const int k = event.value("item").toInt(-1);
    const bool known = k >= 0 && k < core::kItemCount;
    if (ev == "state" && known) {
        const QString state = event.value("state").toString();
        if (state == "testing") {
            Item = k;
            Show(core::kPlanItems[k].shortName, kPlainColour,
                 Captions[k].isEmpty() ? core::kPlanItems[k].caption : Captions[k]);
        } else if (state == "failed" && FirstFailed < 0) {
            FirstFailed = k;
        }
    } else if (ev == "caption" && known) {
        Captions[k] = event.value("text").toString();
        if (k == Item) DetailLabel->setText(Captions[k]);
    } else if (ev == "tooltip" && known) {
        Tooltips[k] = event.value("text").toString();
    } else if (ev == "total") {
        Progress->setRange(0, std::max(1, event.value("value").toInt()));
    } else if (ev == "current") {
        Progress->setValue(std::min(event.value("value").toInt(), Progress->maximum()));
    } else if (ev == "cable" && event.value("serial").isString()) {
        Serial = event.value("serial").toString();
        SerialLabel->setText(Serial);
    }
}

void TSlotTile::Ended(const QString &verdict, const QString &reason, double seconds) {
    Now = Phase::Ended;
    LastVerdict = verdict;
    ElapsedLabel->setText(Seconds(seconds));
    const QString remove = "Remove the cable";
    if (verdict == "OK") {
        Progress->setValue(Progress->maximum());
        Show("OK", kOkColour, remove);
    } else if (verdict == "NG") {
        QString why;
        // The failed item's own account (a port that would not open says
        // why), else the step it failed at.
        if (FirstFailed >= 0)
            why = QString(core::kPlanItems[FirstFailed].shortName) + ": " +
                  (!Tooltips[FirstFailed].isEmpty() ? Tooltips[FirstFailed]
                   : !Captions[FirstFailed].isEmpty() ? Captions[FirstFailed]
                                                      : core::kPlanItems[FirstFailed].caption) +
                  "\n";
        Show("NG", kNgColour, why + remove);
    } else if (verdict == "cancelled") {
        Show("Stopped", kQuietColour, core::kUserCancelledText + QString("\n") + remove);
    } else {
        Show("error", kErrorColour, reason);
    }
}

void TSlotTile::Tick() {
    // Whole seconds while the run goes (the verdict gives the tenth): each
    // new text lays the window out again, and ten a second on every tile
    // cost the station more than everything else it shows.
    if (Now == Phase::Running) ElapsedLabel->setText(QString("%1 s").arg(Clock.elapsed() / 1000));
}

void TSlotTile::Tally(const results::Summary &today) {
    const qint64 tested = today.ok + today.ng;
    QString text = QString("Today: %1 tested").arg(tested);
    if (const auto fpy = today.FirstPassYield())
        text += QString(", first pass %1 %").arg(*fpy * 100.0, 0, 'f', 1);
    TallyLabel->setText(text);
    TallyLabel->setToolTip(QString());
}

void TSlotTile::TallyFailed(const QString &why) {
    TallyLabel->setText("Today: ?");
    TallyLabel->setToolTip(why);
}

// ------------------------------------------------------------ the window

int TStationTiles::Columns(int count) {
    if (count <= 3) return std::max(1, count);
    if (count == 4) return 2;
    if (count <= 6 || count == 9) return 3;
    return 4;
}

TStationTiles::TStationTiles(supervisor::StationSupervisor &station, const StationSlots &testSlots,
                             QStringList childArgs, results::Location tally,
                             results::Location resultsView, bool traceTiles, QWidget *parent)
    : QMainWindow(parent), Station(station), ChildArgs(std::move(childArgs)), TraceTiles(traceTiles),
      ResultsView(std::move(resultsView)) {
    setWindowTitle(QApplication::applicationName() + " - Station");

    QMenu *file = menuBar()->addMenu("&File");
    Results1 = file->addAction("Results ...");
    connect(Results1, &QAction::triggered, this, [this] { Results1Click(); });
    file->addSeparator();
    Exit1 = file->addAction("Exit");
    connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(); });
    QMenu *run = menuBar()->addMenu("&Station");
    StartAll1 = run->addAction("Start all");
    connect(StartAll1, &QAction::triggered, &Station, &supervisor::StationSupervisor::StartAll);
    StopAll1 = run->addAction("Stop all");
    connect(StopAll1, &QAction::triggered, &Station, &supervisor::StationSupervisor::StopAll);
    QMenu *configuration = menuBar()->addMenu("&Configuration");
    SoundEnable1 = configuration->addAction("Sound Enable");
    SoundEnable1->setCheckable(true);
    SoundEnable1->setChecked(!ChildArgs.contains("--no-sound"));
    connect(SoundEnable1, &QAction::toggled, this, [this](bool on) {
        ChildArgs.removeAll("--no-sound");
        if (!on) ChildArgs << "--no-sound";
        Station.SetChildArgs(ChildArgs);
    });

    auto *grid = new QGridLayout;
    grid->setSpacing(6);
    grid->setContentsMargins(6, 6, 6, 6);
    const int columns = Columns(int(testSlots.size()));
    int i = 0;
    for (const auto &[n, settings] : testSlots) {
        auto *tile = new TSlotTile(settings, this);
        Tiles[n] = tile;
        grid->addWidget(tile, i / columns, i % columns);
        ++i;
        connect(tile->btnStart, &QPushButton::clicked, this, [this, n] { Station.StartSlot(n); });
        connect(tile->btnStop, &QPushButton::clicked, this, [this, n] { Station.StopSlot(n); });
    }
    for (int r = 0; r < (i + columns - 1) / columns; ++r) grid->setRowStretch(r, 1);
    for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
    auto *centre = new QWidget;
    centre->setLayout(grid);
    setCentralWidget(centre);

    if (tally.kind != results::Location::None) {
        TallyReader = new TSlotTally(tally, this);
        TallyReader->start();
        for (const auto &[n, tile] : Tiles) TallyReader->Ask(n);
    }

    using supervisor::StationSupervisor;
    connect(&Station, &StationSupervisor::SlotWaiting, this, [this](int n) {
        if (auto it = Tiles.find(n); it != Tiles.end()) it->second->Waiting();
        UpdateButtons(n);
    });
    connect(&Station, &StationSupervisor::SlotStarted, this, [this](int n, const QString &serial) {
        if (auto it = Tiles.find(n); it != Tiles.end()) it->second->Started(serial);
        UpdateButtons(n);
    });
    connect(&Station, &StationSupervisor::SlotEvent, this, [this](int n, const QJsonObject &event) {
        auto it = Tiles.find(n);
        if (it == Tiles.end()) return;
        it->second->Event(event);
        if (TraceTiles)
            Station.TraceLine(n, {{"ev", "tile"}, {"of", event.value("ev")}, {"child_t", event.value("t")}});
    });
    connect(&Station, &StationSupervisor::SlotEnded, this,
            [this](int n, const QString &verdict, const QString &reason, double seconds) {
                if (auto it = Tiles.find(n); it != Tiles.end()) it->second->Ended(verdict, reason, seconds);
                UpdateButtons(n);
                if (TallyReader) TallyReader->Ask(n);
            });

    Ticker = new QTimer(this);
    connect(Ticker, &QTimer::timeout, this, [this] {
        for (const auto &[n, tile] : Tiles) tile->Tick();
    });
    Ticker->start(100);

    if (QScreen *screen = QGuiApplication::primaryScreen()) setGeometry(screen->availableGeometry());
}

TStationTiles::~TStationTiles() {
    delete TallyReader;  // ends its thread first
}

void TStationTiles::TakeTallies() {
    if (!TallyReader) return;
    for (const auto &[n, answer] : TallyReader->Take())
        if (auto it = Tiles.find(n); it != Tiles.end()) {
            if (answer.ok)
                it->second->Tally(answer.summary);
            else
                it->second->TallyFailed(answer.error);
        }
}

void TStationTiles::UpdateButtons(int n) {
    auto it = Tiles.find(n);
    if (it == Tiles.end()) return;
    const bool running = Station.Running(n);
    it->second->btnStart->setEnabled(!running && !ExitAsked);
    it->second->btnStop->setEnabled(running);
}

void TStationTiles::Results1Click() {
    if (!ResultsWindow) ResultsWindow = new TfrmResults(ResultsView, this);
    ResultsWindow->ShowResults();
}

void TStationTiles::Exit1Click() {
    if (!ExitAsked) {
        ExitAsked = true;
        for (const auto &[n, tile] : Tiles) tile->btnStart->setEnabled(false);
        StartAll1->setEnabled(false);
        connect(&Station, &supervisor::StationSupervisor::Finished, this, [this] {
            if (ResultsWindow) ResultsWindow->close();
            hide();
            emit Done();
        });
    }
    Station.Shutdown();
}

void TStationTiles::EscapeKey() {
    if (Station.RunningCount() > 0 &&
        QMessageBox::question(this, QApplication::applicationName(), "Stop all running tests?",
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    Station.StopAll();
}

// Nothing in the window takes the focus from it (the tiles' buttons are
// clicked, not tabbed to), so every key reaches it here.
void TStationTiles::keyPressEvent(QKeyEvent *event) {
    const int key = event->key();
    if (event->modifiers() & ~Qt::KeypadModifier) {
        QMainWindow::keyPressEvent(event);
    } else if (key == Qt::Key_Escape) {
        EscapeKey();
    } else if (key >= Qt::Key_1 && key <= Qt::Key_9 && Tiles.count(key - Qt::Key_0)) {
        Station.StartSlot(key - Qt::Key_0);
    } else {
        QMainWindow::keyPressEvent(event);
    }
}

void TStationTiles::closeEvent(QCloseEvent *event) {
    // The window goes once every run has stopped and is recorded.
    event->ignore();
    Exit1Click();
}
