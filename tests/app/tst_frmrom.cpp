// The EEPROM content window: its form, the editor's typing rules, the file
// buttons, and the write and the compare against the simulated cable.
#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextLayout>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appmessages.h"
#include "auditlog.h"
#include "backend.h"
#include "frmRom.h"
#include "recorder.h"
#include "serialapi.h"
#include "simcable.h"
#include "testmain.h"

namespace {

// Becomes the application name in initTestCase. fileErrors expects it as the caption of the file
// messages, while the format error in writeFormatError carries the caption "ERROR".
const char kTitle[] = "QX-7140 Cable Test";
// With the escapes resolved the string is \\.\USBCOM-1. The tests open it themselves, next to
// whatever handle the form holds at that moment.
const char kControlDevice[] = "\\\\.\\USBCOM-1";
// Both helpers below send this request with two zero input bytes and a 256-byte output buffer, the
// size of one Image.
constexpr plat::DWORD kReadCode = 0x0022202C;

using Image = std::array<std::uint8_t, 256>;

// A plain std::array starts with indeterminate bytes, so fill() has to run before the image is
// read or copied.
Image Filled(std::uint8_t value) {
    Image image;
    image.fill(value);
    return image;
}

// Readable form of an image for QCOMPARE.
QByteArray Hex(const Image &image) {
    // Separated pairs let a failed comparison show which byte differs. The digits come out in
    // lower case, so these strings are compared with other Hex results and not with editor text.
    return QByteArray(reinterpret_cast<const char *>(image.data()), 256).toHex(' ');
}

// The EEPROM as the cable holds it, read through a handle of the test's own.
std::optional<Image> DeviceEeprom() {
    // A separate open leaves form->hDevice alone, so the tests can look at the EEPROM between two
    // steps of the form without changing what they check about its handle.
    const plat::HANDLE h = plat::CreateFileA(kControlDevice);
    if (h == plat::INVALID_HANDLE_VALUE) return std::nullopt;
    Image out{};
    const std::uint8_t in[2] = {0, 0};
    plat::DWORD returned = 0;
    const bool ok = plat::DeviceIoControl(h, kReadCode, in, 2, out.data(), 256, &returned);
    plat::CloseHandle(h);
    // The handle is already closed here, so a failed read leaks nothing. A failed open and a
    // failed read both give nullopt, and callers that use value() directly then get an exception
    // instead of a wrong image.
    if (!ok) return std::nullopt;
    return out;
}

// True when a read through `h` succeeds, i.e. `h` is an open control device
// (on a cable whose reads work).
bool ReadsThrough(plat::HANDLE h) {
    // The bytes read are thrown away. Tests call this with a handle the form held earlier, to
    // prove that the form has closed it and not merely zeroed its own copy.
    Image out{};
    const std::uint8_t in[2] = {0, 0};
    plat::DWORD returned = 0;
    return plat::DeviceIoControl(h, kReadCode, in, 2, out.data(), 256, &returned);
}

// `count` pairs in one line, pair k holding value(k), each followed by a space.
template <class Value>
QString Pairs(int count, Value value) {
    // Pairs(3, k -> k) gives "00 01 02 ": three characters a pair, with a space after the last one
    // too. Values are cut to their low byte and padded to two digits, so the length is exactly 3 *
    // count, which lastOfAllPairsDiffers counts on.
    QString text;
    for (int k = 0; k < count; ++k)
        text += QStringLiteral("%1 ").arg(value(k) & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
    return text;
}

// One call of the message sink, kept in the order the calls arrive.
struct Message {
    QString caption;
    QString text;
};

}  // namespace

class TestFrmRom : public QObject {
    Q_OBJECT

    std::unique_ptr<TfrmRomWriter> form;
    // Stands in for the form's drive C, so saving and loading stay inside a folder that is deleted
    // after the test.
    std::unique_ptr<QTemporaryDir> driveC;
    // Filled by the sink from initTestCase and emptied in init(). Tests that expect silence check
    // that it is still empty.
    std::vector<Message> messages;
    // Has to be read before the first init(), which replaces the folder for the whole process.
    // defaultDriveC could not see the built-in path afterwards.
    QString defaultPath;


    // Goes past the typing rules: no key events are involved, so lower case and line breaks reach
    // the editor unchanged.
    void SetText(const QString &text) { form->reText->setPlainText(text); }

    // Key presses and focus changes need an active window, so tests that type or click wait here
    // first. The result is false if the window does not become active within Qt's default timeout.
    bool ShowActive() {
        form->ShowContent();
        return QTest::qWaitForWindowActive(form.get());
    }

    // A click into the editor that puts the caret before character `position`.
    void ClickAt(int position, Qt::KeyboardModifiers modifiers = {}) {
        // A QTextEdit receives its mouse events on the viewport, and CaretPoint gives viewport
        // coordinates to match.
        QTest::mouseClick(form->reText->viewport(), Qt::LeftButton, modifiers,
                          CaretPoint(position));
    }
    QPoint CaretPoint(int position) const {
        // A cursor of its own on the same document: moving it leaves the editor's visible caret
        // and selection where they are. The position must exist in the text and be scrolled into
        // view for a click there to land.
        QTextCursor cursor(form->reText->document());
        cursor.setPosition(position);
        return form->reText->cursorRect(cursor).center();
    }

    // Used as the failure text of the checks for silence, so an unexpected message shows up in the
    // log as "caption: text".
    QString MessageList() const {
        QStringList list;
        for (const Message &m : messages) list << m.caption + QStringLiteral(": ") + m.text;
        return list.join(QStringLiteral(" | "));
    }

  private slots:
    void initTestCase() {
        // As the program's entry point sets them up.
        QApplication::setApplicationName(QString::fromLatin1(kTitle));
        // Affects only which font is drawn. QFont::family() goes on returning the requested name,
        // which is why formControls can still compare with "MS Sans Serif".
        QFont::insertSubstitution(QStringLiteral("MS Sans Serif"),
                                  QStringLiteral("Liberation Sans"));
        defaultPath = TfrmRomWriter::EepromFilePath();
        // Installed once for the whole run. It captures this test object, which outlives all the
        // tests, and it collects messages where a dialog would stop the run waiting for a click.
        SetMessageSink([this](const QString &caption, const QString &text) {
            messages.push_back({caption, text});
        });
    }

