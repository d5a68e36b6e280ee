/*
 * Answers the diagnostics channel by reading system facts and shaping them into method values. The
 * read functions gather the facts from the configured sources, and the answer functions only build
 * maps, so they can be used with made-up facts. Version is read and answered within the call,
 * whereas hardware goes to the global thread pool and is answered from there. Facts that could not
 * be read are mostly left out of the map, not reported as errors.
 */
#include "host/windows_diagnostics_host.h"

#include <QThreadPool>

namespace telvor {

namespace {

MethodValue endpointMap(const AudioEndpoint& e) {
    MethodValue m = MethodValue(MethodMap{});
    if (e.formFactor) m.set("type", static_cast<std::int64_t>(*e.formFactor));
    // Channel count and sample rate go in as a pair: if either is unknown, neither is sent.
    if (e.channels && e.sampleRate) {
        m.set("channels", *e.channels);
        m.set("sampleRate", *e.sampleRate);
    }
    return m;
}

MethodValue summary(const AudioFlow& flow) {
    MethodList active;
    for (const auto& e : flow.active) active.push_back(endpointMap(e));
    // The default index must lie within the active list, as it is used to subscript it directly.
    // Without a default, all three roles are null.
    const MethodValue byDefault = flow.defaultIndex ? endpointMap(flow.active[*flow.defaultIndex]) : MethodValue();
    // One default serves every role: the sound server does not tell roles apart.
    return MethodValue::map({{"active", std::move(active)},
                             {"console", byDefault},
                             {"multimedia", byDefault},
                             {"communications", byDefault}});
}

}  // namespace

MethodValue versionAnswer(const std::optional<KernelVersion>& kernel, const std::optional<std::string>& system) {
    if (!kernel) return {};
    MethodValue m = MethodValue(MethodMap{});
    if (kernel->major) m.set("major", *kernel->major);
    if (kernel->minor) m.set("minor", *kernel->minor);
    // The third number of the release goes under "build": 6.1.0 gives major 6, minor 1, build 0. A
    // number that is absent leaves its key out, so zero and unknown stay distinct.
    if (kernel->patch) m.set("build", *kernel->patch);
    if (system) m.set("system", *system);
    m.set("kernel", kernel->name + " " + kernel->release);
    return m;
}

MethodValue hardwareAnswer(const std::optional<std::string>& cpuModel, std::int64_t cpuLogical,
                           const std::optional<std::vector<GraphicsAdapter>>& graphics,
                           const std::optional<AudioEndpoints>& audio) {
    MethodValue m = MethodValue(MethodMap{});
    if (cpuModel) m.set("cpuModel", *cpuModel);
    m.set("cpuLogical", cpuLogical);
    if (graphics) {
        MethodList adapters;
        for (const auto& a : *graphics) {
            MethodValue adapter = MethodValue::map({{"model", a.model}});
            if (a.dedicatedMiB) adapter.set("dedicatedMiB", *a.dedicatedMiB);
            adapters.push_back(std::move(adapter));
        }
        m.set("graphics", std::move(adapters));
    } else {
        // An explicit null says the adapters could not be listed; an empty list says that none
        // were found.
        m.set("graphics", MethodValue());
    }
    if (audio) {
        m.set("audioInputs", summary(audio->inputs));
        m.set("audioOutputs", summary(audio->outputs));
    }
    return m;
}

MethodValue readVersionAnswer(const DiagnosticsSources& sources) {
    return versionAnswer(readKernelVersion(), readOperatingSystemName(sources.osRoot));
}

MethodValue readHardwareAnswer(const DiagnosticsSources& sources) {
    std::optional<AudioEndpoints> audio;
    // An empty function skips the audio read, and the answer then has neither audio key, just as
    // when the read returns nothing.
    if (sources.readAudio) audio = sources.readAudio(sources.audioLimit);
    return hardwareAnswer(readCpuModel(sources.procRoot), onlineLogicalProcessors(),
                          readGraphicsAdapters(sources.sysRoot, sources.pciIdsFiles), audio);
}

void installWindowsDiagnostics(BinaryMessenger& messenger, DiagnosticsSources sources) {
    MethodChannel(messenger, windowsDiagnosticsChannel)
        .setMethodCallHandler([sources = std::move(sources)](const MethodCall& call, MethodReply reply) {
            if (call.method == "version") {
                reply(MethodResult::success(readVersionAnswer(sources)));
            } else if (call.method == "hardware") {
                // The job takes its own copies of the sources and the reply, since it can run
                // after this handler has returned. The reply is therefore called on a pool thread.
                QThreadPool::globalInstance()->start([sources, reply] {
                    MethodValue answer;
                    try {
                        answer = readHardwareAnswer(sources);
                    } catch (...) {
                        // An exception must not leave the pool job, and the caller still needs its
                        // answer. This one keeps the logical processor count, sets graphics to
                        // null and omits the processor model and audio.
                        answer = hardwareAnswer(std::nullopt, onlineLogicalProcessors(), std::nullopt, std::nullopt);
                    }
                    reply(MethodResult::success(std::move(answer)));
                });
            } else {
                reply(MethodResult::notImplemented());
            }
        });
}

}  // namespace telvor
