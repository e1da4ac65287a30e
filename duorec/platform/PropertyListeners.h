#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "dispatch/TaskQueue.h"
#include "platform/OutputTaps.h"

namespace duorec {

// The listeners on properties of a backend's taps and aggregate devices, kept on the thread
// that owns those objects. A notification is queued on the listener's own queue and does
// nothing once the listener is removed.
class PropertyListeners {
  public:
    void add(ListenerId id, AudioObjectId object, AudioProperty property, TaskQueue& queue,
             std::function<void()> handler) {
        listeners_[id] = Listener{object, property, &queue, std::move(handler),
                                  std::make_shared<std::atomic<bool>>(true)};
    }

    void remove(ListenerId id) {
        const auto found = listeners_.find(id);
        if (found != listeners_.end()) {
            *found->second.live = false;
            listeners_.erase(found);
        }
    }

    void clear() {
        for (auto& [id, listener] : listeners_) {
            *listener.live = false;
        }
        listeners_.clear();
    }

    void notify(AudioObjectId object, AudioProperty property) const {
        for (const auto& [id, listener] : listeners_) {
            if (listener.object == object && listener.property == property) {
                listener.queue->async([live = listener.live, handler = listener.handler] {
                    if (*live) {
                        handler();
                    }
                });
            }
        }
    }

  private:
    struct Listener {
        AudioObjectId object = 0;
        AudioProperty property{};
        TaskQueue* queue = nullptr;
        std::function<void()> handler;
        std::shared_ptr<std::atomic<bool>> live;
    };

    std::map<ListenerId, Listener> listeners_;
};

}  // namespace duorec
