#pragma once
// The hardware recorder over Bluetooth: the state store that publishes the recorder's live state
// ("recorder-state"), the controller that runs the page's actions under the one operation slot,
// the import batches, copies, reconstruction and the recorder's own journal. Actions run on the
// caller's thread or on tasks handed to the ports; the program (events, the main thread, the
// workspace, processing) is reached only through RecorderServicePorts and BatchWiring.
#include "external_recorder/recorder_controller.h"
#include "external_recorder/recorder_service.h"
