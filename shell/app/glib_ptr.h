// Ownership helpers for GLib/GObject and C resources.
//   GUniquePtr<T>  unique ownership with the type's own free function
//   GRef<T>        a GObject reference: adopt() takes a "transfer full" pointer,
//                  retain() takes a new reference on a "transfer none" pointer.
#pragma once

#include <glib-object.h>
#include <memory>
#include <utility>

namespace shell {

// The general case frees with g_free. A type with its own release function needs a specialisation
// here, or GUniquePtr would release it the wrong way.
template <typename T> struct GFreeDeleter {
  void operator()(T* p) const noexcept { g_free(p); }
};
template <> struct GFreeDeleter<GError> {
  void operator()(GError* p) const noexcept { g_error_free(p); }
};
// For a null-terminated string array: g_strfreev frees the strings as well as the array that holds
// them.
template <> struct GFreeDeleter<char*> {
  void operator()(char** p) const noexcept { g_strfreev(p); }
};
template <> struct GFreeDeleter<GBytes> {
  void operator()(GBytes* p) const noexcept { g_bytes_unref(p); }
};
template <> struct GFreeDeleter<GVariant> {
  void operator()(GVariant* p) const noexcept { g_variant_unref(p); }
};
template <> struct GFreeDeleter<GHashTable> {
  void operator()(GHashTable* p) const noexcept { g_hash_table_unref(p); }
};
template <> struct GFreeDeleter<GMainLoop> {
  void operator()(GMainLoop* p) const noexcept { g_main_loop_unref(p); }
};
template <> struct GFreeDeleter<GUri> {
  void operator()(GUri* p) const noexcept { g_uri_unref(p); }
};

template <typename T> using GUniquePtr = std::unique_ptr<T, GFreeDeleter<T>>;

using GCharPtr = GUniquePtr<char>;
using GErrorPtr = GUniquePtr<GError>;

// Out-parameter adaptor: call(&err.out()) then the GUniquePtr owns the result.
class GErrorOut {
public:
  GErrorOut() = default;
  GErrorOut(const GErrorOut&) = delete;
  ~GErrorOut() { if (err_) g_error_free(err_); }
  // GLib expects the location to be null when a call starts, so use a fresh object for each call
  // or release() the earlier error first.
  GError** out() { return &err_; }
  explicit operator bool() const { return err_ != nullptr; }
  const GError* get() const { return err_; }
  const char* message() const { return err_ ? err_->message : ""; }
  // Hands the error over and clears the member, so the destructor does not free it a second time.
  GErrorPtr release() { return GErrorPtr(std::exchange(err_, nullptr)); }
private:
  GError* err_ = nullptr;
};

template <typename T> class GRef {
public:
  GRef() = default;
  GRef(std::nullptr_t) {}
  GRef(const GRef& o) : p_(o.p_) { if (p_) g_object_ref(p_); }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // Takes its argument by value, so it serves both copy and move. The old reference leaves in the
  // parameter and is dropped with it, which also makes self-assignment harmless.
  GRef& operator=(GRef o) noexcept { std::swap(p_, o.p_); return *this; }
  ~GRef() { if (p_) g_object_unref(p_); }

  // Adds no reference: the caller's own one passes to the GRef, which will drop it.
  static GRef adopt(T* p) { GRef r; r.p_ = p; return r; }
  // Sinking turns a floating reference into the one held here; for an object that is not floating
  // it adds a new one.
  static GRef retain(T* p) { GRef r; r.p_ = p; if (p) g_object_ref_sink(p); return r; }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the pointer without dropping the reference; the caller must then unref it.
  T* leak() { return std::exchange(p_, nullptr); }
  void reset() { GRef().swap(*this); }
  void swap(GRef& o) noexcept { std::swap(p_, o.p_); }
private:
  T* p_ = nullptr;
};

template <typename T> GRef<T> adopt_gref(T* p) { return GRef<T>::adopt(p); }
template <typename T> GRef<T> retain_gref(T* p) { return GRef<T>::retain(p); }

} // namespace shell
