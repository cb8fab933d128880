#pragma once
// The user's analytics consent file in the application data directory, read strictly and
// replaced atomically. The caller's thread; it decides nothing about sending, which analytics does.
#include "analytics_consent/consent_record.h"
