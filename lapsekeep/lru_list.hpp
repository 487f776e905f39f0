// The recency order of a cache's entries: a doubly linked list threaded through the entries
// themselves, so that a hit relinks the entry it already holds. Owns nothing; guarded by the
// cache's store lock.
#pragma once

#include <cstddef>

namespace vesk::lapsekeep {

// T has the fields `T* lruPrev_` and `T* lruNext_`, null while T is not in a list.
template <typename T>
class lruList {
public:
  bool empty() const { return front_ == nullptr; }
  T* front() const { return front_; }                 // most recently used
  T* back() const { return back_; }                   // least recently used
  static T* next(const T* e) { return e->lruNext_; }  // towards the back
  static T* prev(const T* e) { return e->lruPrev_; }  // towards the front

  void pushFront(T* e) {
    e->lruPrev_ = nullptr;
    e->lruNext_ = front_;
    if (front_ != nullptr) {
      front_->lruPrev_ = e;
    } else {
      back_ = e;
    }
    front_ = e;
  }

  void remove(T* e) {
    if (e->lruPrev_ != nullptr) {
      e->lruPrev_->lruNext_ = e->lruNext_;
    } else {
      front_ = e->lruNext_;
    }
    if (e->lruNext_ != nullptr) {
      e->lruNext_->lruPrev_ = e->lruPrev_;
    } else {
      back_ = e->lruPrev_;
    }
    e->lruPrev_ = e->lruNext_ = nullptr;
  }

  void moveToFront(T* e) {
    if (e == front_) return;
    remove(e);
    pushFront(e);
  }

  void clear() {
    for (T* e = front_; e != nullptr;) {
      T* const next = e->lruNext_;
      e->lruPrev_ = e->lruNext_ = nullptr;
      e = next;
    }
    front_ = back_ = nullptr;
  }

private:
  T* front_ = nullptr;
  T* back_ = nullptr;
};

}  // namespace vesk::lapsekeep
