#include "stationtiles.h"

#include <QAction>
#include <QApplication>
#include <QCache>
#include <QCloseEvent>
#include <QDate>
#include <QFileInfo>
#include <QGridLayout>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmapCache>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyleOption>
#include <QStyleOptionProgressBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "appmessages.h"
#include "auditwindow.h"
#include "eepromtext.h"
#include "frmProfiles.h"
#include "frmResults.h"
#include "frmRom.h"
#include "frmSlotPorts.h"
#include "runevents.h"
#include "runningtally.h"
#include "slotsupervisor.h"
#include "testplan.h"
#include "timetext.h"

// Reads today's count of each slot in a thread of its own, so that a slow
// database never holds up the tiles; after the first read of the day, only
// what came since. Slots asked for are read in one go;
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
                QString error;
                if (!db && Where.kind == results::Location::Sqlite && !QFileInfo::exists(Where.path)) {
                    answer.ok = true;  // nothing stored yet: nothing tested today
                    continue;
                }
                if (!db) db = results::ResultsDb::Open(Where, results::ResultsDb::Mode::ReadOnly, &error);
                auto tally = Tallies.find(slot);
                if (tally == Tallies.end()) {
                    results::Filter base;
                    base.slot = slot;
                    tally = Tallies.emplace(slot, results::RunningTally(base)).first;
                }
                if (db && tally->second.Update(*db, QDate::currentDate(), &error)) {
                    answer.ok = true;
                    answer.summary = tally->second.Today();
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
    std::map<int, results::RunningTally> Tallies;  // the reading thread's own
};

namespace {

const QColor kOkColour(0, 128, 0), kNgColour(Qt::red), kErrorColour(176, 0, 0),
    kPlainColour(Qt::black), kQuietColour(96, 96, 96);

const QString kStoppingText = QStringLiteral("Stopping \u2026");

}  // namespace

// ------------------------------------------------------------------ a tile

TTileBar::TTileBar(QWidget *parent) : QWidget(parent) {}

QSize TTileBar::sizeHint() const { return {100, 10}; }

void TTileBar::setRange(int minimum, int maximum) {
    if (minimum == Min && maximum == Max) return;
    Min = minimum;
    Max = std::max(minimum, maximum);
    Value = std::clamp(Value, Min, Max);
    update();
}

int TTileBar::Filled(int value) const {
    const qint64 span = qint64(Max) - Min;
    return span > 0 ? int((qint64(value) - Min) * width() / span) : 0;
}

void TTileBar::setValue(int value) {
    value = std::clamp(value, Min, Max);
    if (value == Value) return;
    const bool moves = Filled(value) != Filled(Value);
    Value = value;
    if (moves) update();
}

// The style's bar for a value is drawn once and kept: a run steps through
// the same few values on every tile, and drawing the bar anew each time
// cost more than the rest of the tile.
void TTileBar::paintEvent(QPaintEvent *) {
    const qreal ratio = devicePixelRatioF();
    // Drawn on the bar's own background (a solid colour in every style the
    // station is run with), as it would be drawn straight.
    const QColor ground = palette().color(backgroundRole());
    const QString key = QString("cabletest.tilebar:%1x%2@%3:%4/%5-%6:%7:%8:%9")
                            .arg(width())
                            .arg(height())
                            .arg(ratio)
                            .arg(Value)
                            .arg(Min)
                            .arg(Max)
                            .arg(isEnabled())
                            .arg(palette().cacheKey())
                            .arg(ground.rgba());
    QPixmap bar;
    if (!QPixmapCache::find(key, &bar)) {
        bar = QPixmap(size() * ratio);
        bar.setDevicePixelRatio(ratio);
        bar.fill(ground);
        QStyleOptionProgressBar option;
        option.initFrom(this);
        option.minimum = Min;
        option.maximum = Max;
        option.progress = Value;
        option.textVisible = false;
        option.state |= QStyle::State_Horizontal;
        QPainter onBar(&bar);
        style()->drawControl(QStyle::CE_ProgressBar, &option, &onBar, this);
        onBar.end();
        QPixmapCache::insert(key, bar);
    }
    QPainter(this).drawPixmap(0, 0, bar);
}

