#include "input_activity.h"

#include <algorithm>
#include <map>

namespace capture {

nlohmann::json InputActivityObserver::start(Callback callback) {
  callback_ = std::move(callback);
  if (!enabled_) {
    enabled_ = true;
    ++generation_;
  }
  refresh();
  return snapshot_;
}

nlohmann::json InputActivityObserver::stop() {
  enabled_ = false;
  ++generation_;
  callback_ = nullptr;
  if (pending_) timers_.cancel(*std::exchange(pending_, std::nullopt));
  if (fallback_) timers_.cancel(*std::exchange(fallback_, std::nullopt));
  if (watch_handed_) source_.unwatch();
  watch_handed_ = false;
  watch_live_ = false;
  listeners_.clear();
  last_emission_.clear();
  snapshot_ = stopped_snapshot();
  return snapshot_;
}

void InputActivityObserver::nudge() {
  if (enabled_) refresh();
}

void InputActivityObserver::schedule() {
  if (!enabled_ || pending_) return;
  const uint64_t generation = generation_;
  pending_ = timers_.after(kDebounce, [this, generation] {
    if (!enabled_ || generation_ != generation) return;
    pending_.reset();
    refresh();
  });
}

void InputActivityObserver::refresh() {
  if (!enabled_) return;
  const auto streams = source_.read();
  const bool query_succeeded = streams.has_value();
  // Handed over at every refresh: a watch lost with the server's connection counts as a failure
  // until the source set it up again.
  const uint64_t watch_generation = generation_;
  watch_live_ = source_.watch([this, watch_generation] {
    timers_.post([this, watch_generation] {
      if (generation_ == watch_generation) schedule();
    });
  });
  watch_handed_ = true;
  int failures = watch_live_ ? 0 : 1;

  // One "process object" per pid, in order of its first stream.
  struct Process {
    int pid;
    bool input = false;
    bool output = false;
    std::string app_name;
  };
  std::vector<Process> objects;
  int unreadable = 0;
  if (query_succeeded) {
    std::map<int, size_t> at;
    for (const auto& s : *streams) {
      if (!s.pid || *s.pid <= 0) {
        ++unreadable;
        continue;
      }
      auto [it, fresh] = at.try_emplace(*s.pid, objects.size());
      if (fresh) objects.push_back(Process{*s.pid});
      Process& p = objects[it->second];
      if (s.running) (s.input ? p.input : p.output) = true;
      if (p.app_name.empty()) p.app_name = s.app_name;
    }
    listeners_.clear();
    for (const auto& p : objects) listeners_.insert(p.pid);
  }

  nlohmann::json entries = nlohmann::json::array();
  if (query_succeeded) {
    std::vector<ProcessInfo> candidates;
    for (auto& p : processes_.list())
      if (meeting_key(p)) candidates.push_back(std::move(p));
    std::set<int> output_pids;
    std::set<std::string> output_keys;
    struct Capturing {
      const Process* object;
      std::optional<ProcessInfo> root;
    };
    std::vector<Capturing> inputs;
    for (const auto& p : objects) {
      if (!p.input && !p.output) continue;
      std::optional<ProcessInfo> root;
      if (auto i = owning_candidate(p.pid, candidates, processes_)) root = candidates[*i];
      else root = processes_.read(p.pid);
      if (p.output) {
        output_pids.insert(p.pid);
        if (root)
          if (auto k = meeting_key(*root)) output_keys.insert(*k);
      }
      if (p.input) inputs.push_back({&p, std::move(root)});
    }
    std::vector<std::pair<int, nlohmann::json>> listed;
    for (const auto& c : inputs) {
      const auto key = c.root ? meeting_key(*c.root) : std::nullopt;
      if (!output_pids.contains(c.object->pid) && !(key && output_keys.contains(*key))) continue;
      std::string bundle, name;
      if (c.root) {
        bundle = c.root->flatpak_id.empty() ? c.root->exe : c.root->flatpak_id;
        name = c.root->pid == c.object->pid && !c.object->app_name.empty() ? c.object->app_name : c.root->name;
      } else {
        name = c.object->app_name;
      }
      listed.emplace_back(c.object->pid, nlohmann::json{{"pid", c.object->pid},
                                                         {"bundle_id", bundle},
                                                         {"app_name", name},
                                                         {"app_key", key ? nlohmann::json(*key) : nlohmann::json()},
                                                         {"input_active", true}});
    }
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [pid, entry] : listed) entries.push_back(std::move(entry));
  }

  snapshot_ = {{"supported", true},
               {"watching", true},
               {"listener_healthy", failures == 0 && query_succeeded},
               {"listener_count", listeners_.size()},
               {"unknown_count", unreadable},
               {"query_succeeded", query_succeeded},
               {"processes", std::move(entries)},
               {"recording_trigger_enabled", false}};

  // nlohmann::json keeps members sorted, so dump() is the sorted compact form.
  std::string text;
  try {
    text = snapshot_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    text.clear();
  }
  if (!text.empty() && text != last_emission_) {
    last_emission_ = text;
    if (callback_) {
      auto cb = callback_;  // a callback may stop or restart the observer
      cb(text);
    }
  }
  if (!enabled_) return;
  if (fallback_) timers_.cancel(*fallback_);
  const uint64_t generation = generation_;
  fallback_ = timers_.after(kFallback, [this, generation] {
    if (!enabled_ || generation_ != generation) return;
    fallback_.reset();
    refresh();
  });
}

}  // namespace capture
