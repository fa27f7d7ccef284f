#ifndef PROGRESSTEXT_H
#define PROGRESSTEXT_H

#include <QByteArray>
#include <QCoreApplication>
#include <QLocale>
#include <QString>

// The words of the progress dialog under the file count: how much is hashed, how fast, and how long the
// rest will take, as a file manager's copy dialog says it.
class ProgressText
{
    Q_DECLARE_TR_FUNCTIONS(ProgressText)

public:
    // bytesPerSecond is negative while the speed is not known yet; settled says whether it has been
    // measured long enough to promise a time.
    static QString details(qint64 bytesDone, qint64 bytesTotal, qint64 bytesPerSecond, bool settled,
        QLocale::DataSizeFormats format, const QLocale &locale = QLocale());
    // A total of 0, or one that bytesDone has passed (files whose size says 0 but that hold bytes), is
    // no total.
    static bool knowsTotal(qint64 bytesDone, qint64 bytesTotal);
    static QString timeLeft(qint64 seconds);

private:
    static QString size(qint64 bytes, QLocale::DataSizeFormats format, const QLocale &locale);
};

#endif
