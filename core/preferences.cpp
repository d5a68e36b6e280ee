#include "core/preferences.h"

#include "core/json.h"
#include "core/private_files.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <limits>

namespace telvor {
namespace {

bool readJsonSettings(QIODevice& device, QSettings::SettingsMap& map) {
    const QByteArray bytes = device.readAll();
    const auto parsed = parseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!parsed || !parsed->is_object()) return false;
    for (const auto& [key, value] : parsed->items()) {
        const QString name = QString::fromStdString(key);
        if (value.is_string()) {
            map.insert(name, QString::fromStdString(value.get<std::string>()));
        } else if (value.is_boolean()) {
            map.insert(name, value.get<bool>());
        } else if (value.is_number_integer()) {
            if (const auto n = jsonToInt64(value)) map.insert(name, QVariant::fromValue<qint64>(*n));
        } else if (value.is_number_float()) {
            if (const auto d = jsonToDouble(value)) map.insert(name, *d);
        }
        // Nulls, lists and maps are no preference values; they are left out.
    }
    return true;
}

bool writeJsonSettings(QIODevice& device, const QSettings::SettingsMap& map) {
    Json object = Json::object();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const std::string key = it.key().toStdString();
        const QVariant& value = it.value();
        switch (value.typeId()) {
            case QMetaType::QString: object[key] = value.toString().toStdString(); break;
            case QMetaType::Bool: object[key] = value.toBool(); break;
            case QMetaType::Int:
            case QMetaType::LongLong:
            case QMetaType::UInt: object[key] = static_cast<std::int64_t>(value.toLongLong()); break;
            case QMetaType::Double:
            case QMetaType::Float: object[key] = value.toDouble(); break;
            default: return false;  // a type this store does not keep
        }
    }
    const std::string text = object.dump(2) + "\n";
    return device.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}

}  // namespace

QSettings::Format jsonSettingsFormat() {
    static const QSettings::Format format = QSettings::registerFormat("json", readJsonSettings, writeJsonSettings);
    return format;
}

QString& Preferences::pathSlot() {
    static QString path;
    return path;
}

QString Preferences::filePath() {
    if (!pathSlot().isEmpty()) return pathSlot();
    const QSettings probe(jsonSettingsFormat(), QSettings::UserScope, QStringLiteral("net.velmar"),
                          QStringLiteral("telvor_zaviredud"));
    return probe.fileName();
}

Preferences::Preferences(QString path) : path_(std::move(path)) {}

bool Preferences::contains(const QString& key) const {
    QSettings settings(path_, jsonSettingsFormat());
    return settings.contains(key);
}

std::optional<std::string> Preferences::text(const QString& key) const {
    QSettings settings(path_, jsonSettingsFormat());
    const QVariant value = settings.value(key);
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString().toStdString();
}

std::optional<bool> Preferences::boolean(const QString& key) const {
    QSettings settings(path_, jsonSettingsFormat());
    const QVariant value = settings.value(key);
    if (value.typeId() != QMetaType::Bool) return std::nullopt;
    return value.toBool();
}

std::optional<std::int64_t> Preferences::integer(const QString& key) const {
    QSettings settings(path_, jsonSettingsFormat());
    const QVariant value = settings.value(key);
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt: return value.toLongLong();
        default: return std::nullopt;
    }
}

std::optional<double> Preferences::real(const QString& key) const {
    QSettings settings(path_, jsonSettingsFormat());
    const QVariant value = settings.value(key);
    switch (value.typeId()) {
        case QMetaType::Double:
        case QMetaType::Float:
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt: return value.toDouble();
        default: return std::nullopt;
    }
}

bool Preferences::write(const std::vector<PreferenceWrite>& writes) {
    QSettings settings(path_, jsonSettingsFormat());
    std::vector<std::optional<QVariant>> before;
    before.reserve(writes.size());
    for (const auto& w : writes) {
        before.push_back(settings.contains(w.key) ? std::optional<QVariant>(settings.value(w.key)) : std::nullopt);
        if (w.value)
            settings.setValue(w.key, *w.value);
        else
            settings.remove(w.key);
    }
    const bool unreadableBefore = settings.status() == QSettings::FormatError;
    // What the operator set is for no other account: the folder 0700 before the file is first written,
    // the file 0600 (the next writes keep its mode).
    makePrivateFolder(QFileInfo(path_).absolutePath());
    settings.sync();
    bool written = settings.status() != QSettings::AccessError;
    if (written && QFileInfo::exists(path_)) makeFilePrivate(path_);
    if (written && unreadableBefore) {
        // After a file that did not parse, QSettings keeps reporting that and no longer tells whether
        // the write went through; look at the file itself.
        QFile file(path_);
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const auto parsed = parseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        written = parsed && parsed->is_object();
    }
    if (written) return true;
    // QSettings keeps unwritten changes in a cache shared by every QSettings of this file, and the next
    // successful write would carry them to disk. Put the old values back so nothing of this batch
    // survives its failure.
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (before[i])
            settings.setValue(writes[i].key, *before[i]);
        else
            settings.remove(writes[i].key);
    }
    return false;
}

}  // namespace telvor
