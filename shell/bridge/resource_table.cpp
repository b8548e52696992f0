/*
 * Keeps shared objects under numeric handles, with one mutex guarding the map, the counter and the
 * cleared flag. Objects are closed after the lock is released, so a slow close, or one that calls
 * back into the table, cannot block other users or deadlock.
 */
#include "bridge/resource_table.h"

#include <vector>

namespace shell::bridge {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  {
    std::lock_guard lock(mutex_);
    if (!cleared_) {
      ResourceId id = next_++;
      // Restarting at 1 keeps 0 free as the refusal value.
      if (next_ == 0 || next_ > 0x7fffffffu) next_ = 1;  // stay a small positive number for the page
      while (entries_.count(id)) id = next_++;
      entries_.emplace(id, std::move(resource));
      return id;
    }
  }
  resource->close();
  return 0;
}

std::shared_ptr<Resource> ResourceTable::get(ResourceId id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<Resource> ResourceTable::take(ResourceId id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  auto r = std::move(it->second);
  entries_.erase(it);
  return r;
}

bool ResourceTable::close(ResourceId id) {
  auto r = take(id);
  if (!r) return false;
  r->close();
  return true;
}

void ResourceTable::clear() {
  std::map<ResourceId, std::shared_ptr<Resource>> gone;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap, so a concurrent add either lands in the swapped-out map
    // or is refused.
    cleared_ = true;
    gone.swap(entries_);
  }
  for (auto& [id, r] : gone) r->close();
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

} // namespace shell::bridge