namespace {

constexpr int kMarginX = 8, kMarginY = 6, kSpacing = 2, kBarHeight = 10;

// A text as painted: the part of the label it covers, on the label's
// background.
struct PaintedText {
    QPoint at;
    QPixmap pixmap;
};

// The texts painted lately, at most about 8 MB of them.
QCache<QString, PaintedText> &PaintedTexts() {
    static QCache<QString, PaintedText> cache(8 * 1024);  // cost: kB
    return cache;
}

}  // namespace

// Paints as QLabel paints plain text (the style's item text in the
// contents rectangle), through a picture of the part the text covers. The
// picture is taken at the label's own offsets, so each glyph lands on the
// same pixel as when painted straight.
void TTileLabel::paintEvent(QPaintEvent *event) {
    const QString text = this->text();
    if (text.isEmpty()) return;
    QStyleOption option;
    option.initFrom(this);
    const QBrush ink = option.palette.brush(foregroundRole());
    const QBrush ground = option.palette.brush(backgroundRole());
    if (ink.style() != Qt::SolidPattern || ground.style() != Qt::SolidPattern) {
        QLabel::paintEvent(event);  // a picture on one colour would not be the same
        return;
    }
    const QRect area = contentsRect();
    const int flags = int(QStyle::visualAlignment(Qt::LeftToRight, alignment())) |
                      (wordWrap() ? Qt::TextWordWrap : 0) | Qt::TextForceLeftToRight;
    const qreal ratio = devicePixelRatioF();
    if (KeyFont != font() || FontKey.isEmpty()) {
        KeyFont = font();
        FontKey = KeyFont.key();
    }
    const QString key = QString("%1|%2|%3,%4,%5,%6|%7|%8|%9|%10")
                            .arg(FontKey)
                            .arg(ratio)
                            .arg(area.x())
                            .arg(area.y())
                            .arg(area.width())
                            .arg(area.height())
                            .arg(flags)
                            .arg(ink.color().rgba())
                            .arg(ground.color().rgba())
                            .arg(text);
    PaintedText *painted = PaintedTexts().object(key);
    std::unique_ptr<PaintedText> made;
    if (!painted) {
        // Room for the glyphs' ink beyond their advance, within the label.
        const int pad = fontMetrics().height() / 2;
        const QRect covered =
            fontMetrics().boundingRect(area, flags, text).adjusted(-pad, -pad, pad, pad) & rect();
        made = std::make_unique<PaintedText>();
        made->at = covered.topLeft();
        made->pixmap = QPixmap(covered.size() * ratio);
        made->pixmap.setDevicePixelRatio(ratio);
        made->pixmap.fill(ground.color());
        QPainter onPicture(&made->pixmap);
        onPicture.setFont(font());
        onPicture.translate(-covered.topLeft());
        style()->drawItemText(&onPicture, area, flags, option.palette, isEnabled(), text,
                              foregroundRole());
        painted = made.get();
    }
    QPainter(this).drawPixmap(painted->at, painted->pixmap);
    if (made) {
        const qint64 bytes = qint64(made->pixmap.width()) * made->pixmap.height() * 4;
        PaintedTexts().insert(key, made.release(), std::max<qint64>(1, bytes / 1024));
    }
}

TSlotTile::TSlotTile(const SlotSettings &slot, QWidget *parent)
    : QFrame(parent) {
    setObjectName(QString("slot%1").arg(slot.number));
    setFrameShape(QFrame::Box);
    setAutoFillBackground(true);

    NameLabel = new TTileLabel(slot.name, this);
    QFont bold = NameLabel->font();
    bold.setBold(true);
    NameLabel->setFont(bold);
    SerialLabel = new TTileLabel(this);
    SerialLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    StateLabel = new TTileLabel(this);
    StateLabel->setAlignment(Qt::AlignCenter);
    DetailLabel = new TTileLabel(this);
    DetailLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    DetailLabel->setWordWrap(true);
    Progress = new TTileBar(this);
    TallyLabel = new TTileLabel(this);
    ElapsedLabel = new TTileLabel(this);
    btnStart = new QPushButton("Start", this);
    btnStop = new QPushButton("Stop", this);
    for (QPushButton *b : {btnStart, btnStop}) b->setFocusPolicy(Qt::NoFocus);
    btnStop->setEnabled(false);
    // The parts that change paint their own background: a new text or value
    // repaints that part alone, not the tile and the window beneath it.
    for (QWidget *part : std::initializer_list<QWidget *>{NameLabel, SerialLabel, StateLabel,
                                                          DetailLabel, Progress, TallyLabel,
                                                          ElapsedLabel})
        part->setAutoFillBackground(true);
    Ticker = new QTimer(this);
    Ticker->setSingleShot(true);
    Ticker->setTimerType(Qt::PreciseTimer);  // not early: the second shown is the one begun
    connect(Ticker, &QTimer::timeout, this, &TSlotTile::Tick);
    Waiting();
}

