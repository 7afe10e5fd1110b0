#pragma once
// Test control interface of the stand-in CANlib, a shared library that exports the CANlib
// functions the tool uses. A program that links the stand-in and also loads it by path (through
// the real loader) shares one instance: the state set here is what the loaded CANlib sees.

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(CANLIB_STANDIN_BUILDING)
#define CANLIB_STANDIN_API __declspec(dllexport)
#else
#define CANLIB_STANDIN_API __declspec(dllimport)
#endif
#else
#define CANLIB_STANDIN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The CANlib functions, for forcing status codes and counting calls.
enum canlib_standin_function {
  CANLIB_STANDIN_INITIALIZE_LIBRARY = 0,
  CANLIB_STANDIN_UNLOAD_LIBRARY,
  CANLIB_STANDIN_OPEN_CHANNEL,
  CANLIB_STANDIN_CLOSE,
  CANLIB_STANDIN_READ,
  CANLIB_STANDIN_WRITE_WAIT,
  CANLIB_STANDIN_GET_NUMBER_OF_CHANNELS,
  CANLIB_STANDIN_GET_CHANNEL_DATA,
  CANLIB_STANDIN_SET_BUS_PARAMS,
  CANLIB_STANDIN_BUS_ON,
  CANLIB_STANDIN_BUS_OFF,
  CANLIB_STANDIN_FUNCTION_COUNT
};

// Called for every frame that canWriteWait puts on a channel (outside the stand-in's state lock).
typedef void (*canlib_standin_write_callback)(void* user, int channel, long id, const uint8_t* data,
                                              unsigned int dlc);

// Back to the initial state: no channels, no handles, nothing forced, empty log, counters 0,
// no callbacks. The count of initialised library users is kept.
CANLIB_STANDIN_API void canlib_standin_reset(void);

// Channels 0..count-1 (at most 64). New channels get the description "Stand-in channel <i>".
CANLIB_STANDIN_API void canlib_standin_set_channel_count(int count);
// The raw bytes that canGetChannelData writes for the description item (at most 1024 are kept),
// so NUL padding and invalid UTF-8 can be reproduced. Returns 0, or -1 for an unknown channel.
CANLIB_STANDIN_API int canlib_standin_set_description(int channel, const char* bytes, size_t length);

// Every later call of `function` returns `status` (for canOpenChannel: instead of a handle) without
// doing its work, until cleared. canInitializeLibrary returns nothing and cannot be forced.
CANLIB_STANDIN_API void canlib_standin_force_status(enum canlib_standin_function function, int status);
CANLIB_STANDIN_API void canlib_standin_clear_forced(enum canlib_standin_function function);

// Calls of `function` since the last reset (canRead calls without a frame included).
CANLIB_STANDIN_API unsigned long canlib_standin_call_count(enum canlib_standin_function function);
// canInitializeLibrary calls not yet matched by canUnloadLibrary (not cleared by a reset).
CANLIB_STANDIN_API int canlib_standin_initialized_users(void);
// Open handles (closed handles and those dropped by the last canUnloadLibrary do not count).
CANLIB_STANDIN_API int canlib_standin_open_handles(void);

// The call log, one line per call ("canOpenChannel(0, 0)"), each closed by '\n'; canRead calls
// that find no frame are not logged (they come every millisecond). Writes at most `size` bytes
// (NUL-terminated when size > 0) and returns the full length without the NUL.
CANLIB_STANDIN_API size_t canlib_standin_call_log(char* buffer, size_t size);
CANLIB_STANDIN_API void canlib_standin_clear_log(void);

// Frames that canWriteWait writes on `channel` go to `callback` (NULL: dropped). Returns once no
// call of the previous callback is running any more. Returns 0, or -1 for an unknown channel.
CANLIB_STANDIN_API int canlib_standin_set_write_callback(int channel, canlib_standin_write_callback callback,
                                                         void* user);
// A frame received on `channel`: queued for canRead on every handle of that channel that is on the
// bus. Returns the number of handles it reached.
CANLIB_STANDIN_API int canlib_standin_queue_frame(int channel, long id, const uint8_t* data, unsigned int dlc);

// The file this library was loaded from (UTF-8), written like canlib_standin_call_log; 0 if unknown.
CANLIB_STANDIN_API size_t canlib_standin_library_path(char* buffer, size_t size);

#ifdef __cplusplus
}  // extern "C"

#include <string>
#include <string_view>
#include <vector>

namespace sim::canlib_standin {

inline std::vector<std::string> call_log() {
  std::string text(canlib_standin_call_log(nullptr, 0), '\0');
  canlib_standin_call_log(text.data(), text.size() + 1);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline int set_description(int channel, std::string_view bytes) {
  return canlib_standin_set_description(channel, bytes.data(), bytes.size());
}

}  // namespace sim::canlib_standin
#endif