    void init() {
        messages.clear();
        // A new cable for each test keeps earlier writes out. The tests that expect no write
        // compare the whole EEPROM with 0xFF, and a leftover image would fail them. Tests that
        // need a fault install another cable over this one before the form opens the device.
        INSTALL_SIMULATED_CABLE("");
        driveC = std::make_unique<QTemporaryDir>();
        QVERIFY(driveC->isValid());
        // The folder is a static setting and outlasts the form. Tests such as defaultDriveC change
        // it without putting it back, so it is set again here each time.
        TfrmRomWriter::SetDriveCFolder(driveC->path());
        form = std::make_unique<TfrmRomWriter>();
    }

    void cleanup() {
        // The form goes first, so its device handle is closed before the next init() replaces the
        // cable, and the folder is removed last. A test that has already reset the form does no
        // harm, since resetting an empty pointer does nothing.
        form.reset();
        driveC.reset();
    }

    // ---- Form ----------------------------------------------------------------

    void formControls_data() {
        // Geometry is relative to the form, as x, y, width and height. An "&" in a caption marks
        // the shortcut letter and is part of what text() returns.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("pixels");
        const QString sans = QStringLiteral("MS Sans Serif");
        QTest::newRow("Label1") << "Label1" << QRect(8, 12, 89, 13) << "EEPROM Content:" << sans
                                << 11;
        QTest::newRow("Bevel1") << "Bevel1" << QRect(8, 32, 377, 173) << "" << sans << 11;
        // The editor sits 8 pixels inside Bevel1 on all sides: 8 + 8 = 16, 32 + 8 = 40, 377 - 16 =
        // 361 and 173 - 16 = 157. Moving or resizing one means changing the other.
        QTest::newRow("reText") << "reText" << QRect(16, 40, 361, 157) << ""
                                << "Courier New" << 12;
        QTest::newRow("btnSave") << "btnSave" << QRect(392, 32, 57, 33) << "&Save" << sans << 13;
        QTest::newRow("btnLoad") << "btnLoad" << QRect(392, 79, 57, 33) << "&Load" << sans << 13;
        QTest::newRow("btnClear") << "btnClear" << QRect(392, 125, 57, 33) << "&Clear" << sans
                                  << 13;
        QTest::newRow("btnExit") << "btnExit" << QRect(392, 172, 57, 33) << "&OK" << sans << 13;
    }

    void formControls() {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        QFETCH(QString, family);
        QFETCH(int, pixels);
        // Ties the names in the table to the form's public members. at() throws for a name that is
        // missing here, so a new table row needs an entry too.
        const std::map<QString, QWidget *> members = {
            {"Label1", form->Label1},   {"Bevel1", form->Bevel1},   {"reText", form->reText},
            {"btnSave", form->btnSave}, {"btnLoad", form->btnLoad}, {"btnClear", form->btnClear},
            {"btnExit", form->btnExit},
        };
        QWidget *w = members.at(name);
        QVERIFY(w);
        // findChild searches by object name, so this fails if the member and the widget of that
        // name are not the same object.
        QCOMPARE(form->findChild<QWidget *>(name), w);
        QCOMPARE(w->parentWidget(), form.get());
        if (qobject_cast<QLabel *>(w)) {
            // A label grows with its caption, from its designed place and size.
            QCOMPARE(w->pos(), geometry.topLeft());
            QVERIFY(w->width() >= geometry.width());
            QCOMPARE(w->height(), geometry.height());
        } else {
            QCOMPARE(w->geometry(), geometry);
        }
        // A widget that is neither a label nor a button gives null in both casts, so the caption
        // column is not compared for it.
        if (auto *label = qobject_cast<QLabel *>(w)) QCOMPARE(label->text(), caption);
        if (auto *button = qobject_cast<QPushButton *>(w)) QCOMPARE(button->text(), caption);
        QCOMPARE(w->font().family(), family);
        QCOMPARE(w->font().pixelSize(), pixels);
        QVERIFY(!w->font().bold());
        QVERIFY(!w->font().italic());
    }

