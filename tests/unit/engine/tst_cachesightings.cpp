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

} // namespace

Q_DECLARE_METATYPE(QList<Taken>)

class tst_CacheSightings : public QObject
{
    Q_OBJECT

private slots:
    void uncachedReadAtOnce_data();
    void uncachedReadAtOnce();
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

QTEST_GUILESS_MAIN(tst_CacheSightings)

#include "tst_cachesightings.moc"
