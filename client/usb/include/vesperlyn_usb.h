#ifndef VESPERLYN_USB_H
#define VESPERLYN_USB_H
/* The USB recorder library's whole interface: the recorder on USB, its authorisation, its normal
 * (mass-storage) and firmware-loader sessions, and raw bulk transfers for firmware work.
 *
 * Ownership: the result of ql_usb_call is a new NUL-terminated UTF-8 JSON text from the C
 * allocator, released with ql_usb_free (which accepts NULL); it is NULL only when the reply could
 * not be written. Arguments are read during the call only. No export lets an error escape: every
 * refusal is a JSON answer ({"error": code}) or -1. Every call blocks its caller for a bounded
 * time; the library starts no thread of its own. */
#include <stddef.h>
#include <stdint.h>

#define QL_USB_VERSION_MAJOR 1
#define QL_USB_VERSION_MINOR 0

#if defined(__GNUC__)
#define QL_USB_EXPORT __attribute__((visibility("default")))
#else
#define QL_USB_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Runs one command ("status", "select", "binding", "authorize", "open", "rom", "release", "close",
 * "verify", "cancel"; compared exactly) with a JSON object of arguments (anything else counts as
 * an empty object). */
QL_USB_EXPORT char* ql_usb_call(const char* command, const char* arguments);
/* One bulk transfer of exactly `length` bytes (1 to 4096) on the open session: bit 0 of
 * `direction` set reads from endpoint 0x81 into `buffer`, clear sends `buffer` to endpoint 0x02.
 * 0 when exactly `length` bytes moved within 3 seconds, else -1. */
QL_USB_EXPORT int32_t ql_usb_io(int32_t direction, uint8_t* buffer, size_t length);
QL_USB_EXPORT void ql_usb_free(char* text);

#ifdef __cplusplus
}
#endif

#endif /* VESPERLYN_USB_H */