QSize TSlotTile::minimumSizeHint() const {
    const int line = fontMetrics().height();
    const int buttons = btnStart->sizeHint().width() + btnStop->sizeHint().width();
    return {2 * kMarginX + buttons + kSpacing + fontMetrics().horizontalAdvance("000.0 s"),
            2 * kMarginY + 4 * line + kBarHeight + btnStart->sizeHint().height() + 5 * kSpacing +
                2 * line};
}

void TSlotTile::resizeEvent(QResizeEvent *event) {
    QFrame::resizeEvent(event);
    FittedPx.clear();
    Arrange();
    FitStateFont();
}

// Every part gets a fixed size: a label whose text changes then asks no
// layout for room, and nothing moves but its own text.
void TSlotTile::Arrange() {
    const QRect area = contentsRect().adjusted(kMarginX, kMarginY, -kMarginX, -kMarginY);
    const int w = std::max(1, area.width());
    const int line = fontMetrics().height();
    auto place = [](QWidget *part, int x, int y, int width, int height) {
        part->setFixedSize(std::max(1, width), std::max(1, height));
        part->move(x, y);
    };
    int y = area.top();
    const int serialWidth =
        SerialLabel->text().isEmpty() ? 0 : std::min(w / 2, SerialLabel->sizeHint().width());
    place(NameLabel, area.left(), y, w - serialWidth - (serialWidth ? kSpacing : 0),
          QFontMetrics(NameLabel->font()).height());
    place(SerialLabel, area.right() + 1 - serialWidth, y, serialWidth, line);
    y += QFontMetrics(NameLabel->font()).height() + kSpacing;

    const int buttonHeight = std::max(btnStart->sizeHint().height(), btnStop->sizeHint().height());
    const int bottom = area.bottom() + 1 - buttonHeight;
    const int tally = bottom - kSpacing - line;
    const int bar = tally - kSpacing - kBarHeight;
    const int room = std::max(2, bar - kSpacing - y - kSpacing);
    const int big = room * 3 / 5;
    place(StateLabel, area.left(), y, w, big);
    place(DetailLabel, area.left(), y + big + kSpacing, w, room - big);
    place(Progress, area.left(), bar, w, kBarHeight);
    place(TallyLabel, area.left(), tally, w, line);

    const int stopWidth = btnStop->sizeHint().width(), startWidth = btnStart->sizeHint().width();
    place(btnStop, area.right() + 1 - stopWidth, bottom, stopWidth, buttonHeight);
    place(btnStart, area.right() + 1 - stopWidth - kSpacing - startWidth, bottom, startWidth,
          buttonHeight);
    int left = w - startWidth - stopWidth - 2 * kSpacing;
    if (ScanEdit) {
        // The scan field takes what the elapsed time does not need.
        const int elapsed =
            std::min(left / 2, fontMetrics().horizontalAdvance("000.0 s") + kSpacing);
        const int scanWidth = std::max(1, left - elapsed - kSpacing);
        place(ScanEdit, area.left() + elapsed + kSpacing, bottom, scanWidth, buttonHeight);
        left = elapsed;
    }
    place(ElapsedLabel, area.left(), bottom, left, buttonHeight);
}

void TSlotTile::SetSerial(const QString &serial) {
    Serial = serial;
    if (SerialLabel->text() == serial) return;
    SerialLabel->setText(serial);
    Arrange();  // the name keeps the room the serial number leaves
}

