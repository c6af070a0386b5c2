// The state components keep with a platform: one object per type, created on first use, and objects
// a component hands to the image (protocol structs, buffers), kept alive as long as the platform.
#pragma once

#include <map>
#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

namespace sim {

class Components {
 public:
  Components () = default;
  Components (const Components &) = delete;
  Components &operator= (const Components &) = delete;
  ~Components () { clear (); }

  // The platform's T, created on first use.
  template <class T>
  T &get ()
  {
    std::shared_ptr<void> &slot = byType_[std::type_index (typeid (T))];
    if (!slot) {
      slot = std::make_shared<T> ();
    }
    return *static_cast<T *> (slot.get ());
  }

  // Keeps a new T alive as long as the platform and returns it.
  template <class T, class... A>
  T &own (A &&...args)
  {
    auto p = std::make_shared<T> (std::forward<A> (args)...);
    T &ref = *p;
    owned_.push_back (std::move (p));
    return ref;
  }

  // The components go first: they may still hold objects owned here.
  void clear ()
  {
    byType_.clear ();
    owned_.clear ();
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> byType_;
  std::vector<std::shared_ptr<void>> owned_;
};

}  // namespace sim
