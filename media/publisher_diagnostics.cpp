/*
 * Reduces FFmpeg output and interface texts to fixed wording before they are logged or shown, and
 * keeps the diagnostics log file. An encoder line is stripped of the endpoint's parts, searched
 * for known error fragments, and replaced by the matching phrases or by a fixed mark when none
 * match. Interface texts go line by line through an allow-list and fall back to that same
 * reduction. The log object needs begin() before it writes: begin() rotates the file and sets the
 * path, and without a path the append, status and event methods write nothing. Status and phase
 * entries swallow their errors, while begin() and the plain appends throw.
 */
#include "media/publisher_diagnostics.h"

#include "core/operator_texts.h"
#include "core/process_state.h"
#include "core/environment.h"
#include "core/app_log.h"
#include "core/errors.h"
#include "core/private_files.h"
#include "dvb/broadcast_data_relay.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <vector>

namespace telvor {
namespace {

// Whole lines that pass unchanged; the comparison is exact, so a text reworded where it is
// produced must be reworded here too or it is reduced. The array size has to equal the number of
// entries: too many do not compile, too few leave empty views at the end that would let an empty
// line match.
constexpr std::array<std::string_view, 101> allowedUiTexts{
    operator_text::encoderStalled,
    operator_text::dvbOutputBehind,
    operator_text::dvbRtmpConnectionFailed,
    operator_text::dvbRtmpPeerDisconnected,
    operator_text::dvbRtmpProxyFailed,
    "DVB RTMP TCP_NODELAY could not be enabled.",
    operator_text::hlsPlaybackFailed,
    operator_text::audioOrKeyringUnavailable,
    operator_text::cameraDiscoveryFailed,
    "CW publisher unavailable; identify manually.",
    operator_text::cwIdentificationFailed,
    operator_text::slideshowLoadFailed,
    operator_text::videoNeedsLiveBroadcast,
    operator_text::videoFileOpenFailed,
    operator_text::videoFileHasNoVideo,
    operator_text::videoFilePlayFailed,
    "Video insert selected.",
    "Video insert decoder starting.",
    "Video insert frames reached the camera relay.",
    "Video insert ended.",
    operator_text::liveStreamResumeFailed,
    "Could not update camera orientation.",
    operator_text::publisherDisconnected,
    operator_text::publisherTimedOut,
    operator_text::publisherMediaError,
    operator_text::transmissionStartFailed,
    operator_text::publisherStopFailed,
    operator_text::receiveAudioNotRestored,
    operator_text::cameraUnavailable,
    operator_text::broadcastMediaFailed,
    operator_text::broadcastOverlayFailed,
    operator_text::rtmpConnectionReset,
    operator_text::encoderFailed,
    operator_text::repeaterNameNotFound,
    operator_text::repeaterRefused,
    operator_text::repeaterTimedOut,
    operator_text::repeaterSecureFailed,
    operator_text::repeaterUnreachable,
    operator_text::boardUnreachable,
    operator_text::boardRefusedStream,
    operator_text::capturePermissionDenied,
    operator_text::captureDeviceBusy,
    operator_text::encoderMissing,
    operator_text::captureInputUnavailable,
    operator_text::microphoneNotFound,
    operator_text::microphoneStartFailed,
    operator_text::microphoneStopped,
    operator_text::cameraRelayUnreadable,
    operator_text::encoderLaunchFailed,
    operator_text::rtmpSlistTooLong,
    operator_text::rtmpLongDestinationIncomplete,
    operator_text::rtmpApplicationTooLong,
    operator_text::rtmpServerEmpty,
    operator_text::streamKeyEmpty,
    operator_text::rtmpServerNotPlain,
    operator_text::streamKeyHasFragment,
    "RTMP handshake completed",
    "RTMP ping response sent",
    "RTMP peer bandwidth received",
    "RTMP AAC sequence sent",
    "RTMP AVC sequence sent",
    "RTMP first audio sent",
    "RTMP first video sent",
    "RTMP TCP_NODELAY enabled",
    "RTMP TCP_NODELAY could not be enabled.",
    "RTMP diagnostic hold: media paused for 5 seconds",
    "RTMP diagnostic hold: media resumed",
    "RTMP diagnostic hold ended after connection failure.",
    "Control-only diagnostic ready; no media will be sent",
    "Control-only diagnostic connecting; no media sent",
    "Control-only publish diagnostic: waiting 6 seconds; no media sent",
    "Control-only publish survived 6 seconds; no media sent",
    "Control-only publish diagnostic cancelled.",
    "Control-only diagnostic ended before 6 seconds; no media sent.",
    operator_text::diagnosticLogFailed,
    "RTMP TCP snapshot unavailable: socket metrics absent",
    "RTMP TCP snapshot unavailable: ss failed",
    "RTMP TCP snapshot unavailable: ss unavailable",
    "RTMP TCP snapshot unavailable: socket already closed",
    "Encoder warmup ready before RTMP connection",
    "Encoder warmup timed out before RTMP connection.",
    "Encoder warmup exceeded buffering limits.",
    "Encoder warmup did not start with a keyframe.",
    "RTMP connect accepted",
    "RTMP connect was not accepted; remote details omitted.",
    "RTMP publish accepted",
    operator_text::rtmpTransportClosed,
    "RTMP transport requires RTMP or RTMPS.",
    "RTMP destination requires an application and stream path.",
    "RTMP handshake version is unsupported.",
    "RTMP server returned an invalid stream identifier.",
    "RTMP output timestamp or packet size is invalid.",
    operator_text::rtmpPeerClosed,
    "RTMP command was rejected; remote details omitted.",
    "RTMP peer ended or rejected publishing; remote details omitted.",
    "Encoder media timestamps did not increase; transmission stopped.",
    "Encoder AAC configuration does not match the RTMP contract.",
    "RTMP handshake, command or network write timed out.",
    "RTMP connection failed or was reset by the peer or network.",
    "RTMPS certificate or TLS handshake failed.",
    "RTMP protocol or encoder media was invalid; transmission stopped.",
};

// A time-out message may name one of these as its last phase, in exactly this wording. A phase
// description that is not listed makes the whole message line fall through to the reduction, which
// loses the phase.
constexpr std::array<std::string_view, 17> phaseDescriptions{
    "settings and capture sources validated",
    "preparing the auxiliary audio feed",
    "auxiliary audio prepared; microphone will open with FFmpeg",
    "preparing the RTMP transport",
    "RTMP transport prepared",
    "camera relay and broadcast overlay prepared",
    "launching FFmpeg with the selected capture sources",
    "relaunching FFmpeg with the driver-default microphone buffer",
    "relaunching FFmpeg with software encoding",
    "encoder opened the camera relay",
    "first camera frame sent to the encoder",
    "camera, microphone and output opened; encoding started",
    "FFmpeg started; waiting for the first encoded video frame",
    "FFmpeg is running; no encoded video has been reported",
    "first encoded video frame produced",
    "first video packet sent to the RTMP server",
    "first video frame accepted by the output transport",
};

// The needle is looked for in a lower-cased line, so it must itself be lower case; the phrase is
// what gets written in its place.
struct Needle {
    std::string_view needle;
    std::string_view phrase;
};
// Table order is output order, whatever the order in the line. Several needles may share a phrase,
// which is then written once. A phrase must not contain "; ", because isSafeEncoderDiagnostic
// splits on that separator and would no longer recognise it.
constexpr std::array<Needle, 40> needles{{
    {"connection reset by peer", "Connection reset by peer"},
    {"connection refused", "Connection refused"},
    {"failed to resolve hostname", "Failed to resolve the host name"},
    {"cannot open connection", "Cannot open the connection"},
    {"connection timed out", "Connection timed out"},
    {"network is unreachable", "Network is unreachable"},
    {"no route to host", "No route to host"},
    {"broken pipe", "Broken pipe"},
    {"error submitting a packet to the muxer", "Error submitting a packet to the muxer"},
    {"error muxing a packet", "Error muxing a packet"},
    {"error writing trailer", "Error writing trailer"},
    {"error closing file", "Error closing file"},
    {"invalid dts", "Invalid DTS timestamp"},
    {"non-monoton", "Non-monotonic timestamps"},
    {"unrecognized option", "Unrecognized FFmpeg option"},
    {"error splitting the argument list", "Error splitting the argument list"},
    {"permission denied", "Permission denied"},
    {"device or resource busy", "Device or resource busy"},
    {"no such file", "No such file or directory"},
    {"input/output error", "Input/output error"},
    {"i/o error", "Input/output error"},
    {"unknown encoder", "Unknown encoder"},
    {"error initializing output stream", "Error initializing output stream"},
    {"error while opening encoder", "Error while opening encoder"},
    {"could not write header", "Could not write output header"},
    {"could not find audio only device", "DirectShow microphone not found"},
    {"could not find video device", "DirectShow camera not found"},
    {"unable to set audio buffer size", "DirectShow rejected the requested audio buffer size"},
    {"could not run graph", "DirectShow could not start capture (device may be in use)"},
    {"could not set audio only options", "DirectShow rejected the microphone capture options"},
    {"could not find output pin", "DirectShow device has no usable capture pin"},
    {"could not renderstream", "DirectShow could not connect the capture pins"},
    {"error opening input", "Error opening an input"},
    {"error during demuxing", "Error reading an input"},
    {"access is denied", "Permission denied"},
    {"error initializing filter", "Error initializing the filtergraph"},
    {"error reinitializing filters", "Error initializing the filtergraph"},
    {"failed to configure", "Error initializing the filtergraph"},
    {"error opening output", "Error opening the output"},
    {"guessed channel layout", "Audio channel layout guessed (benign)"},
}};

const QString unrecognized = QStringLiteral("[Unrecognized diagnostic details omitted]");
// Stands in for the entire line when it reports a server error, since whatever follows those words
// comes from the remote side.
const QString serverDiagnostic = QStringLiteral("RTMP server diagnostic (details omitted; may be nonfatal)");

bool oneOf(std::string_view text, const auto& list) { return std::find(list.begin(), list.end(), text) != list.end(); }

// Wraps the pattern in a group so that both anchors hold for every alternative in it. \z, unlike
// $, does not accept a newline after the match, so nothing can trail an allowed text.
bool fullMatch(const QString& pattern, const QString& text) {
    // Patterns are compiled on each call: the reductions run once per warning line or status change.
    const QRegularExpression re(QStringLiteral("\\A(?:") + pattern + QStringLiteral(")\\z"));
    return re.match(text).hasMatch();
}

// Compares whole phrases rather than searching for them, so a known phrase with extra words around
// it is refused.
bool phraseItem(const QString& part) {
    const std::string text = part.toStdString();
    for (const auto& n : needles) {
        if (n.phrase == text) return true;
    }
    return false;
}

// Accepts transport lines whose variable parts are bounded numbers or words from a closed list.
// For example "RTMP RX: type=20 size=120 stream=0 channel=3 format=0 offset=3073 elapsed_ms=42"
// passes, while the same line with format=4 does not, and a command name outside the list must
// arrive as "other".
bool rtmpTransportLine(const QString& line) {
    static const std::array<const char*, 6> patterns{
        R"(RTMP control-only: outcome=(?:survived|failed) elapsed_ms=\d{1,10})",
        R"(RTMP (?:ACK sent: sequence=|ACK window: bytes=|input chunk size: bytes=)\d{1,10})",
        R"(RTMP counters: received=\d{1,20} queued=\d{1,20} audio=\d{1,20} video=\d{1,20} max_video=\d{1,10})",
        R"(RTMP RX: type=\d{1,3} size=\d{1,8} stream=\d{1,10} channel=\d{1,5} format=[0-3] offset=\d{1,20} elapsed_ms=\d{1,15})",
        R"(RTMP command: name=(?:_result|_error|onStatus|_checkbw|onBWDone|onFCPublish|onFCUnpublish|close|other) code=(?:NetConnection\.Connect\.(?:Success|Rejected|Failed|Closed)|NetStream\.Publish\.(?:Start|BadName|Rejected)|NetStream\.Failed|NetStream\.Unpublish\.Success|other) elapsed_ms=\d{1,15})",
        R"(RTMP TCP snapshot:(?: (?:rtt|cwnd|retrans|unacked)=\d{1,12}(?:\.\d{1,6})?(?:/\d{1,12}(?:\.\d{1,6})?)?){1,4})",
    };
    for (const char* p : patterns) {
        if (fullMatch(QString::fromLatin1(p), line)) return true;
    }
    return false;
}

// Builds the message of each listed failure kind and compares it, so the wording stays in
// DvbUdpRelayFailure alone. A new kind has to be added to the loop, or its message is reduced.
bool relayFailureMessage(std::string_view line) {
    for (const auto value : {DvbUdpRelayFailure::boardAddress, DvbUdpRelayFailure::inputSocket,
                             DvbUdpRelayFailure::invalidTransportStream, DvbUdpRelayFailure::outputSocket}) {
        if (DvbUdpRelayFailure(value).message() == line) return true;
    }
    return false;
}

// Decides whether one line may be shown as it is. The tests are independent ways to pass, cheapest
// first; a line that fails them all is not an error, as safeUiDiagnostic then reduces it.
bool allowedUiLine(const std::string& line) {
    if (oneOf(line, allowedUiTexts) || relayFailureMessage(line)) return true;
    static const std::string timedOut = operator_text::publisherTimedOut;
    for (const auto description : phaseDescriptions) {
        if (line == timedOut + " Last phase: " + std::string(description) + ".") return true;
    }
    // This phase comes with an explanation after it, so the exact comparison in the loop above
    // does not accept the longer text.
    if (line == timedOut +
                    " Last phase: FFmpeg is running; no encoded video has been reported. FFmpeg produced no video "
                    "frame during startup; this does not identify which input, encoder, or output is blocked.") {
        return true;
    }
    if (line ==
        "No specific FFmpeg error was recognized. Review the redacted last-ffmpeg.log in the app support folder.") {
        return true;
    }
    const std::string_view view(line);
    // 25 is the length of the prefix, and 13 that of "First error: " below; both must change with
    // their literals. What follows the prefix must already be reduced text.
    if (view.starts_with("First FFmpeg diagnostic: ") && isSafeEncoderDiagnostic(view.substr(25))) return true;
    const QString text = QString::fromStdString(line);
    if (text.startsWith(QLatin1String("RTMP ")) && rtmpTransportLine(text)) return true;
    if (line == "Publisher cleanup failed; restart the app before retrying.") return true;
    // The prefix test spares other lines the compilation of the pattern.
    if (view.starts_with("Encoder exit=") &&
        fullMatch(QStringLiteral(R"(Encoder exit=-?\d+ elapsed_ms=\d+ frame=\d+ out_time_us=-?\d+)"), text)) {
        return true;
    }
    // Lets text that was reduced before pass a second time. Reducing it again could lose it:
    // "Failed to resolve the host name" does not contain the needle "failed to resolve hostname"
    // and would end as unrecognized.
    if (isSafeEncoderDiagnostic(view)) return true;
    return view.starts_with("First error: ") && isSafeEncoderDiagnostic(view.substr(13));
}

// A fixed RTMP address no real text contains, for reducing screen texts.
const QUrl& placeholderEndpoint() {
    // The path piece "live" is redacted from screen texts like that of a real endpoint. No needle
    // contains that word, so this does not disturb the search.
    static const QUrl url(QStringLiteral("rtmp://diagnostics.invalid/live"));
    return url;
}

// Shared by the whole process and without a lock, so a set must not run at the same time as a read
// on another thread.
bool verboseSetting = false;

}  // namespace

QString redactEncoderDiagnostic(const QString& line, const QUrl& endpoint) {
    QString result = line;
    const QString full = endpoint.toString();
    if (!full.isEmpty()) result.replace(full, QStringLiteral("[RTMP endpoint]"));
    // Splitting on the slash also gives an empty piece before the leading slash, which the loop
    // has to skip.
    QStringList secrets = endpoint.path(QUrl::FullyDecoded).split(QLatin1Char('/'));
    for (const auto& [key, value] : QUrlQuery(endpoint).queryItems(QUrl::FullyDecoded)) {
        Q_UNUSED(key);
        secrets << value;
    }
    if (endpoint.hasFragment()) secrets << endpoint.fragment(QUrl::FullyDecoded);
    for (const QString& secret : secrets) {
        // Replacing an empty string would insert the mark between all the characters of the line.
        if (secret.isEmpty()) continue;
        result.replace(secret, QStringLiteral("[redacted]"));
        // The pieces are held decoded, but FFmpeg may print the address as it was encoded: a piece
        // "a+b" is also looked for as "a%2Bb".
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(secret));
        if (encoded != secret) result.replace(encoded, QStringLiteral("[redacted]"));
    }
    static const QRegularExpression media(QStringLiteral(R"((?:https?|rtmps?)://[^\s]+)"),
                                          QRegularExpression::CaseInsensitiveOption);
    // Catches addresses other than the endpoint, and the endpoint in a spelling the steps above
    // did not match, up to the next white space.
    result.replace(media, QStringLiteral("[media endpoint]"));
    return result;
}

