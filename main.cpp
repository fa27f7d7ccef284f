#include "dropwidget.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/resources/icon.png")));

    DropWidget window;
    window.show();
    return QApplication::exec();
}
