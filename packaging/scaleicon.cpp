// Makes one size of the application icon from the artwork, for the hicolor theme, at build time.
// Usage: scaleicon SOURCE SIZE OUTPUT
//
// The artwork is a black sign on a transparent ground, which all but vanishes on the dark grids of
// application launchers. Each theme icon therefore gets a white outline around the sign, about a
// twentieth of the icon wide and at least one and a half pixels, so that it reads on dark and light
// grounds alike. The window's own icon, compiled in from the same artwork, stays as it is.

#include <QColor>
#include <QImage>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// The sign drawn over its outline: a white copy of the sign grown by the outline's width, with soft
// edges.
QImage withOutline(const QImage &sign)
{
    const QImage source = sign.convertToFormat(QImage::Format_ARGB32);
    const int width = source.width();
    const int height = source.height();
    const double radius = std::max(1.5, width / 22.0);
    const int reach = int(std::ceil(radius + 0.5));

    std::vector<double> alpha(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        for (int x = 0; x < width; ++x)
            alpha[size_t(y) * size_t(width) + size_t(x)] = qAlpha(line[x]) / 255.0;
    }

    QImage result(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        const auto *in = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        auto *out = reinterpret_cast<QRgb *>(result.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // How much of the outline covers this pixel: the strongest sign pixel within its reach,
            // fading over the last pixel of the reach.
            double halo = 0;
            for (int dy = -reach; dy <= reach; ++dy) {
                const int sy = y + dy;
                if (sy < 0 || sy >= height)
                    continue;
                for (int dx = -reach; dx <= reach; ++dx) {
                    const int sx = x + dx;
                    if (sx < 0 || sx >= width)
                        continue;
                    const double cover = std::clamp(radius + 0.5 - std::hypot(dx, dy), 0.0, 1.0);
                    halo = std::max(halo, alpha[size_t(sy) * size_t(width) + size_t(sx)] * cover);
                }
            }
            // The sign over the white outline.
            const double a = qAlpha(in[x]) / 255.0;
            const double total = a + halo * (1 - a);
            if (total <= 0) {
                out[x] = qRgba(0, 0, 0, 0);
                continue;
            }
            const auto channel
                = [&](int value) { return int(std::lround((value * a + 255 * halo * (1 - a)) / total)); };
            out[x] = qRgba(channel(qRed(in[x])), channel(qGreen(in[x])), channel(qBlue(in[x])),
                int(std::lround(total * 255)));
        }
    }
    return result;
}

} // namespace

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

    const QImage icon
        = withOutline(artwork.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    if (!icon.save(output, "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
        return 1;
    }
    return 0;
}
