/*
 * Derives the starting transcription and summary intents from two preference keys.
 */
#include "processing_status/auto_processing.h"

namespace pipeline {

using core::json::Value;

void initial_processing_status(Value& memo, const Value& preferences) {
  // A missing key gives null, which equals neither true nor false, so each comparison falls to its
  // default.
  const auto preference = [&](const char* key) {
    return preferences.is_object() && preferences.contains(key) ? preferences[key] : Value();
  };
  memo["auto_processing"] = Value{{"transcription", preference("auto_transcribe") == false ? "off" : "waiting-model"},
                                  {"summary", preference("auto_summarize") == true ? "waiting-transcript" : "off"}};
}

}  // namespace pipeline
