// Stand-in CANlib: the CANlib functions that the tool uses, over channels that exist only in this
// library. Tests and the demo mode steer it through the control interface of
// sim/canlib_standin.hpp and connect its channels to a virtual bus.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/canlib_standin_exports.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// CANlib status codes that the stand-in gives of its own accord.
constexpr int ok = 0;
constexpr int err_param = -1;
// What canRead gives for an empty queue. Such calls stay out of the log, also when this status is
// forced.
constexpr int err_nomsg = -2;
constexpr int err_notfound = -3;
constexpr int err_notinitialized = -8;
constexpr int err_invhandle = -10;

constexpr int max_channels = 64;
constexpr std::size_t max_description = 1024;
constexpr std::size_t max_log_lines = 10000;
constexpr int item_description = 13;

// dlc is kept as the sender gave it and may exceed 8, while data has room for 8 bytes. Copies into
// and out of data are therefore limited to the smaller of the two.
struct Frame {
  long id;
  std::array<std::uint8_t, 8> data;
  unsigned int dlc;
};

// user is handed back to the callback untouched and is not owned here; it must stay valid until
// the callback is replaced or the channel is dropped.
struct Channel {
  std::string description;  // raw bytes
  canlib_standin_write_callback callback = nullptr;
  void* user = nullptr;
};

// The queue belongs to the handle and not to the channel, so two handles on one channel both read
// the same frame. A new handle is off the bus and receives nothing until canBusOn.
struct Handle {
  int channel;
  bool on_bus = false;
  std::deque<Frame> received;
};

struct State {
  std::mutex mutex;  // guards everything below
  std::vector<Channel> channels;
  std::map<int, Handle> handles;
  int next_handle = 0;
  int initialized_users = 0;
  // Optional, because a forced status of 0 must differ from no forced status.
  std::array<std::optional<int>, CANLIB_STANDIN_FUNCTION_COUNT> forced{};
  std::array<unsigned long, CANLIB_STANDIN_FUNCTION_COUNT> calls{};
  std::vector<std::string> log;
  std::uint64_t ticks = 0;  // time stamps of received frames

  // Held while a write callback runs, so that replacing a callback waits for running calls. Never
  // taken while `mutex` is held.
  std::mutex callback_mutex;
};

// Created by the first call; the language makes concurrent first calls wait until it is complete.
// The CANlib functions and the control interface both work on this one object.
State& state() {
  static State s;
  return s;
}

std::string join(const char* name, std::initializer_list<long long> args) {
  std::string line = name;
  line += '(';
  bool first = true;
  for (long long a : args) {
    if (!first) line += ", ";
    line += std::to_string(a);
    first = false;
  }
  line += ')';
  return line;
}

// Counts the call, logs it and gives the forced status if any. Caller holds the mutex.
std::optional<int> enter(State& s, canlib_standin_function f, std::string line, bool logged = true) {
  // Counting comes before any check, so calls that are refused or forced count too. Once the log
  // is full, further lines are dropped while the counters go on.
  ++s.calls[static_cast<std::size_t>(f)];
  if (logged && s.log.size() < max_log_lines) s.log.push_back(std::move(line));
  return s.forced[static_cast<std::size_t>(f)];
}

// The handle, if the library is initialised and the handle open.
Handle* find_handle(State& s, int handle, int& status) {
  // This check comes first, so without an initialised library even an unknown handle gives
  // err_notinitialized. status is written only on failure, and the returned pointer is good only
  // while the caller holds the mutex and the handle stays open.
  if (s.initialized_users == 0) {
    status = err_notinitialized;
    return nullptr;
  }
  auto it = s.handles.find(handle);
  if (it == s.handles.end()) {
    status = err_invhandle;
    return nullptr;
  }
  return &it->second;
}

// Returns the full length even when the text is cut, so a caller can ask with a null buffer first
// and then allocate. An 18-byte text with size 5 writes 4 bytes and the NUL, and returns 18.
size_t copy_out(const std::string& text, char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

// The file of this library, found from the address of one of its own functions.
std::string own_path() {
#ifdef _WIN32
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&own_path), &module))
    return {};
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
  // A length equal to the buffer size means that the path was cut, and a cut path is reported as
  // unknown.
  if (length == 0 || length == MAX_PATH) return {};
  // The first conversion only measures. Giving the length explicitly keeps the terminating NUL out
  // of the count, so the string holds just the path.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), narrow.data(), size, nullptr, nullptr);
  return narrow;
