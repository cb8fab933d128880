#pragma once
// Long-lived service objects that command handlers reach by type. Each type is registered at
// most once; a second registration of the same type is ignored. Thread-safe.
//
// Teardown: clear() (also run by the destructor) drops the objects newest first, each one taken out
// under the lock and destroyed outside it. An object whose destructor joins a thread that still looks
// objects up here (the recorder's worker does) thus neither waits on this lock nor finds a half
// destroyed table: it finds the objects registered before it, or nothing.
#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace shell {

class ManagedState {
 public:
  ManagedState() = default;
  ManagedState(const ManagedState&) = delete;
  ManagedState& operator=(const ManagedState&) = delete;
  ~ManagedState() { clear(); }

  // Returns false (and keeps the first object) when T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mu_);
    const std::type_index type(typeid(T));
    if (!objects_.try_emplace(type, std::move(object)).second) return false;
    order_.push_back(type);
    return true;
  }

  // Nothing when T was never registered, or was dropped by clear().
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // Drops every object, the newest first; the last reference to each goes outside the lock.
  void clear() {
    while (true) {
      std::any object;
      {
        std::lock_guard lock(mu_);
        if (order_.empty()) return;
        auto node = objects_.extract(order_.back());
        order_.pop_back();
        if (node) object = std::move(node.mapped());
      }
      object.reset();
    }
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::any> objects_;  // guarded by mu_
  std::vector<std::type_index> order_;                     // guarded by mu_; registration order
};

}  // namespace shell