// Builds a new text from fixed phrases and a few numbers instead of cleaning the old one.
// "[in#0/mpjpeg @ 0x1] Error during demuxing: Input/output error" gives "Input/output error; Error
// reading an input; input=0". isSafeEncoderDiagnostic accepts the parts joined here, so a new kind
// of part needs a pattern there.
std::string safeEncoderDiagnostic(const QString& line, const QUrl& endpoint) {
    // Tested before the needles, so that words in the server's own message are not taken for a
    // local error.
    if (line.toLower().contains(QLatin1String("server error"))) return serverDiagnostic.toStdString();
    const QString r = redactEncoderDiagnostic(line, endpoint).toLower();
    std::vector<std::string> items;
    for (const auto& n : needles) {
        if (!r.contains(QLatin1String(n.needle.data(), qsizetype(n.needle.size())))) continue;
        const std::string phrase(n.phrase);
        // Keeps a phrase from appearing twice when different needles lead to it, such as the two
        // spellings of the input/output error.
        if (std::find(items.begin(), items.end(), phrase) == items.end()) items.push_back(phrase);
    }
    const QRegularExpression input(QStringLiteral(R"(\[in#(\d{1,2})[\s/:@\]])"));
    // The input number is added only beside a known phrase; alone it would turn an unrecognized
    // line into one that seems recognized.
    if (const auto m = input.match(r); m.hasMatch() && !items.empty())
        items.push_back("input=" + m.captured(1).toStdString());
    // Adds the stream and both timestamps when the line has them: "Non-monotonic DTS in output
    // stream 0:1; previous: 100, current: 90" gives "Non-monotonic timestamps; stream=0:1
    // previous=100 current=90". If the numbers are missing, the phrase stands by itself.
    if (r.contains(QLatin1String("non-monoton"))) {
        const QRegularExpression stream(
            QStringLiteral(R"(output stream (\d+:\d+); previous: (-?\d+), current: (-?\d+))"));
        if (const auto m = stream.match(r); m.hasMatch()) {
            items.push_back("stream=" + m.captured(1).toStdString() + " previous=" + m.captured(2).toStdString() +
                            " current=" + m.captured(3).toStdString());
        }
    }
    if (items.empty()) return unrecognized.toStdString();
    std::string joined;
    for (const auto& item : items) joined += (joined.empty() ? "" : "; ") + item;
    return joined;
}

