/*
 * Binds the three calls analytics makes to the C functions of the tellomar library, passing
 * arguments and answers straight through.
 */
#include "analytics/library.h"

#include "vesperlyn_tellomar.h"

namespace analytics {

Library tellomar_library() {
  Library l;
  l.initialize = [](const char* id) { return vesperlyn_tellomar_initialize(id); };
  l.collection = [](int32_t on) { return vesperlyn_tellomar_collection(on); };
  l.event = [](const char* name, const char* params) { return vesperlyn_tellomar_event(name, params); };
  return l;
}

}  // namespace analytics
