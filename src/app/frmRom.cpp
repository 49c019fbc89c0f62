#include "frmRom.h"

#include <QAbstractTextDocumentLayout>
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <utility>
#include <vector>

#include "appmessages.h"
#include "auditlog.h"
#include "auditwindow.h"
#include "eepromtext.h"
#include "formbits.h"
#include "testplan.h"
#include "textfile.h"

namespace {

// Client area of the window, in pixels.
constexpr int kClientWidth = 455;
constexpr int kClientHeight = 212;

// The editor's text colour (teal).
const QColor kTextColour(0, 128, 128);

QString &DriveCFolder() {
    static QString folder = QDir(QDir::homePath()).filePath(QStringLiteral("cabletest/c"));
    return folder;
}

std::string ToEightBit(const QString &text) {
    return text.toLatin1().toStdString();
}

// A file error goes out as the application's standard error report: the
// program's title as caption, the message and, on a second line, the reason
// the system gave. The file layer's line reads "<what> <path>: <reason>"; the
// first line already names the file, so only the reason is kept (a system
// message holds no ": ", a path may).
void ReportFileError(QWidget *parent, const QString &message, const std::string &reason) {
    QString text = message;
    const std::size_t colon = reason.rfind(": ");
    const std::string system = colon == std::string::npos ? reason : reason.substr(colon + 2);
    if (!system.empty()) text += QLatin1Char('\n') + QString::fromLocal8Bit(system);
    ShowMessage(parent, QGuiApplication::applicationDisplayName(), text, MessageKind::Error);
}

}  // namespace

TfrmRomWriter::TfrmRomWriter(QWidget *owner)
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::MSWindowsFixedSizeDialogHint) {
    BuildForm();
    hDevice = 0;
    FirstEnter = true;
    RomImage.fill(0);
    // The window stays a top-level window of its own; the owner only decides
    // when it goes.
    if (owner) connect(owner, &QObject::destroyed, this, [this] { delete this; });
}

// FormDestroy: gives back the control device if a handle is still held.
TfrmRomWriter::~TfrmRomWriter() {
    // The editor is destroyed after this body; its last events and signals
    // must not reach a window that is half gone.
    reText->removeEventFilter(this);
    disconnect(reText, nullptr, this, nullptr);
    // A last edit is noted by the program before it ends, not by the hide
    // of a window half gone.
    AuditLoads = false;
    CloseDevice();
}

void TfrmRomWriter::BuildForm() {
    setObjectName(QStringLiteral("frmRomWriter"));
    setWindowTitle(QStringLiteral("EEPROM Content"));
    setFixedSize(kClientWidth, kClientHeight);
    setFont(FormFont(11));

    Label1 = new QLabel(QStringLiteral("EEPROM Content:"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 12, 89, 13);
    // The label sizes itself to its caption, never below its designed size:
    // the face that stands in for the form's font runs a few pixels wider.
    Label1->resize(Label1->sizeHint().expandedTo(Label1->size()));

    // The bevel is created before the editor so that it lies beneath it.
    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    // A raised box: one light pixel at the top and left, one dark pixel at
    // the bottom and right (Qt's raised Box is a two-pixel bump instead).
    Bevel1->setFrameShape(QFrame::Panel);
    Bevel1->setFrameShadow(QFrame::Raised);
    Bevel1->setLineWidth(1);
    Bevel1->setGeometry(8, 32, 377, 173);

    reText = new QTextEdit(this);
    reText->setObjectName(QStringLiteral("reText"));
    reText->setGeometry(16, 40, 361, 157);
    reText->setAcceptRichText(false);
    QFont editorFont(QStringLiteral("Courier New"));
    editorFont.setStyleHint(QFont::TypeWriter);
    editorFont.setPixelSize(12);
    reText->setFont(editorFont);
    QPalette editorPalette = reText->palette();
    editorPalette.setColor(QPalette::Text, kTextColour);
    reText->setPalette(editorPalette);
    reText->setLineWrapMode(QTextEdit::WidgetWidth);
    reText->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    reText->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    reText->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tabbing skips the editor; the operator clicks into it.
    reText->setFocusPolicy(Qt::ClickFocus);
    reText->setTabChangesFocus(true);
    reText->installEventFilter(this);
    connect(reText, &QTextEdit::selectionChanged, this, &TfrmRomWriter::reTextSelectionChange);

    // Created in tab order: OK, Clear, Save, Load.
    const QFont buttonFont = FormFont(13);
    auto makeButton = [&](const char *name, const char *caption, int top) {
        auto *button = new QPushButton(QString::fromLatin1(caption), this);
        button->setObjectName(QString::fromLatin1(name));
        button->setFont(buttonFont);
        button->setGeometry(392, top, 57, 33);
        // Enter presses the focused button, as the space bar does.
        button->setAutoDefault(true);
        return button;
    };
    btnExit = makeButton("btnExit", "&OK", 172);
    btnClear = makeButton("btnClear", "&Clear", 125);
    btnSave = makeButton("btnSave", "&Save", 32);
    btnLoad = makeButton("btnLoad", "&Load", 79);
    setTabOrder(btnExit, btnClear);
    setTabOrder(btnClear, btnSave);
    setTabOrder(btnSave, btnLoad);

    connect(btnExit, &QPushButton::clicked, this, &TfrmRomWriter::btnExitClick);
    connect(btnClear, &QPushButton::clicked, this, &TfrmRomWriter::btnClearClick);
    connect(btnSave, &QPushButton::clicked, this, &TfrmRomWriter::btnSaveClick);
    connect(btnLoad, &QPushButton::clicked, this, &TfrmRomWriter::btnLoadClick);
}

void TfrmRomWriter::ShowContent() {
    show();
    raise();
    activateWindow();
}

void TfrmRomWriter::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) NoteEdits();
}

