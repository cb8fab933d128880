#pragma once
// The process's runtime journal behind `runtime_journal::record`: it owns the `runtime-journal`
// folder of the application data folder (segments, leases, gate file, `startup-attempts.jsonl`)
// and the closed vocabulary of modules, events and field values. Records come from any thread,
// are encoded there and queued without waiting; one "runtime-journal" thread appends and syncs
// them. It never blocks a caller (a full queue drops and counts), never writes a path, secret or
// free text, and never removes a segment whose lease a writer holds.
#include "runtime_journal/field_rules.h"
#include "runtime_journal/journal.h"
#include "runtime_journal/journal_instance.h"
#include "runtime_journal/reader.h"
