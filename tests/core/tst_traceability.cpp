// The operators file and the label check: what the strict reader takes and
// refuses, who may sign in on which day, and a label's serial number
// against the cable's.
#include <QTest>
#include <cstring>

#include "label.h"
#include "operators.h"
#include "testmain.h"

Q_DECLARE_METATYPE(std::string)

class TestTraceability : public QObject {
    Q_OBJECT

  private slots:
    void operatorsFileReads() {
        std::vector<core::Operator> ops;
        std::string why;
        QVERIFY2(
            core::ParseOperators("; id,name,trained until\r\n\r\n1001, Ana Ruiz ,2027-06-30\r\n"
                                 "1002,\"Lee, Min \"\"M\"\"\"\n  ; indented comment\nx.y_z-9,Z",
                                 &ops, &why),
            why.c_str());
        const std::vector<core::Operator> expected{{"1001", "Ana Ruiz", "2027-06-30"},
                                                   {"1002", "Lee, Min \"M\"", ""},
                                                   {"x.y_z-9", "Z", ""}};
        QVERIFY(ops == expected);
        QVERIFY(core::ParseOperators("", &ops, &why));
        QVERIFY(ops.empty());
    }

    void operatorsFileRefusals_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("why");
        QTest::newRow("one field") << "1001,A\n1002"
                                   << "line 2: takes id,name or id,name,YYYY-MM-DD, got 1 field";
        QTest::newRow("four fields") << "1001,A,2027-01-01,x"
                                     << "line 1: takes id,name or id,name,YYYY-MM-DD, got 4 fields";
        QTest::newRow("twice") << "1001,A\n1001,B"
                               << "line 2: operator 1001 is listed twice";
        QTest::newRow("bad id")
            << "10 01,A"
            << "line 1: an operator id is 1 to 32 letters, digits, '.', '_' and '-', got '10 01'";
        QTest::newRow("no name") << "1001,"
                                 << "line 1: operator 1001 has no name";
        QTest::newRow("no such day")
            << "1001,A,2027-02-29"
            << "line 1: the training's last day takes YYYY-MM-DD, got '2027-02-29'";
        QTest::newRow("not a date")
            << "1001,A,30.06.2027"
            << "line 1: the training's last day takes YYYY-MM-DD, got '30.06.2027'";
        QTest::newRow("open quote") << "1001,\"A"
                                    << "line 1: a quote is not closed";
        QTest::newRow("after quote") << "1001,\"A\"B"
                                     << "line 1: text after a closing quote";
        QTest::newRow("stray quote")
            << "1001,A\"B"
            << "line 1: a quote inside a field that does not start with one";
        QTest::newRow("control") << "1001,A\x01"
                                 << "line 1: a control character";
    }
    void operatorsFileRefusals() {
        QFETCH(QString, text);
        QFETCH(QString, why);
        std::vector<core::Operator> ops{{"kept", "Kept", ""}};
        std::string reason;
        QVERIFY(!core::ParseOperators(text.toStdString(), &ops, &reason));
        QCOMPARE(QString::fromStdString(reason), why);
        QCOMPARE(ops.size(), std::size_t(1));  // untouched
    }

    // The training holds through its last day.
    void whoMaySignIn() {
        const std::vector<core::Operator> ops{{"1001", "Ana Ruiz", "2027-01-04"},
                                              {"1002", "Lee", ""}};
        std::string why;
        QVERIFY(core::CheckOperator(ops, "1001", "2027-01-04", &why));
        QCOMPARE(core::CheckOperator(ops, "1002", "2099-12-31", &why)->name, std::string("Lee"));
        QVERIFY(!core::CheckOperator(ops, "1001", "2027-01-05", &why));
        QCOMPARE(why,
                 std::string("the training of operator 1001 (Ana Ruiz) ran out on 2027-01-04"));
        QVERIFY(!core::CheckOperator(ops, "100", "2027-01-04", &why));
        QCOMPARE(why, std::string("operator 100 is not on the station's list of operators"));
    }

    void labelPatterns_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("why");  // empty: taken
        QTest::newRow("one group") << "^QX([0-9]{8})$"
                                   << "";
        QTest::newRow("non-capturing beside") << "^(?:QX|QY)(\\d{8})$"
                                              << "";
        QTest::newRow("no group") << "^QX[0-9]{8}$"
                                  << "takes a regular expression with one group for the serial "
                                     "number, got 0 groups in '^QX[0-9]{8}$'";
        QTest::newRow("two groups") << "^(QX)([0-9]{8})$"
                                    << "takes a regular expression with one group for the serial "
                                       "number, got 2 groups in '^(QX)([0-9]{8})$'";
        QTest::newRow("empty")
            << ""
            << "is empty; it takes a regular expression with one group for the serial number";
    }
    void labelPatterns() {
        QFETCH(QString, pattern);
        QFETCH(QString, why);
        std::string reason;
        QCOMPARE(core::CheckLabelPattern(pattern.toStdString(), &reason), why.isEmpty());
        QCOMPARE(QString::fromStdString(reason), why);
    }

    void brokenPatternIsNamed() {
        std::string why;
        QVERIFY(!core::CheckLabelPattern("^QX([0-9]{8}$", &why));
        QVERIFY2(QString::fromStdString(why).startsWith(
                     "is not a regular expression: '^QX([0-9]{8}$' ("),
                 why.c_str());
    }

    // The whole label must match: a partial read is scanned again.
    void labelsRead() {
        std::string serial, why;
        QVERIFY(core::ReadLabel("QX([0-9]{8})", "QX00012345", &serial, &why));
        QCOMPARE(serial, std::string("00012345"));
        QVERIFY(!core::ReadLabel("QX([0-9]{8})", "QX000123456", &serial, &why));
        QCOMPARE(
            why,
            std::string(
                "the label 'QX000123456' does not match the pattern QX([0-9]{8}); scan it again"));
        QVERIFY(
            !core::ReadLabel("QX([0-9]*)", "QX", &serial, &why));  // an empty serial reads nothing
    }

    void serialSources_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("back");  // SerialSourceText, or the refusal
        QTest::addColumn<bool>("ok");
        QTest::newRow("usb") << "usb"
                             << "usb" << true;
        QTest::newRow("eeprom") << "eeprom:16:8"
                                << "eeprom:16:8" << true;
        QTest::newRow("hex") << "eeprom:0x10:0x08"
                             << "eeprom:16:8" << true;
        QTest::newRow("to the end") << "eeprom:248:8"
                                    << "eeprom:248:8" << true;
        QTest::newRow("past the end")
            << "eeprom:250:8"
            << "the field 250:8 is not inside the EEPROM's 256 bytes" << false;
        QTest::newRow("no length") << "eeprom:16"
                                   << "takes usb or eeprom:OFFSET:LENGTH, got 'eeprom:16'" << false;
        QTest::newRow("zero length")
            << "eeprom:16:0"
            << "the field 16:0 is not inside the EEPROM's 256 bytes" << false;
        QTest::newRow("negative") << "eeprom:-1:8"
                                  << "takes usb or eeprom:OFFSET:LENGTH, got 'eeprom:-1:8'"
                                  << false;
        QTest::newRow("other") << "label"
                               << "takes usb or eeprom:OFFSET:LENGTH, got 'label'" << false;
    }
    void serialSources() {
        QFETCH(QString, text);
        QFETCH(QString, back);
        QFETCH(bool, ok);
        core::SerialSource s;
        std::string why;
        QCOMPARE(core::ParseSerialSource(text.toStdString(), 256, &s, &why), ok);
        QCOMPARE(QString::fromStdString(ok ? core::SerialSourceText(s) : why), back);
    }

    void eepromFieldAndMismatch() {
        std::uint8_t image[32];
        std::fill(std::begin(image), std::end(image), 0xFF);
        std::memcpy(image + 4, "QX12", 4);
        const core::SerialSource field{true, 4, 8};
        QCOMPARE(core::EepromSerial(image, sizeof image, field), std::string("QX12"));
        QCOMPARE(core::LabelMismatchText("QX12", "QX12", "QX12", field), std::string());
        QCOMPARE(core::LabelMismatchText("QX00012345", "QX00012345", "QX00012346", {}),
                 std::string("label QX00012345 but the chip reports QX00012346"));
        QCOMPARE(core::LabelMismatchText("L", "1", "", field),
                 std::string("label L but the EEPROM holds no serial number"));
    }
};

TEST_GUILESS_MAIN(TestTraceability)
#include "tst_traceability.moc"