    void formWindow() {
        QCOMPARE(form->windowTitle(), QStringLiteral("EEPROM Content"));
        QVERIFY(form->isWindow());
        QCOMPARE(form->parentWidget(), nullptr);
        QVERIFY(!form->isVisible());
        QCOMPARE(form->size(), QSize(455, 212));
        QCOMPARE(form->minimumSize(), QSize(455, 212));
        QCOMPARE(form->maximumSize(), QSize(455, 212));
        const Qt::WindowFlags flags = form->windowFlags();
        QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(!flags.testFlag(Qt::WindowSystemMenuHint));
        QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QCOMPARE(form->font().family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(form->font().pixelSize(), 11);

        QTextEdit *editor = form->reText;
        QVERIFY(!editor->acceptRichText());
        QCOMPARE(editor->palette().color(QPalette::Text), QColor(0, 128, 128));
        QCOMPARE(editor->lineWrapMode(), QTextEdit::WidgetWidth);
        QCOMPARE(editor->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        QCOMPARE(editor->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        QCOMPARE(editor->focusPolicy(), Qt::ClickFocus);
        QVERIFY(editor->toPlainText().isEmpty());
        QVERIFY(!editor->overwriteMode());

        QCOMPARE(Hex(form->RomImage), Hex(Filled(0)));
        QCOMPARE(form->hDevice, plat::HANDLE{0});
        QVERIFY(form->FirstEnter);

        // Shown centred on the screen.
        QVERIFY(ShowActive());
        const QPoint centre = form->screen()->availableGeometry().center();
        const QPoint shown = form->frameGeometry().center();
        QVERIFY2((shown - centre).manhattanLength() <= 2,
                 qPrintable(QStringLiteral("window centre %1,%2, screen centre %3,%4")
                                .arg(shown.x())
                                .arg(shown.y())
                                .arg(centre.x())
                                .arg(centre.y())));
    }

    // The bevel is a raised box: a 1-pixel light edge at its top and left, a
    // dark one at its bottom and right, and the window's face just inside.
    void bevelIsRaisedBox() {
        QVERIFY(ShowActive());
        const QImage image = form->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect r = form->Bevel1->geometry();
        const QColor light = form->palette().color(QPalette::Light);
        const QColor dark = form->palette().color(QPalette::Dark);
        const QColor face = form->palette().color(QPalette::Window);
        QVERIFY(light != face && dark != face);
        QStringList wrong;
        auto expect = [&](const char *edge, QPoint p, const QColor &colour) {
            if (image.pixel(p) != colour.rgb())
                wrong << QStringLiteral("%1 at %2,%3 is %4, not %5")
                             .arg(QLatin1String(edge))
                             .arg(p.x())
                             .arg(p.y())
                             .arg(image.pixelColor(p).name(), colour.name());
        };
        // Along each edge, clear of the corners; the inner ring stops short
        // of the editor, 8 pixels in.
        for (int x = r.left() + 2; x <= r.right() - 2; x += 7) {
            expect("top", {x, r.top()}, light);
            expect("bottom", {x, r.bottom()}, dark);
            expect("inside top", {x, r.top() + 1}, face);
            expect("inside bottom", {x, r.bottom() - 1}, face);
        }
        for (int y = r.top() + 2; y <= r.bottom() - 2; y += 7) {
            expect("left", {r.left(), y}, light);
            expect("right", {r.right(), y}, dark);
            expect("inside left", {r.left() + 1, y}, face);
            expect("inside right", {r.right() - 1, y}, face);
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.mid(0, 6).join(QStringLiteral("; "))));
    }

    void tabOrderSkipsEditor() {
        QVERIFY(ShowActive());
        QCOMPARE(QApplication::focusWidget(), form->btnExit);
        // The window opens with the focus on btnExit, and the fourth Tab comes back to it, so the
        // four buttons form a closed ring without the editor.
        const std::vector<QWidget *> expected = {form->btnClear, form->btnSave, form->btnLoad,
                                                 form->btnExit};
        for (QWidget *next : expected) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
    }

    void ownerTakesWindowAlong() {
        auto *owner = new QWidget;
        // A second window is made here because form belongs to a unique_ptr, and an owner that
        // deleted it as well would free it twice. The window reports no parent widget and yet must
        // go with its owner; the QPointer turns null once that has happened.
        QPointer<TfrmRomWriter> window = new TfrmRomWriter(owner);
        QVERIFY(window->isWindow());
        QCOMPARE(window->parentWidget(), nullptr);
        delete owner;
        QVERIFY(window.isNull());
    }

    void okHidesAndKeepsText() {
        // The text is set before the first showing, so the test covers one whole cycle of show,
        // hide and show on the same form object.
        SetText(QStringLiteral("00 11 22"));
        QVERIFY(ShowActive());
        QTest::mouseClick(form->btnExit, Qt::LeftButton);
        QVERIFY(!form->isVisible());
        QVERIFY(ShowActive());
        QCOMPARE(form->reText->toPlainText(), QStringLiteral("00 11 22"));
    }

    // A focused button is pressed by Enter (main keyboard or keypad) as by the
    // space bar.
    void keysPressFocusedButton_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
        QTest::newRow("space") << int(Qt::Key_Space) << int(Qt::NoModifier);
    }

    void keysPressFocusedButton() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        SetText(QStringLiteral("12 34"));
        QVERIFY(ShowActive());
        form->btnClear->setFocus();
        QTest::keyClick(form->btnClear, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QVERIFY(form->reText->toPlainText().isEmpty());
        QVERIFY(form->isVisible());
        form->btnExit->setFocus();
        QTest::keyClick(form->btnExit, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QVERIFY(!form->isVisible());
    }

    void hexDigitValue() {
        QCOMPARE(TfrmRomWriter::HexDigitValue('7'), 7);
        QCOMPARE(TfrmRomWriter::HexDigitValue('f'), 15);
        // A result outside 0 to 15 marks a character that is no hex digit. The expected numbers
        // fit the offset that takes 'A' (65) to 10: 'G' gives 71 - 55 = 16, and a carriage return
        // gives 13 - 55 = -42.
        QCOMPARE(TfrmRomWriter::HexDigitValue('G'), 16);
        QCOMPARE(TfrmRomWriter::HexDigitValue('\r'), -42);
    }

    // ---- Editor --------------------------------------------------------------

    void overwriteFromFirstEntry() {
        SetText(QStringLiteral("00 11"));
        QVERIFY(ShowActive());
        // Showing the window does not enter the editor, so insert mode is still on. The click
        // below is the first entry and switches it to overwrite.
        QVERIFY(!form->reText->overwriteMode());

        ClickAt(0);
        QVERIFY(form->reText->hasFocus());
        QVERIFY(!form->FirstEnter);
        QVERIFY(form->reText->overwriteMode());
        QTest::keyClick(form->reText, '5');
        QCOMPARE(form->reText->toPlainText(), QStringLiteral("50 11"));

        // Insert switches to insert mode; leaving and entering again keeps it.
        QTest::keyClick(form->reText, Qt::Key_Insert);
        QVERIFY(!form->reText->overwriteMode());
        // Taking the focus away makes the next click a new entry. With FirstEnter already cleared,
        // that entry must leave the chosen mode alone.
        form->btnSave->setFocus();
        QVERIFY(!form->reText->hasFocus());
        ClickAt(3);
        QVERIFY(form->reText->hasFocus());
        QVERIFY(!form->reText->overwriteMode());
        QTest::keyClick(form->reText, '7');
        // In insert mode the 7 goes in before position 3 and pushes "11" to the right, so the text
        // grows by one character.
        QCOMPARE(form->reText->toPlainText(), QStringLiteral("50 711"));

        // Insert again: overwrite mode, which also survives a new entry.
        QTest::keyClick(form->reText, Qt::Key_Insert);
        form->btnSave->setFocus();
        // Position 4 of "50 711" is the first 1 after the 7. Overwriting it gives "50 791" with
        // the length unchanged.
        ClickAt(4);
        QVERIFY(form->reText->overwriteMode());
        QTest::keyClick(form->reText, '9');
        QCOMPARE(form->reText->toPlainText(), QStringLiteral("50 791"));

        // Shift+Insert is paste, not a mode switch.
        QApplication::clipboard()->setText(QStringLiteral("x"));
        // Only the mode is checked. An Insert handler that ignored the modifiers would have
        // switched overwrite off here.
        QTest::keyClick(form->reText, Qt::Key_Insert, Qt::ShiftModifier);
        QVERIFY(form->reText->overwriteMode());
    }

    void typedLettersUpperCased_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a") << "a"
                           << "A";
        QTest::newRow("hex pairs") << "ab 0f e1"
                                   << "AB 0F E1";
        QTest::newRow("whole alphabet") << "abcdefghijklmnopqrstuvwxyz"
                                        << "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        QTest::newRow("upper case and marks") << "AZ,;{}"
                                              << "AZ,;{}";
        // These letters are written as UTF-8 bytes and must stay in lower case: the conversion
        // covers a to z, not all that QChar::toUpper could change.
        QTest::newRow("letters beyond a-z")
            << QString::fromUtf8("\xc3\xa4\xc3\xb6") << QString::fromUtf8("\xc3\xa4\xc3\xb6");
    }

    // The key code comes from the upper case character while the text of the event keeps the typed
    // one, so the editor has to do the conversion itself. The text is empty, so overwrite mode has
    // nothing to replace and the characters are appended.
    void typedLettersUpperCased() {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QVERIFY(ShowActive());
        ClickAt(0);
        // Each character as a key press carrying it, as a keyboard sends it.
        for (const QChar c : typed)
            QTest::sendKeyEvent(QTest::Click, form->reText, Qt::Key(c.toUpper().unicode()),
                                QString(c), Qt::NoModifier);
        QCOMPARE(form->reText->toPlainText(), shown);
    }

    // Pasting brings in text without a key press for each character, so the upper-casing does not
    // apply. Lower case pairs are still valid, as lowerCaseComparesLikeUpperCase shows.
    void pastedTextKeepsCase() {
        QVERIFY(ShowActive());
        ClickAt(0);
        QApplication::clipboard()->setText(QStringLiteral("ab cd"));
        QTest::keyClick(form->reText, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(form->reText->toPlainText(), QStringLiteral("ab cd"));
    }

    // The expected caret is the lower end of the range the action covers, whatever its direction.
    // Shift+End covers 3 to 8 and gives 3, dragging from 7 to 1 gives 1, and a double click at 4
    // takes the word "11" and gives 3.
    void selectionCollapses_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("caret");
        // The caret starts before "11" (position 3) of "00 11 22".
        QTest::newRow("shift+right") << "shift+right" << 3;
        QTest::newRow("shift+left") << "shift+left" << 2;
        QTest::newRow("shift+end") << "shift+end" << 3;
        QTest::newRow("select all") << "ctrl+a" << 0;
        QTest::newRow("drag right") << "drag 3-7" << 3;
        QTest::newRow("drag left") << "drag 7-1" << 1;
        QTest::newRow("shift+click") << "shift+click 6" << 3;
        QTest::newRow("double click") << "double click 4" << 3;
    }

    void selectionCollapses() {
        QFETCH(QString, action);
        QFETCH(int, caret);
        SetText(QStringLiteral("00 11 22"));
        QVERIFY(ShowActive());
        ClickAt(3);
        QWidget *viewport = form->reText->viewport();
        // Created after the first click, so it counts just what the action causes. Without it an
        // action that did nothing would pass in rows such as shift+right, where the caret is
        // expected to stay at 3.
        QSignalSpy changes(form->reText, &QTextEdit::selectionChanged);

        if (action == "shift+right") {
            QTest::keyClick(form->reText, Qt::Key_Right, Qt::ShiftModifier);
        } else if (action == "shift+left") {
            QTest::keyClick(form->reText, Qt::Key_Left, Qt::ShiftModifier);
        } else if (action == "shift+end") {
            QTest::keyClick(form->reText, Qt::Key_End, Qt::ShiftModifier);
        } else if (action == "ctrl+a") {
            QTest::keyClick(form->reText, Qt::Key_A, Qt::ControlModifier);
        } else if (action.startsWith("drag")) {
            // mid(5) drops "drag ", so "drag 3-7" leaves "3-7" and the two ends 3 and 7. The move
            // is made in four quarter steps, the last of which lands exactly on the end point.
            const QStringList ends = action.mid(5).split('-');
            const QPoint from = CaretPoint(ends[0].toInt());
            const QPoint to = CaretPoint(ends[1].toInt());
            QTest::mousePress(viewport, Qt::LeftButton, {}, from);
            for (int step = 1; step <= 4; ++step)
                QTest::mouseMove(viewport, from + (to - from) * step / 4);
            QTest::mouseRelease(viewport, Qt::LeftButton, {}, to);
        } else if (action.startsWith("shift+click")) {
            // The part after the first space is the position: "shift+click 6" gives 6. The double
            // click name holds one more space, so its position is section 2.
            ClickAt(action.section(' ', 1).toInt(), Qt::ShiftModifier);
        } else if (action.startsWith("double click")) {
            QTest::mouseDClick(viewport, Qt::LeftButton, {},
                               CaretPoint(action.section(' ', 2).toInt()));
        }

        // Something was selected on the way, and nothing stays selected.
        QVERIFY(changes.count() > 0);
        QVERIFY(!form->reText->textCursor().hasSelection());
        QCOMPARE(form->reText->textCursor().position(), caret);
        // A typed character replaces the one after the caret.
        QTest::keyClick(form->reText, '9');
        // The click at the start was the first entry, so overwrite mode is on and the length must
        // not change. A space is replaced like any other character: caret 2 gives "00911 22".
        QString expected = QStringLiteral("00 11 22");
        expected[caret] = QLatin1Char('9');
        QCOMPARE(form->reText->toPlainText(), expected);
    }

    void enterDoesNotBreakLine_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
        QTest::newRow("Shift+Return") << int(Qt::Key_Return) << int(Qt::ShiftModifier);
    }

