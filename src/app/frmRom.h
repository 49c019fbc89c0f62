// The EEPROM content window: the expected 256-byte EEPROM image as
// hexadecimal text, its file, and the exchange with the cable's EEPROM
// through the driver's control device.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <string>

#include "eepromcontent.h"

class QLabel;
class QFrame;
class QKeyEvent;
class QPushButton;
class QTextEdit;

// The window is the run's expected image: its text, and the control device
// it writes and compares through (engine::TEepromContent).
class TfrmRomWriter : public QWidget, public engine::TEepromContent {
    Q_OBJECT
  public:
    // Built hidden, as a top-level window of its own (never a child of
    // `owner`). When an owner is given, the window is destroyed together with
    // it; otherwise whoever created it destroys it at the application's end.
    // Destruction closes a held control device (FormDestroy).
    explicit TfrmRomWriter(QWidget *owner = nullptr);
    ~TfrmRomWriter() override;

    // Shows the window modeless and brings it to the front.
    void ShowContent();

    // Checks and converts the editor's text, then writes the image through
    // the control device. Reports a format error in its own message box.
    void btnWriteClick(QObject *Sender);
    // Reads the EEPROM into RomImage (ReadEeprom).
    bool btnReadClick(QObject *Sender);
    static int HexDigitValue(unsigned char c);

    // Where "c:\eeprom.txt" lies on this machine: <folder>/eeprom.txt, with
    // $HOME/cabletest/c as the folder until one is set.
    static void SetDriveCFolder(const QString &folder);
    static QString EepromFilePath();

    // The text the write and the compare read: the editor's lines as they are
    // shown (a long line wrapped for display counts as several), each followed
    // by CR LF, in 8-bit characters.
    std::string ContentText() const override;

    // The buttons' handlers.
    void btnExitClick();
    void btnClearClick();
    void btnSaveClick();
    void btnLoadClick();
    // Puts the text file at `path` into the editor as "&Load" does; on failure
    // leaves the editor as it was and gives the system's reason.
    bool LoadFile(const QString &path, QString *reason);
    // A locked station's content cannot be edited, cleared or loaded; it
    // can still be seen and saved.
    void SetEditable(bool on);
    // Whether a load and an edit are events of the audit trail (the window
    // whose text is the run's expected image).
    bool AuditLoads = false;
    // The image put in by the program (a profile's), which the trail knows
    // from the profile's own event: not an edit.
    void SetImageText(const QString &text);
    // An edit (typing, Clear) is an event once it ends: the window hidden,
    // a load over it, or a run about to judge against it, which calls this.
    // Old and new SHA-256 of the content text; nothing when the image is
    // what the trail last knew.
    void NoteEdits();

    // Controls and state, public so the test run and tests can reach them as
    // the form's published members.
    QFrame *Bevel1 = nullptr;
    QLabel *Label1 = nullptr;
    QTextEdit *reText = nullptr;
    QPushButton *btnExit = nullptr;
    QPushButton *btnClear = nullptr;
    QPushButton *btnSave = nullptr;
    QPushButton *btnLoad = nullptr;
    // RomImage and hDevice are the content's (engine::TEepromContent).
    bool FirstEnter = true;

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

  private:
    void BuildForm();
    // The editor's handlers: focus entry, a key press before the editor takes
    // it (true when the key was dealt with here), and a selection change.
    void reTextEnter();
    bool reTextKeyPress(QKeyEvent *event);
    void reTextSelectionChange();
    // The editor's lines as stored in the file: its paragraphs, not the
    // display wraps.
    std::string FileText() const;
    std::string AuditedImage;  // the SHA-256 the trail last knew (empty: no image)
};
