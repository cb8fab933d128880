#pragma once
// Asset downloads: one blocking call per file (download_asset_blocking) brings it complete and
// verified from one of its sources, resuming, with guarded waits that end on a cancel, a stall or
// a much faster source, and the trusted runtime manifest. It runs on the installers' worker
// threads; it never installs or unpacks what it fetched, and reaches the windows only through sinks.
#include "asset_download/guard.h"
#include "asset_download/jobs.h"
#include "asset_download/manifest.h"
#include "asset_download/operation.h"
#include "asset_download/sources.h"
