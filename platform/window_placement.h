// The saved main-window placement: one 44-byte record, kept byte for byte as the value
// `MainWindowPlacement` under QSettings("TELVOR", "Dravel").
//
// Layout, little-endian 32-bit fields: length (44), flags, show command (1 normal, 3 maximised), minimised
// position (x, y), maximised position (x, y), normal rectangle (left, top, right, bottom; right and
// bottom exclusive). Positions are in Qt's logical screen coordinates.
#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>

#include <cstdint>
#include <optional>

namespace telvor {

struct WindowPlacement {
    static constexpr int recordSize = 44;
    static constexpr std::uint32_t showNormal = 1;
    static constexpr std::uint32_t showMaximized = 3;

    std::uint32_t length = recordSize;
    std::uint32_t flags = 0;
    std::uint32_t showCommand = showNormal;
    std::int32_t minX = -1, minY = -1;
    std::int32_t maxX = -1, maxY = -1;
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;

    // A record that is exactly 44 bytes, says so in its length field and has a normal rectangle with
    // width and height; nullopt otherwise.
    static std::optional<WindowPlacement> fromBytes(const QByteArray& bytes);
    QByteArray toBytes() const;

    QRect normalRect() const { return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)); }
    static WindowPlacement forWindow(const QRect& normal, bool maximized);

    friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

// Where the record is kept: the settings scope and key (options for tests).
struct WindowPlacementStoreOptions {
    QString organization = QStringLiteral("TELVOR");
    QString application = QStringLiteral("Dravel");
    QString key = QStringLiteral("MainWindowPlacement");
};

// Reads and writes the record.
class WindowPlacementStore {
public:
    explicit WindowPlacementStore(WindowPlacementStoreOptions options = {});

    // The raw stored value (empty when missing).
    QByteArray readBytes() const;
    std::optional<WindowPlacement> read() const;
    // False when the settings could not be written.
    bool write(const WindowPlacement& placement) const;

private:
    QString organization_, application_, key_;
};

}  // namespace telvor