namespace {

// The texts that say the output was out of reach, the precise ones first.
constexpr std::array<std::string_view, 6> unreachableTexts{
    operator_text::repeaterNameNotFound, operator_text::repeaterRefused,     operator_text::repeaterTimedOut,
    operator_text::repeaterSecureFailed, operator_text::repeaterUnreachable, operator_text::boardUnreachable,
};

// FFmpeg names its output's protocol, muxer or address, or the step of writing it, in the lines about it; the
// lines about an input (the camera relay and the audio feed over HTTP, devices) name that input.
bool aboutTheOutput(const QString& lower) {
    // Checked first, so a line that names both an input and an output counts as being about the
    // input.
    static const QRegularExpression input(
        QStringLiteral(R"(\[(?:in#|http @|mpjpeg @|matroska|video4linux2|v4l2|pulse @|alsa @)|https?://|/dev/|pipe:)"));
    if (input.match(lower).hasMatch()) return false;
    static const QRegularExpression output(QStringLiteral(
        R"(\[(?:out#|tcp @|tls @|rtmpt?s? @|flv @|mpegts @|udp @)|(?:rtmps?|udp|tcp)://|error writing trailer|)"
        R"(error opening output|could not write header|write_frame|error muxing|submitting a packet to the muxer)"));
    // A line that names neither side returns false too, and encoderFailureText then blames the
    // capture input for its input/output error.
    return output.match(lower).hasMatch();
}

}  // namespace

