// A hash index whose records keep their own links, and in which records
// with equal keys form a chain, newest first: only the newest of a chain
// (its head) sits in a bucket, so a lookup never walks past the records of
// another key's chain. The session table indexes its sessions by peer
// address and call number with it. `Traits` says where a record keeps its
// links, how a key hashes, whether a record has a key, which of two records
// is the newer, and what to forget when the index changes:
//   static chain_links<T> &links(T *x);
//   static uint64_t hash(const Key &key);
//   static bool has_key(const T *x, const Key &key); // x's key now is `key`
//   static bool newer(const T *a, const T *b);       // a is newer than b
//   static void changed();                           // on every insert and removal
// A record's key is read from the record itself, not kept in its links: a
// lookup then reads only the bucket and the records it compares, whose key
// fields the caller wants next anyway. So a record whose key changes must be
// placed again (place) before anything is looked up.
// Each bucket step past another key is counted in `visits`, so tests can
// assert the cost of a lookup.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/memory.h"

namespace iax {

// A record's place in one index.
template <class T>
struct chain_links {
    uint64_t hash = 0; // of the key the record was inserted with
    bool in = false;
    T *newer = nullptr;
    T *older = nullptr;
    T *bucket_next = nullptr; // heads only
};

template <class T, class Key, class Traits>
class chain_index {
  public:
    // Room for `records` chains at a load of at most one. False only when
    // there is no bucket array at all and none can be had.
    bool reserve(size_t records) {
        if (records <= count_)
            return true;
        size_t want = count_ ? count_ * 2 : 64;
        while (want < records)
            want *= 2;
        auto *fresh = static_cast<T **>(mem_calloc(want, sizeof(T *)));
        if (!fresh)
            return buckets_ != nullptr; // slower, but still correct
        for (size_t b = 0; b < count_; ++b) {
            for (T *h = buckets_[b]; h;) {
                T *next = links(h).bucket_next;
                T *&slot = fresh[bucket(links(h).hash, want)];
                links(h).bucket_next = slot;
                slot = h;
                h = next;
            }
        }
        mem_free(buckets_);
        buckets_ = fresh;
        count_ = want;
        return true;
    }

    // Room was reserved for it; `x` is in no chain of this index.
    void insert(T *x, const Key &key) {
        Traits::changed();
        chain_links<T> &l = links(x);
        l = chain_links<T>{};
        l.hash = Traits::hash(key);
        l.in = true;
        ++records_;
        T **link = head_link(key, l.hash);
        T *head = *link;
        if (!head) {
            *link = x;
            return;
        }
        if (Traits::newer(x, head)) {
            *link = x;
            l.bucket_next = links(head).bucket_next;
            links(head).bucket_next = nullptr;
            l.older = head;
            links(head).newer = x;
            return;
        }
        // An older record taking a key some newer one has: its place in the
        // chain follows its age.
        T *cur = head;
        while (links(cur).older && Traits::newer(links(cur).older, x))
            cur = links(cur).older;
        l.older = links(cur).older;
        if (l.older)
            links(l.older).newer = x;
        links(cur).older = x;
        l.newer = cur;
    }

    // Puts `x` under `key`: inserted, or moved from the key it had, or left
    // where it is in a chain of `key` (a crowded chain, which a new insertion
    // would walk). Room was reserved.
    void place(T *x, const Key &key) {
        chain_links<T> &l = links(x);
        if (l.in && l.hash == Traits::hash(key)) {
            // The chain's other records still have the key it was placed
            // under; a record alone cannot tell, and is placed anew.
            const T *other = l.newer ? l.newer : l.older;
            if (other && Traits::has_key(other, key))
                return;
        }
        remove(x);
        insert(x, key);
    }

    void remove(T *x) {
        chain_links<T> &l = links(x);
        if (!l.in)
            return;
        Traits::changed();
        --records_;
        if (l.newer) {
            links(l.newer).older = l.older;
            if (l.older)
                links(l.older).newer = l.newer;
        } else {
            T **link = &buckets_[bucket(l.hash, count_)];
            while (*link != x)
                link = &links(*link).bucket_next;
            if (T *o = l.older) {
                links(o).newer = nullptr;
                links(o).bucket_next = l.bucket_next;
                *link = o;
            } else {
                *link = l.bucket_next;
            }
        }
        l = chain_links<T>{};
    }

    // The newest record with `key`, or null. An empty index reads nothing.
    T *newest(const Key &key) { return records_ ? *head_link(key, Traits::hash(key)) : nullptr; }

    void release() {
        Traits::changed();
        mem_free(buckets_);
        buckets_ = nullptr;
        count_ = 0;
        records_ = 0;
    }

    uint64_t visits = 0;

  private:
    static chain_links<T> &links(T *x) { return Traits::links(x); }
    static size_t bucket(uint64_t hash, size_t count) {
        return static_cast<size_t>(hash) & (count - 1);
    }
    // The link that holds (or would hold) the head of `key`'s chain.
    T **head_link(const Key &key, uint64_t hash) {
        T **link = &buckets_[bucket(hash, count_)];
        while (*link && !Traits::has_key(*link, key)) {
            ++visits;
            link = &links(*link).bucket_next;
        }
        return link;
    }

    T **buckets_ = nullptr;
    size_t count_ = 0;
    size_t records_ = 0;
};

} // namespace iax
