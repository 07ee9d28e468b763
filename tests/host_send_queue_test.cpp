#include <gtest/gtest.h>

#include <string>

#include "host/send_queue.h"

namespace {

std::string contents(const host::SendQueue& q) {
    return std::string(reinterpret_cast<const char*>(q.data()), q.size());
}

void append(host::SendQueue& q, const std::string& s) {
    q.append(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

// A line writes what it can; the rest waits in front of what comes next,
// whether the new bytes fit behind it, need it moved to the front, or need
// more storage.
TEST(SendQueue, WhatAWriteLeftGoesOutFirstAndInOrder) {
    host::SendQueue q;
    EXPECT_TRUE(q.empty());
    std::string sent;
    std::string given;
    for (int round = 0; round < 200; ++round) {
        std::string piece(size_t(1 + round % 37), char('a' + round % 26));
        append(q, piece);
        given += piece;
        // Every third round the line takes nothing; otherwise part or all.
        if (round % 3 != 2) {
            size_t n = round % 2 ? q.size() : q.size() / 2 + 1;
            sent += contents(q).substr(0, n);
            q.drop(n);
        }
        ASSERT_EQ(sent + contents(q), given) << "round " << round;
    }
    q.clear();
    EXPECT_TRUE(q.empty());
    append(q, "xy");
    EXPECT_EQ(contents(q), "xy");
}