void TSlotTile::Show(const QString &big, const QColor &shown, const QString &detail) {
    const bool stopping = StopAsked && Now == Phase::Running;
    StateLabel->setText(stopping ? kStoppingText : big);
    const QColor colour = stopping ? kQuietColour : shown;
    if (StateLabel->palette().color(QPalette::WindowText) != colour) {
        QPalette palette = StateLabel->palette();
        palette.setColor(QPalette::WindowText, colour);
        StateLabel->setPalette(palette);
    }
    DetailLabel->setText(detail);
    DetailLabel->setToolTip(detail);  // whole, where a small tile cuts it
    FitStateFont();
}

// The large type: as large as the tile's height allows, smaller where the
// text would not fit its width. Each text's size is found once per tile size.
void TSlotTile::FitStateFont() {
    const QString text = StateLabel->text();
    if (text.isEmpty()) return;
    auto fitted = FittedPx.find(text);
    if (fitted == FittedPx.end()) {
        QFont font = StateLabel->font();
        font.setBold(true);
        const int room = std::max(20, width() - 20);
        int px = std::clamp(height() / 5, 14, 96);
        for (; px > 10; px -= 2) {
            font.setPixelSize(px);
            if (QFontMetrics(font).horizontalAdvance(text) <= room) break;
        }
        fitted = FittedPx.emplace(text, px).first;
    }
    if (StateLabel->font().pixelSize() == fitted->second && StateLabel->font().bold()) return;
    QFont font = StateLabel->font();
    font.setBold(true);
    font.setPixelSize(fitted->second);
    StateLabel->setFont(font);
}

void TSlotTile::EnableScan() {
    if (ScanEdit) return;
    ScanEdit = new QLineEdit(this);
    ScanEdit->setObjectName(objectName() + "Label");
    ScanEdit->setPlaceholderText("Label");
    ScanEdit->setMaxLength(128);
    Arrange();
}

void TSlotTile::Held(const QString &why) {
    if (Now == Phase::Running) return;
    Now = Phase::Waiting;
    Progress->setValue(0);
    Show("Not started", kQuietColour, why);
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
    StopAsked = false;
    SetSerial(serial);
    Item = -1;
    Failure = {};
    Captions = {};
    Clock.start();
    Progress->setRange(0, 100);
    Progress->setValue(0);
    Tick();
    Show("Starting", kPlainColour, QString());
}

bool TSlotTile::Event(const QJsonObject &line) {
    if (Now != Phase::Running) return false;
    const std::optional<run::RunEvent> event = run::ParseRunEvent(line);
    if (!event) return false;
    const int k = event->item;
    switch (event->kind) {
        case run::RunEventKind::ItemStarted:
            Item = k;
            Show(core::kPlanItems[k].shortName, kPlainColour,
                 Captions[k].isEmpty() ? core::kPlanItems[k].caption : Captions[k]);
            return true;
        case run::RunEventKind::Step:
            Failure.Take(*event);
            Captions[k] = event->text;
            if (k != Item) return false;
            DetailLabel->setText(Captions[k]);
            return true;
        case run::RunEventKind::ItemEnded:
            Failure.Take(*event);
            return false;
        case run::RunEventKind::Progress:
            // The whole run's progress: the tile has one bar.
            Progress->setValue(std::clamp(event->total, 0, Progress->maximum()));
            return true;
        case run::RunEventKind::Cable:
            if (event->text.isEmpty()) return false;
            SetSerial(event->text);
            return true;
        case run::RunEventKind::Waiting:
            DetailLabel->setText(run::WaitingText(*event));
            DetailLabel->setToolTip(DetailLabel->text());
            return true;
        case run::RunEventKind::WaitEnded: {
            const QString caption = Item < 0                  ? QString()
                                    : Captions[Item].isEmpty() ? core::kPlanItems[Item].caption
                                                               : Captions[Item];
            DetailLabel->setText(caption);
            DetailLabel->setToolTip(caption);
            return true;
        }
        default:
            return false;
    }
}

void TSlotTile::Stopping() {
    if (Now != Phase::Running) return;
    StopAsked = true;
    btnStop->setEnabled(false);
    Show(kStoppingText, kQuietColour, DetailLabel->text());
}

