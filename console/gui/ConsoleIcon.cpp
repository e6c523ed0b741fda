// An envelope on a blue square.
#include "console/gui/ConsoleIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tarvex {

namespace {

// Paints the icon in code, once for each size, with all measures as fractions of the side so the
// shape stays the same.
QPixmap Envelope(int size) {
    QPixmap pixmap(size, size);
    // A new pixmap has undefined content, and the corners outside the rounded square are never
    // painted.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x5f, 0xa8));
    painter.drawRoundedRect(QRectF(0, 0, s, s), s * 0.18, s * 0.18);
    QRectF letter(s * 0.14, s * 0.28, s * 0.72, s * 0.46);
    painter.setBrush(Qt::white);
    painter.drawRect(letter);
    // The line is 4 pixels wide at size 64 and never thinner than 1.
    QPen fold(QColor(0x1f, 0x5f, 0xa8), std::max(1.0, s / 16));
    painter.setPen(fold);
    QPainterPath flap;
    flap.moveTo(letter.topLeft());
    flap.lineTo(letter.center().x(), letter.top() + letter.height() * 0.6);
    flap.lineTo(letter.topRight());
    painter.drawPath(flap);
    return pixmap;
}

}  // namespace

QIcon ConsoleIcon() {
    QIcon icon;
    for (int size : {16, 22, 32, 48, 64}) icon.addPixmap(Envelope(size));
    return icon;
}

}  // namespace tarvex
