// SpinningReaders: how many workers read a spinning device's queue at once, as the device answers more
// of them.
#include "spinningreaders.h"

#include <QtTest>

#include <algorithm>
#include <cmath>

namespace {

constexpr qint64 mebibyte = 1024 * 1024;

// The limits that the readers of a queue go through while they hash for seconds, a buffer of a MiB at a
// time, from a device that brings the queue's files in at mibPerSecond[k] with 2^k readers (the last
// figure holding for more readers) while each reader waits that share of its time in read().
QList<int> limitsOver(const QList<double> &mibPerSecond, double waiting, double seconds)
{
    SpinningReaders readers;
    QList<int> limits{readers.limit()};
    for (qint64 now = 0; now < qint64(seconds * 1e9);) {
        const int limit = readers.limit();
        const auto doublings = qsizetype(std::log2(limit));
        const double rate = mibPerSecond.at(std::min(doublings, mibPerSecond.size() - 1));
        // The queue's readers hash their buffers in turn, each taking limit times the queue's time.
        const auto queueNanoseconds = qint64(1e9 / rate);
        const qint64 busy = queueNanoseconds * limit;
        now += queueNanoseconds;
        readers.hashed(mebibyte, qint64(double(busy) * waiting), busy, now);
        if (readers.limit() != limits.last())
            limits.append(readers.limit());
    }
    return limits;
}

} // namespace

class tst_SpinningReaders : public QObject
{
    Q_OBJECT

private slots:
    void limits_data();
    void limits();
};

void tst_SpinningReaders::limits_data()
{
    QTest::addColumn<QList<double>>("mibPerSecond");
    QTest::addColumn<double>("waiting");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QList<int>>("limits");

    QTest::newRow("the device holds its reader back") << QList<double>{100} << 0.5 << 5.0 << QList<int>{1};
    QTest::newRow("half a second says nothing yet")
        << QList<double>{100, 200} << 0.1 << 0.45 << QList<int>{1};
    QTest::newRow("a head that seeks between two files")
        << QList<double>{100, 40} << 0.1 << 5.0 << QList<int>{1, 2, 1};
    QTest::newRow("a twentieth faster does not pay")
        << QList<double>{100, 105} << 0.1 << 5.0 << QList<int>{1, 2, 1};
    QTest::newRow("one doubling pays, the next does not")
        << QList<double>{100, 150, 150} << 0.1 << 5.0 << QList<int>{1, 2, 4, 2};
    QTest::newRow("a virtual disk, as far as it goes faster")
        << QList<double>{100, 200, 400, 800, 800} << 0.05 << 5.0 << QList<int>{1, 2, 4, 8, 16, 8};

    QList<double> everFaster;
    QList<int> doublings;
    for (int readers = 1; readers <= 2 * SpinningReaders::mostReaders; readers *= 2) {
        everFaster.append(100.0 * readers);
        if (readers <= SpinningReaders::mostReaders)
            doublings.append(readers);
    }
    QTest::newRow("a device ever faster, up to the most readers") << everFaster << 0.05 << 5.0 << doublings;
}

void tst_SpinningReaders::limits()
{
    QFETCH(QList<double>, mibPerSecond);
    QFETCH(double, waiting);
    QFETCH(double, seconds);
    QFETCH(QList<int>, limits);

    QCOMPARE(limitsOver(mibPerSecond, waiting, seconds), limits);
}

QTEST_GUILESS_MAIN(tst_SpinningReaders)

#include "tst_spinningreaders.moc"
