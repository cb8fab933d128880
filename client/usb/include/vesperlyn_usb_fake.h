#ifndef VESPERLYN_USB_FAKE_H
#define VESPERLYN_USB_FAKE_H
/* Control of the test build of the USB recorder library (libvesperlyn_usb_fake.so): the same
 * vesperlyn_usb.h interface over a bus kept in memory, on a clock that moves only by waiting, so
 * that the library's 45-second and 10-second waits pass at once. */
#include "vesperlyn_usb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called for every bulk transfer on an open fake session, outside the library's lock; it may call
 * ql_usb_fake_set_bus (a recorder restarting into another mode). Answers the bytes moved. */
typedef int32_t (*ql_usb_fake_io_handler)(void* context, int32_t direction, uint8_t* buffer, size_t length);

/* Replaces the bus: a JSON array of devices, each {"registry": n, "port": n, "vendor": n,
 * "product": n, "serial": text|null, "product_name": text|null, "device_descriptor": hex,
 * "config_descriptor": hex, "accessible": bool, "volume": null | {"bsd", "capacity", "volume_bsd",
 * "volume_uuid", "mounted"}}. Answers 0, or -1 when the text is not such an array. */
QL_USB_EXPORT int32_t ql_usb_fake_set_bus(const char* devices_json);
/* The handler of every later transfer (NULL: every transfer fails). */
QL_USB_EXPORT void ql_usb_fake_set_io_handler(ql_usb_fake_io_handler handler, void* context);
/* 0 normal, 1 the system is unsupported. */
QL_USB_EXPORT void ql_usb_fake_set_platform(int32_t mode);
/* Opens that fail with "usb_authorization_failed" from now on (1) or not (0). */
QL_USB_EXPORT void ql_usb_fake_set_open_refused(int32_t refused);
/* Opens whose device, once opened, reports other descriptors (1) or not (0): the library closes
 * it again and gives "usb_device_changed". */
QL_USB_EXPORT void ql_usb_fake_set_open_changed(int32_t changed);
/* Closes whose release cannot be confirmed from now on (1) or not (0); the session ends either way. */
QL_USB_EXPORT void ql_usb_fake_set_close_fails(int32_t fails);
/* Forgets the library's whole state and the bus (what a new process would see). */
QL_USB_EXPORT void ql_usb_fake_reset(void);
/* How many sessions are open now. */
QL_USB_EXPORT int32_t ql_usb_fake_open_sessions(void);
/* While held (1), every open waits in the bus until released (0); a reset releases them. */
QL_USB_EXPORT void ql_usb_fake_hold_opens(int32_t hold);
/* How many opens wait in the bus now. */
QL_USB_EXPORT int32_t ql_usb_fake_held_opens(void);
/* The fake clock's reading in milliseconds; it moves only while the library waits. */
QL_USB_EXPORT int64_t ql_usb_fake_clock_ms(void);

#ifdef __cplusplus
}
#endif

#endif /* VESPERLYN_USB_FAKE_H */
