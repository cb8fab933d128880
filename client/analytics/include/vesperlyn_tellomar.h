#ifndef VESPERLYN_TELLOMAR_H
#define VESPERLYN_TELLOMAR_H
/* libVesperlynTellomar: the program's product analytics, in one safe configuration. Collection is
 * off until switched on explicitly, every advertising consent is denied, and only allow-listed
 * events with small flat parameters pass. Every export answers a result code and hands no memory
 * to the caller; all but the probe run on the main thread only.
 *
 * Result codes: 1 done; 2 already configured the same way (initialise); 0 SDK absent (probe);
 * -1 not on the main thread (events: also a NULL argument); -2 service property list missing;
 * -3 invalid input; -4 bundle identifier mismatch; -5 a privacy default missing or not false;
 * -6 configured differently; -7 exception; -8 no configured application. */
#include <stdint.h>

#define VESPERLYN_TELLOMAR_VERSION 1

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QLTellomarOptions QLTellomarOptions;

/* 1 when the SDK layer is present; any thread. */
int32_t vesperlyn_tellomar_sdk_linked(void);
/* Checks the program folder's Info.plist and service property list, then configures the SDK for
 * `bundle_id` (collection left off). */
int32_t vesperlyn_tellomar_initialize(const char* bundle_id);
/* The configure step behind initialise, after its checks passed. */
int32_t QLTellomarConfigure(const QLTellomarOptions* options);
/* Nonzero switches collection on, 0 off. */
int32_t vesperlyn_tellomar_collection(int32_t enabled);
/* Logs one allow-listed event; `params_json` is the text of one flat JSON object. */
int32_t vesperlyn_tellomar_event(const char* name, const char* params_json);

#ifdef __cplusplus
}
#endif

#endif
