// Makes one size of the application icon from the artwork, for the hicolor theme, at build time.
// Usage: scaleicon SOURCE SIZE OUTPUT

#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOURCE SIZE OUTPUT\n", argv[0]);
        return 2;
    }
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[3]);
    bool sizeIsNumber = false;
    const int size = QString::fromLocal8Bit(argv[2]).toInt(&sizeIsNumber);

    const QImage artwork(source);
    if (artwork.isNull()) {
        std::fprintf(stderr, "%s: cannot read the image %s\n", argv[0], argv[1]);
        return 1;
    }
    // A theme icon is square, and one blown up from a smaller artwork would only look blurred.
    if (artwork.width() != artwork.height()) {
        std::fprintf(
            stderr, "%s: %s is %dx%d, not square\n", argv[0], argv[1], artwork.width(), artwork.height());
        return 1;
    }
    if (!sizeIsNumber || size <= 0 || size > artwork.width()) {
        std::fprintf(stderr, "%s: the size must be from 1 to %d pixels\n", argv[0], artwork.width());
        return 1;
    }

    const QImage icon = artwork.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!icon.save(output, "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
        return 1;
    }
    return 0;
}