// Turns one raw FFmpeg line into the operator's text, given the text reached so far in `current`.
// The tests are in order of priority and the first match decides, so moving one changes the result
// for lines that hold several errors. A line that says nothing known returns `current`.
std::string encoderFailureText(const QString& line, const std::string& current, bool dvbMode, bool intelEncoder) {
    const QString lower = line.toLower();
    const auto has = [&lower](const char* text) { return lower.contains(QLatin1String(text)); };
    const auto unreachable = [&](const char* precise) -> std::string {
        // In DVB mode the output is the board, so the separate repeater reasons all become the one
        // text about the board.
        return dvbMode ? operator_text::boardUnreachable : precise;
    };
    // A line that only says the output failed keeps the reason a line before it gave.
    const auto outputFailed = [&]() -> std::string {
        // Example: "Connection refused" sets the refused text, then "Error opening output:
        // Input/output error" arrives; because the refused text is in the list, it stays instead
        // of becoming the general unreachable text.
        if (oneOf(current, unreachableTexts)) return current;
        return unreachable(operator_text::repeaterUnreachable);
    };
    // Must stay the first test: a server's message may contain words such as "permission denied",
    // which would otherwise be reported as a capture problem.
    if (has("server error")) return current;
    if (has("permission denied")) return operator_text::capturePermissionDenied;
    if (has("device or resource busy")) return operator_text::captureDeviceBusy;
    if (has("unknown encoder")) {
        return intelEncoder ? "FFmpeg is missing the selected Intel H.264 encoder. Install an FFmpeg build with the "
                              "selected backend and AAC."
                            : operator_text::encoderMissing;
    }
    if (has("failed to resolve hostname")) return unreachable(operator_text::repeaterNameNotFound);
    if (has("connection refused")) return unreachable(operator_text::repeaterRefused);
    if (has("connection timed out") || has("operation timed out")) return unreachable(operator_text::repeaterTimedOut);
    if (has("[tls @") || has("certificate")) return unreachable(operator_text::repeaterSecureFailed);
    if (has("network is unreachable") || has("no route to host") || has("cannot open connection"))
        return outputFailed();
    if (has("connection reset by peer")) return operator_text::rtmpConnectionReset;
    // These words fit a device as well as the network, so the rest of the line has to tell which
    // side failed.
    if (has("input/output error") || has("i/o error") || has("no such file")) {
        return aboutTheOutput(lower) ? outputFailed() : std::string(operator_text::captureInputUnavailable);
    }
    return current;
}

