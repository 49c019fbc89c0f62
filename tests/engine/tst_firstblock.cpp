// The first loopback block after program start, as it goes over the wire.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include "backend.h"
#include "eepromcontent.h"
#include "simcable.h"
#include "testmain.h"
#include "testrun.h"

class TestFirstBlock : public QObject {
    Q_OBJECT
  private slots:
    void firstBlockBytesAndDirections() {
        QTemporaryDir dir;
        const QString capture = dir.filePath("wire.jsonl");
        INSTALL_SIMULATED_CABLE(("line=instant,capture=" + capture).toStdString());
        engine::TFixedContent content;
        engine::TTestRun form(content);
        QVERIFY(form.CheckPortOpen());
        form.SetPortTimeouts(form.hConnectPort);
        form.SetPortTimeouts(form.hDevicePort);
        QVERIFY(form.TransferBlock(0));
        QVERIFY(form.TransferBlock(1));
        QVERIFY(form.TxBlock.empty() && form.RxBlock.empty());  // released after each transfer
        QVERIFY(form.CheckPortClose());

        QFile file(capture);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        const auto first = QJsonDocument::fromJson(lines[0]).object();
        const auto second = QJsonDocument::fromJson(lines[1]).object();
        QCOMPARE(first["from"].toString(), QString("COM1"));
        QCOMPARE(first["to"].toString(), QString("COM3"));
        QCOMPARE(second["from"].toString(), QString("COM3"));
        const QByteArray block = QByteArray::fromHex(first["hex"].toString().toLatin1());
        QCOMPARE(block.size(), 512);
        const QByteArray expected("\x82\xe6\x42\x88\xcd\xbb\x0f\xa4",
                                  8);  // 130 230 66 136 205 187 15 164
        QCOMPARE(block.left(8), expected);
        // The second block continues the sequence: no draw is used twice.
        QVERIFY(QByteArray::fromHex(second["hex"].toString().toLatin1()) != block);
    }
};

TEST_GUILESS_MAIN(TestFirstBlock)
#include "tst_firstblock.moc"
