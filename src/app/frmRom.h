// The EEPROM content window: the expected 256-byte EEPROM image as
// hexadecimal text, its file, and the exchange with the cable's EEPROM
// through the driver's control device.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>

#include "serialapi.h"

class QLabel;
class QFrame;
class QPushButton;
class QTextEdit;

class TfrmRomWriter : public QWidget {
    Q_OBJECT
public:
    // Built hidden; the application's end destroys it (FormDestroy).
    explicit TfrmRomWriter(QWidget *owner = nullptr);
    ~TfrmRomWriter() override;

    // Shows the window modeless and brings it to the front.
    void ShowContent();

    // Checks and converts the editor's text, then writes the image through
    // the control device. Reports a format error in its own message box.
    void btnWriteClick(QObject *Sender);
    // Opens the control device if needed, reads the EEPROM and compares it
    // with the editor's text pair by pair.
    bool CompareWithDevice();

    bool OpenDevice();
    bool btnReadClick(QObject *Sender);
    static int HexDigitValue(unsigned char c);

    // Where "c:\eeprom.txt" lies on this machine.
    static void SetDriveCFolder(const QString &folder);
    static QString EepromFilePath();

    // Controls and state, public so the test run and tests can reach them as
    // the form's published members.
    QFrame *Bevel1 = nullptr;
    QLabel *Label1 = nullptr;
    QTextEdit *reText = nullptr;
    QPushButton *btnExit = nullptr;
    QPushButton *btnClear = nullptr;
    QPushButton *btnSave = nullptr;
    QPushButton *btnLoad = nullptr;
    std::array<std::uint8_t, 256> RomImage{};
    plat::HANDLE hDevice = 0;
    bool FirstEnter = true;
};
