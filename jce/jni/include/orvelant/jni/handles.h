// Handles: the address of one heap-allocated native object, kept by a Java object in its long
// field mNativeObj. Every native object starts with a tag that names its class; a native checks
// it before using the object, and deleting the object clears it. So a handle of 0 or a handle of
// another class is refused with InternalException UNEXPECTED_ERROR instead of being used.
#pragma once

#include <jni.h>

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "orvelant/jni/exceptions.h"

namespace orvelant::jni {

// Specialised per native type: `static constexpr std::string_view kJavaClass`.
template <typename T>
struct HandleTraits;

namespace detail {
constexpr uint64_t tag_of(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (char c : name) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h | 1u;  // never 0, the cleared tag
}
}  // namespace detail

template <typename T>
struct NativeObject {
  static constexpr uint64_t kTag = detail::tag_of(HandleTraits<T>::kJavaClass);
  uint64_t tag = kTag;
  T value;

  explicit NativeObject(T v) : value(std::move(v)) {}
  ~NativeObject() { tag = 0; }
  NativeObject(const NativeObject&) = delete;
  NativeObject& operator=(const NativeObject&) = delete;
};

// Moves a value onto the heap; its address is the handle.
template <typename T>
jlong into_handle(T value) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(new NativeObject<T>(std::move(value))));
}

ThrowJavaException null_handle_error(std::string_view java_class);
ThrowJavaException foreign_handle_error(std::string_view java_class);

// The object behind a live handle of class T.
template <typename T>
std::expected<T*, ThrowJavaException> from_handle(jlong handle) {
  if (handle == 0) return std::unexpected(null_handle_error(HandleTraits<T>::kJavaClass));
  auto* object = reinterpret_cast<NativeObject<T>*>(static_cast<intptr_t>(handle));
  if (object->tag != NativeObject<T>::kTag) {
    return std::unexpected(foreign_handle_error(HandleTraits<T>::kJavaClass));
  }
  return &object->value;
}

// Frees the object behind a handle of class T.
template <typename T>
std::expected<void, ThrowJavaException> delete_handle(jlong handle) {
  auto checked = from_handle<T>(handle);
  if (!checked) return std::unexpected(std::move(checked.error()));
  delete reinterpret_cast<NativeObject<T>*>(static_cast<intptr_t>(handle));
  return {};
}

}  // namespace orvelant::jni
