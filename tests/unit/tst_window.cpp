#include "dropwidget.h"

#include <QtTest>

class tst_Window : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() {}
};

QTEST_MAIN(tst_Window)
#include "tst_window.moc"
