#pragma once
// A library built as the web view's script engine is (no sanitizer, no RTTI, hidden symbols).

// Releases the last owner of an object a weak pointer still watches, which takes libstdc++'s
// out-of-line release; returns how many weak watchers it had.
__attribute__((visibility("default"))) long stand_in_release_watched();
