// SPDX-License-Identifier: Apache-2.0
// The deframer's frames: a node holds one frame's record and bytes in one allocation, and
// a list of nodes moves frames between the frames being assembled and the ready list by
// relinking only. No locking here: the deframer guards the ready list (rw_hold.h).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

#include <vexa/vexa_stream.h>

// One frame, being filled or waiting. The frame's bytes follow the node in the same
// allocation, so a frame costs one malloc and moves between lists by relinking only.
struct zq_frame_node {
    zq_frame_node *next;
    zq_frame_node *prev;  // the first node's prev is the list's last node
    zq_raw_frame_info info;
    uint32_t filled;    ///< bytes received
    uint32_t capacity;  ///< frame length, bytes

    uint8_t *bytes() noexcept { return reinterpret_cast<uint8_t *>(this + 1); }
    bool complete() const noexcept { return filled == capacity; }
};

namespace vexa::capture {

// A node of capacity frame bytes, none filled; null when out of memory.
inline zq_frame_node *node_new(uint32_t capacity) noexcept {
    void *mem = std::malloc(sizeof(zq_frame_node) + capacity);
    if (mem == nullptr) return nullptr;
    return ::new (mem) zq_frame_node{nullptr, nullptr, {}, 0, capacity};
}

inline void node_free(zq_frame_node *node) noexcept {
    std::free(node);
}

// Doubly linked list whose head's prev points at the tail (the tail's next is null), so
// both ends are reachable from the one head pointer.
struct frame_list {
    zq_frame_node *head = nullptr;

    bool empty() const noexcept { return head == nullptr; }
    zq_frame_node *first() const noexcept { return head; }
    zq_frame_node *last() const noexcept { return head != nullptr ? head->prev : nullptr; }

    void push_back(zq_frame_node *node) noexcept {
        node->next = nullptr;
        if (head == nullptr) {
            node->prev = node;
            head = node;
            return;
        }
        zq_frame_node *tail = head->prev;
        tail->next = node;
        node->prev = tail;
        head->prev = node;
    }

    zq_frame_node *pop_front() noexcept {
        zq_frame_node *node = head;
        if (node == nullptr) return nullptr;
        head = node->next;
        if (head != nullptr) head->prev = node->prev;
        node->next = node->prev = nullptr;
        return node;
    }

    zq_frame_node *pop_back() noexcept {
        zq_frame_node *tail = last();
        if (tail == nullptr) return nullptr;
        if (tail == head) {
            head = nullptr;
        } else {
            zq_frame_node *before = tail->prev;
            before->next = nullptr;
            head->prev = before;
        }
        tail->next = tail->prev = nullptr;
        return tail;
    }

    // Moves every node of other to the end of this list, by relinking.
    void splice_back(frame_list &other) noexcept {
        if (other.head == nullptr) return;
        if (head == nullptr) {
            head = other.head;
        } else {
            zq_frame_node *tail = head->prev;
            zq_frame_node *other_tail = other.head->prev;
            tail->next = other.head;
            other.head->prev = tail;
            head->prev = other_tail;
        }
        other.head = nullptr;
    }

    uint32_t count() const noexcept {
        uint32_t n = 0;
        for (const zq_frame_node *p = head; p != nullptr; p = p->next)
            ++n;
        return n;
    }

    void release_all() noexcept {
        while (zq_frame_node *node = pop_front())
            node_free(node);
    }
};

}  // namespace vexa::capture
