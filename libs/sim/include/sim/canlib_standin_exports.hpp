#pragma once
// The CANlib functions that the stand-in exports, with CANlib's C signatures (the calling
// convention is the platform default, as on 64-bit Windows and Linux).

#include <stddef.h>

#include "sim/canlib_standin.hpp"

#ifdef __cplusplus
extern "C" {
#endif

CANLIB_STANDIN_API void canInitializeLibrary(void);
CANLIB_STANDIN_API int canUnloadLibrary(void);
CANLIB_STANDIN_API int canOpenChannel(int channel, int flags);
CANLIB_STANDIN_API int canClose(int handle);
CANLIB_STANDIN_API int canRead(int handle, long* id, void* msg, unsigned int* dlc, unsigned int* flags,
                               unsigned long* time);
CANLIB_STANDIN_API int canWriteWait(int handle, long id, void* msg, unsigned int dlc, unsigned int flags,
                                    unsigned long timeout);
CANLIB_STANDIN_API int canGetNumberOfChannels(int* count);
CANLIB_STANDIN_API int canGetChannelData(int channel, int item, void* buffer, size_t size);
CANLIB_STANDIN_API int canSetBusParams(int handle, long freq, unsigned int tseg1, unsigned int tseg2,
                                       unsigned int sjw, unsigned int samples, unsigned int sync_mode);
CANLIB_STANDIN_API int canBusOn(int handle);
#ifndef CANLIB_STANDIN_WITHOUT_BUS_OFF
CANLIB_STANDIN_API int canBusOff(int handle);
#endif

#ifdef __cplusplus
}  // extern "C"
#endif