// Accepts text made up entirely of known phrases and the numbered parts, joined by "; "; one
// foreign part refuses the whole. The source part is accepted here although safeEncoderDiagnostic
// does not add it. Empty text is refused.
bool isSafeEncoderDiagnostic(std::string_view text) {
    if (text.empty()) return false;
    const QStringList parts = QString::fromUtf8(text.data(), qsizetype(text.size())).split(QStringLiteral("; "));
    for (const QString& part : parts) {
        if (phraseItem(part)) continue;
        if (fullMatch(QStringLiteral(R"(input=\d{1,2})"), part) ||
            fullMatch(QStringLiteral(R"(stream=\d+:\d+ previous=-?\d+ current=-?\d+)"), part) ||
            fullMatch(QStringLiteral(R"(source=(?:microphone|camera relay))"), part)) {
            continue;
        }
        return false;
    }
    return true;
}

// Keeps the wording of the line, unlike safeEncoderDiagnostic, and takes out values by their form
// after the endpoint's own parts are gone.
QString verboseEncoderDiagnostic(const QString& line, const QUrl& endpoint) {
    QString result = redactEncoderDiagnostic(line, endpoint);
    // The name is not bound to the start of a word, so "streamkey=abc&x=1" is covered too and
    // becomes "streamkey=[redacted]&x=1".
    const QRegularExpression named(QStringLiteral(R"((token|key|auth|secret|password|pass|signature|sig)=[^\s&"]+)"),
                                   QRegularExpression::CaseInsensitiveOption);
    result.replace(named, QStringLiteral("\\1=[redacted]"));
    // Any run of 40 or more of these characters goes, which includes long file paths, as the slash
    // and the dot belong to the set; a run of 39 stays.
    const QRegularExpression longToken(QStringLiteral(R"([A-Za-z0-9_\-.~%+/=]{40,})"));
    result.replace(longToken, QStringLiteral("[long-token]"));
    return result;
}