#else
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&own_path), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
#endif
}

std::string default_description(int channel) { return "Stand-in channel " + std::to_string(channel); }

// Accepts the negative codes -1 to -9 and any positive rate: -4 and 500000 pass, 0 and -10 do not.
bool valid_bit_rate(long freq) { return (freq <= -1 && freq >= -9) || freq > 0; }

}  // namespace

// ---- CANlib functions -------------------------------------------------------------------------

extern "C" {

void canInitializeLibrary(void) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  enter(s, CANLIB_STANDIN_INITIALIZE_LIBRARY, "canInitializeLibrary()");
  // Initialisation is counted, so two users need two calls of canUnloadLibrary before the handles
  // are closed.
  ++s.initialized_users;
}

int canUnloadLibrary(void) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const auto forced = enter(s, CANLIB_STANDIN_UNLOAD_LIBRARY, "canUnloadLibrary()");
  if (s.initialized_users == 0) return err_notinitialized;
  // The last user's unload closes every handle, as if the process had let the library go.
  if (--s.initialized_users == 0) s.handles.clear();
  return forced.value_or(ok);
}

int canOpenChannel(int channel, int flags) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto forced = enter(s, CANLIB_STANDIN_OPEN_CHANNEL, join("canOpenChannel", {channel, flags}))) return *forced;
  if (s.initialized_users == 0) return err_notinitialized;
  if (channel < 0 || channel >= static_cast<int>(s.channels.size())) return err_notfound;
  // Numbers go up and are not reused before a reset, so a closed handle's number does not come to
  // mean a newer handle.
  const int handle = s.next_handle++;
  s.handles.emplace(handle, Handle{channel, false, {}});
  return handle;
}

int canClose(int handle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto forced = enter(s, CANLIB_STANDIN_CLOSE, join("canClose", {handle}))) return *forced;
  int status = ok;
  if (find_handle(s, handle, status) == nullptr) return status;
  // Frames still queued on the handle go with it; other handles of the same channel keep theirs.
  s.handles.erase(handle);
  return ok;
}

// Does its own counting and logging instead of calling enter, because whether the call is logged
// depends on its outcome: the line is written for a frame or an error, but not for an empty queue.
// Each output pointer may be null, and the frame is removed from the queue all the same.
int canRead(int handle, long* id, void* msg, unsigned int* dlc, unsigned int* flags, unsigned long* time) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  ++s.calls[CANLIB_STANDIN_READ];
  const auto line = [&] { return join("canRead", {handle}); };
  if (auto forced = s.forced[CANLIB_STANDIN_READ]) {
    if (*forced != err_nomsg && s.log.size() < max_log_lines) s.log.push_back(line());
    return *forced;
  }
  int status = ok;
  Handle* h = find_handle(s, handle, status);
  if (h == nullptr) {
    if (s.log.size() < max_log_lines) s.log.push_back(line());
    return status;
  }
  if (h->received.empty()) return err_nomsg;
  if (s.log.size() < max_log_lines) s.log.push_back(line());
  const Frame frame = h->received.front();
  h->received.pop_front();
  if (id != nullptr) *id = frame.id;
  if (msg != nullptr) std::memcpy(msg, frame.data.data(), std::min<unsigned int>(frame.dlc, 8));
  if (dlc != nullptr) *dlc = frame.dlc;
  if (flags != nullptr) *flags = 0x02;  // standard identifier
  // Not a clock: the count rises by one for each frame read with a time pointer, over all handles
  // together, so the first such read after a reset gives 1.
  if (time != nullptr) *time = static_cast<unsigned long>(++s.ticks);
  return ok;
}

