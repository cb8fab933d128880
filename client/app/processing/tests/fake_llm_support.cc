// The processing tests start the same stand-in language-model server as the summary engine's.
#include "summary_generation/tests/fake_llm_support.cc"  // NOLINT(bugprone-suspicious-include)
