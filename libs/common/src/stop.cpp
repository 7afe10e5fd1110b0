#include "common/stop.hpp"

namespace common {
namespace {

// Every registration of the process. A handful at a time (one per wait under way), so a list.
struct Registry {
  std::mutex mutex;
  std::condition_variable run_ended;  // a `wake` outside the lock has returned
  detail::StopEntry* head = nullptr;
};

Registry& registry() {
  // Never destroyed: threads may still stop and wait while statics are being destroyed.
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

namespace detail {

bool add(StopEntry& entry) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Checked under the list's lock: a request made before this is seen here, one made after it
  // finds the entry in the list.
  if (entry.token.stop_requested()) return false;
  entry.prev = nullptr;
  entry.next = r.head;
  if (r.head) r.head->prev = &entry;
  r.head = &entry;
  return true;
}

void remove(StopEntry& entry) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.run_ended.wait(lock, [&] { return !entry.running; });
  if (entry.prev) {
    entry.prev->next = entry.next;
  } else {
    r.head = entry.next;
  }
  if (entry.next) entry.next->prev = entry.prev;
  entry.prev = entry.next = nullptr;
}

}  // namespace detail

bool request_stop(std::stop_source& source) noexcept {
  if (!source.request_stop()) return false;
  const std::stop_token token = source.get_token();
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  // One entry at a time, run outside the lock (it takes the wait's mutex, or does what a
  // StopCallback does, which may request another stop); the list may change meanwhile, so each
  // search starts again from the head. `fired` keeps an entry from running twice.
  while (true) {
    detail::StopEntry* due = r.head;
    while (due && (due->fired || due->token != token)) due = due->next;
    if (!due) break;
    due->fired = true;
    due->running = true;
    lock.unlock();
    due->wake(*due);
    lock.lock();
    due->running = false;
    r.run_ended.notify_all();
  }
  return true;
}

bool request_stop(std::jthread& thread) noexcept {
  std::stop_source source = thread.get_stop_source();
  return request_stop(source);
}

StopCallback::StopCallback(const std::stop_token& stop, std::function<void()> action) : action_(std::move(action)) {
  if (!stop.stop_possible()) return;
  entry_.token = stop;
  entry_.wake = [](detail::StopEntry& e) { (*static_cast<std::function<void()>*>(e.context))(); };
  entry_.context = &action_;
  registered_ = detail::add(entry_);
  if (!registered_) action_();
}

StopCallback::~StopCallback() {
  if (registered_) detail::remove(entry_);
}

}  // namespace common
