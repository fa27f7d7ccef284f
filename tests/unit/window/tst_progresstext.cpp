/*
 * Checks the texts that ProgressText builds for a running job. details() joins the amount done,
 * the total, the speed and the time left, and drops the parts it has no basis for; timeLeft()
 * turns seconds into a phrase that gets coarser as the time grows. Both are tested from tables of
 * inputs and exact English texts, with many rows placed on either side of a point where the
 * rounding or the wording changes.
 */
#include "progresstext.h"

#include <QtTest>

namespace {

// Decimal units step by 1000 and binary ones by 1024, so MB is 1,000,000 bytes and MiB 1,048,576.
// The 64-bit type is needed, as TB does not fit into 32 bits.
constexpr qint64 kB = 1000;
constexpr qint64 MB = 1000 * kB;
constexpr qint64 GB = 1000 * MB;
constexpr qint64 TB = 1000 * GB;
constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 GiB = 1024 * MiB;
// Differs from 0, which is a measured speed and is shown as "0 bytes/s".
constexpr qint64 unknownSpeed = -1;

} // namespace

class tst_ProgressText : public QObject
{
    Q_OBJECT

private slots:
    void details_data();
    void details();
    void timeLeft_data();
    void timeLeft();
};

void tst_ProgressText::details_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("speed");
    QTest::addColumn<bool>("settled");
    QTest::addColumn<bool>("binary");
    QTest::addColumn<QString>("expected");

    QTest::newRow("the first look, no speed yet")
        << 12 * MB << 4 * GB << unknownSpeed << false << false << QStringLiteral("12.0 MB of 4.0 GB");
    QTest::newRow("speed before it has settled: no estimate")
        << 1200 * MB << 4 * GB << 150 * MB << false << false << QStringLiteral("1.2 GB of 4.0 GB, 150 MB/s");
    // 2800 MB remain; at 150 MB/s that is 18.7 seconds, given as 20 by the steps of five.
    QTest::newRow("settled: the time left")
        << 1200 * MB << 4 * GB << 150 * MB << true << false
        << QStringLiteral("1.2 GB of 4.0 GB, 150 MB/s, about 20 seconds left");
    // A single byte remains, far less than a second's work, and the text still gives an estimate
    // although both amounts read 4.0 GB.
    QTest::newRow("the estimate rounds the last second up")
        << 4 * GB - 1 << 4 * GB << 150 * MB << true << false
        << QStringLiteral("4.0 GB of 4.0 GB, 150 MB/s, a few seconds left");
    // The speed is known and shown, but no time follows from a speed of 0.
    QTest::newRow("stalled: no estimate")
        << 1200 * MB << 4 * GB << qint64(0) << true << false << QStringLiteral("1.2 GB of 4.0 GB, 0 bytes/s");
    // A total of 0 counts as unknown: both the "of" part and the estimate are left out, even with
    // a settled speed.
    QTest::newRow("no total") << 5 * kB << qint64(0) << 2 * kB << true << false
                              << QStringLiteral("5.0 kB, 2.0 kB/s");
    QTest::newRow("done past the total: no total")
        << 3 * MB << 2 * MB << 1 * MB << true << false << QStringLiteral("3.0 MB, 1.0 MB/s");
    QTest::newRow("bytes") << qint64(512) << qint64(900) << qint64(100) << true << false
                           << QStringLiteral("512 bytes of 900 bytes, 100 bytes/s, a few seconds left");
    // 3750 GB at 400 MB/s take 9375 seconds, or 2 hours and 36 minutes, given as 40 minutes by the
    // steps of ten.
    QTest::newRow("terabytes over hours")
        << 250 * GB << 4 * TB << 400 * MB << true << false
        << QStringLiteral("250 GB of 4.0 TB, 400 MB/s, about 2 hours and 40 minutes left");
    // 4.5 GiB are 4608 MiB; at 200 MiB/s that is about 23 seconds, which gives 25.
    QTest::newRow("binary units") << 3 * GiB / 2 << 6 * GiB << 200 * MiB << true << true
                                  << QStringLiteral("1.5 GiB of 6.0 GiB, 200 MiB/s, about 25 seconds left");
}

