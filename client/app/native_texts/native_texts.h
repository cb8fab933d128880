#pragma once
// The program's native texts: menus, tray, notifications and native dialogs in the three
// languages, the summary table labels, and small built-in tables (import extensions, recorder file
// name dates, the backend client configuration check). Read-only data, safe from any thread; it
// shows nothing itself.
#include "native_texts/builtin_tables.h"
#include "native_texts/native_locale_catalog.h"
#include "native_texts/summary_table_labels.h"
