// Draws the banner image of the main window, morvane_header.png (459 x 71, RGBA), so the image is
// made from source like the rest of the program. Run it once after a change and commit its output:
//     make_header_image app/resources/morvane_header.png
// It needs no display: it runs on the offscreen platform when none is set.

#include <cstdio>

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QtMath>

namespace {
constexpr int width = 459;
constexpr int height = 71;

// A ring of arrows around a dot: two folders kept in step.
void drawEmblem(QPainter &painter, const QPointF &centre, qreal radius)
{
    QPen pen(QColor(0xf2, 0xa9, 0x3b), radius * 0.22, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QRectF ring(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    for (int half = 0; half < 2; ++half) {
        const qreal start = 200.0 + half * 180.0;
        painter.drawArc(ring, int(start * 16), int(130 * 16));
        // The arrow head at the end of the arc.
        const qreal end = qDegreesToRadians(start + 130.0);
        const QPointF tip(centre.x() + radius * qCos(end), centre.y() - radius * qSin(end));
        const QPointF along(-qSin(end), -qCos(end)); // tangent, direction of travel
        const QPointF outward(qCos(end), -qSin(end));
        const qreal size = radius * 0.45;
        QPainterPath head;
        head.moveTo(tip + along * size);
        head.lineTo(tip + outward * size * 0.6);
        head.lineTo(tip - outward * size * 0.6);
        head.closeSubpath();
        painter.save();
        painter.setPen(Qt::NoPen);
        painter.setBrush(pen.color());
        painter.drawPath(head);
        painter.restore();
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xe8, 0xec, 0xf0));
    painter.drawEllipse(centre, radius * 0.28, radius * 0.28);
}
} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_header_image <output.png>\n");
        return 1;
    }

    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    // A rounded dark plate that fades out to the right, so the banner sits on any window colour.
    QLinearGradient plate(0, 0, width, 0);
    plate.setColorAt(0.0, QColor(0x1f, 0x2a, 0x36, 255));
    plate.setColorAt(0.65, QColor(0x2b, 0x3a, 0x4a, 235));
    plate.setColorAt(1.0, QColor(0x2b, 0x3a, 0x4a, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(plate);
    painter.drawRoundedRect(QRectF(0.5, 0.5, width - 1, height - 1), 8, 8);

    drawEmblem(painter, QPointF(36, height / 2.0), 21);

    QFont title(QStringLiteral("DejaVu Sans"));
    title.setPixelSize(38);
    title.setWeight(QFont::Bold);
    title.setLetterSpacing(QFont::PercentageSpacing, 106);
    painter.setFont(title);
    painter.setPen(QColor(0xe8, 0xec, 0xf0));
    const QFontMetricsF titleMetrics(title);
    const qreal baseline = 44;
    painter.drawText(QPointF(72, baseline), QStringLiteral("MORVANE"));

    QFont tagline(QStringLiteral("DejaVu Sans"));
    tagline.setPixelSize(12);
    painter.setFont(tagline);
    painter.setPen(QColor(0xf2, 0xa9, 0x3b));
    painter.drawText(QPointF(74, baseline + 16), QStringLiteral("mods in step with your community"));

    // A thin accent line under the title.
    painter.setPen(QPen(QColor(0xf2, 0xa9, 0x3b, 160), 1.5));
    const qreal titleEnd = 72 + titleMetrics.horizontalAdvance(QStringLiteral("MORVANE"));
    painter.drawLine(QPointF(titleEnd + 12, baseline - 13), QPointF(width - 30, baseline - 13));
    painter.end();

    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
