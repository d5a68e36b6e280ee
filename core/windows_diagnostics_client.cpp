/*
 * Asks the native host two questions over a method channel and turns the answers into display
 * text. A read passes from readDecoded to readDiagnostics, which takes the messenger from a
 * process-wide slot, waits under a time limit and converts the reply with methodValueToJson; a
 * plain decoder function then builds the text. A failed query reaches the decoder as an absent
 * reply, so the fallback wording sits in the decoders and nowhere else. The decoders know nothing
 * of channels or waiting and work on any JSON value of the right shape.
 */
#include "core/windows_diagnostics_client.h"
#include "core/logging.h"

#include "core/async.h"
#include "core/errors.h"
#include "hostabi/method_channel.h"
#include "hostabi/method_codec.h"

#include <QLoggingCategory>
#include <QString>

#include <array>
#include <cctype>

namespace telvor {
namespace {

// Indexed by the host's "type" number, so the order is part of the protocol and follows the
// Windows EndpointFormFactor enumeration: 0 is "Network audio", 3 "Headphones", 9 "Digital display
// audio". Inserting or sorting entries would mislabel devices.
constexpr std::array<const char*, 10> kFormFactors = {
    "Network audio", "Speakers", "Line level",          "Headphones", "Microphone",
    "Headset",       "Handset",  "Digital passthrough", "S/PDIF",     "Digital display audio",
};

std::optional<std::int64_t> integerMember(const Json& object, const char* key) {
    const Json* value = jsonMember(object, key);
    // A real such as 4.0 counts as absent, just like a missing member or a text.
    if (!value || !value->is_number_integer()) return std::nullopt;
    return jsonToInt64(*value);
}

bool hasControlCharacter(const std::string& text) {
    // Read as unsigned because bytes of multi-byte UTF-8 characters are 128 or more; with a signed
    // char they would be negative and pass for control characters.
    for (unsigned char c : text) {
        if (c < 32 || c == 127) return true;
    }
    return false;
}

// Trims and turns every run of blanks into one; absent unless 1 to 255 characters remain.
std::optional<std::string> collapsedText(const std::string& text) {
    const QString trimmed = QString::fromStdString(text).trimmed();
    QString out;
    out.reserve(trimmed.size());
    for (const QChar c : trimmed) {
        // Compares with the last character written, so "Core   i7" becomes "Core i7". Only the
        // plain space is collapsed; the callers have already refused tabs and line breaks.
        if (c == QLatin1Char(' ') && out.endsWith(QLatin1Char(' '))) continue;
        out.append(c);
    }
    // The limit applies after collapsing and counts UTF-16 units, so a character outside the basic
    // plane uses two of the 255.
    if (out.isEmpty() || out.size() > 255) return std::nullopt;
    return out.toStdString();
}

// The os-release name and the kernel release stand inside double quotes in the log's start line.
std::optional<std::string> platformText(const Json& object, const char* key) {
    const auto text = jsonOptString(object, key);
    // Malformed UTF-8 has to be refused before collapsedText, since QString::fromStdString would
    // quietly put replacement characters in its place.
    if (!text || !isStrictUtf8(*text) || hasControlCharacter(*text) || text->find('"') != std::string::npos) {
        return std::nullopt;
    }
    return collapsedText(*text);
}

std::string capitalized(std::string text) {
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// Keeps the channel alive for as long as the call runs, which may be past our time limit.
QCoro::Task<MethodResult> callKeepingChannel(std::shared_ptr<MethodChannel> channel, std::string method) {
    // Both parameters are taken by value so that they live in this coroutine's frame; references
    // into readDiagnostics would dangle once it has given up waiting.
    co_return co_await channel->call(std::move(method));
}

// The one place that reaches the host; absent for no host, a method it does not implement, an error it
// reports and an answer later than `limit`. A reply that cannot be decoded throws.
QCoro::Task<std::optional<Json>> readDiagnostics(std::string method, std::chrono::milliseconds limit) {
    // Read once per query, so changing the slot affects later queries and not one already under
    // way.
    BinaryMessenger* messenger = diagnosticsMessengerSlot();
    if (!messenger) co_return std::nullopt;
    auto channel = std::make_shared<MethodChannel>(*messenger, kWindowsDiagnosticsChannel);
    const auto answer = co_await withTimeout(callKeepingChannel(channel, method), limit);
    if (!answer) {
        qCInfo(lcDiagnostics).noquote() << "no answer to" << QString::fromStdString(method) << "in time";
        co_return std::nullopt;
    }
    if (!answer->isSuccess()) co_return std::nullopt;
    co_return methodValueToJson(answer->value());
}

// One query and its decoding; a failed query is logged and decoded as no answer. `method` names the
// query in the log too.
template <typename T>
QCoro::Task<T> readDecoded(const char* method, T (*decode)(const std::optional<Json>&),
                           std::chrono::milliseconds limit) {
    // Stays absent when the query throws, and the decoder then gives the same text as for a
    // missing host.
    std::optional<Json> reply;
    try {
        reply = co_await readDiagnostics(method, limit);
    } catch (const std::exception& e) {
        qCWarning(lcDiagnostics).noquote() << method << "query failed:" << QString::fromStdString(describeError(e));
    } catch (...) {
        qCWarning(lcDiagnostics) << method << "query failed";
    }
    co_return decode(reply);
}

}  // namespace

// A function-local static is ready on first use, whatever the order of static initialisation. The
// reference lets the setter and ScopedDiagnosticsMessenger change the same pointer, which the slot
// does not own.
BinaryMessenger*& diagnosticsMessengerSlot() {
    static BinaryMessenger* messenger = nullptr;
    return messenger;
}

void setDiagnosticsMessenger(BinaryMessenger* messenger) { diagnosticsMessengerSlot() = messenger; }

// Lists and maps are converted by recursion, so the depth of the calls follows the nesting of the
// answer. The accessors are dereferenced without a check because type() has already selected the
// matching one.
Json methodValueToJson(const MethodValue& value) {
    switch (value.type()) {
        case MethodValue::Type::null: return nullptr;
        case MethodValue::Type::boolean: return *value.asBool();
        case MethodValue::Type::int32: return static_cast<std::int64_t>(*value.asInt32());
        case MethodValue::Type::int64: return *value.asInt64();
        case MethodValue::Type::real: return *value.asDouble();
        case MethodValue::Type::string: return *value.asString();
        // Null keeps the element's place, so later items in a list do not move up.
        case MethodValue::Type::bytes: return nullptr;
        case MethodValue::Type::list: {
            Json list = Json::array();
            for (const auto& item : *value.asList()) list.push_back(methodValueToJson(item));
            return list;
        }
        case MethodValue::Type::map: {
            Json map = Json::object();
            for (const auto& [key, item] : *value.asMap()) {
                // JSON object keys are texts, so an entry with any other kind of key is dropped.
                if (const std::string* text = key.asString()) map[*text] = methodValueToJson(item);
            }
            return map;
        }
    }
    return nullptr;
}

// A usable text wins over the numbers, so the Windows wording appears only when neither "system"
// nor "kernel" is usable. A text refused by platformText counts as not sent: a bad "system" beside
// a good "kernel" gives the kernel alone.
std::string platformNameFromVersion(const std::optional<Json>& reply) {
    static const std::string unavailable = "Windows (build unavailable)";
    if (!reply || !reply->is_object()) return unavailable;
    const Json& version = *reply;

    const auto system = platformText(version, "system");
    const auto kernel = platformText(version, "kernel");
    // A host that is not Windows names its system and its kernel ("Linux 6.1.0-18-amd64").
    if (system && kernel) return *system + " (" + *kernel + ")";
    if (system) return *system;
    if (kernel) return *kernel;

    const auto major = integerMember(version, "major");
    const auto minor = integerMember(version, "minor");
    const auto build = integerMember(version, "build");
    // These three are needed together; "workstation" and "revision" may be missing and only make
    // the name less exact.
    if (!major || !minor || !build) return unavailable;

    std::string edition = "Windows";
    const auto workstation = jsonOptBool(version, "workstation");
    // The flag has three states: false means a server, true allows a Windows 10 or 11 name, and
    // absent leaves plain "Windows", as does true with an NT version other than 10.0.
    if (workstation && !*workstation) {
        edition = "Windows Server";
    } else if (workstation && *major == 10 && *minor == 0) {
        // Both editions report NT 10.0, so the build number tells them apart: 19045 gives "Windows
        // 10" and 22631 gives "Windows 11".
        edition = *build > 21999 ? "Windows 11" : "Windows 10";
    }
    // With build 19045, revision 4291 and NT 10.0 the tail reads "(OS build 19045.4291; NT 10.0)";
    // without a revision it is "(OS build 19045; NT 10.0)".
    std::string name = edition + " (OS build " + std::to_string(*build);
    if (const auto revision = integerMember(version, "revision")) name += "." + std::to_string(*revision);
    name += "; NT " + std::to_string(*major) + "." + std::to_string(*minor) + ")";
    return name;
}

std::optional<std::string> diagnosticsModel(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string text = value.get<std::string>();
    if (!isStrictUtf8(text)) return std::nullopt;
    // A slash refuses the whole text instead of being cut out, so a path never appears in part;
    // hardwareLinesFrom then writes "model unavailable".
    if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos) return std::nullopt;
    if (hasControlCharacter(text)) return std::nullopt;
    return collapsedText(text);
}

std::string diagnosticsAudioEndpoint(const Json& endpoint) {
    static const Json empty = Json::object();
    // An endpoint that is not an object is read as an empty one and ends up as "Unknown type". The
    // static object gives the reference something lasting to bind to.
    const Json& map = endpoint.is_object() ? endpoint : empty;
    std::string text = "Unknown type";
    // The lower bound must be tested before the cast to size_t, where -1 would become a huge
    // index. A type of 10 or more keeps "Unknown type".
    if (const auto type = integerMember(map, "type"); type && *type >= 0 && *type < std::int64_t(kFormFactors.size())) {
        text = kFormFactors[static_cast<std::size_t>(*type)];
    }
    const auto channels = integerMember(map, "channels");
    const auto rate = integerMember(map, "sampleRate");
    // Shown together or not at all: 2 and 48000 add " (2 ch, 48000 Hz)", while a channel count
    // without a rate adds nothing.
    if (channels && rate && *channels > 0 && *rate > 0) {
        text += " (" + std::to_string(*channels) + " ch, " + std::to_string(*rate) + " Hz)";
    }
    return text;
}

// Returns a single line when the summary or its "active" array is missing, otherwise four: the
// active endpoints and one line for each default role. An empty array is a real answer and reads
// "(0 active): none".
std::vector<std::string> diagnosticsAudioLines(const std::string& title, const Json* summary) {
    const Json* active = summary ? jsonMember(*summary, "active") : nullptr;
    if (!summary || !summary->is_object() || !active || !active->is_array()) return {title + ": unavailable"};
    std::string first = title + " (" + std::to_string(active->size()) + " active): ";
    if (active->empty()) {
        first += "none";
    } else {
        bool separator = false;
        for (const auto& endpoint : *active) {
            if (separator) first += "; ";
            first += diagnosticsAudioEndpoint(endpoint);
            separator = true;
        }
    }
    std::vector<std::string> lines{first};
    for (const char* role : {"console", "multimedia", "communications"}) {
        std::string line = "  " + capitalized(role) + " default: ";
        const Json* endpoint = jsonMember(*summary, role);
        // A missing role means that the host could not tell, and a null one that there is no such
        // default device.
        if (!endpoint)
            line += "unavailable";
        else if (endpoint->is_null())
            line += "none";
        else
            line += diagnosticsAudioEndpoint(*endpoint);
        lines.push_back(std::move(line));
    }
    return lines;
}

// Each part falls back by itself, so one missing member does not cost the others. An empty object
// still gives four lines, for the CPU, graphics, inputs and outputs, each marked unavailable.
std::vector<std::string> hardwareLinesFrom(const std::optional<Json>& reply) {
    if (!reply || !reply->is_object()) return {"Hardware details unavailable"};
    const Json& hardware = *reply;
    std::vector<std::string> lines;

    std::string cpu = "CPU: ";
    const Json* cpuModel = jsonMember(hardware, "cpuModel");
    const auto model = cpuModel ? diagnosticsModel(*cpuModel) : std::nullopt;
    cpu += model ? *model : "model unavailable";
    if (const auto logical = integerMember(hardware, "cpuLogical"); logical && *logical > 0) {
        cpu += " (" + std::to_string(*logical) + " logical processors)";
    }
    lines.push_back(std::move(cpu));

    const Json* graphics = jsonMember(hardware, "graphics");
    if (graphics && graphics->is_array() && !graphics->empty()) {
        for (const auto& adapter : *graphics) {
            if (!adapter.is_object()) continue;
            const Json* adapterModel = jsonMember(adapter, "model");
            const auto name = adapterModel ? diagnosticsModel(*adapterModel) : std::nullopt;
            std::string line = "Graphics: " + (name ? *name : std::string("model unavailable"));
            // Zero is kept here, as an adapter may have no dedicated memory, whereas a processor
            // count of zero is left out above.
            if (const auto mib = integerMember(adapter, "dedicatedMiB"); mib && *mib >= 0) {
                line += " (" + std::to_string(*mib) + " MiB dedicated)";
            }
            lines.push_back(std::move(line));
        }
    } else if (graphics && graphics->is_array()) {
        lines.push_back("Graphics: no hardware adapters found");
    } else {
        lines.push_back("Graphics: unavailable");
    }

    for (const auto& line : diagnosticsAudioLines("Audio inputs", jsonMember(hardware, "audioInputs")))
        lines.push_back(line);
    for (const auto& line : diagnosticsAudioLines("Audio outputs", jsonMember(hardware, "audioOutputs")))
        lines.push_back(line);
    return lines;
}

QCoro::Task<std::string> readWindowsVersion(std::chrono::milliseconds limit) {
    // readDecoded holds the bare name pointer across its wait, so the name must outlive the task,
    // as a string literal does.
    return readDecoded("version", &platformNameFromVersion, limit);
}

QCoro::Task<std::string> diagnosticsPlatformName() { return readWindowsVersion(); }

QCoro::Task<std::vector<std::string>> readWindowsHardware(std::chrono::milliseconds limit) {
    return readDecoded("hardware", &hardwareLinesFrom, limit);
}

}  // namespace telvor
