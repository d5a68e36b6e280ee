/*
 * Asks the sound server for its defaults, its sinks and its sources by running a private
 * PulseAudio main loop on the calling thread. readAudioEndpoints() keeps a Query on its stack, and
 * the callbacks fill it through their data pointer while the loop is dispatched. onState() issues
 * three requests once the connection is ready, and the end of each lowers pending. The wait is
 * over when pending is back at zero, on a failure or at the deadline. Defaults arrive as names, so
 * they are matched to the lists only after everything has arrived.
 */
#include "platform/audio_endpoints.h"

#include <pulse/pulseaudio.h>

namespace telvor {

namespace {

struct Query {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool failed = false;
    int pending = 0;
    // pending is also zero before the requests go out, so the wait needs this flag to tell "not
    // yet asked" from "all answered".
    bool started = false;
    std::string defaultSink, defaultSource;
    AudioEndpoints result;
};

AudioEndpoint endpointFrom(const char* name, const pa_sample_spec& format, pa_proplist* props, bool capture) {
    AudioEndpoint e;
    e.name = name ? name : "";
    if (const char* ff = pa_proplist_gets(props, PA_PROP_DEVICE_FORM_FACTOR))
        e.formFactor = formFactorNumber(ff, capture);
    if (pa_sample_spec_valid(&format)) {
        e.channels = format.channels;
        e.sampleRate = static_cast<std::int64_t>(format.rate);
    }
    return e;
}

void onSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    // eol is zero for an entry, positive at the end of the list and negative on an error; info is
    // used only for an entry.
    if (eol < 0) q->failed = true;
    if (eol) {
        --q->pending;
        return;
    }
    q->result.outputs.active.push_back(endpointFrom(info->name, info->sample_spec, info->proplist, false));
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    if (eol < 0) q->failed = true;
    if (eol) {
        --q->pending;
        return;
    }
    // A default source that is a monitor therefore matches no entry, and inputs.defaultIndex stays
    // empty.
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    q->result.inputs.active.push_back(endpointFrom(info->name, info->sample_spec, info->proplist, true));
}

void onServer(pa_context*, const pa_server_info* info, void* data) {
    auto* q = static_cast<Query*>(data);
    if (info) {
        if (info->default_sink_name) q->defaultSink = info->default_sink_name;
        if (info->default_source_name) q->defaultSource = info->default_source_name;
    } else {
        q->failed = true;
    }
    --q->pending;
}

void onState(pa_context* c, void* data) {
    auto* q = static_cast<Query*>(data);
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            if (q->started) return;
            q->started = true;
            // Set before the results are looked at: a request that could not be created lowers it
            // again below, as no callback will do so.
            q->pending = 3;
            for (pa_operation* op :
                 {pa_context_get_server_info(c, &onServer, q), pa_context_get_sink_info_list(c, &onSink, q),
                  pa_context_get_source_info_list(c, &onSource, q)}) {
                if (op)
                    pa_operation_unref(op);
                else {
                    q->failed = true;
                    --q->pending;
                }
            }
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: q->failed = true; break;
        default: break;
    }
}

void markDefault(AudioFlow& flow, const std::string& name) {
    for (std::size_t i = 0; i < flow.active.size(); ++i) {
        // An empty name means the server gave no default and matches nothing, not even a nameless
        // endpoint.
        if (!name.empty() && flow.active[i].name == name) flow.defaultIndex = i;
    }
}

}  // namespace

std::optional<std::uint32_t> formFactorNumber(const std::string& value, bool capture) {
    if (value == "speaker") return 1;
    if (value == "headphone") return 3;
    if (value == "microphone" || value == "webcam") return 4;
    if (value == "headset" || value == "hands-free") return 5;
    if (value == "handset") return 6;
    if (value == "tv") return 9;
    // A built-in device depends on the direction: a capture one counts as a microphone (4), a
    // playback one as speakers (1).
    if (value == "internal") return capture ? 4u : 1u;
    return std::nullopt;
}

std::optional<AudioEndpoints> readAudioEndpoints(std::chrono::milliseconds limit) {
    Query q;
    q.loop = pa_mainloop_new();
    if (!q.loop) return std::nullopt;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "telvor_zaviredud diagnostics");
    q.context = pa_context_new_with_proplist(pa_mainloop_get_api(q.loop), "telvor diagnostics", props);
    pa_proplist_free(props);
    bool ok = false;
    if (q.context) {
        pa_context_set_state_callback(q.context, &onState, &q);
        // No autospawn: asking for diagnostics must not start a sound server.
        if (pa_context_connect(q.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!q.failed && !(q.started && q.pending == 0)) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                // The poll gets only the time left, in microseconds: with a limit of 1500 ms and
                // 400 ms gone, that is 1100000.
                if (pa_mainloop_prepare(q.loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(q.loop) < 0 ||
                    pa_mainloop_dispatch(q.loop) < 0)
                    break;
            }
            // Read before the disconnect, which moves the context to TERMINATED and makes
            // onState() set failed.
            ok = !q.failed && q.started && q.pending == 0;
            pa_context_disconnect(q.context);
        }
        pa_context_unref(q.context);
    }
    pa_mainloop_free(q.loop);
    if (!ok) return std::nullopt;
    markDefault(q.result.outputs, q.defaultSink);
    markDefault(q.result.inputs, q.defaultSource);
    return q.result;
}

}  // namespace telvor