    void enterDoesNotBreakLine() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        SetText(QStringLiteral("00 11"));
        QVERIFY(ShowActive());
        ClickAt(2);
        QTest::keyClick(form->reText, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // Both checks are needed. Shift+Return in a plain QTextEdit inserts a line separator
        // inside the same block, so the block count stays 1 and only the text comparison would
        // notice it.
        QCOMPARE(form->reText->document()->blockCount(), 1);
        QCOMPARE(form->reText->toPlainText(), QStringLiteral("00 11"));
    }

    // ---- File ----------------------------------------------------------------

    void defaultDriveC() {
        QCOMPARE(defaultPath, QDir::homePath() + QStringLiteral("/cabletest/c/eeprom.txt"));
        // The folder need not exist, since only the path is put together and no file is opened.
        TfrmRomWriter::SetDriveCFolder(QStringLiteral("/srv/station-4/c"));
        QCOMPARE(TfrmRomWriter::EepromFilePath(), QStringLiteral("/srv/station-4/c/eeprom.txt"));
    }

    void saveClearLoadRoundTrip() {
        // Real lines only: the long third line is wrapped on screen but is one
        // line in the file. Lower case and a Latin-1 letter stay as they are.
        const QString longLine = Pairs(40, [](int k) { return k; });
        const QString text = QStringLiteral("00 11 \nab cd \u00e9\n") + longLine;
        SetText(text);
        QVERIFY(ShowActive());
        // Makes sure the long line really is wrapped. Otherwise the file comparison below would
        // prove nothing about display wraps.
        QVERIFY(form->reText->document()->lastBlock().layout()->lineCount() > 1);
        // A recognisable value, compared again after the save and the clear, shows that these
        // buttons work on the text and leave the image alone.
        form->RomImage = Filled(0x5A);

        const QString path = TfrmRomWriter::EepromFilePath();
        {
            // Saving over an existing file must replace it; appending would leave this line in
            // front and fail the comparison. The inner scope closes the file before the form
            // writes to it.
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("old content that is longer than nothing\r\n");
        }
        QTest::mouseClick(form->btnSave, Qt::LeftButton);
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // Each line break becomes CR LF, but nothing is added after the last line, unlike
        // ContentText, which ends that line with CR LF too. The accented letter is the single
        // Latin-1 byte E9.
        QCOMPARE(saved.readAll(), QByteArray("00 11 \r\nab cd \xe9\r\n") + longLine.toLatin1());

        QTest::mouseClick(form->btnClear, Qt::LeftButton);
        QVERIFY(form->reText->toPlainText().isEmpty());
        QCOMPARE(form->ContentText(), std::string());
        QCOMPARE(Hex(form->RomImage), Hex(Filled(0x5A)));
        QCOMPARE(form->hDevice, plat::HANDLE{0});

        QTest::mouseClick(form->btnLoad, Qt::LeftButton);
        QCOMPARE(form->reText->toPlainText(), text);
        QVERIFY2(messages.empty(), qPrintable(MessageList()));
    }

