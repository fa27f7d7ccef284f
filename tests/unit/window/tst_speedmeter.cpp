#include "speedmeter.h"

#include <QtTest>

#include <utility>

using Samples = QList<std::pair<qint64, qint64>>;
Q_DECLARE_METATYPE(Samples)

class tst_SpeedMeter : public QObject
{
    Q_OBJECT

private slots:
    void speed_data();
    void speed();
    void clearStartsAgain();
};

namespace {

// A steady run of bytesPerSecond, sampled every 50 ms from the start for the given time.
Samples steady(qint64 bytesPerSecond, qint64 milliseconds, qint64 from = 0, qint64 bytesBefore = 0)
{
    Samples samples;
    for (qint64 at = 0; at <= milliseconds; at += 50)
        samples.append({from + at, bytesBefore + bytesPerSecond * at / 1000});
    return samples;
}

} // namespace

void tst_SpeedMeter::speed_data()
{
    QTest::addColumn<Samples>("samples");
    QTest::addColumn<qint64>("bytesPerSecond");
    QTest::addColumn<bool>("settled");

    QTest::newRow("nothing yet") << Samples() << qint64(-1) << false;
    QTest::newRow("one look") << Samples{{0, 1000}} << qint64(-1) << false;
    QTest::newRow("too short a time to tell") << steady(1000000, 200) << qint64(-1) << false;
    QTest::newRow("long enough to tell, not to promise") << steady(1000000, 1000) << qint64(1000000) << false;
    QTest::newRow("settled") << steady(1000000, 2000) << qint64(1000000) << true;
    QTest::newRow("long ago does not count") << steady(1000000, 20000) << qint64(1000000) << true;

    // Ten seconds at 100 MB/s, then one second of a cached file at 1 GB/s: the average over the last five
    // seconds moves, but by far less than the burst.
    Samples burst = steady(100000000, 10000);
    burst += steady(1000000000, 1000, 10050, burst.last().second + 5000000);
    QTest::newRow("a burst moves it a little") << burst << qint64((4 * 100000000 + 1005000000) / 5) << true;

    // The same after six more seconds at the old speed: the burst has left the window.
    Samples after = burst;
    after += steady(100000000, 6000, 11100, after.last().second + 5000000);
    QTest::newRow("a burst passes") << after << qint64(100000000) << true;

    QTest::newRow("a stall") << (steady(1000000, 3000) + steady(0, 6000, 3050, 3000000)) << qint64(0) << true;
}

void tst_SpeedMeter::speed()
{
    QFETCH(Samples, samples);
    QFETCH(qint64, bytesPerSecond);
    QFETCH(bool, settled);

    SpeedMeter meter;
    for (const auto &[milliseconds, bytes] : samples)
        meter.add(milliseconds, bytes);
    QCOMPARE(meter.settled(), settled);
    if (bytesPerSecond < 0) {
        QVERIFY(meter.bytesPerSecond() < 0);
    } else {
        // Within a percent: the window ends on whichever sample came last.
        QVERIFY2(qAbs(meter.bytesPerSecond() - bytesPerSecond) <= bytesPerSecond / 100,
            qPrintable(QString::number(meter.bytesPerSecond())));
    }
}

// The hashing starts after the list was looked up: the time before it says nothing about its speed.
void tst_SpeedMeter::clearStartsAgain()
{
    SpeedMeter meter;
    for (const auto &[milliseconds, bytes] : steady(0, 3000))
        meter.add(milliseconds, bytes);
    QVERIFY(meter.settled());
    meter.clear();
    QVERIFY(meter.bytesPerSecond() < 0);
    for (const auto &[milliseconds, bytes] : steady(2000000, 1000, 3050))
        meter.add(milliseconds, bytes);
    QCOMPARE(meter.bytesPerSecond(), qint64(2000000));
    QVERIFY(!meter.settled());
}

QTEST_APPLESS_MAIN(tst_SpeedMeter)

#include "tst_speedmeter.moc"
