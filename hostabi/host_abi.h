/* The C ABI between the host executable and the application library (data/app.so).
 * Plain C types only, so the two sides can be built apart; bump TELVOR_HOST_ABI_VERSION on any change. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TELVOR_HOST_ABI_VERSION 1

/* Name of the application's entry point, looked up with QLibrary::resolve. */
#define TELVOR_APP_ENTRY_SYMBOL "telvor_app_entry"

typedef struct TelvorHostApi {
    uint32_t abi_version;
    /* Program arguments after the program path, UTF-8. */
    int argc;
    const char* const* argv;
} TelvorHostApi;

/* Returns 0 when the application started. */
typedef int (*TelvorAppEntryFn)(const TelvorHostApi* host);

#ifdef __cplusplus
}
#endif
