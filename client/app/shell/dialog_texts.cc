/*
 * Keeps one process-wide source of dialog words behind a mutex and asks it anew at each call, so a
 * change of language shows in the next dialog.
 */
#include "shell/dialog_texts.h"

#include <mutex>

namespace shell {
namespace {

std::mutex& texts_mutex() {
  static std::mutex m;
  return m;
}

std::function<DialogTexts()>& texts_source() {
  static std::function<DialogTexts()> source;
  return source;
}

}  // namespace

void set_dialog_texts(std::function<DialogTexts()> texts) {
  std::lock_guard lock(texts_mutex());
  texts_source() = std::move(texts);
}

DialogTexts dialog_texts() {
  std::function<DialogTexts()> source;
  {
    std::lock_guard lock(texts_mutex());
    // Copied and then called outside the lock, so a source may itself call set_dialog_texts
    // without deadlock.
    source = texts_source();
  }
  return source ? source() : DialogTexts{};
}

std::string name_taken_text(const DialogTexts& texts, std::string_view name) {
  std::string out = texts.name_taken;
  if (const size_t at = out.find("{name}"); at != std::string::npos) out.replace(at, 6, name);
  return out;
}

}  // namespace shell
