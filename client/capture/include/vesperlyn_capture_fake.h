#ifndef VESPERLYN_CAPTURE_FAKE_H
#define VESPERLYN_CAPTURE_FAKE_H
/* Control of the deterministic test build of the capture library (libvesperlyn_capture_fake.so),
 * which answers the whole vesperlyn_capture.h interface from devices kept in memory. Audio is
 * delivered synchronously on the thread that calls ql_fake_push. */
#include "vesperlyn_capture.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stops every source, forgets every device and restores the default behaviours. */
QL_EXPORT void ql_fake_reset(void);
QL_EXPORT void ql_fake_add_input(const char* id, const char* name, int32_t channels, double sample_rate, bool is_default);
QL_EXPORT void ql_fake_add_output(const char* id, const char* name, int32_t channels, double sample_rate, bool is_default);
/* A removed device stops the sources on it, which report their failure. */
QL_EXPORT void ql_fake_remove_device(const char* id);
QL_EXPORT void ql_fake_set_format(const char* id, int32_t channels, double sample_rate);
/* Interleaved frames in the device's channel count, to every running source on the device
 * (a microphone on an input, system audio on an output). Answers how many sources received it. */
QL_EXPORT int32_t ql_fake_push(const char* device_id, const float* interleaved, int32_t frames);
QL_EXPORT void ql_fake_set_microphone_authorised(bool authorised);
/* 0 the default output follows at once, 1 it is not settable, 2 setting fails, 3 it never follows. */
QL_EXPORT void ql_fake_set_output_behaviour(int32_t mode);
/* The audio server's streams for the input-activity observer: a JSON array of
 * {"pid": n, "input": bool, "running": bool, "app_name": text}; NULL makes the server unreadable. */
QL_EXPORT void ql_fake_set_streams(const char* streams_json);
/* Power activities begun and not ended. */
QL_EXPORT int32_t ql_fake_power_activities(void);

#ifdef __cplusplus
}
#endif

#endif /* VESPERLYN_CAPTURE_FAKE_H */
