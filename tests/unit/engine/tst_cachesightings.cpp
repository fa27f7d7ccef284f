// CacheSightings: which files of a spinning device that are not in the page cache a worker reads at
// once, rather than sending them to the device's queue.
#include "cachesightings.h"

#include <QtTest>

namespace {

// A file that a worker took: on which device, whether it was nearly all in the page cache, how large.
struct Taken
{
    dev_t device = 8;
    bool cached = true;
    qint64 size = 4096;
};

QList<Taken> cachedFiles(int count, dev_t device = 8)
{
    return QList<Taken>(count, Taken{device, true, 4096});
}

Taken uncached(qint64 size = 4096, dev_t device = 8)
{
    return {device, false, size};
}

// What a worker tells or asks of the sightings, for a file of 4096 bytes of device 8 unless it says.
struct Step
{
    enum Kind { Cached, Uncached, ReadTook, AsksUnasked };
    Kind kind;
    // The read's time for ReadTook, the file's size for AsksUnasked.
    qint64 value = 4096;
    dev_t device = 8;
};

QList<Step> cachedSteps(int count, dev_t device = 8)
{
    return QList<Step>(count, Step{Step::Cached, 4096, device});
}

} // namespace

Q_DECLARE_METATYPE(QList<Taken>)
Q_DECLARE_METATYPE(QList<Step>)

class tst_CacheSightings : public QObject
{
    Q_OBJECT

private slots:
    void uncachedReadAtOnce_data();
    void uncachedReadAtOnce();
    void readUnasked_data();
    void readUnasked();
};

void tst_CacheSightings::uncachedReadAtOnce_data()
{
    QTest::addColumn<QList<Taken>>("files");
    // For each uncached file in turn: whether it is read at once.
    QTest::addColumn<QList<bool>>("atOnce");

    QTest::newRow("a stray among cached files")
        << cachedFiles(100) + QList<Taken>{uncached()} << QList<bool>{true};
    QTest::newRow("the first file") << QList<Taken>{uncached(), uncached()} << QList<bool>{false, false};
    QTest::newRow("files that are mostly not cached")
        << QList<Taken>{uncached(), {}, uncached(), {}, uncached()} << QList<bool>{false, false, false};
    QTest::newRow("one in 64, and no more")
        << cachedFiles(128) + QList<Taken>{uncached(), uncached(), uncached()}
        << QList<bool>{true, true, false};
    QTest::newRow("the strays of a long list") << cachedFiles(64) + QList<Taken>{uncached()} + cachedFiles(64)
            + QList<Taken>{uncached()} << QList<bool>{true, true};
    QTest::newRow("a file larger than one request") << cachedFiles(1000)
            + QList<Taken>{uncached(CacheSightings::strayBytes + 1), uncached(CacheSightings::strayBytes)}
                                                    << QList<bool>{false, true};
    QTest::newRow("each device by its own files")
        << cachedFiles(1000, 8) + QList<Taken>{uncached(4096, 9), uncached(4096, 8)}
        << QList<bool>{false, true};
}

void tst_CacheSightings::uncachedReadAtOnce()
{
    QFETCH(QList<Taken>, files);
    QFETCH(QList<bool>, atOnce);

    CacheSightings sightings;
    QList<bool> decided;
    for (const Taken &file : files) {
        if (file.cached)
            sightings.cachedFile(file.device);
        else
            decided.append(sightings.readUncachedAtOnce(file.device, file.size));
    }
    QCOMPARE(decided, atOnce);
}

void tst_CacheSightings::readUnasked_data()
{
    QTest::addColumn<QList<Step>>("steps");
    // For each AsksUnasked in turn: whether the file is read without asking the page cache.
    QTest::addColumn<QList<bool>>("unasked");

    const Step asks{Step::AsksUnasked};
    const Step fastRead{Step::ReadTook, CacheSightings::memoryReadNanoseconds};
    const Step slowRead{Step::ReadTook, CacheSightings::memoryReadNanoseconds + 1};

    QTest::newRow("once as many files were seen cached as a stray needs")
        << QList<Step>{asks} + cachedSteps(63) + QList<Step>{asks} + cachedSteps(1) + QList<Step>{asks}
        << QList<bool>{false, false, true};
    QTest::newRow("a read from memory counts as cached")
        << cachedSteps(63) + QList<Step>{fastRead, asks} << QList<bool>{true};
    QTest::newRow("a slow read counts as a stray") << cachedSteps(64) + QList<Step>{slowRead, asks}
            + cachedSteps(64) + QList<Step>{asks} << QList<bool>{false, true};
    QTest::newRow("strays of asked files count too")
        << cachedSteps(64) + QList<Step>{{Step::Uncached}, asks} << QList<bool>{false};
    QTest::newRow("a file larger than a read from memory tells of") << cachedSteps(1000)
            + QList<Step>{{Step::AsksUnasked, CacheSightings::unaskedBytes + 1},
                {Step::AsksUnasked, CacheSightings::unaskedBytes}} << QList<bool>{false, true};
    QTest::newRow("each device by its own files")
        << cachedSteps(64, 8) + QList<Step>{{Step::AsksUnasked, 4096, 9}, asks} << QList<bool>{false, true};
}

void tst_CacheSightings::readUnasked()
{
    QFETCH(QList<Step>, steps);
    QFETCH(QList<bool>, unasked);

    CacheSightings sightings;
    QList<bool> decided;
    for (const Step &step : steps) {
        switch (step.kind) {
        case Step::Cached:
            sightings.cachedFile(step.device);
            break;
        case Step::Uncached:
            sightings.readUncachedAtOnce(step.device, step.value);
            break;
        case Step::ReadTook:
            sightings.readTook(step.device, step.value);
            break;
        case Step::AsksUnasked:
            decided.append(sightings.readsUnasked(step.device, step.value));
            break;
        }
    }
    QCOMPARE(decided, unasked);
}

QTEST_GUILESS_MAIN(tst_CacheSightings)

#include "tst_cachesightings.moc"
