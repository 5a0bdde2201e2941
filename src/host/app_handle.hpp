#pragma once
// What a command handler gets of the application: the host, the task runtime and the shared
// state objects. Copies are cheap and usable from any thread.

#include <any>
#include <cassert>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "host/host.hpp"
#include "util/runtime.hpp"

namespace vlm::host {

// One object per type, registered once at start and looked up by type.
class StateRegistry {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    objects_.try_emplace(std::type_index(typeid(T)), std::move(object));
  }

  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    const auto found = objects_.find(std::type_index(typeid(T)));
    if (found == objects_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(found->second);
  }

  template <typename T>
  T& get() const {
    auto object = try_get<T>();
    assert(object && "state object used before it was registered");
    return *object;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::any> objects_;
};

class AppHandle {
 public:
  AppHandle(std::shared_ptr<Host> host, std::shared_ptr<util::Runtime> runtime, std::shared_ptr<StateRegistry> states)
      : host_(std::move(host)), runtime_(std::move(runtime)), states_(std::move(states)) {}

  Host& host() const { return *host_; }
  util::Runtime& runtime() const { return *runtime_; }
  StateRegistry& states() const { return *states_; }
  template <typename T>
  T& state() const {
    return states_->get<T>();
  }

 private:
  std::shared_ptr<Host> host_;
  std::shared_ptr<util::Runtime> runtime_;
  std::shared_ptr<StateRegistry> states_;
};

}  // namespace vlm::host
