#pragma once

#include <string>
#include <utility>
#include <variant>

namespace duorec {

// A value or the description of why there is none. The media layer reports failures this way
// instead of throwing or logging; the caller decides what to say.
template <class T, class E = std::string>
class Expected {
  public:
    Expected(T value) : content_(std::in_place_index<0>, std::move(value)) {}

    static Expected failure(E error) { return Expected(std::in_place_index<1>, std::move(error)); }

    bool hasValue() const { return content_.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() { return std::get<0>(content_); }
    const T& value() const { return std::get<0>(content_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(content_); }

  private:
    template <std::size_t I, class V>
    Expected(std::in_place_index_t<I> index, V&& content)
        : content_(index, std::forward<V>(content)) {}

    std::variant<T, E> content_;
};

// The outcome of an operation that has no value to give back.
using Status = Expected<std::monostate>;

inline Status success() {
    return Status(std::monostate{});
}

}  // namespace duorec
