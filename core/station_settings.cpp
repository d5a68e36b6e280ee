/*
 * Moves the station's configuration between a StationSettings record and two stores: ordinary
 * fields go through Preferences, the stream key and the board pairings through SecureStore.
 * Loading is forgiving and clamps or falls back, while save checks a copy of the record and throws
 * before anything is written. Keys and pairing tokens are handed to HeldSecrets before they are
 * written. Pairing reads, saves and deletes share one write counter per board, by which a read
 * that must rewrite an old entry notices a newer write made while it waited.
 */
#include "core/station_settings.h"

#include "core/app_log.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/morse.h"
#include "core/preferences.h"
#include "core/repeater_endpoints.h"
#include "core/secure_store.h"

#include <QString>

#include <algorithm>

namespace telvor {
namespace {

// The preferences entry that held the stream key in plain text. loadSecrets moves its value to the
// secure store and removes it; save never writes it.
constexpr const char* kLegacyStreamKey = "streamKey";

QString k(const char* key) { return QString::fromLatin1(key); }

double clamped(double value, double low, double high) { return std::clamp(value, low, high); }

// The view points into the caller's string. loadPreferences passes temporaries, which live until
// the end of the full expression, so a result that kept the view would dangle.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

QVariant textValue(const std::string& text) { return QString::fromStdString(text); }

// Goes through QString so that Unicode white space is stripped too, not just ASCII.
std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// Stored JSON text; null when absent or unreadable, so each record falls back to its defaults.
Json parsedOrNull(const std::optional<std::string>& text) {
    if (!text) return Json();
    auto parsed = parseJson(*text);
    return parsed ? std::move(*parsed) : Json();
}

// Saves and deletes of each board's pairing begun in this process, so that a pairing's first read, which binds it
// to its host and stores that, never writes over a newer one.
std::map<std::string, std::uint64_t>& pairingWrites() {
    // A counter starts at zero on its first lookup and only grows, so the same value before and
    // after a wait means that no save or delete began in between.
    static std::map<std::string, std::uint64_t> writes;
    return writes;
}

}  // namespace

// Loading, saving and clearing must all build the same key: uuid "ab12" gives
// "telvor.board.ab12.pairing". Another format would leave stored pairings unreachable.
std::string StationSettings::pairingKey(const std::string& boardUuid) {
    return "telvor.board." + boardUuid + ".pairing";
}

std::string StationSettings::validatedDvbHost(const std::string& host) {
    const QString text = QString::fromStdString(host);
    // Needed for the empty string, which gives the loop below no character to reject.
    bool bad = text.trimmed().isEmpty();
    for (const QChar c : text) {
        // White space is refused anywhere, even at the ends, because the host is returned as given
        // and not trimmed. Refusing ":" keeps out "host:port" and also IPv6 literals.
        if (c == QLatin1Char('/') || c == QLatin1Char(':') || c.isSpace()) bad = true;
    }
    if (bad) throw FormatError("Enter a valid DVB board IP address or hostname.");
    return host;
}

DvbTxConfig StationSettings::decodeDvbTx(const std::optional<std::string>& text) {
    return DvbTxConfig::fromJson(parsedOrNull(text));
}

DvbIqReceive StationSettings::decodeDvbRx(const std::optional<std::string>& text) {
    return DvbIqReceive::fromJson(parsedOrNull(text));
}

std::map<std::string, double> StationSettings::decodeMicGains(const std::optional<std::string>& text) {
    std::map<std::string, double> gains;
    const Json parsed = parsedOrNull(text);
    if (!parsed.is_object()) return gains;
    for (const auto& [name, value] : parsed.items()) {
        // An entry that yields no number is skipped by itself and the others are kept. One out of
        // range is pulled to the nearest limit, so 35 becomes 20.
        if (const auto gain = jsonToDouble(value)) {
            gains[name] = clamped(*gain, -20.0, 20.0);
        }
    }
    return gains;
}

double StationSettings::gainFor(const std::string& microphone) const {
    const auto it = micGainDb.find(microphone);
    return it == micGainDb.end() ? 0.0 : it->second;
}

// A match in either the numeric code or the message text is enough to count as nothing to delete;
// any other error goes on to the caller. The key is held by reference across the wait, so the
// caller must keep it alive, as the calls here do by awaiting in the same expression that builds
// it.
QCoro::Task<> StationSettings::deleteSecret(const std::string& key) {
    try {
        co_await SecureStore::remove(key);
    } catch (const SecureStoreError& e) {
        // The store's "missing entitlement" answer means there is nothing this app may delete.
        if (std::to_string(e.code()).find("-34018") != std::string::npos ||
            e.message().find("-34018") != std::string::npos) {
            co_return;
        }
        throw;
    }
}

QCoro::Task<> StationSettings::clearLegacyDvbCredentials() const {
    // Without a uuid there is no board whose entries could be named. If the first delete below
    // throws, the second is not tried.
    if (dvbtUuid.empty()) co_return;
    const std::string uuid = dvbtUuid;  // the record may change while the store works
    co_await deleteSecret("telvor.dvbt." + uuid + ".txToken");
    co_await deleteSecret("telvor.dvbt." + uuid + ".rtmpKey");
}

QCoro::Task<> StationSettings::load() {
    loadPreferences();
    // Has to come second: loadSecrets clears old DVB credentials under dvbtUuid, which
    // loadPreferences fills in.
    co_await loadSecrets();
}

void StationSettings::loadPreferences() {
    const Preferences prefs;
    // Two patterns are used here. Fields set under "if (auto v = ...)" keep their present value
    // when the entry is absent, while those read with value_or go back to a default. The
    // difference shows when a record that is already filled is loaded again.
    if (auto v = prefs.text(k("callsign"))) callsign = *v;
    if (auto v = prefs.text(k("videoDevice"))) videoDevice = *v;
    if (auto v = prefs.text(k("audioDevice"))) audioDevice = *v;
    speakerDevice = prefs.text(k("speakerDevice")).value_or("");
    speakerVolume = clamped(prefs.real(k("speakerVolume")).value_or(100.0), 0.0, 100.0);
    quality = Quality::fromName(view(prefs.text(k("quality"))), Quality::medium);
    repeaterEncoder = repeaterEncoderFromName(view(prefs.text(k("repeaterEncoder"))));
    dvbtProfile = DvbProfile::fromName(view(prefs.text(k("dvbtProfile"))));
    dvbtHevc = prefs.boolean(k("dvbtHevc")).value_or(false);
    // Limited only to what an int can hold, so that a huge stored number cannot wrap into a
    // plausible speed: 4294967316 would become 20, but becomes INT32_MAX. A stored 5 is loaded as
    // 5, and save then refuses it.
    if (auto v = prefs.integer(k("wpm"))) wpm = static_cast<int>(std::clamp<std::int64_t>(*v, INT32_MIN, INT32_MAX));
    if (auto v = prefs.boolean(k("cwEnabled"))) cwEnabled = *v;
    if (auto v = prefs.boolean(k("latencyTools"))) {
        latencyTools = *v;
    } else {
        // With no latencyTools entry, any one of these three flags turns the tools on. Once save
        // has written latencyTools, they no longer count.
        latencyTools = prefs.boolean(k("latencyStampTx")).value_or(false) ||
                       prefs.boolean(k("latencyStampRx")).value_or(false) ||
                       prefs.boolean(k("latencyOnVideo")).value_or(false);
    }
    verboseDiagnostics = prefs.boolean(k("verboseDiagnostics")).value_or(false);
    repeaterLowLatencyTransmit = prefs.boolean(k("repeaterLowLatencyTransmit")).value_or(false);
    if (auto v = prefs.boolean(k("dvbtMode"))) dvbtMode = *v;
    if (auto v = prefs.text(k("dvbtHost"))) dvbtHost = *v;
    if (auto v = prefs.text(k("dvbtUuid"))) dvbtUuid = *v;
    // Out-of-range values are moved to the limit and not replaced by the default: -100 becomes
    // -89, not -20.
    dvbtAttenuationDb = clamped(prefs.real(k("dvbtAttenuationDb")).value_or(-20.0), -89.0, 0.0);
    dvbtIqGainDb = clamped(prefs.real(k("dvbtIqGainDb")).value_or(0.0), -12.0, 20.0);
    dvbtTx = decodeDvbTx(prefs.text(k("dvbtTx")));
    dvbtRx = decodeDvbRx(prefs.text(k("dvbtRx")));
    dvbtLowLatency = prefs.boolean(k("dvbtLowLatency")).value_or(false);
    dvbtUdp = prefs.boolean(k("dvbtUdp")).value_or(false);
    dvbtShowTxSummary = prefs.boolean(k("dvbtShowTxSummary")).value_or(false);
    videoText = prefs.text(k("videoText")).value_or("");
    micGainDb = decodeMicGains(prefs.text(k("micGainDb")));
    spectrum = SpectrumSettings::decode(view(prefs.text(k("spectrum"))));
    callsignStyle = CallsignStyle::decode(view(prefs.text(k("callsignStyle"))));
}

QCoro::Task<> StationSettings::loadSecrets() {
    std::optional<std::string> legacyKey;
    bool legacyStored = false;
    {
        // Both facts are read before the first wait. Presence is kept apart from the text because
        // an entry that is empty, or gives no text, must still be removed at the end.
        const Preferences prefs;
        legacyKey = prefs.text(k(kLegacyStreamKey));
        legacyStored = prefs.contains(k(kLegacyStreamKey));
    }

    // If this read throws, streamKeyUnread stays as it was, so a record marked unread still cannot
    // make save delete the stored key.
    std::string key = (co_await SecureStore::read(streamKeyEntry)).value_or("");
    HeldSecrets::hold(key);
    streamKey = key;
    streamKeyUnread = false;
    co_await clearLegacyDvbCredentials();

    // The secure store wins, and the plain-text key is used only when the former is empty. It is
    // written there before the old entry is removed, so a failed write throws while the old copy
    // still exists.
    if (key.empty() && legacyKey && !legacyKey->empty()) {
        HeldSecrets::hold(*legacyKey);
        co_await SecureStore::write(streamKeyEntry, *legacyKey);
        streamKey = *legacyKey;
    }
    // Runs even when the old key was not needed, so the plain-text entry does not stay behind
    // beside a secure one.
    if (legacyStored) {
        Preferences store;
        if (!store.write({{k(kLegacyStreamKey), std::nullopt}})) {
            throw StateError("Could not remove legacy plaintext credential.");
        }
    }
}

QCoro::Task<> StationSettings::save() const {
    // Everything is checked, and copied, before the first write.
    const StationSettings s = *this;
    // The results of hlsEndpoint, rtmpEndpoint and morseTiming are dropped; the calls stand here
    // for what they throw.
    hlsEndpoint();
    if (!s.streamKey.empty()) rtmpEndpoint(repeaterRtmpServer(), s.streamKey);
    // A known board needs a valid host even when DVB mode is off. With no uuid the host is not
    // checked at all, but DVB mode is then refused.
    if (!s.dvbtUuid.empty()) {
        validatedDvbHost(s.dvbtHost);
    } else if (s.dvbtMode) {
        throw FormatError("Discover or enter a DVB board first.");
    }
    if (s.dvbtMode) s.dvbtRx.validate();
    if (s.wpm < 10 || s.wpm > 40) throw FormatError("Morse speed must be between 10 and 40 WPM.");
    if (s.cwEnabled) morseTiming(s.callsign);

    // The secure store comes before the preferences, so an exception from it leaves every
    // preference as it was.
    if (!s.streamKey.empty()) {
        HeldSecrets::hold(s.streamKey);
        co_await SecureStore::write(streamKeyEntry, s.streamKey);
    } else if (!s.streamKeyUnread) {
        co_await deleteSecret(streamKeyEntry);
    }
    co_await s.clearLegacyDvbCredentials();

    // Starts as an object so that an empty map is stored as {} and not as null.
    Json gains = Json::object();
    for (const auto& [name, gain] : s.micGainDb) gains[name] = gain;
    // All entries go to a single write call, and std::nullopt removes a key. A field added here
    // also needs its read in loadPreferences under the same key.
    const std::vector<PreferenceWrite> writes = {
        {k("callsign"), textValue(s.callsign)},
        {k("videoDevice"), textValue(s.videoDevice)},
        {k("audioDevice"), textValue(s.audioDevice)},
        {k("speakerDevice"), textValue(s.speakerDevice)},
        {k("speakerVolume"), QVariant(s.speakerVolume)},
        {k("quality"), textValue(std::string(s.quality.name()))},
        {k("repeaterEncoder"), textValue(std::string(s.repeaterEncoder.name()))},
        {k("dvbtProfile"), textValue(std::string(s.dvbtProfile.name()))},
        {k("dvbtHevc"), QVariant(s.dvbtHevc)},
        {k("wpm"), QVariant::fromValue<qint64>(s.wpm)},
        {k("cwEnabled"), QVariant(s.cwEnabled)},
        {k("latencyTools"), QVariant(s.latencyTools)},
        {k("verboseDiagnostics"), QVariant(s.verboseDiagnostics)},
        {k("repeaterLowLatencyTransmit"), QVariant(s.repeaterLowLatencyTransmit)},
        {k("dvbtMode"), QVariant(s.dvbtMode)},
        {k("dvbtHost"), textValue(s.dvbtHost)},
        {k("dvbtUuid"), textValue(s.dvbtUuid)},
        {k("dvbtLowLatency"), QVariant(s.dvbtLowLatency)},
        {k("dvbtUdp"), QVariant(s.dvbtUdp)},
        {k("dvbtShowTxSummary"), QVariant(s.dvbtShowTxSummary)},
        {k("dvbtAttenuationDb"), QVariant(s.dvbtAttenuationDb)},
        {k("dvbtIqGainDb"), QVariant(s.dvbtIqGainDb)},
        {k("dvbtTx"), textValue(dumpJson(s.dvbtTx.toJson()))},
        {k("dvbtRx"), textValue(dumpJson(s.dvbtRx.toJson()))},
        {k("dvbtFrequencyMhz"), std::nullopt},
        {k("dvbtBandwidthMhz"), std::nullopt},
        {k("micGainDb"), textValue(dumpJson(gains))},
        {k("spectrum"), textValue(s.spectrum.normalized().encode())},
        {k("callsignStyle"), textValue(s.callsignStyle.encode())},
    };
    Preferences prefs;
    if (!prefs.write(writes)) throw StateError("Could not persist station settings.");
}

QCoro::Task<> StationSettings::saveDvbTx() const {
    // Nothing in this coroutine waits; the co_return makes it one, and a StateError therefore
    // comes out where the task is awaited.
    const std::string text = dumpJson(dvbtTx.toJson());
    Preferences prefs;
    if (!prefs.write({{k("dvbtTx"), textValue(text)}})) throw StateError("Could not persist DVB transmit settings.");
    co_return;
}

QCoro::Task<> StationSettings::saveVideoText() const {
    const std::string text = videoText;
    Preferences prefs;
    if (!prefs.write({{k("videoText"), textValue(text)}})) throw StateError("Could not persist the video text.");
    co_return;
}

QCoro::Task<std::string> StationSettings::readStreamKey() {
    const auto key = co_await SecureStore::read(streamKeyEntry);
    // The key is held as stored, before trimming. An entry of nothing but white space is returned
    // as "".
    if (key) HeldSecrets::hold(*key);
    co_return key ? trimmed(*key) : std::string();
}

QCoro::Task<bool> StationSettings::hasStreamKey() {
    // C++ forbids co_await inside a catch handler, so the failure is only noted here and the
    // second way of asking runs after the try block. That read may throw in turn. The two ways
    // differ for a blank entry: the first counts it as present, the second does not.
    bool asked = false;
    bool present = false;
    try {
        present = (co_await SecureStore::read(streamKeyEntry)).has_value();
        asked = true;
    } catch (const SecureStoreError&) {}
    if (asked) co_return present;
    co_return !(co_await readStreamKey()).empty();
}

// The uuid is a reference used again after the waits, so the caller must keep the string alive
// until the task is done.
QCoro::Task<std::optional<SdrPairing>> StationSettings::loadBoardPairing(const std::string& boardUuid) {
    if (boardUuid.empty()) co_return std::nullopt;
    // Taken before the first wait. If the counter is 2 here and a save raises it to 3 during the
    // read, the comparison below fails and the rewrite is skipped.
    const std::uint64_t writes = pairingWrites()[boardUuid];
    const auto stored = co_await SecureStore::read(pairingKey(boardUuid));
    if (!stored) co_return std::nullopt;
    const auto parsed = parseJson(*stored);
    if (!parsed) co_return std::nullopt;
    std::optional<SdrPairing> pairing = SdrPairing::fromJson(*parsed);
    if (!pairing) co_return std::nullopt;
    HeldSecrets::hold(pairing->token());
    // The presence of the field decides, not its content: an empty host means already bound to
    // none, and such an entry is not rewritten.
    if (parsed->contains("host")) co_return pairing;
    // Stored before pairings kept their host: it was made with the board the saved settings name, if they name
    // this one, and is bound to that host now, once and for good. Bound to none otherwise ("host": ""), so that
    // settings saved later with another device at that uuid never make it that device's.
    SdrPairing bound = pairing->withHost(savedLegacyPairingHost(boardUuid));
    // Unless the pairing was saved or deleted meanwhile, whose write this one must not undo.
    if (pairingWrites()[boardUuid] == writes) {
        Json json = bound.toJson();
        // Set explicitly so that an empty host is stored as well; without the field the next read
        // would try to bind the pairing again.
        json["host"] = bound.host();
        co_await SecureStore::write(pairingKey(boardUuid), dumpJson(json));
    }
    // Returned even when the rewrite was skipped, so the caller may get the pairing as it stood
    // when the read began.
    co_return bound;
}

QCoro::Task<> StationSettings::saveBoardPairing(const std::string& boardUuid, const SdrPairing& pairing) {
    if (boardUuid.empty()) throw FormatError("Connect to the board before pairing.");
    // Raised before the wait, so that a first read already under way sees this save even while its
    // write is still pending.
    ++pairingWrites()[boardUuid];
    HeldSecrets::hold(pairing.token());
    co_await SecureStore::write(pairingKey(boardUuid), dumpJson(pairing.toJson()));
}

std::string StationSettings::legacyPairingHost(const std::string& boardUuid) const {
    // The check for an empty uuid matters because a record without a board has an empty dvbtUuid,
    // which would otherwise match.
    return !boardUuid.empty() && boardUuid == dvbtUuid ? dvbtHost : std::string();
}

std::string StationSettings::savedLegacyPairingHost(const std::string& boardUuid) {
    const Preferences prefs;
    // A scratch record takes just the two stored fields, so unsaved edits in the live record
    // cannot decide which host a pairing is bound to.
    StationSettings saved;
    saved.dvbtHost = prefs.text(k("dvbtHost")).value_or("");
    saved.dvbtUuid = prefs.text(k("dvbtUuid")).value_or("");
    return saved.legacyPairingHost(boardUuid);
}

QCoro::Task<> StationSettings::clearBoardPairing(const std::string& boardUuid) {
    if (boardUuid.empty()) co_return;
    // Raised before the delete; otherwise a first read that is still waiting could write the
    // deleted pairing back.
    ++pairingWrites()[boardUuid];
    co_await deleteSecret(pairingKey(boardUuid));
}

}  // namespace telvor