// Treats each line by itself, so one unknown line does not cost the others, and keeps the number
// of line breaks. Reduced text may pass through again.
std::string safeUiDiagnostic(std::string_view text) {
    // Compared with the whole text before it is split, and answered with a fixed sentence, since
    // the allow-list does not have this wording.
    if (text == "DVB board control request failed: Connection closed while receiving data") {
        return "DVB board control response closed before completion.";
    }
    std::string result;
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string line(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!first) result += '\n';
        first = false;
        result +=
            allowedUiLine(line) ? line : safeEncoderDiagnostic(QString::fromStdString(line), placeholderEndpoint());
        if (end == std::string_view::npos) break;
        // After a final newline this equals the length of the text; the next search then finds
        // nothing and the loop ends with one empty line.
        start = end + 1;
    }
    return result;
}

void setVerboseDiagnosticsSetting(bool on) {
    // The static registers the reset once, at the first call, however often the setting changes.
    // Before that call the setting still has its initial false, so there is nothing to reset.
    static const bool registered = [] {
        registerProcessReset([] { verboseSetting = false; });
        return true;
    }();
    (void)registered;
    verboseSetting = on;
}
bool verboseDiagnosticsSetting() { return verboseSetting; }

bool verboseDiagnostics() {
    // Either source switches it on, so a false setting does not override the environment; values
    // other than exactly "1" do not count.
    return verboseSetting || environmentText("TELVOR_VERBOSE_DIAGNOSTICS") == QLatin1String("1");
}

