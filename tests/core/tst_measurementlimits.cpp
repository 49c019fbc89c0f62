// A profile's limit texts, the names they cover and which rule judges a
// measurement, and the notes an item's reason and tool tip take.
#include <QTest>

#include "measurementlimits.h"
#include "testmain.h"

class TestMeasurementLimits : public QObject {
    Q_OBJECT
    using L = core::MeasurementLimits;
    static constexpr std::nullopt_t none = std::nullopt;

  private slots:
    void parse_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("readBack");  // or the start of the reason
        QTest::newRow("two-sided") << "0..50" << true << "0..50";
        QTest::newRow("upper band edge") << "0..50 marginal=40" << true << "0..50 marginal=40";
        QTest::newRow("upper only, one edge") << "..50 marginal=40" << true << "..50 marginal=40";
        QTest::newRow("band both ways")
            << "-1..1 marginal=-0.5..0.5" << true << "-1..1 marginal=-0.5..0.5";
        QTest::newRow("band one side") << "0..50 marginal=..40" << true << "0..50 marginal=40";
        QTest::newRow("band one side, low not 0")
            << "-1..1 marginal=..0.5" << true << "-1..1 marginal=..0.5";
        QTest::newRow("lower only") << "512.." << true << "512..";
        QTest::newRow("decimals") << "0.25..1.5" << true << "0.25..1.5";
        QTest::newRow("spaces before marginal")
            << "0..50   marginal=40" << true << "0..50 marginal=40";
        QTest::newRow("one number") << "50" << false << "a limit is written LOW..HIGH";
        QTest::newRow("no bounds") << ".." << false << "a limit needs LOW, HIGH or both";
        QTest::newRow("not a number") << "0..fifty" << false << "a limit: 'fifty' is not a number";
        QTest::newRow("reversed") << "5..1" << false << "a limit: LOW 5 is above HIGH 1";
        QTest::newRow("band reversed")
            << "0..50 marginal=40..30" << false << "marginal=: LOW 40 is above HIGH 30";
        QTest::newRow("band above") << "0..50 marginal=60" << false
                                    << "the marginal band ..60 lies outside the limit 0..50";
        QTest::newRow("band below")
            << "0..50 marginal=-1..40" << false << "the marginal band -1..40 lies outside";
        QTest::newRow("one edge, no high")
            << "0.. marginal=40" << false
            << "marginal=40 is an upper band edge, but the limit has no HIGH";
        QTest::newRow("one edge, low not 0")
            << "-1..1 marginal=0.5" << false
            << "marginal=0.5 gives one edge, but the limit's low is not 0";
        QTest::newRow("empty band") << "0..50 marginal=" << false << "marginal= needs a band";
        QTest::newRow("other words")
            << "0..50 warn=40" << false << "after LOW..HIGH only marginal=BAND may follow";
        QTest::newRow("infinite") << "0..inf" << false << "a limit: 'inf' is not a number";
    }
    void parse() {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, readBack);
        core::MeasurementLimits limits{1.0, 2.0, none, none};
        const core::MeasurementLimits before = limits;
        std::string why;
        QCOMPARE(core::ParseLimitText(text.toStdString(), &limits, &why), ok);
        if (ok) {
            QCOMPARE(QString::fromStdString(core::LimitText(limits)), readBack);
        } else {
            QVERIFY2(QString::fromStdString(why).startsWith(readBack), why.c_str());
            QCOMPARE(limits, before);  // left as it was
        }
    }

    // A single band number is the upper inner edge: a value above it passes
    // marked marginal.
    void bandEdgeMeaning() {
        L limits;
        std::string why;
        QVERIFY(core::ParseLimitText("0..50 marginal=40", &limits, &why));
        QCOMPARE(limits, (L{0.0, 50.0, none, 40.0}));
        QCOMPARE(core::JudgeMeasurement(45, limits), core::MeasurementOutcome::Marginal);
        QCOMPARE(core::JudgeMeasurement(5, limits), core::MeasurementOutcome::Passed);
    }

    void patterns_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("covers");
        QTest::newRow("exact") << "signal_latency_ms.rts"
                               << "signal_latency_ms.rts" << true;
        QTest::newRow("family") << "signal_latency_ms"
                                << "signal_latency_ms.rts" << true;
        QTest::newRow("leading segments") << "correct_bytes.9600"
                                          << "correct_bytes.9600.c2d" << true;
        QTest::newRow("not a prefix of a segment") << "correct_bytes.96"
                                                   << "correct_bytes.9600.c2d" << false;
        QTest::newRow("wildcard") << "correct_bytes.*.c2d"
                                  << "correct_bytes.8E1.c2d" << true;
        QTest::newRow("wildcard, other way") << "correct_bytes.*.c2d"
                                             << "correct_bytes.8E1.d2c" << false;
        QTest::newRow("longer than the name") << "open_ms.device.x"
                                              << "open_ms.device" << false;
        QTest::newRow("other quantity") << "open_ms"
                                        << "close_ms.device" << false;
    }
    void patterns() {
        QFETCH(QString, pattern);
        QFETCH(QString, name);
        QFETCH(bool, covers);
        QCOMPARE(core::LimitPatternMatches(pattern.toStdString(), name.toStdString()), covers);
    }

    // The most specific rule judges, whatever the order of the file.
    void mostSpecificRuleJudges() {
        const L family{0.0, 10.0, none, none}, starred{0.0, 20.0, none, none},
            exact{0.0, 30.0, none, none};
        const std::vector<core::LimitRule> rules{{"line_time_ratio.9600.c2d", exact},
                                                 {"line_time_ratio", family},
                                                 {"line_time_ratio.*.c2d", starred}};
        QCOMPARE(core::LimitsFor(rules, "line_time_ratio.9600.c2d"), std::optional<L>(exact));
        QCOMPARE(core::LimitsFor(rules, "line_time_ratio.8N1.c2d"), std::optional<L>(starred));
        QCOMPARE(core::LimitsFor(rules, "line_time_ratio.8N1.d2c"), std::optional<L>(family));
        QCOMPARE(core::LimitsFor(rules, "correct_bytes.8N1.d2c"), std::optional<L>());
        // Of two with as many segments, the one with fewer '*'.
        const std::vector<core::LimitRule> tie{{"correct_bytes.*.*", family},
                                               {"correct_bytes.*.c2d", starred}};
        QCOMPARE(core::LimitsFor(tie, "correct_bytes.9600.c2d"), std::optional<L>(starred));
    }

    void validNames_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("why");  // empty: valid
        QTest::newRow("quantity") << "eeprom_read_ms"
                                  << "";
        QTest::newRow("wildcards") << "correct_bytes.*.c2d"
                                   << "";
        QTest::newRow("frame token") << "first_wrong_byte.5N1_5.d2c"
                                     << "";
        QTest::newRow("misspelt") << "signal_latncy_ms"
                                  << "no measurement is named 'signal_latncy_ms'";
        QTest::newRow("wildcard first") << "*.c2d"
                                        << "no measurement is named '*'";
        QTest::newRow("empty segment") << "open_ms..device"
                                       << "a limit names a measurement";
        QTest::newRow("upper case quantity") << "Open_ms"
                                             << "no measurement is named 'Open_ms'";
        QTest::newRow("partial wildcard") << "correct_bytes.96*"
                                          << "a limit names a measurement";
    }
    void validNames() {
        QFETCH(QString, pattern);
        QFETCH(QString, why);
        std::string reason;
        QCOMPARE(core::ValidLimitPattern(pattern.toStdString(), &reason), why.isEmpty());
        if (!why.isEmpty())
            QVERIFY2(QString::fromStdString(reason).startsWith(why), reason.c_str());
    }

    void notes() {
        core::Measurement m{"signal_latency_ms.dtr", 61.25, "ms", L{0.0, 50.0, none, 40.0},
                            core::MeasurementOutcome::Failed};
        QCOMPARE(core::MeasurementNote(m),
                 std::string("signal_latency_ms.dtr 61.25 ms above the high limit 50"));
        m.value = -2;
        QCOMPARE(core::MeasurementNote(m),
                 std::string("signal_latency_ms.dtr -2 ms below the low limit 0"));
        m.value = 44.1;
        m.outcome = core::MeasurementOutcome::Marginal;
        QCOMPARE(
            core::MeasurementNote(m),
            std::string("signal_latency_ms.dtr 44.1 ms in the marginal band (0..50 marginal=40)"));
        QCOMPARE(core::ValueText(-0.00001), std::string("0"));
        QCOMPARE(core::ValueText(14397), std::string("14397"));
    }
};

TEST_APPLESS_MAIN(TestMeasurementLimits)
#include "tst_measurementlimits.moc"