void tst_ProgressText::details()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(qint64, speed);
    QFETCH(bool, settled);
    QFETCH(bool, binary);
    QFETCH(QString, expected);

    const QLocale::DataSizeFormats format = binary ? QLocale::DataSizeIecFormat : QLocale::DataSizeSIFormat;
    // A fixed locale keeps the decimal point and the unit names independent of the machine that
    // runs the test.
    QCOMPARE(ProgressText::details(done, total, speed, settled, format, QLocale(QLocale::English)), expected);
}

void tst_ProgressText::timeLeft_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("expected");

    QTest::newRow("0 s") << qint64(0) << QStringLiteral("a few seconds left");
    QTest::newRow("9 s") << qint64(9) << QStringLiteral("a few seconds left");
    QTest::newRow("10 s") << qint64(10) << QStringLiteral("about 10 seconds left");
    QTest::newRow("22 s, to the nearest five") << qint64(22) << QStringLiteral("about 20 seconds left");
    QTest::newRow("23 s, to the nearest five") << qint64(23) << QStringLiteral("about 25 seconds left");
    QTest::newRow("44 s") << qint64(44) << QStringLiteral("about 45 seconds left");
    // From here up to 59 seconds the text has no number; 44 is the last value that is rounded to a
    // step of five.
    QTest::newRow("45 s") << qint64(45) << QStringLiteral("less than a minute left");
    QTest::newRow("59 s") << qint64(59) << QStringLiteral("less than a minute left");
    QTest::newRow("60 s") << qint64(60) << QStringLiteral("about a minute left");
    QTest::newRow("89 s") << qint64(89) << QStringLiteral("about a minute left");
    // From 90 seconds on, minutes are rounded to the nearest: 1.5 becomes 2, while 20 minutes 29
    // seconds stay at 20 and one second more gives 21.
    QTest::newRow("90 s") << qint64(90) << QStringLiteral("about 2 minutes left");
    QTest::newRow("20 min 29 s") << qint64(20 * 60 + 29) << QStringLiteral("about 20 minutes left");
    QTest::newRow("20 min 30 s") << qint64(20 * 60 + 30) << QStringLiteral("about 21 minutes left");
    QTest::newRow("59 min 29 s") << qint64(59 * 60 + 29) << QStringLiteral("about 59 minutes left");
    // Rounds to 60 minutes, which must read as an hour, not as "60 minutes".
    QTest::newRow("59 min 30 s") << qint64(59 * 60 + 30) << QStringLiteral("about an hour left");
    // Beyond an hour the steps are ten minutes: 64 becomes 60, 86 becomes 90 and 116 becomes 120.
    // A result of full hours drops the minutes.
    QTest::newRow("1 h 4 min") << qint64(64 * 60) << QStringLiteral("about an hour left");
    QTest::newRow("1 h 26 min") << qint64(86 * 60) << QStringLiteral("about an hour and 30 minutes left");
    QTest::newRow("1 h 56 min") << qint64(116 * 60) << QStringLiteral("about 2 hours left");
    QTest::newRow("3 h 12 min") << qint64(192 * 60) << QStringLiteral("about 3 hours and 10 minutes left");
    QTest::newRow("9 h 29 min") << qint64(569 * 60) << QStringLiteral("about 9 hours and 30 minutes left");
    // From 9 hours 30 minutes on, whole hours are given: 9.5 becomes 10. One minute less is still
    // rounded in steps of ten minutes, to 9 hours and 30.
    QTest::newRow("9 h 30 min") << qint64(570 * 60) << QStringLiteral("about 10 hours left");
    QTest::newRow("26 h 40 min") << qint64(1600 * 60) << QStringLiteral("about 27 hours left");
}

void tst_ProgressText::timeLeft()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, expected);

    QCOMPARE(ProgressText::timeLeft(seconds), expected);
}

// No application object is created; the tests only pass values in and compare the returned text.
QTEST_APPLESS_MAIN(tst_ProgressText)

#include "tst_progresstext.moc"
