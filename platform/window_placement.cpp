/*
 * Converts a window's position and state to and from a fixed binary record and keeps that record
 * in QSettings. The record is eleven 32-bit fields in a row, low byte first, and toBytes() and
 * fromBytes() must keep the same order. Reading checks the size and the contents, so a missing or
 * damaged setting comes back as nullopt.
 */
#include "platform/window_placement.h"

#include <QSettings>

namespace telvor {

namespace {

// Writes the low byte first whatever the machine's byte order: 44 becomes 2C 00 00 00.
void put(QByteArray& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get(const QByteArray& in, int at) {
    std::uint32_t v = 0;
    // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended over
    // the higher bits.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

}  // namespace

std::optional<WindowPlacement> WindowPlacement::fromBytes(const QByteArray& bytes) {
    // Must come before the reads, because get() does not check its offsets.
    if (bytes.size() != recordSize) return std::nullopt;
    WindowPlacement p;
    p.length = get(bytes, 0);
    p.flags = get(bytes, 4);
    p.showCommand = get(bytes, 8);
    p.minX = static_cast<std::int32_t>(get(bytes, 12));
    p.minY = static_cast<std::int32_t>(get(bytes, 16));
    p.maxX = static_cast<std::int32_t>(get(bytes, 20));
    p.maxY = static_cast<std::int32_t>(get(bytes, 24));
    p.left = static_cast<std::int32_t>(get(bytes, 28));
    p.top = static_cast<std::int32_t>(get(bytes, 32));
    p.right = static_cast<std::int32_t>(get(bytes, 36));
    p.bottom = static_cast<std::int32_t>(get(bytes, 40));
    // The record repeats its own length in the first field, and both must agree. An empty or
    // inverted rectangle is refused as well.
    if (p.length != recordSize || p.right <= p.left || p.bottom <= p.top) return std::nullopt;
    return p;
}

QByteArray WindowPlacement::toBytes() const {
    QByteArray out;
    out.reserve(recordSize);
    for (std::uint32_t v : {length, flags, showCommand}) put(out, v);
    for (std::int32_t v : {minX, minY, maxX, maxY, left, top, right, bottom}) put(out, static_cast<std::uint32_t>(v));
    return out;
}

WindowPlacement WindowPlacement::forWindow(const QRect& normal, bool maximized) {
    WindowPlacement p;
    p.showCommand = maximized ? showMaximized : showNormal;
    p.left = normal.left();
    p.top = normal.top();
    // Right and bottom lie just past the window: left 100 and width 800 give 900. QRect::right()
    // would give 899.
    p.right = normal.left() + normal.width();
    p.bottom = normal.top() + normal.height();
    return p;
}

WindowPlacementStore::WindowPlacementStore(WindowPlacementStoreOptions options)
    : organization_(std::move(options.organization)),
      application_(std::move(options.application)),
      key_(std::move(options.key)) {}

QByteArray WindowPlacementStore::readBytes() const {
    QSettings settings(organization_, application_);
    const QVariant v = settings.value(key_);
    // A value of another type counts as missing; the empty array then fails the size check in
    // fromBytes().
    return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : QByteArray();
}

std::optional<WindowPlacement> WindowPlacementStore::read() const { return WindowPlacement::fromBytes(readBytes()); }

bool WindowPlacementStore::write(const WindowPlacement& placement) const {
    QSettings settings(organization_, application_);
    settings.setValue(key_, placement.toBytes());
    // Writes the change out now, so that status() can report a failure to store it.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

}  // namespace telvor