    void loadTakesFileAsItIs() {
        QFile file(TfrmRomWriter::EepromFilePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // CR LF and a bare LF each load as one line break, the empty line survives, and the break
        // at the end leaves an empty last line. The file is closed before the click so that its
        // bytes are on disk when the form reads them.
        file.write("ab cd \r\n\r\nef 0a\n12\r\n");
        file.close();
        SetText(QStringLiteral("FF FF FF"));
        QTest::mouseClick(form->btnLoad, Qt::LeftButton);
        QCOMPARE(form->reText->toPlainText(), QStringLiteral("ab cd \n\nef 0a\n12\n"));
        QVERIFY2(messages.empty(), qPrintable(MessageList()));
    }

    // Where the loads are audited, a Load is an event with the SHA-256 of the
    // image before and after (as the run compares it); a failed store of it
    // is said in a message box on the shown window.
    void loadIsAnAuditEvent() {
        const QString db = driveC->filePath("events.db");
        results::RecorderConfig config;
        QString error;
        QVERIFY(results::RecorderConfig::Resolve("sqlite:" + db, {}, &config, &error));
        run::SetAuditContext({config, "bench-2", 0, {}});
        form->AuditLoads = true;
        QFile file(TfrmRomWriter::EepromFilePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("01 02\r\n");
        file.close();
        form->SetImageText(QStringLiteral("FF FF"));
        QVERIFY(ShowActive());
        QTest::mouseClick(form->btnLoad, Qt::LeftButton);
        QVERIFY2(messages.empty(), qPrintable(MessageList()));
        auto sha = [](const char *text) {
            return QString(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
        };
        results::Location where;
        where.kind = results::Location::Sqlite;
        where.path = db;
        {
            auto read = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error);
            QVERIFY2(read, qPrintable(error));
            std::vector<results::StoredEvent> events;
            QVERIFY2(read->ListEvents({}, &events, &error), qPrintable(error));
            QCOMPARE(events.size(), std::size_t(1));
            const core::AuditEvent &e = events[0].event;
            QCOMPARE(e.kind, core::AuditKind::ImageLoaded);
            QCOMPARE(QString::fromStdString(e.oldValue), sha("FF FF\r\n"));
            QCOMPARE(QString::fromStdString(e.newValue), sha("01 02\r\n"));
            QCOMPARE(QString::fromStdString(e.station), QString("bench-2"));
            QCOMPARE(QString::fromStdString(e.detail), TfrmRomWriter::EepromFilePath());
        }
        // A results file that cannot be written: the load stands, the
        // failure is said.
        QVERIFY(QDir().mkpath(driveC->filePath("folder.db")));
        QVERIFY(results::RecorderConfig::Resolve("sqlite:" + driveC->filePath("folder.db"), {},
                                                 &config, &error));
        run::SetAuditContext({config, "bench-2", 0, {}});
        QTest::mouseClick(form->btnLoad, Qt::LeftButton);
        run::SetAuditContext({});
        QCOMPARE(messages.size(), std::size_t(1));
        QVERIFY2(messages[0].text.startsWith("audit event image-loaded not stored: "),
                 qPrintable(MessageList()));
    }

    // Where the loads are audited, an edit is an event once it ends (the
    // window hidden, a load over it) with the SHA-256 of the image the trail
    // knew and of the edited one; an image the program puts in (a profile's)
    // and an edit undone before it ends are none.
    void editIsAnAuditEventWhenItEnds() {
        results::RecorderConfig config;
        QString error;
        QVERIFY(results::RecorderConfig::Resolve("sqlite:" + driveC->filePath("edits.db"), {},
                                                 &config, &error));
        run::SetAuditContext({config, "bench-2", 0, {}});
        form->AuditLoads = true;
        auto sha = [](const char *text) {
            return QString(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex())
                .toStdString();
        };
        auto events = [&] {
            results::Location where;
            where.kind = results::Location::Sqlite;
            where.path = config.localPath;
            std::vector<results::StoredEvent> list;
            QString why;
            if (auto read =
                    results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &why))
                read->ListEvents({}, &list, &why);
            return list;
        };
        form->SetImageText(QStringLiteral("01 02"));  // a profile's: no event
        QVERIFY(ShowActive());
        ClickAt(5);
        QTest::keyClicks(form->reText, " 03");
        QVERIFY(events().empty());  // still editing
        QTest::mouseClick(form->btnExit, Qt::LeftButton);
        std::vector<results::StoredEvent> list = events();
        QCOMPARE(list.size(), std::size_t(1));
        QCOMPARE(list[0].event.kind, core::AuditKind::ImageEdited);
        QCOMPARE(list[0].event.oldValue, sha("01 02\r\n"));
        QCOMPARE(list[0].event.newValue, sha("01 02 03\r\n"));

        // Typed and taken back: the image is the one the trail knows.
        QVERIFY(ShowActive());
        ClickAt(8);
        QTest::keyClick(form->reText, Qt::Key_Backspace);
        QTest::keyClicks(form->reText, "3");
        form->hide();
        QCOMPARE(events().size(), std::size_t(1));

        // Cleared, then a load over it: the edit first, then the load from
        // the cleared image.
        QFile file(TfrmRomWriter::EepromFilePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("0A\r\n");
        file.close();
        QVERIFY(ShowActive());
        QTest::mouseClick(form->btnClear, Qt::LeftButton);
        QTest::mouseClick(form->btnLoad, Qt::LeftButton);
        form->hide();
        run::SetAuditContext({});
        list = events();
        QCOMPARE(list.size(), std::size_t(3));
        QCOMPARE(list[1].event.kind, core::AuditKind::ImageEdited);
        QCOMPARE(list[1].event.oldValue, sha("01 02 03\r\n"));
        QCOMPARE(list[1].event.newValue, std::string());  // no image
        QCOMPARE(list[2].event.kind, core::AuditKind::ImageLoaded);
        QCOMPARE(list[2].event.oldValue, std::string());
        QCOMPARE(list[2].event.newValue, sha("0A\r\n"));
        QVERIFY2(messages.empty(), qPrintable(MessageList()));
    }

    void fileErrors_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("folder");  // below the temporary folder
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("reason");  // errno of the system's reason on the second line
        QTest::newRow("save, folder under a plain file") << "save"
                                                         << "plain/c"
                                                         << "Cannot create file %1" << ENOTDIR;
        QTest::newRow("save, target is a folder") << "save"
                                                  << "taken"
                                                  << "Cannot create file %1" << EISDIR;
        QTest::newRow("load, no file") << "load"
                                       << "empty"
                                       << "Cannot open file %1" << ENOENT;
        QTest::newRow("load, target is a folder") << "load"
                                                  << "taken"
                                                  << "Cannot open file %1" << EISDIR;
    }

    void fileErrors() {
        QFETCH(QString, button);
        QFETCH(QString, folder);
        QFETCH(QString, message);
        QFETCH(int, reason);
        const QDir base(driveC->path());
        {
            QFile plain(base.filePath(QStringLiteral("plain")));
            QVERIFY(plain.open(QIODevice::WriteOnly));
        }
        QVERIFY(base.mkpath(QStringLiteral("empty")));
        QVERIFY(base.mkpath(QStringLiteral("taken/eeprom.txt")));
        TfrmRomWriter::SetDriveCFolder(base.filePath(folder));
        const QString path = TfrmRomWriter::EepromFilePath();
        SetText(QStringLiteral("12 34\n56"));

        QTest::mouseClick(button == "save" ? form->btnSave : form->btnLoad, Qt::LeftButton);

        QCOMPARE(messages.size(), std::size_t{1});
        QCOMPARE(messages[0].caption, QString::fromLatin1(kTitle));
        QCOMPARE(messages[0].text.section(QLatin1Char('\n'), 0, 0), message.arg(path));
        // The second line gives only the system's reason, not the path again.
        QCOMPARE(messages[0].text.section(QLatin1Char('\n'), 1),
                 QString::fromLocal8Bit(std::strerror(reason)));
        QCOMPARE(form->reText->toPlainText(), QStringLiteral("12 34\n56"));
        QVERIFY(!QFileInfo(path).isFile());
    }

    // ---- Content text --------------------------------------------------------

    void contentTextLines_data() {
        // Each line ends in CR LF, including the last, except that an empty last line adds
        // nothing. So "00 " with a break after it gives one CR LF, two bare breaks give two, and
        // an empty editor gives no bytes.
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << "" << QByteArray();
        QTest::newRow("one line") << "00 11" << QByteArray("00 11\r\n");
        QTest::newRow("two lines") << "00 \n11 " << QByteArray("00 \r\n11 \r\n");
        QTest::newRow("empty middle line") << "00 \n\n11" << QByteArray("00 \r\n\r\n11\r\n");
        QTest::newRow("empty last line") << "00 \n" << QByteArray("00 \r\n");
        QTest::newRow("only line breaks") << "\n\n" << QByteArray("\r\n\r\n");
    }

    void contentTextLines() {
        QFETCH(QString, editor);
        QFETCH(QByteArray, content);
        SetText(editor);
        QCOMPARE(QByteArray::fromStdString(form->ContentText()), content);
    }

    void contentTextFollowsDisplayWraps() {
        // 200 pairs in one line wrap on screen, into more lines than the editor
        // shows at once (so the vertical scroll bar takes its share of the
        // width); the write and the compare see a CR LF at each wrap, before
        // and after the window was first shown.
        const QString line = Pairs(200, [](int k) { return k; });
        SetText(line);
        const QByteArray hidden = QByteArray::fromStdString(form->ContentText());
        QVERIFY(ShowActive());
        const QByteArray shown = QByteArray::fromStdString(form->ContentText());
        QCOMPARE(hidden, shown);

        // chopped(2) removes the final CR LF so that split() does not return an extra empty entry.
        // Splitting at LF leaves a CR on all entries but the last, and the loop takes it off.
        const QList<QByteArray> lines = shown.chopped(2).split('\n');
        QCOMPARE(lines.size(), form->reText->document()->firstBlock().layout()->lineCount());
        QVERIFY(form->reText->verticalScrollBar()->isVisible());
        QByteArray joined;
        const QFontMetrics metrics(form->reText->font());
        for (QByteArray displayLine : lines) {
            if (displayLine.endsWith('\r')) displayLine.chop(1);
            // Trimmed because the space at a wrap may hang past the right edge without being
            // drawn; the visible pairs are what must fit.
            QVERIFY(metrics.horizontalAdvance(QString::fromLatin1(displayLine).trimmed()) <=
                    form->reText->viewport()->width());
            joined += displayLine;
        }
        // Putting the pieces together again gives the original 600 characters, so the wraps added
        // CR LF and neither lost nor doubled a space.
        QCOMPARE(joined, line.toLatin1());

        // The wraps fall between pairs, so the write takes all 200 bytes.
        form->btnWriteClick(form.get());
        QVERIFY2(messages.empty(), qPrintable(MessageList()));
        const std::optional<Image> eeprom = DeviceEeprom();
        QVERIFY(eeprom);
        // Bytes 200 to 255 are expected as 0 and not as the 0xFF of the unwritten EEPROM: the
        // write sends the whole image, and a new form's RomImage is zeroed.
        Image expected = Filled(0);
        for (int k = 0; k < 200; ++k) expected[k] = std::uint8_t(k);
        QCOMPARE(Hex(*eeprom), Hex(expected));
    }

    // ---- Write ---------------------------------------------------------------

    void writeEmptyTextDoesNothing() {
        // 0x12 differs from both the initial 0 and the EEPROM's 0xFF, so a change to the image in
        // either direction would show.
        form->RomImage = Filled(0x12);
        form->btnWriteClick(form.get());
        QVERIFY2(messages.empty(), qPrintable(MessageList()));
        QCOMPARE(form->hDevice, plat::HANDLE{0});
        QCOMPARE(Hex(form->RomImage), Hex(Filled(0x12)));
        const std::optional<Image> eeprom = DeviceEeprom();
        QVERIFY(eeprom);
        QCOMPARE(Hex(*eeprom), Hex(Filled(0xFF)));
    }

    void writeFormatError_data() {
        QTest::addColumn<QString>("text");
        // A pair in front of a line break needs its space. The last pair of the text does not:
        // writeThenCompare writes "00 11 22" without an error.
        QTest::newRow("no separator before a line break") << "00 11\n22 33";
        QTest::newRow("single digit") << "0 12";
        QTest::newRow("space in the second digit") << "00 1 22";
        // One pair more than the image holds. Exactly 256 pairs are accepted, as
        // lastOfAllPairsDiffers shows.
        QTest::newRow("257 pairs") << Pairs(257, [](int) { return 0; });
    }

    void writeFormatError() {
        QFETCH(QString, text);
        SetText(text);
        form->RomImage = Filled(0x12);
        form->btnWriteClick(form.get());
        QCOMPARE(messages.size(), std::size_t{1});
        QCOMPARE(messages[0].caption, QStringLiteral("ERROR"));
        QCOMPARE(messages[0].text, QStringLiteral("EEPROM Data format error!"));
        // The image must stay untouched even where the text begins with valid pairs, as in "00 11"
        // before the break. The form therefore may not store pairs in RomImage until the whole
        // text has been accepted.
        QCOMPARE(Hex(form->RomImage), Hex(Filled(0x12)));
        QCOMPARE(form->hDevice, plat::HANDLE{0});
        const std::optional<Image> eeprom = DeviceEeprom();
        QVERIFY(eeprom);
        QCOMPARE(Hex(*eeprom), Hex(Filled(0xFF)));
    }

    void writeThenCompare_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<bool>("stored");      // the cable keeps what was written
        QTest::addColumn<bool>("deviceHeld");  // after the write
        QTest::newRow("good cable") << "" << true << true;
        QTest::newRow("no control device") << "no-control-device" << false << false;
        QTest::newRow("write refused") << "eeprom-write=fail" << false << true;
        QTest::newRow("write ignored") << "eeprom-write=ignore" << false << true;
    }

