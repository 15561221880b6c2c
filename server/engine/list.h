// Intrusive doubly linked list with a sentinel head. Elements embed a ListLink
// as their first member, so a link pointer is also the element pointer.
#pragma once

struct ListLink {
    ListLink *next;
    ListLink *prev;
};

// A statically initialised empty list: LIST_HEAD_INIT(g_someList).
#define LIST_HEAD_INIT(name) { &(name), &(name) }

inline void ListInit(ListLink *head) { head->next = head->prev = head; }
inline bool ListEmpty(const ListLink *head) { return head->next == head; }

// Appends before the sentinel: queues take from the front.
inline void ListAppend(ListLink *head, ListLink *item)
{
    item->prev = head->prev;
    item->next = head;
    head->prev->next = item;
    head->prev = item;
}

inline void ListUnlink(ListLink *item)
{
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = item->prev = item;
}

// Unlinks and returns the first element, or null when the list is empty.
inline ListLink *ListTakeFirst(ListLink *head)
{
    if (ListEmpty(head))
        return nullptr;
    ListLink *item = head->next;
    ListUnlink(item);
    return item;
}

#define LIST_FOR_EACH(pos, head) for (ListLink *pos = (head)->next; pos != (head); pos = pos->next)
// Safe against unlinking pos inside the loop body.
#define LIST_FOR_EACH_SAFE(pos, tmp, head) \
    for (ListLink *pos = (head)->next, *tmp = pos->next; pos != (head); pos = tmp, tmp = pos->next)
