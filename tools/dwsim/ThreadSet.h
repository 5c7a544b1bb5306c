// Threads that serve one connection each: started on demand, the finished ones joined at the next
// start, every one joined by JoinAll (after which none starts).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "platform/Thread.h"

namespace dwsim {

class CThreadSet {
public:
  ~CThreadSet() { JoinAll(); }

  // False when the thread could not start or JoinAll has begun.
  bool Spawn(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_slots.begin(); it != m_slots.end();) {
      if ((*it)->done) {
        (*it)->thread.Join();
        it = m_slots.erase(it);
      } else {
        ++it;
      }
    }
    if (m_closed) return false;
    auto slot = std::make_unique<CSlot>();
    CSlot* raw = slot.get();
    if (!raw->thread.Start([body = std::move(body), raw] {
          body();
          raw->done = true;
        }))
      return false;
    m_slots.push_back(std::move(slot));
    return true;
  }

  void JoinAll() {
    std::list<std::unique_ptr<CSlot>> taken;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_closed = true;
      taken.swap(m_slots);
    }
    for (auto& slot : taken) slot->thread.Join();
  }

private:
  struct CSlot {
    platform::CThread thread;
    std::atomic<bool> done{false};
  };
  std::mutex m_lock;
  std::list<std::unique_ptr<CSlot>> m_slots;
  bool m_closed = false;
};

}  // namespace dwsim
