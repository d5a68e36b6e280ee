// The station settings on the real stores: a preferences file in a folder of each test's own and the
// session's gnome-keyring over D-Bus (each test files its secrets under a service name of its own).
#include "core/errors.h"
#include "core/json.h"
#include "core/preferences.h"
#include "core/secure_store.h"
#include "core/station_settings.h"
#include "support/qt_test_helpers.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

const std::string kUuid = "3f2b8c1e-0d4a-4b7e-9a61-5c2d7e8f9a10";
// Round brackets matter: with braces this would be a string of two characters. The length is one
// that a stored pairing is accepted with, unlike the token "short" further down.
const std::string kToken(64, 'a');

QByteArray readFile(const QString& path) {
    QFile f(path);
    // A file that is missing and one that is empty look the same here; tests that care ask
    // QFile::exists.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

Json readJsonFile(const QString& path) {
    const QByteArray bytes = readFile(path);
    // Text that does not parse becomes a null value, so the expectation after it fails and the
    // test goes on.
    return parseJson(bytes.toStdString()).value_or(Json());
}

// While alive, this process cannot grow any file past a few bytes: writes fail with EFBIG, even for
// root. Reading is unaffected.
class FileSizeLimit {
public:
    FileSizeLimit() {
        // Going past the limit raises SIGXFSZ, which by default ends the process. Ignored, it
        // leaves just the failed write for the code under test to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        struct rlimit tight = saved_;
        // Only the soft limit is lowered. The hard limit stays, so an ordinary account can raise
        // the soft one again in the destructor.
        tight.rlim_cur = 8;
        setrlimit(RLIMIT_FSIZE, &tight);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    struct rlimit saved_ {};
};

// Gives each test empty stores of its own: a preferences file in a temporary folder and a separate
// service name in the keyring. Both are installed by scoped objects, so the static functions of
// StationSettings and SecureStore use them as well.
class StationSettingsStores : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString prefsPath;
    // Optional because the path and the test's name are known only in SetUp, and because a test
    // can move to another file by calling emplace again.
    std::optional<ScopedPreferencesFile> prefsFile;
    std::optional<ScopedSecureStore> secureStore;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        prefsPath = dir.path() + "/telvor_zaviredud.json";
        prefsFile.emplace(prefsPath);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process number keeps two runs at the same time apart, and the suite and test names
        // keep the tests of one run apart.
        secureStore.emplace(QStringLiteral("telvor-test-%1-%2.%3")
                                .arg(::getpid())
                                .arg(QString::fromUtf8(info->test_suite_name()), QString::fromUtf8(info->name())));
    }
    void TearDown() override {
        // Secrets outlive the process, so they are taken out one by one, while the test's service
        // name is still in force. Only entries for kUuid are listed: a test that stores one under
        // another uuid has to remove it itself.
        for (const std::string& key : {std::string(StationSettings::streamKeyEntry), StationSettings::pairingKey(kUuid),
                                       "telvor.dvbt." + kUuid + ".txToken", "telvor.dvbt." + kUuid + ".rtmpKey"}) {
            // Each removal has its own try, so a failure, such as having no keyring at all,
            // neither fails the test nor keeps the other entries from being tried.
            try {
                runTask(SecureStore::remove(key));
            } catch (...) {}
        }
        prefsFile.reset();
        secureStore.reset();
    }

    // Replaces the whole file without going through the station's own code, so a test can plant
    // wrong types and old keys, and a loop over cases starts each round with nothing left from the
    // last.
    void storePrefs(const Json& object) {
        QFile f(prefsPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const std::string text = object.dump();
        f.write(text.data(), static_cast<qint64>(text.size()));
    }
    // An entry that does not exist reads as nullopt.
    static std::optional<std::string> secret(const std::string& key) { return runTask(SecureStore::read(key)); }
    static void storeSecret(const std::string& key, const std::string& value) {
        runTask(SecureStore::write(key, value));
    }
    // Loads into a fresh record, so a field that the stores do not supply shows its default.
    static StationSettings loaded() {
        StationSettings s;
        runTask(s.load());
        return s;
    }
    // A record that passes every validation, with every field away from its default.
    static StationSettings edited() {
        StationSettings s;
        s.callsign = "DL1ABC";
        // The blanks are deliberate: save and load must keep them, while readStreamKey trims.
        s.streamKey = "  key-12345 ";
        s.videoDevice = "camera:/dev/video0";
        s.audioDevice = "mic A";
        s.speakerDevice = "speaker B";
        s.speakerVolume = 50.0;
        s.quality = Quality::high;
        s.repeaterEncoder = DvbEncoder::nvenc;
        s.dvbtProfile = DvbProfile::software720;
        s.dvbtHevc = true;
        s.wpm = 18;
        s.cwEnabled = true;
        s.latencyTools = true;
        s.verboseDiagnostics = true;
        s.repeaterLowLatencyTransmit = true;
        s.dvbtMode = true;
        s.dvbtHost = "192.168.2.1";
        // Together with the host above, this is the board that the pairing tests expect older
        // pairings to belong to.
        s.dvbtUuid = kUuid;
        s.dvbtAttenuationDb = -10.5;
        s.dvbtIqGainDb = 3.0;
        s.dvbtTx = DvbTxConfig(1255.0, 2.0, "1/2", "1/16", "16QAM", 2);
        s.dvbtRx = DvbIqReceive(DvbRxSource::rtlSdr, 437.0, 2.0, 30.0, "00000001", "", true, 2);
        s.dvbtLowLatency = true;
        s.dvbtUdp = true;
        s.dvbtShowTxSummary = true;
        s.micGainDb = {{"mic A", 4.5}, {"mic B", -2.0}};
        s.spectrum.enabled = true;
        s.spectrum.bars = 32;
        s.callsignStyle = CallsignStyle(CallsignCorner::topRight, CallsignSize::large, CallsignColor::cyan);
        return s;
    }
};

// ---- loading --------------------------------------------------------------------------------------

TEST_F(StationSettingsStores, EmptyStoresGiveExactlyTheDefaults) {
    EXPECT_EQ(loaded(), StationSettings());
    // Loading alone must not create the file.
    EXPECT_FALSE(QFile::exists(prefsPath));
}

TEST_F(StationSettingsStores, StoredValuesAreClampedAndWrongTypesFallBack) {
    // Three kinds of bad value: numbers out of range, names that are not known, and values of the
    // wrong type. The last four entries are JSON kept as text inside a string, so they can be
    // broken on their own while the file around them parses.
    storePrefs({{"speakerVolume", 150.0},
                {"dvbtAttenuationDb", -95.0},
                {"dvbtIqGainDb", 25},
                {"quality", "ultra"},
                {"dvbtProfile", "enhanced"},
                {"repeaterEncoder", "vaapi"},
                {"wpm", 55},
                {"callsign", 7},
                {"cwEnabled", "yes"},
                {"dvbtTx", "not json"},
                {"dvbtRx", "[1,2]"},
                {"spectrum", "{"},
                {"callsignStyle", "{\"corner\":\"topRight\"}"}});
    StationSettings s;
    // Set before the load to tell "left alone" from "set to the default": a callsign stored as a
    // number must leave this text standing.
    s.callsign = "KEEP";
    s.cwEnabled = false;
    runTask(s.load());
    // Numbers are pulled to the nearest end of their range: 150 to 100, -95 to -89, 25 to 20.
    EXPECT_EQ(s.speakerVolume, 100.0);
    EXPECT_EQ(s.dvbtAttenuationDb, -89.0);
    EXPECT_EQ(s.dvbtIqGainDb, 20.0);
    EXPECT_EQ(s.quality, Quality::medium);
    EXPECT_EQ(s.dvbtProfile, DvbProfile::software480);
    EXPECT_EQ(s.repeaterEncoder, DvbEncoder::software);
    EXPECT_EQ(s.wpm, 55);  // taken as stored; only save enforces the range
    EXPECT_EQ(s.callsign, "KEEP");
    EXPECT_FALSE(s.cwEnabled);
    EXPECT_EQ(s.dvbtTx, DvbTxConfig::defaults());
    EXPECT_EQ(s.dvbtRx, DvbIqReceive::defaults());
    EXPECT_EQ(s.spectrum, SpectrumSettings());
    // An object holding only some of its fields is still used for those it has.
    EXPECT_EQ(s.callsignStyle.corner, CallsignCorner::topRight);
}

TEST_F(StationSettingsStores, LatencyToolsFollowTheOlderSwitchesOnlyWhenMissing) {
    struct Case {
        Json stored;
        bool expected;
    };
    // One older switch that is on is enough when latencyTools is missing. Once latencyTools is
    // stored it decides alone, even when it is false and older switches are on.
    const std::vector<Case> cases = {
        {Json::object(), false},
        {{{"latencyOnVideo", true}}, true},
        {{{"latencyStampTx", false}, {"latencyStampRx", true}}, true},
        {{{"latencyTools", false}, {"latencyOnVideo", true}, {"latencyStampTx", true}}, false},
        {{{"latencyTools", true}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        storePrefs(c.stored);
        EXPECT_EQ(loaded().latencyTools, c.expected);
    }
}

TEST_F(StationSettingsStores, MicrophoneGainsKeepNumbersClampedAndSkipTheRest) {
    storePrefs({{"micGainDb", R"({"loud":30,"text":"x","quiet":-3,"list":[1]})"}});
    StationSettings s = loaded();
    // 30 is clamped to 20, and the entries that hold a string or a list are dropped without
    // spoiling the others.
    EXPECT_EQ(s.micGainDb, (std::map<std::string, double>{{"loud", 20.0}, {"quiet", -3.0}}));
    EXPECT_EQ(s.gainFor("quiet"), -3.0);
    EXPECT_EQ(s.gainFor("unknown"), 0.0);
    storePrefs({{"micGainDb", "not json"}});
    EXPECT_TRUE(loaded().micGainDb.empty());
}

// ---- saving ---------------------------------------------------------------------------------------

TEST_F(StationSettingsStores, SaveAndLoadGiveTheSameRecordWithTypedValues) {
    // The first two keys are old ones that a save clears away; the third belongs to another part
    // of the program and has to survive.
    storePrefs({{"dvbtFrequencyMhz", 1255.0}, {"dvbtBandwidthMhz", 2.0}, {"updateCheckedAt", "elsewhere"}});
    StationSettings s = edited();
    s.videoText = "not saved by save";
    runTask(s.save());

    StationSettings back = loaded();
    StationSettings expected = s;
    // The record read back differs from the saved one in two ways: the video text has a save of
    // its own, and the spectrum settings are stored in normalized form.
    expected.videoText = "";
    expected.spectrum = s.spectrum.normalized();
    EXPECT_EQ(back, expected);
    EXPECT_EQ(secret(StationSettings::streamKeyEntry), std::optional<std::string>("  key-12345 "));

    const Json file = readJsonFile(prefsPath);
    // The kind of number matters as well as its value: 50.0 must not turn into an integer in the
    // file, nor the speed into a float.
    EXPECT_TRUE(file["speakerVolume"].is_number_float());
    EXPECT_TRUE(file["wpm"].is_number_integer());
    EXPECT_TRUE(file["dvbtMode"].is_boolean());
    EXPECT_EQ(file["quality"], "high");
    EXPECT_FALSE(file.contains("dvbtFrequencyMhz"));
    EXPECT_FALSE(file.contains("dvbtBandwidthMhz"));
    EXPECT_FALSE(file.contains("videoText"));
    EXPECT_FALSE(file.contains("streamKey"));
    EXPECT_EQ(file["updateCheckedAt"], "elsewhere");  // keys of other parts stay
    // Searches the raw bytes, so the key would be found under whatever name it had been written.
    EXPECT_EQ(readFile(prefsPath).count("key-12345"), 0);
}

TEST_F(StationSettingsStores, EmptyStreamKeyDeletesTheSecureEntry) {
    storeSecret(StationSettings::streamKeyEntry, "old-key");
    StationSettings s;
    // The record's key is empty and not marked as unread, so the empty key counts as the
    // operator's choice and the stored one goes.
    runTask(s.save());
    EXPECT_EQ(secret(StationSettings::streamKeyEntry), std::nullopt);
    EXPECT_FALSE(runTask(StationSettings::hasStreamKey()));
}

// A record whose key was never read from the store (the keyring stayed locked) says nothing about the stored key:
// saved without a key it leaves the entry alone; a key entered into it is stored.
TEST_F(StationSettingsStores, ARecordThatNeverReadTheKeyLeavesTheStoredOneUnlessAKeyIsEntered) {
    struct Case {
        const char* name;
        std::string key;
        std::optional<std::string> stored;
    };
    const std::vector<Case> cases = {
        {"no key entered", "", "old-key"},
        {"a key entered", "new-key", "new-key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored again in each round, so that no case depends on what the one before it left.
        storeSecret(StationSettings::streamKeyEntry, "old-key");
        StationSettings s;
        s.streamKeyUnread = true;
        s.streamKey = c.key;
        runTask(s.save());
        EXPECT_EQ(secret(StationSettings::streamKeyEntry), c.stored);
    }
    // Reads what the last case stored, so "a key entered" has to stay last. A load that reaches
    // the keyring clears the mark.
    StationSettings read;
    read.streamKeyUnread = true;
    runTask(read.load());
    EXPECT_FALSE(read.streamKeyUnread);
    EXPECT_EQ(read.streamKey, "new-key");
}

TEST_F(StationSettingsStores, SingleFieldSavesWriteOnlyTheirKey) {
    StationSettings s = edited();
    s.videoText = "CQ CQ";
    runTask(s.saveVideoText());
    // The whole file is compared: the other edited fields of the record must not slip in with the
    // text.
    EXPECT_EQ(readJsonFile(prefsPath), (Json{{"videoText", "CQ CQ"}}));
    runTask(s.saveDvbTx());
    const Json file = readJsonFile(prefsPath);
    EXPECT_EQ(file.size(), 2u);
    // The transmit settings are a JSON text inside a string, which decodeDvbTx turns back into the
    // record.
    EXPECT_EQ(StationSettings::decodeDvbTx(file["dvbtTx"].get<std::string>()), s.dvbtTx);
    EXPECT_EQ(secret(StationSettings::streamKeyEntry), std::nullopt);
}

// One way to spoil a valid record and the message it must lead to. As everything else stays valid,
// no other check can answer first.
struct RefusedSave {
    const char* name;
    std::function<void(StationSettings&)> change;
    std::string message;
};

TEST_F(StationSettingsStores, ValidationRefusesBeforeAnythingIsWritten) {
    const std::vector<RefusedSave> cases = {
        {"dvb mode without board", [](StationSettings& s) { s.dvbtUuid = ""; }, "Discover or enter a DVB board first."},
        {"host with port", [](StationSettings& s) { s.dvbtHost = "192.168.2.1:8087"; },
         "Enter a valid DVB board IP address or hostname."},
        {"host with path", [](StationSettings& s) { s.dvbtHost = "board/x"; },
         "Enter a valid DVB board IP address or hostname."},
        {"host padded", [](StationSettings& s) { s.dvbtHost = " board"; },
         "Enter a valid DVB board IP address or hostname."},
        {"blank host", [](StationSettings& s) { s.dvbtHost = "  "; },
         "Enter a valid DVB board IP address or hostname."},
        {"host checked outside dvb mode",
         [](StationSettings& s) {
             s.dvbtMode = false;
             s.dvbtHost = "a b";
         },
         "Enter a valid DVB board IP address or hostname."},
        {"receive frequency",
         [](StationSettings& s) {
             s.dvbtRx = DvbIqReceive(DvbRxSource::automatic, 5.0, 2.0, std::nullopt, "", "", false, std::nullopt);
         },
         "Enter a DVB receive frequency between 24 and 6000 MHz."},
        {"wpm even with cw off",
         [](StationSettings& s) {
             s.cwEnabled = false;
             s.wpm = 41;
         },
         "Morse speed must be between 10 and 40 WPM."},
        {"wpm low", [](StationSettings& s) { s.wpm = 9; }, "Morse speed must be between 10 and 40 WPM."},
        {"blank stream key", [](StationSettings& s) { s.streamKey = "   "; },
         "Stream key is empty. Configure it in Settings."},
        {"stream key fragment", [](StationSettings& s) { s.streamKey = "ab#c"; },
         "RTMP stream key must not contain a URL fragment."},
        {"callsign without morse", [](StationSettings& s) { s.callsign = "DL1ÄB"; }, "Unsupported Morse character: Ä"},
    };
    // Every round starts from a new edited() record, so the changes do not pile up.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StationSettings s = edited();
        c.change(s);
        try {
            runTask(s.save());
            ADD_FAILURE() << "saved";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        // Both stores are checked because a save writes to both: a check made between the two
        // writes would leave a key behind without its settings.
        EXPECT_FALSE(QFile::exists(prefsPath));
        EXPECT_EQ(secret(StationSettings::streamKeyEntry), std::nullopt);
    }
    // Outside DVB mode no board and no valid receive settings are needed, and a callsign without
    // Morse code is fine with CW off.
    StationSettings s = edited();
    s.dvbtMode = false;
    s.dvbtUuid = "";
    s.dvbtRx = DvbIqReceive(DvbRxSource::automatic, 5.0, 2.0, std::nullopt, "", "", false, std::nullopt);
    s.cwEnabled = false;
    s.callsign = "DL1ÄB";
    EXPECT_NO_THROW(runTask(s.save()));
}

// A failed write reports failure and leaves the file as it was; nothing of it reaches the file with
// a later successful write either.
TEST_F(StationSettingsStores, FailedWritesReportFailureAndChangeNothing) {
    StationSettings stored = edited();
    stored.videoText = "before";
    runTask(stored.save());
    runTask(stored.saveVideoText());
    const QByteArray before = readFile(prefsPath);

    // Differs from the stored record in one field for each of the three saves, so a value that
    // leaks through can be traced to its save.
    StationSettings changed = stored;
    changed.callsign = "DL9NEW";
    changed.dvbtTx = DvbTxConfig(2400.0, 8.0, "2/3", "1/32", "QPSK", 1);
    changed.videoText = "after";
    {
        // Holds for this block only. The successful save further down needs the limit lifted
        // again.
        FileSizeLimit limit;
        // Each entry makes its task only when called, so that save starts in its own round, and
        // `changed` outlives them all.
        for (auto [step, message] : std::vector<std::pair<std::function<QCoro::Task<>()>, std::string>>{
                 {[&] { return changed.save(); }, "Could not persist station settings."},
                 {[&] { return changed.saveDvbTx(); }, "Could not persist DVB transmit settings."},
                 {[&] { return changed.saveVideoText(); }, "Could not persist the video text."}}) {
            SCOPED_TRACE(message);
            try {
                runTask(step());
                ADD_FAILURE() << "written";
            } catch (const StateError& e) {
                EXPECT_EQ(e.message(), message);
            }
        }
    }
    EXPECT_EQ(readFile(prefsPath), before);
    EXPECT_EQ(loaded().callsign, "DL1ABC");

    StationSettings onlyText = stored;
    onlyText.videoText = "later";
    // Writes the text alone. If the failed callsign or transmit settings were still waiting in
    // memory, this write would carry them into the file.
    runTask(onlyText.saveVideoText());
    StationSettings back = loaded();
    EXPECT_EQ(back.callsign, "DL1ABC");
    EXPECT_EQ(back.dvbtTx, stored.dvbtTx);
    EXPECT_EQ(back.videoText, "later");
}

// A preferences file that does not parse gives the defaults; a save replaces it, and a save that
// cannot write is still reported.
TEST_F(StationSettingsStores, UnreadablePreferencesFile) {
    {
        // The block closes the file, and so flushes it, before anything reads it.
        QFile f(prefsPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{\"callsign\": \"DL1");
    }
    EXPECT_EQ(loaded(), StationSettings());
    StationSettings s = edited();
    {
        FileSizeLimit limit;
        // The broken file counts as empty for loading, but a failed save must not destroy it: its
        // bytes are compared next.
        EXPECT_THROW(runTask(s.save()), StateError);
    }
    EXPECT_EQ(readFile(prefsPath), "{\"callsign\": \"DL1");
    runTask(s.save());
    EXPECT_EQ(readJsonFile(prefsPath)["callsign"], "DL1ABC");
    EXPECT_EQ(loaded().callsign, "DL1ABC");
}

// ---- migrations -----------------------------------------------------------------------------------

TEST_F(StationSettingsStores, LegacyPlainStreamKeyMovesIntoTheSecureStore) {
    storePrefs({{"streamKey", "legacy-key"}, {"callsign", "DL1ABC"}});
    // A single load does the whole move: it returns the old key, stores it in the keyring and
    // takes it out of the file. The other preferences stay.
    EXPECT_EQ(loaded().streamKey, "legacy-key");
    EXPECT_EQ(secret(StationSettings::streamKeyEntry), std::optional<std::string>("legacy-key"));
    EXPECT_FALSE(readJsonFile(prefsPath).contains("streamKey"));
    EXPECT_EQ(readJsonFile(prefsPath)["callsign"], "DL1ABC");
}

TEST_F(StationSettingsStores, LegacyPlainStreamKeyIsOnlyRemovedWhenASecureKeyExists) {
    storeSecret(StationSettings::streamKeyEntry, "secure-key");
    storePrefs({{"streamKey", "legacy-key"}});
    // The keyring wins over the plain copy, which is dropped and not written over the newer key.
    EXPECT_EQ(loaded().streamKey, "secure-key");
    EXPECT_EQ(secret(StationSettings::streamKeyEntry), std::optional<std::string>("secure-key"));
    EXPECT_FALSE(readJsonFile(prefsPath).contains("streamKey"));

    // An empty old key is removed from the file too, but must not create an empty entry in the
    // keyring.
    storePrefs({{"streamKey", ""}});
    runTask(SecureStore::remove(StationSettings::streamKeyEntry));
    EXPECT_EQ(loaded().streamKey, "");
    EXPECT_EQ(secret(StationSettings::streamKeyEntry), std::nullopt);
    EXPECT_FALSE(readJsonFile(prefsPath).contains("streamKey"));
}

TEST_F(StationSettingsStores, LegacyKeyThatCannotBeRemovedFailsTheLoad) {
    storePrefs({{"streamKey", "legacy-key"}});
    // Set after storePrefs, whose own write it would stop as well.
    FileSizeLimit limit;
    StationSettings s;
    try {
        runTask(s.load());
        ADD_FAILURE() << "loaded";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "Could not remove legacy plaintext credential.");
    }
    // The key is not lost: it is in the secure store, and still in the preferences.
    EXPECT_EQ(secret(StationSettings::streamKeyEntry), std::optional<std::string>("legacy-key"));
    // This shows the order of the move: the key is stored in the keyring first and removed from
    // the file second, so a failure between the two leaves two copies and not none.
    EXPECT_EQ(readJsonFile(prefsPath)["streamKey"], "legacy-key");
}

TEST_F(StationSettingsStores, OlderBoardCredentialsAreDeletedByLoadAndSave) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        storeSecret("telvor.dvbt." + kUuid + ".txToken", "t");
        storeSecret("telvor.dvbt." + kUuid + ".rtmpKey", "r");
        if (round == 0) {
            // The uuid has to be in the file, because load builds the names of the old entries
            // from it. In the second round it comes from the record itself.
            storePrefs({{"dvbtUuid", kUuid}});
            loaded();
        } else {
            // The temporary record lives until the end of the full expression, so it is still
            // there while runTask drives the save to its end.
            runTask(edited().save());
        }
        EXPECT_EQ(secret("telvor.dvbt." + kUuid + ".txToken"), std::nullopt);
        EXPECT_EQ(secret("telvor.dvbt." + kUuid + ".rtmpKey"), std::nullopt);
    }
}

// ---- the secure entries ---------------------------------------------------------------------------

TEST_F(StationSettingsStores, StreamKeyQueries) {
    EXPECT_EQ(runTask(StationSettings::readStreamKey()), "");
    EXPECT_FALSE(runTask(StationSettings::hasStreamKey()));
    storeSecret(StationSettings::streamKeyEntry, "  padded-key \n");
    // Blanks and the line break around the key are cut off here, unlike in load, which returns the
    // key as stored.
    EXPECT_EQ(runTask(StationSettings::readStreamKey()), "padded-key");
    EXPECT_TRUE(runTask(StationSettings::hasStreamKey()));
}

TEST_F(StationSettingsStores, BoardPairings) {
    const SdrPairing pairing(kToken, "0a1b2c3d", "Shack PC");
    EXPECT_EQ(runTask(StationSettings::loadBoardPairing(kUuid)), std::nullopt);
    runTask(StationSettings::saveBoardPairing(kUuid, pairing));
    EXPECT_EQ(parseJson(*secret(StationSettings::pairingKey(kUuid))), pairing.toJson());
    EXPECT_EQ(runTask(StationSettings::loadBoardPairing(kUuid)), std::optional<SdrPairing>(pairing));

    // An entry that cannot be used, be it no JSON, a token that is too short or the wrong kind of
    // value, reads as "not paired" and not as an error.
    for (const char* stored : {"not json", R"({"token":"short","id":"0a1b2c3d"})", "[]"}) {
        SCOPED_TRACE(stored);
        storeSecret(StationSettings::pairingKey(kUuid), stored);
        EXPECT_EQ(runTask(StationSettings::loadBoardPairing(kUuid)), std::nullopt);
    }

    runTask(StationSettings::clearBoardPairing(kUuid));
    EXPECT_EQ(secret(StationSettings::pairingKey(kUuid)), std::nullopt);
    runTask(StationSettings::clearBoardPairing(kUuid));  // a missing entry is no error
    // Without a uuid there is no entry to name: clearing does nothing and loading finds nothing,
    // but saving is refused, since the pairing would otherwise be lost unnoticed.
    runTask(StationSettings::clearBoardPairing(""));
    EXPECT_EQ(runTask(StationSettings::loadBoardPairing("")), std::nullopt);
    try {
        runTask(StationSettings::saveBoardPairing("", pairing));
        ADD_FAILURE() << "saved";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), "Connect to the board before pairing.");
    }
}

