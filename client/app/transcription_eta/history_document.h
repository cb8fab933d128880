#pragma once
// The transcription time-estimate history document: the shared history form with transcription
// samples (key recognition and pruning: summary_eta/history_document.h).
#include "summary_eta/history_document.h"
#include "transcription_eta/transcription_sample.h"

namespace transcription_eta {

using History = summary_eta::HistoryDocument<Sample>;

}  // namespace transcription_eta
