#include "titlebar/titlebar.h"

#include <vector>

namespace titlebar {

namespace {
thread_local std::vector<ObserverToken> t_observers;
}  // namespace

void keep_observer(ObserverToken token) { t_observers.push_back(std::move(token)); }

void remove_observers() {
  std::vector<ObserverToken> tokens;
  tokens.swap(t_observers);
  for (auto& remove : tokens)
    if (remove) remove();
}

size_t observer_count() { return t_observers.size(); }

core::Status install(app::App&, shell::Window&) {
  // The window manager keeps the buttons where they belong; nothing to observe (see header).
  return {};
}

void fullscreen_settled(shell::Window& main_window) { (void)main_window.eval(kFullscreenSettledScript); }

}  // namespace titlebar