    void writeThenCompare() {
        QFETCH(QString, switches);
        QFETCH(bool, stored);
        QFETCH(bool, deviceHeld);
        // Installed before the form's first device access. The form has no handle yet, so the
        // write opens this cable and not the one from init().
        INSTALL_SIMULATED_CABLE(switches.toStdString());
        SetText(QStringLiteral("00 11 22"));
        // Byte 5 lies beyond the three pairs of the text, so it shows whether the write keeps or
        // clears the rest of the image.
        form->RomImage[5] = 0x55;

        form->btnWriteClick(form.get());
        // Holds for the failing rows too: a missing device or a refused write gives no message,
        // and the failure comes to light in CompareWithDevice.
        QVERIFY2(messages.empty(), qPrintable(MessageList()));
        // The pairs fill the image from byte 0; the rest keeps its content.
        Image image = Filled(0);
        image[1] = 0x11;
        image[2] = 0x22;
        image[5] = 0x55;
        QCOMPARE(Hex(form->RomImage), Hex(image));
        QCOMPARE(form->hDevice != 0, deviceHeld);
        const plat::HANDLE written = form->hDevice;
        if (stored) QCOMPARE(Hex(DeviceEeprom().value()), Hex(image));

        // The read-back passes only where the cable stored the image; a pass
        // gives the device back.
        QCOMPARE(form->CompareWithDevice(), stored);
        // With a good cable the handle is given back, so this expects none. A refused or ignored
        // write keeps the device open after the failed compare, and without a control device there
        // was no handle to keep.
        QCOMPARE(form->hDevice != 0, !stored && deviceHeld);
        if (deviceHeld && !stored) QCOMPARE(form->hDevice, written);
        if (stored) QVERIFY(!ReadsThrough(written));
        QVERIFY2(messages.empty(), qPrintable(MessageList()));
    }

