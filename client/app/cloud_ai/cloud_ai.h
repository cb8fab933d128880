#pragma once
// Cloud language models: the configuration with its connections and selections, keys kept only
// in the system secure store, runs recorded before anything is sent, pre-send redaction, one
// hardened client per call, conversations, summaries and verification. The caller's thread; the
// writer is never held during a network call, and a key never reaches the page, journal or database.
#include "cloud_ai/app_ports.h"
#include "cloud_ai/commands.h"
#include "cloud_ai/config.h"
#include "cloud_ai/conversations.h"
#include "cloud_ai/install.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/presend.h"
#include "cloud_ai/protocols.h"
#include "cloud_ai/recent.h"
#include "cloud_ai/runs.h"
#include "cloud_ai/selections.h"
#include "cloud_ai/send.h"
#include "cloud_ai/summary.h"
#include "cloud_ai/tables.h"
#include "cloud_ai/turn.h"
#include "cloud_ai/verify.h"
#include "cloud_ai/word_tokens.h"