void TSlotTile::Ended(core::Verdict verdict, const QString &reason, double seconds) {
    Now = Phase::Ended;
    StopAsked = false;
    Ticker->stop();
    LastVerdict = core::VerdictName(verdict);
    ElapsedLabel->setText(results::DurationText(qRound64(seconds * 1000)));
    const QString remove = "Remove the cable";
    // A verdict whose record could not be stored says so with it.
    const QString notStored = reason.isEmpty() ? QString() : reason + "\n";
    if (verdict == core::Verdict::OK) {
        Progress->setValue(Progress->maximum());
        // A pass with measurements in their marginal band says which.
        const QString marginal = Failure.MarginalText();
        Show("OK", kOkColour,
             (marginal.isEmpty() ? QString() : marginal + "\n") + notStored + remove);
    } else if (verdict == core::Verdict::NG) {
        QString why;
        // The failed item's own account (a port that would not open says
        // why), else the step it failed at.
        if (const QString failure = Failure.Text(); !failure.isEmpty()) why = failure + "\n";
        Show("NG", kNgColour, why + notStored + remove);
    } else if (verdict == core::Verdict::Cancelled) {
        Show("Stopped", kQuietColour, core::kUserCancelledText + QString("\n") + remove);
    } else {
        Show("error", kErrorColour, reason);
    }
}

void TSlotTile::Fault(const QString &reason) {
    if (Now == Phase::Running) return;
    Now = Phase::Fault;
    Progress->setValue(0);
    Show("Check fixture", kErrorColour, reason);
}