    // ---- Compare -------------------------------------------------------------

    void compareFaults_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("deviceHeld");
        QTest::addColumn<QByteArray>("image");  // RomImage afterwards; it starts all 0xFF
        const QByteArray unchanged = Hex(Filled(0xFF));
        // The expected image after a short read: bytes 0 to 99 come from the EEPROM and the rest
        // are 0, although RomImage held 0xFF before. Old content must not survive behind a short
        // read, where it could match the text.
        Image shortRead = Filled(0);
        for (int k = 0; k < 100; ++k) shortRead[k] = 0xFF;
        const QString allFF = Pairs(256, [](int) { return 0xFF; });

        QTest::newRow("no control device") << "no-control-device"
                                           << "FF" << false << false << unchanged;
        // RomImage would match the text, but the read was refused.
        QTest::newRow("read refused") << "eeprom-read=fail"
                                      << "FF" << false << true << unchanged;
        QTest::newRow("short read, pairs within")
            << "eeprom-read=short:100" << Pairs(100, [](int) { return 0xFF; }) << true << false
            << Hex(shortRead);
        // The 101st pair is checked against byte 100, the first one the short read did not
        // deliver. It is 0 and the text says FF, so the compare fails and keeps the device.
        QTest::newRow("short read, pair beyond")
            << "eeprom-read=short:100" << Pairs(101, [](int) { return 0xFF; }) << false << true
            << Hex(shortRead);
        QTest::newRow("all 256 pairs") << "" << allFF << true << false << unchanged;
        // The text from Pairs already ends in a space, so the added FF is a well-formed 257th pair
        // and the failure is due to the count alone.
        QTest::newRow("257 pairs") << "" << allFF + "FF" << false << true << unchanged;
        QTest::newRow("malformed text, no message") << ""
                                                    << "F F" << false << true << unchanged;
        QTest::newRow("lower case") << ""
                                    << "ff ff" << true << false << unchanged;
    }

