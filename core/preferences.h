// The per-user preferences store: QSettings in a JSON file format of our own that keeps each value's
// type (text, bool, integer, real), so 100.0 reads back as a real and 25 as an integer.
#pragma once

#include "core/scoped_override.h"

#include <QSettings>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvor {

// The registered format (registered on first use).
QSettings::Format jsonSettingsFormat();

// One change of a batch: a value to set, or nullopt to remove the key.
struct PreferenceWrite {
    QString key;
    std::optional<QVariant> value;
};

// A snapshot of the store for reading, and batched writes that reach the file together or not at all.
class Preferences {
public:
    // The store's file: "net.velmar/telvor_zaviredud.json" in the user's config folder, unless a test
    // has pointed it elsewhere.
    static QString filePath();

    explicit Preferences(QString path = filePath());

    bool contains(const QString& key) const;
    // Values of the wrong type read as absent.
    std::optional<std::string> text(const QString& key) const;
    std::optional<bool> boolean(const QString& key) const;
    std::optional<std::int64_t> integer(const QString& key) const;
    // Integers are accepted as reals.
    std::optional<double> real(const QString& key) const;

    // Applies the batch and writes the file. False when the file could not be written; the store then
    // keeps nothing of the batch, not even in memory, so a later write cannot carry it to the file.
    bool write(const std::vector<PreferenceWrite>& writes);

private:
    friend class ScopedPreferencesFile;
    static QString& pathSlot();
    QString path_;
};

// Points the store at `path` (a temporary file, or one that cannot be written) for as long as it lives.
class ScopedPreferencesFile {
public:
    explicit ScopedPreferencesFile(QString path) : path_(Preferences::pathSlot(), std::move(path)) {}

private:
    ScopedOverride<QString> path_;
};

}  // namespace telvor
