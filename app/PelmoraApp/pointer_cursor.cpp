#include "pointer_cursor.h"

#include <QImage>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace PelmoraApp {

double pointerScale(double pictureWidth, double desktopWidth) {
    if (!(desktopWidth > 0) || !std::isfinite(pictureWidth)) return 1.0;
    return std::max(0.5, pictureWidth / desktopWidth);
}

QCursor cursorFor(const pelmora::RdpPointer& pointer, double scale) {
    if (pointer.hidden) return QCursor(Qt::BlankCursor);
    if (!pointer.image) return QCursor(Qt::ArrowCursor);
    const pelmora::PointerImage& image = *pointer.image;
    const QImage shape(image.pixels(), static_cast<int>(image.width()), static_cast<int>(image.height()),
                       static_cast<qsizetype>(image.stride()), QImage::Format_RGBA8888_Premultiplied);
    const int width = std::max(1, static_cast<int>(std::lround(image.width() * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(image.height() * scale)));
    // scaled() makes a copy, so the cursor never refers to the pointer's own bytes.
    const QImage drawn = shape.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // A hot spot the server placed outside its image is held on the image's edge.
    const int hotX =
        std::clamp(static_cast<int>(static_cast<double>(pointer.hotspot.x) * scale), 0, width - 1);
    const int hotY =
        std::clamp(static_cast<int>(static_cast<double>(pointer.hotspot.y) * scale), 0, height - 1);
    return QCursor(QPixmap::fromImage(drawn), hotX, hotY);
}

}  // namespace PelmoraApp
