// A measurement judged against its limits and marginal band.
#include <QTest>

#include "measurement.h"
#include "testmain.h"

Q_DECLARE_METATYPE(core::MeasurementOutcome)

class TestMeasurement : public QObject {
    Q_OBJECT
    using Outcome = core::MeasurementOutcome;

  private slots:
    void judge_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("withLimits");
        QTest::addColumn<Outcome>("expected");
        // Limits 0..50 with a marginal band above 40 (marginalHigh = 40).
        QTest::newRow("no limits") << 1e9 << false << Outcome::NotJudged;
        QTest::newRow("inside") << 12.0 << true << Outcome::Passed;
        QTest::newRow("on the low limit") << 0.0 << true << Outcome::Passed;
        QTest::newRow("on the marginal edge") << 40.0 << true << Outcome::Passed;
        QTest::newRow("in the band") << 40.5 << true << Outcome::Marginal;
        QTest::newRow("on the high limit") << 50.0 << true << Outcome::Marginal;
        QTest::newRow("above") << 50.01 << true << Outcome::Failed;
        QTest::newRow("below") << -0.1 << true << Outcome::Failed;
    }
    void judge() {
        QFETCH(double, value);
        QFETCH(bool, withLimits);
        QFETCH(Outcome, expected);
        std::optional<core::MeasurementLimits> limits;
        if (withLimits) limits = core::MeasurementLimits{0.0, 50.0, std::nullopt, 40.0};
        QCOMPARE(core::JudgeMeasurement(value, limits), expected);
    }

    void oneSidedLimit() {
        const core::MeasurementLimits atLeast{500.0, std::nullopt, std::nullopt, std::nullopt};
        QCOMPARE(core::JudgeMeasurement(1e12, atLeast), Outcome::Passed);
        QCOMPARE(core::JudgeMeasurement(499, atLeast), Outcome::Failed);
    }

    void outcomeNamesRoundTrip() {
        for (auto o : {Outcome::NotJudged, Outcome::Passed, Outcome::Marginal, Outcome::Failed}) {
            Outcome back = Outcome::Failed == o ? Outcome::Passed : Outcome::Failed;
            QVERIFY(core::ParseMeasurementOutcome(core::MeasurementOutcomeName(o), &back));
            QCOMPARE(back, o);
        }
        Outcome unchanged = Outcome::Passed;
        QVERIFY(!core::ParseMeasurementOutcome("fine", &unchanged));
        QCOMPARE(unchanged, Outcome::Passed);
    }
};

TEST_APPLESS_MAIN(TestMeasurement)
#include "tst_measurement.moc"
