// Doubly linked lists whose links live in the records themselves (the live
// frame records, the scheduler's FIFO and owner chains, the session table):
// one copy of the pointer surgery, the links named by member pointers.
#pragma once

namespace iax {

// Puts `n` in front of the list that starts at `head`.
template <auto Prev, auto Next, class Node>
void dlist_push_front(Node *&head, Node *n) {
    n->*Prev = nullptr;
    n->*Next = head;
    if (head)
        head->*Prev = n;
    head = n;
}

// Takes `n` out of the list that starts at `head` (and ends at `*tail`, for a
// list that keeps its last record). The links of `n` itself are left as they
// were.
template <auto Prev, auto Next, class Node>
void dlist_unlink(Node *&head, Node *n, Node **tail = nullptr) {
    if (n->*Prev)
        (n->*Prev)->*Next = n->*Next;
    else
        head = n->*Next;
    if (n->*Next)
        (n->*Next)->*Prev = n->*Prev;
    else if (tail)
        *tail = n->*Prev;
}

} // namespace iax