// Works in two steps: under the state lock it checks the call and copies the frame, then under the
// callback lock it looks up the channel's callback and runs it. A callback must not write, replace
// a callback, reset or change the channel count from its own thread, since those calls take the
// callback lock that is already held.
int canWriteWait(int handle, long id, void* msg, unsigned int dlc, unsigned int flags, unsigned long timeout) {
  auto& s = state();
  std::array<std::uint8_t, 8> data{};
  int channel = 0;
  {
    std::lock_guard lock(s.mutex);
    if (auto forced = enter(s, CANLIB_STANDIN_WRITE_WAIT,
                            join("canWriteWait", {handle, id, static_cast<long long>(dlc), static_cast<long long>(flags),
                                                  static_cast<long long>(timeout)})))
      return *forced;
    int status = ok;
    const Handle* h = find_handle(s, handle, status);
    if (h == nullptr) return status;
    if (msg == nullptr && dlc > 0) return err_param;
    // The bytes and the channel number are copied here because neither the handle nor its pointer
    // may be used once the lock is released.
    if (msg != nullptr) std::memcpy(data.data(), msg, std::min<unsigned int>(dlc, 8));
    channel = h->channel;
  }
  // The callback runs without the state lock: it may put the frame on a bus whose other nodes
  // answer at once, and the answer comes back through canlib_standin_queue_frame.
  std::lock_guard callback_lock(s.callback_mutex);
  canlib_standin_write_callback callback = nullptr;
  void* user = nullptr;
  {
    std::lock_guard lock(s.mutex);
    // The channel count may have shrunk since the handle was opened; the frame is then dropped and
    // the write still succeeds.
    if (channel < static_cast<int>(s.channels.size())) {
      callback = s.channels[static_cast<std::size_t>(channel)].callback;
      user = s.channels[static_cast<std::size_t>(channel)].user;
    }
  }
  // dlc is passed on as given while data has 8 bytes, so the callback has to limit what it reads.
  if (callback != nullptr) callback(user, channel, id, data.data(), dlc);
  return ok;
}

int canGetNumberOfChannels(int* count) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto forced = enter(s, CANLIB_STANDIN_GET_NUMBER_OF_CHANNELS, "canGetNumberOfChannels()")) return *forced;
  if (s.initialized_users == 0) return err_notinitialized;
  if (count == nullptr) return err_param;
  *count = static_cast<int>(s.channels.size());
  return ok;
}

int canGetChannelData(int channel, int item, void* buffer, size_t size) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto forced = enter(s, CANLIB_STANDIN_GET_CHANNEL_DATA,
                          join("canGetChannelData", {channel, item, static_cast<long long>(size)})))
    return *forced;
  if (s.initialized_users == 0) return err_notinitialized;
  if (channel < 0 || channel >= static_cast<int>(s.channels.size())) return err_notfound;
  if (item != item_description || buffer == nullptr) return err_param;
  const auto& description = s.channels[static_cast<std::size_t>(channel)].description;
  // Copies raw bytes and adds no NUL. With an 18-byte description and a 64-byte buffer, the last
  // 46 bytes stay as the caller left them.
  std::memcpy(buffer, description.data(), std::min(description.size(), size));
  return ok;
}

int canSetBusParams(int handle, long freq, unsigned int tseg1, unsigned int tseg2, unsigned int sjw,
                    unsigned int samples, unsigned int sync_mode) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto forced = enter(s, CANLIB_STANDIN_SET_BUS_PARAMS,
                          join("canSetBusParams", {handle, freq, tseg1, tseg2, sjw, samples, sync_mode})))
    return *forced;
  int status = ok;
  if (find_handle(s, handle, status) == nullptr) return status;
  // Only the rate is judged, and nothing is stored: the timing values appear in the log but do not
  // affect which frames get through.
  return valid_bit_rate(freq) ? ok : err_param;
}

int canBusOn(int handle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto forced = enter(s, CANLIB_STANDIN_BUS_ON, join("canBusOn", {handle}))) return *forced;
  int status = ok;
  Handle* h = find_handle(s, handle, status);
  if (h == nullptr) return status;
  h->on_bus = true;
  return ok;
}

#ifndef CANLIB_STANDIN_WITHOUT_BUS_OFF
int canBusOff(int handle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto forced = enter(s, CANLIB_STANDIN_BUS_OFF, join("canBusOff", {handle}))) return *forced;
  int status = ok;
  Handle* h = find_handle(s, handle, status);
  if (h == nullptr) return status;
  h->on_bus = false;
  // Frames not yet read are discarded, so going back on the bus starts with an empty queue.
  h->received.clear();
  return ok;
}
#endif

// ---- Control interface ------------------------------------------------------------------------