void TfrmRomWriter::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    // Centred on the screen each time it is shown.
    if (QScreen *where = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(where->availableGeometry().center());
        move(frame.topLeft());
    }
}

// ---- Drive C ---------------------------------------------------------------

void TfrmRomWriter::SetDriveCFolder(const QString &folder) {
    DriveCFolder() = folder;
}

QString TfrmRomWriter::EepromFilePath() {
    return QDir(DriveCFolder()).filePath(QStringLiteral("eeprom.txt"));
}

// ---- Buttons ---------------------------------------------------------------

void TfrmRomWriter::btnExitClick() {
    hide();
}

void TfrmRomWriter::btnClearClick() {
    reText->clear();
}

void TfrmRomWriter::btnSaveClick() {
    const QString path = EepromFilePath();
    std::string reason;
    if (!core::SaveTextFile(QFile::encodeName(path).toStdString(), FileText(), &reason))
        ReportFileError(this, QStringLiteral("Cannot create file %1").arg(path), reason);
}

void TfrmRomWriter::btnLoadClick() {
    const QString path = EepromFilePath();
    QString reason;
    if (!LoadFile(path, &reason))
        ReportFileError(this, QStringLiteral("Cannot open file %1").arg(path),
                        reason.toStdString());
}

bool TfrmRomWriter::LoadFile(const QString &path, QString *reason) {
    std::string bytes;
    std::string why;
    if (!core::LoadTextFile(QFile::encodeName(path).toStdString(), &bytes, &why)) {
        if (reason) *reason = QString::fromLocal8Bit(why);
        return false;
    }
    QStringList lines;
    for (const std::string &line : core::SplitLines(bytes))
        lines << QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
    NoteEdits();
    const std::string before = AuditLoads ? run::ImageSha256(ContentText()) : std::string();
    reText->setPlainText(lines.join(QLatin1Char('\n')));
    AuditedImage = run::ImageSha256(ContentText());
    if (AuditLoads)
        LogWindowEvent(this, MakeAuditEvent(core::AuditKind::ImageLoaded, before, AuditedImage,
                                            QFile::encodeName(path).toStdString()));
    return true;
}

void TfrmRomWriter::SetImageText(const QString &text) {
    NoteEdits();
    reText->setPlainText(text);
    AuditedImage = run::ImageSha256(ContentText());
}

void TfrmRomWriter::NoteEdits() {
    if (!AuditLoads) return;
    const std::string now = run::ImageSha256(ContentText());
    if (now == AuditedImage) return;
    const std::string before = std::exchange(AuditedImage, now);
    LogWindowEvent(this, MakeAuditEvent(core::AuditKind::ImageEdited, before, now));
}

