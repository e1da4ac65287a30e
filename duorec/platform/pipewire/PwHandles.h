#pragma once

#include <pipewire/pipewire.h>

#include <memory>

namespace duorec::pipewire {

// Owners of the client library's handles. Each is released on the loop thread that made it.

struct ContextDestroy {
    void operator()(pw_context* context) const { pw_context_destroy(context); }
};
using ContextHandle = std::unique_ptr<pw_context, ContextDestroy>;

// Disconnecting a core destroys every proxy and stream made on it, so their owners go first.
struct CoreDisconnect {
    void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
using CoreHandle = std::unique_ptr<pw_core, CoreDisconnect>;

struct StreamDestroy {
    void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};
using StreamHandle = std::unique_ptr<pw_stream, StreamDestroy>;

struct PropertiesFree {
    void operator()(pw_properties* properties) const { pw_properties_free(properties); }
};
using PropertiesHandle = std::unique_ptr<pw_properties, PropertiesFree>;

// A listener's registration; it is removed before the object it listens to can go.
class Hook {
  public:
    Hook() { spa_zero(hook_); }
    ~Hook() { remove(); }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    spa_hook* get() { return &hook_; }
    void remove() {
        if (hook_.link.next != nullptr) {
            spa_hook_remove(&hook_);
            spa_zero(hook_);
        }
    }

  private:
    spa_hook hook_;
};

// A proxy of ours and its listeners. Destroying it destroys the proxy, and with it the object
// when the daemon made it for us without lingering (a link).
class ProxyHandle {
  public:
    explicit ProxyHandle(pw_proxy* proxy) : proxy_(proxy) {}
    ~ProxyHandle() {
        objectHook.remove();
        proxyHook.remove();
        if (proxy_ != nullptr) {
            pw_proxy_destroy(proxy_);
        }
    }
    ProxyHandle(const ProxyHandle&) = delete;
    ProxyHandle& operator=(const ProxyHandle&) = delete;

    pw_proxy* get() const { return proxy_; }

    Hook objectHook;
    Hook proxyHook;

  private:
    pw_proxy* proxy_;
};

}  // namespace duorec::pipewire
