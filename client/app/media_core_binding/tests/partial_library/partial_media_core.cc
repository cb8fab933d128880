// A library with only some of the media core's functions: an older or foreign build in its place.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) const char* mt_last_error(void) { return ""; }
__attribute__((visibility("default"))) int32_t mt_probe_import_audio_with_duration(const char*, double*) { return -1; }
}