void canlib_standin_reset(void) {
  auto& s = state();
  // Taken before the state lock, as in canWriteWait; the opposite order could deadlock. It also
  // makes the reset wait for a running callback before the channels are cleared.
  std::lock_guard callback_lock(s.callback_mutex);
  std::lock_guard lock(s.mutex);
  s.channels.clear();
  s.handles.clear();
  s.next_handle = 0;
  s.forced = {};
  s.calls = {};
  s.log.clear();
  s.ticks = 0;
}

void canlib_standin_set_channel_count(int count) {
  auto& s = state();
  std::lock_guard callback_lock(s.callback_mutex);
  std::lock_guard lock(s.mutex);
  // A count of 100 gives 64 channels and a negative one gives none. Growing from 2 to 5 names
  // channels 2, 3 and 4 and leaves the first two as they were; shrinking drops descriptions and
  // callbacks but not open handles.
  const int n = std::clamp(count, 0, max_channels);
  const int old = static_cast<int>(s.channels.size());
  s.channels.resize(static_cast<std::size_t>(n));
  for (int i = old; i < n; ++i) s.channels[static_cast<std::size_t>(i)].description = default_description(i);
}

int canlib_standin_set_description(int channel, const char* bytes, size_t length) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (channel < 0 || channel >= static_cast<int>(s.channels.size())) return -1;
  s.channels[static_cast<std::size_t>(channel)].description.assign(bytes, std::min(length, max_description));
  return 0;
}

void canlib_standin_force_status(canlib_standin_function function, int status) {
  // The function serves as an array index below, so values outside the enumeration, and the count
  // itself, are ignored.
  if (function < 0 || function >= CANLIB_STANDIN_FUNCTION_COUNT || function == CANLIB_STANDIN_INITIALIZE_LIBRARY)
    return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.forced[static_cast<std::size_t>(function)] = status;
}

void canlib_standin_clear_forced(canlib_standin_function function) {
  if (function < 0 || function >= CANLIB_STANDIN_FUNCTION_COUNT) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.forced[static_cast<std::size_t>(function)].reset();
}

unsigned long canlib_standin_call_count(canlib_standin_function function) {
  if (function < 0 || function >= CANLIB_STANDIN_FUNCTION_COUNT) return 0;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.calls[static_cast<std::size_t>(function)];
}

int canlib_standin_initialized_users(void) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.initialized_users;
}

int canlib_standin_open_handles(void) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(s.handles.size());
}

size_t canlib_standin_call_log(char* buffer, size_t size) {
  auto& s = state();
  // The text is put together under the lock but copied out after it, as it is by then independent
  // of the log.
  std::string text;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& line : s.log) {
      text += line;
      text += '\n';
    }
  }
  return copy_out(text, buffer, size);
}

size_t canlib_standin_library_path(char* buffer, size_t size) { return copy_out(own_path(), buffer, size); }

void canlib_standin_clear_log(void) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.log.clear();
}

int canlib_standin_set_write_callback(int channel, canlib_standin_write_callback callback, void* user) {
  auto& s = state();
  // Waiting here is what lets a caller destroy the old user object after this returns: no callback
  // can still be using it.
  std::lock_guard callback_lock(s.callback_mutex);
  std::lock_guard lock(s.mutex);
  if (channel < 0 || channel >= static_cast<int>(s.channels.size())) return -1;
  s.channels[static_cast<std::size_t>(channel)].callback = callback;
  s.channels[static_cast<std::size_t>(channel)].user = user;
  return 0;
}

int canlib_standin_queue_frame(int channel, long id, const uint8_t* data, unsigned int dlc) {
  // Bytes beyond dlc stay zero: with a dlc of 3, the last five are 0. A null data pointer gives a
  // frame of zeros.
  Frame frame{id, {}, dlc};
  if (data != nullptr) std::memcpy(frame.data.data(), data, std::min<unsigned int>(dlc, 8));
  auto& s = state();
  std::lock_guard lock(s.mutex);
  int reached = 0;
  // The channel number is not checked against the channel count; one without a handle on the bus
  // simply reaches nobody and gives 0.
  for (auto& entry : s.handles) {
    Handle& handle = entry.second;
    if (handle.channel == channel && handle.on_bus) {
      handle.received.push_back(frame);
      ++reached;
    }
  }
  return reached;
}

}  // extern "C"