void TSlotTile::Tick() {
    // Whole seconds while the run goes (the verdict gives the tenth), each
    // shown as it begins: one wake-up a second for a running tile, none for
    // the others.
    if (Now != Phase::Running) return;
    const qint64 ms = Clock.elapsed();
    ElapsedLabel->setText(QString("%1 s").arg(ms / 1000));
    Ticker->start(int(1000 - ms % 1000));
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
    : QMainWindow(parent), Station(station), Slots(testSlots), ChildArgs(std::move(childArgs)),
      TraceTiles(traceTiles), ResultsView(std::move(resultsView)) {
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
    QMenu *configuration = Configuration1 = menuBar()->addMenu("&Configuration");
    Ports1 = configuration->addAction("Ports ...");
    connect(Ports1, &QAction::triggered, this, [this] { Ports1Click(); });
    configuration->addSeparator();
    Content1 = configuration->addAction("EEPROM Content ...");
    connect(Content1, &QAction::triggered, this, [this] { RomWriter->ShowContent(); });
    WriteEEPROMContent = configuration->addAction("Write EEPROM Content");
    WriteEEPROMContent->setCheckable(true);
    WriteEEPROMContent->setChecked(ChildArgs.contains("--write-eeprom"));
    connect(WriteEEPROMContent, &QAction::toggled, this,
            [this](bool on) { SetChildFlag("--write-eeprom", on); });
    configuration->addSeparator();
    SoundEnable1 = configuration->addAction("Sound Enable");
    SoundEnable1->setCheckable(true);
    SoundEnable1->setChecked(!ChildArgs.contains("--no-sound"));
    connect(SoundEnable1, &QAction::toggled, this,
            [this](bool on) { SetChildFlag("--no-sound", !on); });
    Profile1 = new QAction("Profile ...", this);
    Profile1->setVisible(false);
    connect(Profile1, &QAction::triggered, this, [this] { Profile1Click(); });

    // The one-pair window's EEPROM content window, a window of its own, for
    // the content every slot's run expects.
    RomWriter = new TfrmRomWriter(this);
    RomWriter->AuditLoads = true;
    connect(RomWriter->reText, &QTextEdit::textChanged, this, &TStationTiles::EepromChanged);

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
    connect(&Station, &StationSupervisor::SlotHeld, this, [this](int n, const QString &why) {
        if (auto it = Tiles.find(n); it != Tiles.end()) it->second->Held(why);
        UpdateButtons(n);
    });
    connect(&Station, &StationSupervisor::SlotStopping, this, [this](int n) {
        if (auto it = Tiles.find(n); it != Tiles.end()) it->second->Stopping();
    });
    connect(&Station, &StationSupervisor::SlotFault, this, [this](int n, const QString &reason) {
        if (auto it = Tiles.find(n); it != Tiles.end()) it->second->Fault(reason);
        UpdateButtons(n);
    });
    connect(&Station, &StationSupervisor::SlotEvent, this, [this](int n, const QJsonObject &event) {
        auto it = Tiles.find(n);
        if (it == Tiles.end()) return;
        if (it->second->Event(event) && TraceTiles)
            Station.TraceLine(n, {{"ev", "tile"}, {"of", event.value("ev")}, {"child_t", event.value("t")}});
    });
    connect(&Station, &StationSupervisor::SlotEnded, this,
            [this](int n, core::Verdict verdict, const QString &reason, double seconds) {
                if (auto it = Tiles.find(n); it != Tiles.end())
                    it->second->Ended(verdict, reason, seconds);
                UpdateButtons(n);
                if (TallyReader) TallyReader->Ask(n);
            });

    NextFrame = new QTimer(this);
    NextFrame->setSingleShot(true);
    connect(NextFrame, &QTimer::timeout, this, [this] {
        QEvent paint(QEvent::UpdateRequest);  // at once: a posted one would wake the loop again
        QCoreApplication::sendEvent(this, &paint);
    });

    if (QScreen *screen = QGuiApplication::primaryScreen()) setGeometry(screen->availableGeometry());
}

// The window is painted at most kFrameMs apart: whatever changed on the
// tiles meanwhile goes into one paint. Events come from every slot a few
// milliseconds apart; a paint (and its hand-over to the display) for each
// cost the station more than all else it does.
bool TStationTiles::event(QEvent *event) {
    if (event->type() == QEvent::UpdateRequest) {
        const qint64 since = LastPaint.isValid() ? LastPaint.elapsed() : kFrameMs;
        if (since < kFrameMs) {
            if (!NextFrame->isActive()) NextFrame->start(int(kFrameMs - since));
            return true;
        }
        LastPaint.start();
    }
    return QMainWindow::event(event);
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

void TStationTiles::SetChildOption(const QString &name, const QString &value) {
    const qsizetype at = ChildArgs.indexOf(name);
    if (at >= 0 && at + 1 < ChildArgs.size())
        ChildArgs[at + 1] = value;
    else
        ChildArgs << name << value;
    Station.SetChildArgs(ChildArgs);
}

void TStationTiles::SetProfilesFolder(const QString &folder, const QString &current, bool fixed) {
    ProfilesFolder = folder;
    ProfileFixed = fixed;
    ProfileName = current;
    if (folder.isEmpty()) return;
    Configuration1->addSeparator();
    Configuration1->addAction(Profile1);
    Profile1->setVisible(true);
}

void TStationTiles::Profile1Click() {
    TfrmProfiles list(ProfilesFolder, ProfileName, this);
    if (list.exec() != QDialog::Accepted || !list.Chosen()) return;
    const QString before = ProfileName;
    UseProfile(*list.Chosen());
    LogWindowEvent(this, ProfileChosenEvent(before.toStdString(), *list.Chosen()));
}

void TStationTiles::UseProfile(const core::Profile &profile) {
    ProfileName = QString::fromStdString(profile.name);
    // The children read the plan and the image from the profile itself; an
    // image of the content window (--eeprom-text) would stand over it.
    {
        const QSignalBlocker quiet(RomWriter->reText);
        QStringList lines;
        for (const std::string &line : core::SplitLines(profile.expectedImage))
            lines << QString::fromLatin1(line.data(), qsizetype(line.size()));
        RomWriter->SetImageText(lines.join('\n'));
    }
    const qsizetype at = ChildArgs.indexOf("--eeprom-text");
    if (at >= 0) ChildArgs.remove(at, std::min<qsizetype>(2, ChildArgs.size() - at));
    {
        const QSignalBlocker quiet(WriteEEPROMContent);
        WriteEEPROMContent->setChecked(profile.writeEeprom);
    }
    ChildArgs.removeAll("--write-eeprom");
    if (profile.writeEeprom) ChildArgs << "--write-eeprom";
    Station.SetChildArgs(ChildArgs);
    Station.SetChosenProfile(ProfileName);
    setWindowTitle(QApplication::applicationName() + " - Station - " +
                   QString::fromStdString(profile.partNumber + " rev " + profile.revision));
}

void TStationTiles::SetChildOperator(const QString &id) {
    const qsizetype at = ChildArgs.indexOf("--operator");
    if (at >= 0) ChildArgs.remove(at, std::min<qsizetype>(2, ChildArgs.size() - at));
    if (!id.isEmpty()) ChildArgs << "--operator" << id;
    Station.SetChildArgs(ChildArgs);
}

void TStationTiles::EnableScans() {
    for (const auto &[n, tile] : Tiles) {
        tile->EnableScan();
        QLineEdit *edit = tile->ScanEdit;
        connect(edit, &QLineEdit::returnPressed, this, [this, n = n, edit] {
            const QString text = edit->text().trimmed();
            edit->clear();
            if (!text.isEmpty()) Station.Scanned(n, text);
        });
    }
    // A keyboard-wedge scanner types where the focus is: the first tile's
    // field, until the operator picks another.
    if (!Tiles.empty()) Tiles.begin()->second->ScanEdit->setFocus();
}

void TStationTiles::SetChildFlag(const QString &name, bool on) {
    ChildArgs.removeAll(name);
    if (on) ChildArgs << name;
    Station.SetChildArgs(ChildArgs);
}

bool TStationTiles::LoadEepromText(QString *error) {
    const qsizetype at = ChildArgs.indexOf("--eeprom-text");
    if (at < 0 || at + 1 >= ChildArgs.size()) return true;
    // The children go on reading that file until the text is changed here.
    const QSignalBlocker quiet(RomWriter->reText);
    QString why;
    if (RomWriter->LoadFile(ChildArgs[at + 1], &why)) return true;
    *error = "--eeprom-text: " + why;
    return false;
}

// The children read the expected image from a file of their own: the lines
// the window shows, as a run of the one-pair window reads them from its
// editor, written whole before any child can read it.
void TStationTiles::EepromChanged() {
    auto fail = [this](const QString &why) {
        ShowMessage(RomWriter, QApplication::applicationName(),
                    "The EEPROM content does not reach the slots' runs: " + why, MessageKind::Error);
    };
    if (!EepromDir) {
        auto dir = std::make_unique<QTemporaryDir>();
        if (!dir->isValid()) return fail(dir->errorString());
        EepromDir = std::move(dir);
    }
    const QString path = EepromDir->filePath("eeprom.txt");
    const QByteArray text = QByteArray::fromStdString(RomWriter->ContentText());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        return fail(path + ": " + file.errorString());
    SetChildOption("--eeprom-text", path);
}

void TStationTiles::Ports1Click() {
    const qsizetype at = ChildArgs.indexOf("--config");
    if (at < 0 || at + 1 >= ChildArgs.size()) return;
    std::string why;
    std::shared_ptr<plat::Backend> ports = Station.Simulated()
                                               ? plat::MakeSimulatedCable("", &why)
                                               : plat::MakeRealBackend(plat::RealBackendConfig{});
    if (!ports) {
        ShowMessage(this, QApplication::applicationName(), QString::fromStdString(why),
                    MessageKind::Error);
        return;
    }
    TfrmSlotPorts dialog(ports, ChildArgs[at + 1], Slots, Station.Simulated(), this);
    if (dialog.exec() != QDialog::Accepted) return;
    for (const auto &[n, slot] : dialog.Saved()) {
        const SlotSettings &was = Slots.at(n);
        if (slot.device == was.device && slot.connect == was.connect) continue;
        Station.SetSlotPorts(n, slot.device, slot.connect);
    }
    Slots = dialog.Saved();
}

void TStationTiles::ShowPlanLocked(bool locked) {
    Ports1->setEnabled(!locked);
    WriteEEPROMContent->setEnabled(!locked);
    RomWriter->SetEditable(!locked);
    Profile1->setEnabled(!locked || !ProfileFixed);
}

void TStationTiles::Results1Click() {
    if (!ResultsWindow) {
        ResultsWindow = new TfrmResults(ResultsView, this);
        if (ReleaseCable) ResultsWindow->SetRelease(ReleaseCable);
    }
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

#include "moc_stationtiles.cpp"  // moc's code for the classes here, compiled with them
