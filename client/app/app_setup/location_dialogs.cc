#include "app_setup/location_dialogs.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/shell.h"

namespace app_setup {

using workspace_location::Confirmation;
using workspace_location::FolderChoice;

namespace {

// One answer slot. The shell's callback holds a Notifier; when the last copy of the callback goes
// away, answered or not, the waiter wakes, so a dropped dialog never hangs the request.
template <class T>
struct AnswerSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> answer;  // guarded by mu
  bool finished = false;    // guarded by mu

  void finish(std::optional<T> value) {
    std::lock_guard lock(mu);
    if (finished) return;
    answer = std::move(value);
    finished = true;
    cv.notify_all();
  }
  std::optional<T> wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished; });
    return answer;
  }
};

template <class T>
struct Notifier {
  std::shared_ptr<AnswerSlot<T>> slot;
  ~Notifier() {
    if (slot) slot->finish(std::nullopt);
  }
};

}  // namespace

std::optional<std::filesystem::path> ShellLocationDialogs::pick_folder(const FolderChoice& choice) {
  using Answer = std::optional<std::filesystem::path>;
  // The answer comes on the main thread; waiting there would never end.
  if (shell_.on_main_thread()) return std::nullopt;
  auto slot = std::make_shared<AnswerSlot<Answer>>();
  {
    auto notifier = std::make_shared<Notifier<Answer>>();
    notifier->slot = slot;
    shell::FolderDialog dialog{.title = choice.title, .start = choice.start, .parent_label = choice.parent_window};
    shell_.pick_folder(dialog, [notifier](Answer folder) { notifier->slot->finish(std::move(folder)); });
  }
  auto answer = slot->wait();
  return answer ? *answer : std::nullopt;
}

bool ShellLocationDialogs::confirm(const Confirmation& confirmation) {
  if (shell_.on_main_thread()) return false;
  auto slot = std::make_shared<AnswerSlot<bool>>();
  {
    auto notifier = std::make_shared<Notifier<bool>>();
    notifier->slot = slot;
    shell::MessageDialog dialog;
    dialog.kind = shell::DialogKind::Info;
    dialog.title = confirmation.title;
    dialog.message = confirmation.message;
    dialog.ok_label = confirmation.confirm_label;
    dialog.cancel_label = confirmation.cancel_label;
    dialog.parent_label = confirmation.parent_window;
    shell_.show_message(dialog, [notifier](bool confirmed) { notifier->slot->finish(confirmed); });
  }
  return slot->wait().value_or(false);
}

}  // namespace app_setup