std::optional<QString> diagnosticDirOverride() {
    const QString value = environmentText("TELVOR_DIAGNOSTIC_DIR").trimmed();
    // A value of blanks alone counts as not set, so the log does not land in a folder with an
    // empty name.
    if (value.isEmpty()) return std::nullopt;
    return value;
}

std::string diagnosticsTimestamp() { return isoUtcTimestamp(std::chrono::system_clock::now()); }

// ---- PublisherDiagnosticsLog ----

bool PublisherDiagnosticsLog::begin(bool force) {
    // A repeated call within a transmission keeps the running log and reports false; only `force`
    // starts another. The members change after the new file has been written, so a throw leaves
    // path_ and begun_ as they were.
    if (begun_ && !force) return false;
    const std::optional<QString> chosen = diagnosticDirOverride();
    const QString folder = chosen.value_or(applicationSupportFolder());
    if (chosen) {
        // A folder of the operator's choosing is taken as it is, but one that another account can write
        // into could hold a planted link or file in the log's place.
        if (!QDir().mkpath(folder)) throw StateError("Could not create the folder of the FFmpeg diagnostic log.");
        // Needs the folder to exist, hence after mkpath.
        if (!folderOnlyOwnerWrites(folder)) {
            throw StateError("The folder of the FFmpeg diagnostic log can be written by other accounts: " +
                             folder.toStdString());
        }
    } else if (!makePrivateFolder(folder)) {
        throw StateError("Could not create the folder of the FFmpeg diagnostic log.");
    }
    const QString log = QDir(folder).filePath(QStringLiteral("last-ffmpeg.log"));
    const QString previous = QDir(folder).filePath(QStringLiteral("last-ffmpeg.previous.log"));
    // The rotation renames (a link is moved as a link, never followed), and the new log is made afresh.
    if (::rename(QFile::encodeName(log).constData(), QFile::encodeName(previous).constData()) != 0 && errno != ENOENT) {
        throw StateError("Could not keep the previous FFmpeg diagnostic log.");
    }
    // O_EXCL makes the opening fail if anything, even a link, has appeared under the name since
    // the rename.
    const int fd = openPrivateFile(log, O_WRONLY | O_CREAT | O_EXCL);
    QFile file;
    const QByteArray head = ("Redacted FFmpeg diagnostics " + diagnosticsTimestamp() + "\n").c_str();
    // The flush is part of the test because QFile buffers: a full disk may show only there and not
    // in write().
    if (fd < 0 || !file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle) ||
        file.write(head) != head.size() || !file.flush()) {
        // Once open() succeeds, the QFile owns the descriptor and closes it when it goes out of
        // scope. Closing it here as well would be a double close, so this covers only a failed
        // open().
        if (fd >= 0 && !file.isOpen()) ::close(fd);
        throw StateError("Could not write the FFmpeg diagnostic log.");
    }
    path_ = log;
    begun_ = true;
    // Otherwise the first status of a source would be missing from the new log when it equals the
    // last one in the old log.
    lastStatus_.clear();
    phaseClock_.emplace();
    phaseClock_->start();
    // Has to be reset together with the clock, or the first phase would show a negative time since
    // the previous one.
    previousPhaseElapsed_ = std::chrono::nanoseconds(0);
    lastStartupPhase_.reset();
    return true;
}

