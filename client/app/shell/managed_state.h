#pragma once
// Long-lived service objects that command handlers reach by type. Each type is registered at
// most once; a second registration of the same type is ignored. Thread-safe.
#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace shell {

class ManagedState {
 public:
  // Returns false (and keeps the first object) when T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mu_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  // Nothing when T was never registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::any> objects_;
};

}  // namespace shell