// A pairing stored before pairings kept their host belongs to the settings' own board host.
TEST_F(StationSettingsStores, APairingOfBeforeBelongsToTheSavedBoardHost) {
    StationSettings s = edited();
    runTask(s.save());
    // The host is given only for the uuid that the settings hold; another or an empty uuid gets an
    // empty text.
    EXPECT_EQ(s.legacyPairingHost(kUuid), "192.168.2.1");
    EXPECT_EQ(s.legacyPairingHost("aaaaaaaa-0000-0000-0000-000000000000"), "");
    EXPECT_EQ(s.legacyPairingHost(""), "");
    // The static form answers the same question from the saved preferences, without a loaded
    // record.
    EXPECT_EQ(StationSettings::savedLegacyPairingHost(kUuid), "192.168.2.1");
    EXPECT_EQ(StationSettings::savedLegacyPairingHost("aaaaaaaa-0000-0000-0000-000000000000"), "");
}

// Such a pairing is bound at its first read to the host saved then, and that is stored: settings saved later with
// another host at the board's uuid (a device that claims it) never make its token theirs.
TEST_F(StationSettingsStores, APairingOfBeforeIsBoundOnceToTheHostSavedAtItsFirstRead) {
    const std::string other = "aaaaaaaa-0000-0000-0000-000000000000";
    // The form of an older entry: everything but the host.
    const Json before = {{"token", kToken}, {"id", "0a1b2c3d"}, {"name", "Shack PC"}};
    struct Case {
        const char* name;
        std::string uuid;
        std::string boundHost;
    };
    const std::vector<Case> cases = {
        {"the saved board's", kUuid, "192.168.2.1"},
        {"another board's", other, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StationSettings s = edited();  // board kUuid at 192.168.2.1
        runTask(s.save());
        storeSecret(StationSettings::pairingKey(c.uuid), before.dump());
        // This read also writes: it adds the host to the stored entry.
        const auto first = runTask(StationSettings::loadBoardPairing(c.uuid));
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->host(), c.boundHost);
        EXPECT_EQ(first->token(), kToken);
        Json stored = before;
        // An empty host is stored too. It records that the binding has been made and led to no
        // host, so a later read does not try again with newer settings.
        stored["host"] = c.boundHost;
        EXPECT_EQ(parseJson(secret(StationSettings::pairingKey(c.uuid)).value_or("")), stored);

        // The impostor's host saved at that uuid afterwards.
        s.dvbtUuid = c.uuid;
        // From here on the settings would name this host for the uuid. Were the host looked up at
        // each read, the token would now count as made with it.
        s.dvbtHost = "192.168.2.66";
        runTask(s.save());
        const auto later = runTask(StationSettings::loadBoardPairing(c.uuid));
        ASSERT_TRUE(later.has_value());
        EXPECT_EQ(later->host(), c.boundHost);
        EXPECT_FALSE(later->madeWith("192.168.2.66"));
        // True only for the saved board. A pairing bound to no host matches neither address.
        EXPECT_EQ(later->madeWith("192.168.2.1"), !c.boundHost.empty());
        // TearDown knows only kUuid, so the other board's entry has to be removed here.
        runTask(StationSettings::clearBoardPairing(c.uuid));
    }
}

