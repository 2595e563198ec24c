// A mutex that stays broken once a holder failed while holding it.
//
// PoisonMutex<T> owns a T and hands it out under `lock()`. A Guard that is
// destroyed while an exception unwinds through its holder marks the mutex
// broken for good: the guarded value may be half-changed, so every later
// `lock()` releases the mutex again at once and fails with the error text
// given at construction ("db_lock_poisoned" and the like). The mark is never
// cleared and the value is never repaired.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"

namespace quorvel::desktop {

template <typename T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), unwinding_at_lock_(o.unwinding_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > unwinding_at_lock_) {
        owner_->broken_.store(true, std::memory_order_release);
      }
      owner_->mu_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), unwinding_at_lock_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    int unwinding_at_lock_;
  };

  PoisonMutex(T value, std::string broken_error)
      : value_(std::move(value)), broken_error_(std::move(broken_error)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the mutex is free; fails when it is broken.
  Result<Guard> lock() {
    mu_.lock();
    if (broken_.load(std::memory_order_acquire)) {
      mu_.unlock();
      return fail(broken_error_);
    }
    return Guard(this);
  }

  bool broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> broken_{false};
  T value_;
  const std::string broken_error_;
};

}  // namespace quorvel::desktop
