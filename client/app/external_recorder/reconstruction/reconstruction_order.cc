/*
 * Puts recordings into capture order with a stable sort on a key computed for every comparison;
 * records with equal keys keep their incoming order.
 */
#include "external_recorder/reconstruction/reconstruction_order.h"

#include <algorithm>

#include "external_recorder/files/recorder_history.h"

namespace external_recorder::reconstruction {

namespace json = core::json;

void sort_recordings(std::vector<json::Value>& recordings) {
  std::stable_sort(recordings.begin(), recordings.end(), [](const json::Value& a, const json::Value& b) {
    return files::recorder_capture_sort_key(a) < files::recorder_capture_sort_key(b);
  });
}

}  // namespace external_recorder::reconstruction
