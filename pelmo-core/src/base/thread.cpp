/*
 * Runs a callable on a POSIX thread with a chosen name and stack size, and counts the cores open
 * to the process. Name and body reach the new thread in a heap block that it owns once creation
 * succeeds. The handle means something only while started_ is true, so join, detach and a move out
 * all clear that flag.
 */
#include "base/thread.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sched.h>
#include <thread>
#include <utility>

namespace pelmo_core {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Linux rejects a name longer than 15 bytes plus the terminator, so a longer one is cut instead
  // of lost.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is joined first, since overwriting its handle would leave no way to
    // join it.
    if (started_) join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (started_) join();
}

void NamedThread::join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

void NamedThread::detach() {
  if (!started_) return;
  pthread_detach(handle_);
  started_ = false;
}

Result<NamedThread> spawn_named(std::string name, std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  auto start = std::make_unique<Start>(Start{name, std::move(body)});
  NamedThread thread;
  if (rc == 0) rc = pthread_create(&thread.handle_, &attr, run, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("spawn thread " + name + ": " + std::strerror(rc));
  start.release();  // now owned by the new thread
  thread.started_ = true;
  return thread;
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace pelmo_core