// What the operator set is for no other account: the preferences' folder 0700, the file 0600.
TEST_F(StationSettingsStores, ThePreferencesAreForThisAccountOnly) {
    const QString folder = dir.path() + "/config/net.velmar";
    // Points the store at a folder that does not exist yet, so that the save has to create it and
    // its rights can be checked.
    prefsFile.emplace(folder + "/telvor_zaviredud.json");
    runTask(edited().save());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission bits together with
    // setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(folder + "/telvor_zaviredud.json").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A file of an earlier version that all could read is made private by the next save.
    ASSERT_EQ(::chmod(QFile::encodeName(folder + "/telvor_zaviredud.json").constData(), 0644), 0);
    runTask(edited().save());
    ASSERT_EQ(::stat(QFile::encodeName(folder + "/telvor_zaviredud.json").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The secrets are in the desktop's secret service, where its own tools find them.
TEST_F(StationSettingsStores, SecretsLiveInTheSecretService) {
    storeSecret(StationSettings::streamKeyEntry, "visible-to-secret-tool");
    QProcess tool;
    // Looks the secret up by the attributes it is filed under, the service name and the entry's
    // key, from a separate process and without the station's code.
    tool.start("secret-tool", {"lookup", "server", SecureStore::service(), "user",
                               QString::fromLatin1(StationSettings::streamKeyEntry)});
    ASSERT_TRUE(tool.waitForFinished(30000));
    EXPECT_EQ(tool.readAllStandardOutput().trimmed(), "visible-to-secret-tool");
}

// ---- without a keyring ----------------------------------------------------------------------------

// Runs in a child of this test program whose session bus address leads nowhere.
TEST_F(StationSettingsStores, WithoutAKeyringLoadFailsAndTheStationGoesOn) {
    // The variable tells the two roles apart and keeps the child from starting a child of its own.
    if (qEnvironmentVariable("TELVOR_NO_KEYRING_CHILD") != "1") {
        QProcess child;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("TELVOR_NO_KEYRING_CHILD", "1");
        // The temporary folder holds no such socket, so each attempt to reach the keyring fails.
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=StationSettingsStores.WithoutAKeyringLoadFailsAndTheStationGoesOn"});
        ASSERT_TRUE(child.waitForFinished(120000));
        // The child's failed expectations do not reach this process by themselves. Its exit code
        // does, and its merged output is shown as the reason.
        EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
        return;
    }
    // From here on only the child runs.
    storePrefs({{"callsign", "DL1ABC"}, {"wpm", 20}});
    const QByteArray before = readFile(prefsPath);
    StationSettings s;
    EXPECT_THROW(runTask(s.load()), SecureStoreError);
    // The preferences are read before the keyring, so the station has its callsign and speed even
    // though load throws.
    EXPECT_EQ(s.callsign, "DL1ABC");  // what was read before the failure stays
    EXPECT_EQ(s.wpm, 20);
    EXPECT_THROW(runTask(StationSettings::readStreamKey()), SecureStoreError);
    EXPECT_THROW(runTask(StationSettings::hasStreamKey()), SecureStoreError);
    EXPECT_THROW(runTask(StationSettings::loadBoardPairing(kUuid)), SecureStoreError);
    // With an empty uuid the keyring is not needed, so there is an answer even here.
    EXPECT_EQ(runTask(StationSettings::loadBoardPairing("")), std::nullopt);
    EXPECT_THROW(runTask(edited().save()), SecureStoreError);
    // The failed save must leave the file alone as well: the new settings do not go in without
    // their key.
    EXPECT_EQ(readFile(prefsPath), before);
    // Nothing fell back to a plain-text copy.
    EXPECT_EQ(readFile(prefsPath).count("key-12345"), 0);
}

}  // namespace
