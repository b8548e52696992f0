// Host-side objects created for a page (pending requests, response bodies,
// found updates), named by numeric handles. One table per web view; it is
// cleared when the view goes away. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace shell::bridge {

using ResourceId = std::uint32_t;

class Resource {
public:
  virtual ~Resource() = default;
  // Stops any work the object is doing (cancels a blocking read or send).
  // Called when the handle is released; may run on any thread, more than once.
  virtual void close() {}
};

class ResourceTable {
public:
  // Stores the object under a new handle. When the table has been cleared
  // (the view is gone) the object is closed and 0 is returned.
  ResourceId add(std::shared_ptr<Resource> resource);

  std::shared_ptr<Resource> get(ResourceId id) const;
  template <typename T> std::shared_ptr<T> get_as(ResourceId id) const {
    return std::dynamic_pointer_cast<T>(get(id));
  }

  // Removes the handle and returns its object (not closed).
  std::shared_ptr<Resource> take(ResourceId id);

  // Removes the handle and closes its object. False when there was none.
  bool close(ResourceId id);

  // Closes every object; later add() calls are refused.
  void clear();

  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::map<ResourceId, std::shared_ptr<Resource>> entries_;
  ResourceId next_ = 1;
  bool cleared_ = false;
};

} // namespace shell::bridge
