// Placeholder while the forwarding tests are written.
#include <QtTest>
class Forward : public QObject {
    Q_OBJECT
  private slots:
    void none() {}
};
QTEST_GUILESS_MAIN(Forward)
#include "tst_forward.moc"
