// The scheduler queue: a singly linked list in ascending due order.
#include "engine/sched.h"

#include <cstdlib>

#include "engine/clock.h"
#include "engine/event.h"
#include "engine/log.h"
#include "engine/retained.h"
#include "engine/state.h"

namespace iax {
namespace {

bool due_before(const struct timeval &a, const struct timeval &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

struct timeval add_ms(const struct timeval &now, int ms) {
    struct timeval due = now;
    due.tv_sec += ms / 1000;
    due.tv_usec += (ms % 1000) * 1000;
    if (due.tv_usec >= 1000000) {
        due.tv_usec -= 1000000;
        due.tv_sec += 1;
    }
    return due;
}

} // namespace

int iax_sched_add(iax_event *event, iax_frame *frame, iax_sched_callback callback,
                  void *callback_arg, int ms, const struct timeval &now, uint64_t callback_serial) {
    if (!event && !frame && !callback) {
        IAX_LOG("iax_sched_add", "No event, no frame, no func?  what are we scheduling?\n");
        return -1;
    }
    auto *entry = static_cast<iax_sched *>(std::calloc(1, sizeof(iax_sched)));
    if (!entry) {
        IAX_LOG("iax_sched_add", "Out of memory!\n");
        return -1;
    }
    entry->due = add_ms(now, ms < 0 ? 0 : ms);
    entry->event = event;
    entry->frame = frame;
    entry->callback = callback;
    entry->callback_arg = callback_arg;
    entry->callback_serial = callback_serial;
    // After every entry due at the same time or earlier: equal due times keep
    // their insertion order.
    iax_sched **link = &state().schedule;
    while (*link && !due_before(entry->due, (*link)->due))
        link = &(*link)->next;
    entry->next = *link;
    *link = entry;
    return 0;
}

iax_sched *sched_pop_due(const struct timeval &now) {
    iax_sched *head = state().schedule;
    if (!head || due_before(now, head->due))
        return nullptr;
    state().schedule = head->next;
    head->next = nullptr;
    return head;
}

void sched_entry_free(iax_sched *entry) {
    std::free(entry);
}

void sched_entry_discard(iax_sched *entry) {
    if (entry->event)
        event_release(entry->event);
    else if (entry->frame)
        retained_free(entry->frame);
    std::free(entry);
}

void sched_clear() {
    while (iax_sched *head = state().schedule) {
        state().schedule = head->next;
        sched_entry_discard(head);
    }
}

int sched_ms_to_next(const struct timeval &now) {
    const iax_sched *head = state().schedule;
    if (!head)
        return -1;
    // The queue is in due order, so the head is the earliest entry.
    long long ms = clock_ms_between(now, head->due);
    if (ms > 999999999)
        ms = 999999999;
    return ms < 0 ? 0 : static_cast<int>(ms);
}

iax_sched *sched_head() {
    return state().schedule;
}

void sched_unlink(iax_sched *prev, iax_sched *entry) {
    if (prev)
        prev->next = entry->next;
    else
        state().schedule = entry->next;
    entry->next = nullptr;
}

} // namespace iax

extern "C" IAXKIT_API int iax_time_to_next_event(void) {
    return iax::sched_ms_to_next(iax::clock_now());
}