// ---- Editor ----------------------------------------------------------------

bool TfrmRomWriter::eventFilter(QObject *watched, QEvent *event) {
    if (watched == reText) {
        if (event->type() == QEvent::FocusIn) {
            reTextEnter();
        } else if (event->type() == QEvent::KeyPress) {
            if (reTextKeyPress(static_cast<QKeyEvent *>(event))) return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmRomWriter::SetEditable(bool on) {
    reText->setReadOnly(!on);
    btnClear->setEnabled(on);
    btnLoad->setEnabled(on);
}

void TfrmRomWriter::reTextEnter() {
    // The editor is meant for typing over the text already there: overwrite
    // mode from the first entry on. Later entries leave the mode as the
    // operator's Insert key set it.
    if (!FirstEnter) return;
    reText->setOverwriteMode(true);
    FirstEnter = false;
}

bool TfrmRomWriter::reTextKeyPress(QKeyEvent *event) {
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter never breaks a line, with or without Shift.
            return true;
        case Qt::Key_Insert:
            // Shift+Insert and Ctrl+Insert stay paste and copy.
            if (modifiers != Qt::NoModifier) return false;
            reText->setOverwriteMode(!reText->overwriteMode());
            return true;
        default:
            break;
    }

    // Typed letters a to z go in as A to Z; every other character as typed.
    QString text = event->text();
    bool changed = false;
    for (QChar &c : text) {
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) {
            c = QChar(c.unicode() - 'a' + 'A');
            changed = true;
        }
    }
    if (!changed) return false;
    QKeyEvent upper(event->type(), event->key(), event->modifiers(), event->nativeScanCode(),
                    event->nativeVirtualKey(), event->nativeModifiers(), text,
                    event->isAutoRepeat(), event->count());
    QCoreApplication::sendEvent(reText, &upper);
    event->setAccepted(upper.isAccepted());
    return true;
}

void TfrmRomWriter::reTextSelectionChange() {
    // No range stays selected: the selection collapses to a caret at its
    // lower end, so a typed character overwrites from there.
    QTextCursor cursor = reText->textCursor();
    if (!cursor.hasSelection()) return;
    cursor.setPosition(cursor.selectionStart());
    reText->setTextCursor(cursor);
}

// ---- Content text ----------------------------------------------------------

std::string TfrmRomWriter::FileText() const {
    std::vector<std::string> lines;
    const QTextDocument *document = reText->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        lines.push_back(ToEightBit(block.text()));
    return core::JoinLines(lines);
}

std::string TfrmRomWriter::ContentText() const {
    // A window that was never shown has not laid out its editor: the viewport
    // has no size yet and the text is not wrapped. Place the viewport and the
    // scroll bars now and wrap the text to the viewport's width, as showing
    // the window would: the lines must be those the window shows.
    if (reText->testAttribute(Qt::WA_PendingResizeEvent)) {
        reText->ensurePolished();
        QResizeEvent resize(reText->size(), reText->size());
        QCoreApplication::sendEvent(reText, &resize);
        const int width = reText->viewport()->width();
        if (reText->document()->textWidth() != width) reText->document()->setTextWidth(width);
    }
    QTextDocument *document = reText->document();
    // Asking for the size finishes a layout that is still under way.
    document->documentLayout()->documentSize();

    std::vector<std::string> lines;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        const QTextLayout *layout = block.layout();
        if (layout == nullptr || layout->lineCount() == 0) {
            lines.push_back(ToEightBit(text));
            continue;
        }
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            lines.push_back(ToEightBit(text.mid(line.textStart(), line.textLength())));
        }
    }
    return core::ContentText(lines);
}

// ---- Device ----------------------------------------------------------------

int TfrmRomWriter::HexDigitValue(unsigned char c) {
    return core::HexDigitValue(c);
}

bool TfrmRomWriter::btnReadClick(QObject * /*Sender*/) {
    return ReadEeprom();
}

void TfrmRomWriter::btnWriteClick(QObject * /*Sender*/) {
    if (WriteContent() == TWrite::FormatError)
        ShowMessage(this, core::kEepromFormatErrorCaption, core::kEepromFormatErrorText,
                    MessageKind::Plain);
}

#include "moc_frmRom.cpp"  // moc's code for the classes here, compiled with them
