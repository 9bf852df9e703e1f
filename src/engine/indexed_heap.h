// A binary min-heap of pointers to records that keep their own place in it,
// so that a record is taken out of the middle in O(log n). The timer queue
// and the playout index both need exactly this; only the order and where a
// record keeps its place differ, and `Order` gives them:
//   static bool before(const T *a, const T *b);  // a comes out first
//   static void set_pos(T *x, size_t i);          // x now sits at i
//   static size_t pos(const T *x);
// Each sift step is counted, so tests can assert the cost of the heap.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/memory.h"

namespace iax {

template <class T, class Order>
class indexed_heap {
  public:
    // Room for `n` records; false (nothing changed) when it cannot be had.
    bool reserve(size_t n) {
        if (n <= cap_)
            return true;
        size_t want = cap_ ? cap_ * 2 : 64;
        while (want < n)
            want *= 2;
        auto *grown = static_cast<T **>(mem_realloc(a_, want * sizeof(T *)));
        if (!grown)
            return false;
        a_ = grown;
        cap_ = want;
        return true;
    }
    // Room was reserved for it.
    void push(T *x) {
        put(x, size_++);
        up(Order::pos(x));
    }
    void remove(T *x) {
        const size_t i = Order::pos(x);
        T *last = a_[--size_];
        if (last == x)
            return;
        put(last, i);
        if (i > 0 && Order::before(last, a_[(i - 1) / 2]))
            up(i);
        else
            down(i);
    }
    // Takes out the top. The last record, which replaces it, nearly always
    // belongs near the bottom: the hole goes down by the smaller child to a
    // leaf first (one comparison a level instead of two), and the record
    // rises from there.
    void pop() {
        T *last = a_[--size_];
        if (size_ == 0)
            return;
        size_t i = 0;
        for (size_t child; (child = smaller_child(i)) != kNone; i = child)
            put(a_[child], i);
        put(last, i);
        up(i);
    }
    // Puts `x` back in order after its key changed in place.
    void update(T *x) {
        const size_t i = Order::pos(x);
        if (i > 0 && Order::before(x, a_[(i - 1) / 2]))
            up(i);
        else
            down(i);
    }
    T *top() const { return size_ ? a_[0] : nullptr; }
    T *at(size_t i) const { return a_[i]; }
    size_t size() const { return size_; }
    uint64_t steps() const { return steps_; }
    void release() {
        mem_free(a_);
        *this = indexed_heap{};
    }

  private:
    void put(T *x, size_t i) {
        a_[i] = x;
        Order::set_pos(x, i);
    }
    void up(size_t i) {
        T *x = a_[i];
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            ++steps_;
            if (!Order::before(x, a_[parent]))
                break;
            put(a_[parent], i);
            i = parent;
        }
        put(x, i);
    }
    static constexpr size_t kNone = ~size_t{0};
    // The child of `i` that comes out first (kNone at a leaf); one step.
    size_t smaller_child(size_t i) {
        size_t child = 2 * i + 1;
        if (child >= size_)
            return kNone;
        if (child + 1 < size_ && Order::before(a_[child + 1], a_[child]))
            ++child;
        ++steps_;
        return child;
    }
    void down(size_t i) {
        T *x = a_[i];
        for (size_t child; (child = smaller_child(i)) != kNone && Order::before(a_[child], x);
             i = child)
            put(a_[child], i);
        put(x, i);
    }

    T **a_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
    uint64_t steps_ = 0;
};

} // namespace iax
