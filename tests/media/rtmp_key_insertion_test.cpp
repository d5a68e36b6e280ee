#include "core/errors.h"
#include "media/rtmp_chunk_reader.h"
#include "media/rtmp_key_insertion.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

namespace telvor {
namespace {

// AMF0 values as FFmpeg writes its commands.
QByteArray amfString(const QByteArray& text) {
    QByteArray out(1, '\x02');
    out += char(text.size() >> 8);
    out += char(text.size() & 0xFF);
    return out + text;
}
QByteArray amfNumber(double) { return QByteArray(1, '\x00') + QByteArray(8, '\x40'); }
QByteArray amfNull() { return QByteArray(1, '\x05'); }
QByteArray amfObject(const std::vector<std::pair<QByteArray, QByteArray>>& properties) {
    QByteArray out(1, '\x03');
    for (const auto& [name, value] : properties) {
        out += char(name.size() >> 8);
        out += char(name.size() & 0xFF);
        out += name + value;
    }
    return out + QByteArray("\x00\x00\x09", 3);
}

const QByteArray kPlaceholder = "PLACEHOLDERxyz";
const QByteArray kLocal = "rtmp://127.0.0.1:40000";
const QByteArray kRepeater = "rtmps://repeater.example:443";

RtmpKeyInsertion insertion(const QByteArray& key = "s3cr3t/key?x=1") {
    return RtmpKeyInsertion(kPlaceholder, key, kLocal, kRepeater);
}

QByteArray connect(const QByteArray& tcUrl) {
    return amfString("connect") + amfNumber(1) +
           amfObject({{"app", amfString("live")},
                      {"type", amfString("nonprivate")},
                      {"flashVer", amfString("FMLE/3.0")},
                      {"tcUrl", amfString(tcUrl)}});
}

QByteArray namingCommand(const QByteArray& command, const QByteArray& name) {
    return amfString(command) + amfNumber(2) + amfNull() + amfString(name) +
           (command == "publish" ? amfString("live") : QByteArray());
}

TEST(RtmpKeyInsertion, TheConnectNamesTheRepeaterAndTheStreamCommandsCarryTheKey) {
    EXPECT_EQ(insertion().rewrite(connect(kLocal + "/live")), connect(kRepeater + "/live"));
    // A tcUrl naming anything else is left as it is.
    EXPECT_EQ(insertion().rewrite(connect("rtmp://other:1/live")), connect("rtmp://other:1/live"));
    for (const QByteArray command : {"releaseStream", "FCPublish", "publish", "FCUnpublish"}) {
        SCOPED_TRACE(command.toStdString());
        EXPECT_EQ(insertion().rewrite(namingCommand(command, kPlaceholder)), namingCommand(command, "s3cr3t/key?x=1"));
        // FFmpeg's play path of a nested application keeps its leading part.
        EXPECT_EQ(insertion().rewrite(namingCommand(command, "inst/" + kPlaceholder)),
                  namingCommand(command, "inst/s3cr3t/key?x=1"));
    }
    // Commands that name no stream pass unchanged.
    const QByteArray create = amfString("createStream") + amfNumber(4) + amfNull();
    EXPECT_EQ(insertion().rewrite(create), create);
    // A key longer than an AMF0 string holds becomes a long string.
    const QByteArray longKey(70'000, 'k');
    const QByteArray published = insertion(longKey).rewrite(namingCommand("publish", kPlaceholder));
    EXPECT_TRUE(published.contains(QByteArray("\x0C\x00\x01\x11\x70", 5) + longKey));
}

TEST(RtmpKeyInsertion, CommandsWithoutThePlaceholderOrUnreadableAreRefused) {
    for (const QByteArray& payload : {
             namingCommand("publish", "guessed-name"),
             namingCommand("releaseStream", ""),
             amfString("publish").left(5),                                  // a string cut short
             amfString("connect") + QByteArray(1, '\x11'),                  // an AMF3 value
             amfString("connect") + QByteArray("\x03\x00\x05", 3),          // an object cut short
             amfString("connect") + QByteArray("\x0A\xFF\xFF\xFF\xFF", 5),  // an array longer than the message
             QByteArray(),
         }) {
        SCOPED_TRACE(payload.toHex().toStdString());
        EXPECT_THROW(insertion().rewrite(payload), FormatError);
    }
    QByteArray deep = amfString("connect");
    for (int i = 0; i < 40; ++i) deep += QByteArray("\x03\x00\x01x", 4);
    EXPECT_THROW(insertion().rewrite(deep), FormatError);
}

// The chunks written for a changed message read back as that message, at every chunk size and chunk stream id
// form, with an extended timestamp in every chunk when it needs one.
TEST(RtmpKeyInsertion, MessageChunksReadBackWhole) {
    QByteArray payload(1000, '\0');
    for (int i = 0; i < payload.size(); ++i) payload[i] = char(i * 7);
    struct Row {
        std::uint32_t id;
        std::int64_t timestamp;
        std::int64_t chunkSize;
    };
    for (const Row& row :
         {Row{3, 0, 128}, Row{8, 5000, 4096}, Row{64, 7, 100}, Row{321, 0x1234567, 999}, Row{3, 0xFFFFFF, 1}}) {
        SCOPED_TRACE(row.id);
        const QByteArray bytes = rtmpMessageChunks(row.id, row.timestamp, 20, 1, payload, row.chunkSize);
        RtmpChunkReader reader;
        if (row.chunkSize != 128) {
            // The reader learns the chunk size the way the repeater does.
            QByteArray size("\x02\x00\x00\x00\x00\x00\x04\x01\x00\x00\x00\x00", 12);
            for (int i = 3; i >= 0; --i) size += char((row.chunkSize >> (8 * i)) & 0xFF);
            const auto* raw = reinterpret_cast<const std::uint8_t*>(size.constData());
            ASSERT_TRUE(reader.next(std::span(raw, std::size_t(size.size()))));
            ASSERT_EQ(reader.chunkSize(), row.chunkSize);
        }
        QByteArray read;
        std::size_t at = 0;
        const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.constData());
        for (;;) {
            const auto chunk = reader.next(std::span(raw + at, std::size_t(bytes.size()) - at));
            ASSERT_TRUE(chunk.has_value()) << at;
            EXPECT_EQ(chunk->chunkStreamId, row.id);
            EXPECT_EQ(chunk->timestamp, row.timestamp);
            EXPECT_EQ(chunk->messageType, 20);
            EXPECT_EQ(chunk->messageStreamId, 1u);
            read.append(bytes.constData() + at + (chunk->size - chunk->payloadSize), qsizetype(chunk->payloadSize));
            at += chunk->size;
            if (chunk->messageComplete) break;
        }
        EXPECT_EQ(at, std::size_t(bytes.size()));
        EXPECT_EQ(read, payload);
    }
}

}  // namespace
}  // namespace telvor
