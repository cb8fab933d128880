#pragma once
// Download analytics: one record per model or runtime download, measured on the thread that holds
// it as its current download and reported as product events under the consent of its start. It
// never delays or fails a download, and records nothing while analytics is off.
#include "analytics_downloads/downloads.h"
