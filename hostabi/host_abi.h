/* The C ABI between the host executable and the application library (data/app.so).
 *
 * Plain C types only, so the two sides can be built apart; bump TELVOR_HOST_ABI_VERSION on any change of
 * a struct or of a function's meaning. Both sides share the process's one Qt library, so a `void*` that is
 * documented as a QWidget* really is one.
 *
 * Threading: every function of both tables is called on the main (Qt GUI) thread only. Sending never
 * calls back before it returns: the receiving side queues each message and hands it to its channel
 * handler on a later turn of the event loop. A reply function is called exactly once, on the main
 * thread, possibly long after the send returned; a reply of size 0 means "no handler on that channel, or
 * the method is not implemented". Message and reply bytes are the standard method-call codec
 * (hostabi/method_codec.h); they are only valid during the call and are copied by the receiver.
 *
 * Lifetime: the host calls the entry point once after it created its main window (hidden), and the
 * application's shutdown once when the window is destroyed; after shutdown returns the host sends nothing
 * more. The library is never unloaded.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TELVOR_HOST_ABI_VERSION 2

/* Name of the application's entry point (TelvorAppEntryFn), looked up with QLibrary::resolve. */
#define TELVOR_APP_ENTRY_SYMBOL "telvor_app_entry"

/* Answers one message. Must be called exactly once; `data` may be null when `size` is 0. */
typedef void (*TelvorReplyFn)(void* reply_context, const uint8_t* data, size_t size);

/* Hands one message on `channel` (UTF-8, zero-terminated) to the other side. */
typedef void (*TelvorSendFn)(void* context, const char* channel, const uint8_t* data, size_t size, TelvorReplyFn reply,
                             void* reply_context);

/* What the host offers the application. Owned by the host, valid until the process ends. */
typedef struct TelvorHostApi {
    uint32_t abi_version; /* TELVOR_HOST_ABI_VERSION of the host */
    uint32_t struct_size; /* sizeof(TelvorHostApi) of the host */
    /* Program arguments after the program path, UTF-8, unchanged and in order. */
    int argc;
    const char* const* argv;
    /* 1 when the host runs as board task manager ("--board-task-manager" among the arguments), else 0. */
    int board_task_manager;
    void* host_context;
    /* The host's top-level window (a QWidget*), for dialogs and panels that belong to it. */
    void* main_window;
    /* Makes `widget` (a QWidget*) the window's content: it fills the client area and gets the focus. The
     * window takes it as a child; the application may still delete it (in its shutdown, for example). */
    void (*set_content)(void* host_context, void* widget);
    /* Sends a message to the host's handler of a channel. */
    TelvorSendFn send_message;
    /* Ends the process at once with `exit_code`, bypassing the host's close path: no close handshake, no
     * saved placement, no clean-up of children and no native exit line. Does not return. */
    void (*request_exit)(void* host_context, int exit_code);
} TelvorHostApi;

/* What the application offers the host; filled in by the entry point. */
typedef struct TelvorAppApi {
    uint32_t abi_version; /* TELVOR_HOST_ABI_VERSION of the application */
    uint32_t struct_size; /* sizeof(TelvorAppApi) of the application */
    void* app_context;
    /* Sends a message to the application's handler of a channel. */
    TelvorSendFn receive_message;
    /* Shuts the application down; returns when it is done. It may block: the host guards it with its
     * shutdown watchdog. */
    void (*shutdown)(void* app_context);
} TelvorAppApi;

/* Starts the application. `app` is zeroed by the host; the entry point fills it. Returns 0 when the
 * application started; anything else ends the host with exit code 1. */
typedef int (*TelvorAppEntryFn)(const TelvorHostApi* host, TelvorAppApi* app);

#ifdef __cplusplus
}
#endif