    void compareFaults() {
        QFETCH(QString, switches);
        QFETCH(QString, text);
        QFETCH(bool, result);
        QFETCH(bool, deviceHeld);
        QFETCH(QByteArray, image);
        INSTALL_SIMULATED_CABLE(switches.toStdString());
        SetText(text);
        form->RomImage = Filled(0xFF);
        QCOMPARE(form->CompareWithDevice(), result);
        // In this table the handle is released where the compare passes and kept where it fails
        // with the device present.
        QCOMPARE(form->hDevice != 0, deviceHeld);
        QCOMPARE(Hex(form->RomImage), image);
        QVERIFY2(messages.empty(), qPrintable(MessageList()));
    }

    void emptyTextCompare_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<bool>("result");
        QTest::newRow("device there") << "" << true;
        QTest::newRow("no device") << "no-control-device" << false;
    }

    // The editor is left as init() made it, so there is nothing to compare, and the result depends
    // on whether the device can be reached.
    void emptyTextCompare() {
        QFETCH(QString, switches);
        QFETCH(bool, result);
        INSTALL_SIMULATED_CABLE(switches.toStdString());
        QCOMPARE(form->CompareWithDevice(), result);
        // An empty text keeps the device open for the next request.
        QCOMPARE(form->hDevice != 0, result);
    }

    void differenceKeepsDeviceForNextWrite() {
        SetText(QStringLiteral("00 "));
        // The unwritten EEPROM reads 0xFF, so "00 " differs in its first byte.
        QVERIFY(!form->CompareWithDevice());
        const plat::HANDLE held = form->hDevice;
        QVERIFY(held != 0);
        form->btnWriteClick(form.get());
        // The write must go through the handle the failed compare left open. A second open would
        // lose track of the first handle and leave it unclosed.
        QCOMPARE(form->hDevice, held);
        QCOMPARE(DeviceEeprom().value()[0], std::uint8_t{0x00});
        QVERIFY(form->CompareWithDevice());
        QCOMPARE(form->hDevice, plat::HANDLE{0});
        QVERIFY(!ReadsThrough(held));
    }

    void matchingComparesReopen() {
        // Matches the unwritten EEPROM, so no write is needed and the handle is opened by the
        // compare alone.
        SetText(QStringLiteral("FF FF"));
        // The second compare starts with no handle: it passes only by opening
        // the device again.
        for (int run = 0; run < 2; ++run) {
            QVERIFY(form->CompareWithDevice());
            QCOMPARE(form->hDevice, plat::HANDLE{0});
        }
    }

    void lastOfAllPairsDiffers() {
        const QString text = Pairs(256, [](int k) { return k; });
        SetText(text);
        form->btnWriteClick(form.get());
        QString wrong = text;
        // The text is 768 characters long, so the last pair FF stands at 765 and 766 with its
        // space at 767. Replacing two characters from 765 changes just the pair for byte 255.
        wrong.replace(wrong.size() - 3, 2, QStringLiteral("FE"));
        SetText(wrong);
        QVERIFY(!form->CompareWithDevice());
        QVERIFY(form->hDevice != 0);
        // The original text passes again, which shows that the one changed pair caused the
        // failure, and that a compare after a failed one works with the device still held.
        SetText(text);
        QVERIFY(form->CompareWithDevice());
        QCOMPARE(form->hDevice, plat::HANDLE{0});
    }

    void lowerCaseComparesLikeUpperCase() {
        SetText(QStringLiteral("AB CD EF 0A"));
        form->btnWriteClick(form.get());
        SetText(QStringLiteral("ab cd ef 0a"));
        QVERIFY(form->CompareWithDevice());
    }

    void destructionClosesDevice() {
        SetText(QStringLiteral("12 "));
        form->btnWriteClick(form.get());
        const plat::HANDLE held = form->hDevice;
        // Shows that the handle is live first. Without this the last check would also pass for a
        // handle that had not worked at all.
        QVERIFY(ReadsThrough(held));
        form.reset();
        QVERIFY(!ReadsThrough(held));
    }

    // ---- Looks ---------------------------------------------------------------

    void renderedWindow() {
        // The second line holds the 20 pairs 20 to 33 in hexadecimal, so the picture shows a full
        // row of text and a second one.
        SetText(QStringLiteral("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF \n") +
                Pairs(20, [](int k) { return 0x20 + k; }));
        QVERIFY(ShowActive());
        const QImage image = form->grab().toImage();
        QCOMPARE(image.size(), QSize(455, 212));
        // Saved in the system's temporary folder and not in driveC, which cleanup() deletes, so
        // the picture can be looked at after the run.
        const QString png = QDir::temp().filePath(QStringLiteral("frmrom.png"));
        QVERIFY(image.save(png));
        qInfo("window rendered to %s", qPrintable(png));

        // Every caption fits its control whole.
        const QFontMetrics labelMetrics(form->Label1->font());
        QVERIFY(labelMetrics.horizontalAdvance(form->Label1->text()) <= form->Label1->width());
        for (QPushButton *button : {form->btnSave, form->btnLoad, form->btnClear, form->btnExit}) {
            const QFontMetrics metrics(button->font());
            // The "&" is not drawn as a character, so it must not count towards the width.
            const int textWidth = metrics.horizontalAdvance(QString(button->text()).remove('&'));
            // Eight pixels are kept for the button's border, which leaves 57 - 8 = 49 for the
            // width of a caption and 33 - 8 = 25 for its height.
            QVERIFY2(textWidth + 8 <= button->width(), qPrintable(button->text()));
            QVERIFY2(metrics.height() + 8 <= button->height(), qPrintable(button->text()));
        }

        // The editor's text is drawn in teal.
        const QRect editor = form->reText->geometry();
        int teal = 0;
        for (int y = editor.top(); y <= editor.bottom(); ++y)
            for (int x = editor.left(); x <= editor.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Pure teal (0, 128, 128) passes with red 0, green 128 and a difference of 0.
                // White fails on red and black on green, so background and black text are not
                // counted. The margins allow for smoothed letter edges.
                if (c.red() < 60 && c.green() > 70 && qAbs(c.green() - c.blue()) < 20) ++teal;
            }
        QVERIFY(teal > 50);
    }
};

TEST_MAIN(TestFrmRom)
#include "tst_frmrom.moc"
