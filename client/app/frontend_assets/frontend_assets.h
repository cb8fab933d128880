#pragma once
// The front end's files compiled into the program (brotli-compressed, built once, read only) and
// the two schemes the pages load from: "app://localhost/" serves the program's own pages with fresh
// nonces and the content security policy; "asset://localhost/" serves only regular files below the
// allowed folders (by default the data directory's `uploads`) and answers 403 to anything else. Any
// thread may call it; the protocol's roots take one lock, so they may grow while requests are
// served. The same files stream to the web view's media engine from a loopback address whose
// every request carries the run's secret (media_stream.h). It writes no file and reads nothing on
// disk outside those folders.
#include "frontend_assets/app_pages.h"
#include "frontend_assets/asset_protocol.h"
#include "frontend_assets/asset_table.h"
#include "frontend_assets/media_stream.h"
#include "frontend_assets/security.h"
