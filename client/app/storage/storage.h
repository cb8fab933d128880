#pragma once
// The workspace database file itself: the SQLite layer, the core schema, the migration to the
// current version with its backups, and why an open failed. Runs on the caller's thread; a
// Connection belongs to one thread at a time. It knows no records of any subsystem beyond the core
// tables, and keeps no lock of its own.
#include "storage/backup.h"
#include "storage/migration.h"
#include "storage/open_error.h"
#include "storage/schema.h"
#include "storage/sqlite.h"