// Opens and closes the file for each line, so nothing stays buffered between entries. The open
// does not ask for the file to be created. The text is written as given: it must already be
// reduced, and a newline inside it would split the entry.
void PublisherDiagnosticsLog::append(const std::string& line) {
    if (!path_) return;
    const int fd = openPrivateFile(*path_, O_WRONLY | O_APPEND);
    QFile file;
    const QByteArray bytes = QByteArray::fromStdString(line + "\n");
    if (fd < 0 || !file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        if (fd >= 0 && !file.isOpen()) ::close(fd);
        throw StateError("Could not append to the FFmpeg diagnostic log.");
    }
}

void PublisherDiagnosticsLog::appendPlain(const std::string& line) { append(line); }

void PublisherDiagnosticsLog::appendTimestamped(const std::string& text) {
    append(diagnosticsTimestamp() + " " + text);
}

// For callers that cannot handle a failed write; the line is then lost without notice.
void PublisherDiagnosticsLog::appendTimestampedQuietly(const std::string& text) noexcept {
    try {
        appendTimestamped(text);
    } catch (...) {}
}

void PublisherDiagnosticsLog::appendJson(Json line) noexcept {
    try {
        // Without indentation, and with newlines in strings escaped, an entry stays on one line.
        // Invalid UTF-8 is replaced, as the default handler would throw and lose the entry.
        append(line.dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (...) {
        // Status and phase lines are written from callbacks that must return normally; the entry is lost.
    }
}

void PublisherDiagnosticsLog::recordStatus(std::string_view source, Connection state,
                                           const std::optional<std::string>& message) noexcept {
    // Returning before the comparison means a status reported without a log is not remembered, so
    // it cannot suppress the same status later.
    if (!path_) return;
    try {
        // Reduced before the comparison: two different raw messages that reduce to the same text
        // are written once.
        const std::optional<std::string> reduced = message ? std::optional(safeUiDiagnostic(*message)) : std::nullopt;
        const std::string dedup = std::string(state.name()) + ":" + reduced.value_or("null");
        const auto known = lastStatus_.find(source);
        if (known != lastStatus_.end() && known->second == dedup) return;
        // Only the last status of each source is kept, so A, B, A gives three entries. It is
        // stored before the write, so a status whose write failed is not tried again when
        // repeated.
        lastStatus_[std::string(source)] = dedup;
        // The source itself is not written, so the sources that fall under "ui_status" cannot be
        // told apart in the log.
        const char* event = source == "transport" ? "transport_event"
                            : source == "video"   ? "video_insert"
                            : source == "encoder" ? "encoder_state"
                                                  : "ui_status";
        Json line = Json::object();
        line["timestamp"] = diagnosticsTimestamp();
        line["event"] = event;
        line["state"] = std::string(state.name());
        line["label"] = std::string(state.label());
        if (reduced) line["message"] = *reduced;
        appendJson(std::move(line));
    } catch (...) {}
}

void PublisherDiagnosticsLog::logEvent(const Json& entries) noexcept {
    if (!path_) return;
    try {
        Json line = Json::object();
        line["timestamp"] = diagnosticsTimestamp();
        // Entries are copied after the time, so a "timestamp" key among them replaces the one set
        // above. Values are not reduced here.
        for (const auto& [key, value] : entries.items()) line[key] = value;
        appendJson(std::move(line));
    } catch (...) {}
}

void PublisherDiagnosticsLog::recordStartupPhase(std::string_view phase, std::string_view description,
                                                 const Json& details) noexcept {
    try {
        // Set before the path test, so the last phase is known even when no log is open.
        lastStartupPhase_ = std::string(description);
        if (!path_) return;
        if (!phaseClock_) {
            phaseClock_.emplace();
            phaseClock_->start();
        }
        const auto elapsed = std::chrono::nanoseconds(phaseClock_->nsecsElapsed());
        // Kept in nanoseconds and cut to milliseconds only for output, so rounding does not add
        // up. Phases at 120 ms and 470 ms give elapsed_ms 120 and 470, and since_previous_ms 120
        // and 350.
        const auto sincePrevious = elapsed - previousPhaseElapsed_;
        previousPhaseElapsed_ = elapsed;
        Json line = Json::object();
        line["timestamp"] = diagnosticsTimestamp();
        line["event"] = "startup_phase";
        line["phase"] = std::string(phase);
        line["description"] = std::string(description);
        line["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        line["since_previous_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(sincePrevious).count();
        if (details.is_object() && !details.empty()) line["details"] = details;
        appendJson(std::move(line));
    } catch (...) {}
}

}  // namespace telvor
