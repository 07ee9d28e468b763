// The receive and transmit queues on their own: no interrupts, the port at an
// address where nothing answers (the bus reads FFh: THR-empty interrupt seen
// as on, so put_TQUEUE starts nothing).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/serial.h"
#include "session/record.h"
#include "testkit/runtime_fixture.h"

namespace {

using testing_pc::RuntimePc;

class SerialQueue : public ::testing::Test {
   protected:
    void SetUp() override {
        serial.com_base = 0x100;
        serial.com_open = 1;
        serial.tx_busy = 1;  // a transmission is running: pushes only queue
    }
    // What the receive step stores.
    static void arrive(const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) {
            serial.RQUEUE[serial.rq_head] = b;
            serial.rq_head = (serial.rq_head + 1) & kRqueueMask;
            serial.rq_count++;
        }
    }
    static std::string queued() {
        std::string s;
        for (uint16_t i = 0; i < serial.tq_count; ++i)
            s += char(serial.TQUEUE[(serial.tq_tail + i) & kTqueueMask]);
        return s;
    }
    static void fill_tqueue(uint16_t n) {
        for (uint16_t i = 0; i < n; ++i) put_TQUEUE(uint8_t('a' + i % 26));
    }
    RuntimePc pc;
};

TEST_F(SerialQueue, EmptyReceiveQueue) {
    session.key_source = 1;
    EXPECT_EQ(r_count(), -1);
    EXPECT_EQ(get_RQUEUE(), 0);
    EXPECT_EQ(sio_getbyte(), 0);
    EXPECT_EQ(session.key_source, 1);  // untouched when nothing came
}

TEST_F(SerialQueue, RemoteScanCodes) {
    struct Case {
        std::vector<uint8_t> in;
        std::vector<int16_t> out;
        int16_t scan;
    };
    const Case cases[] = {
        {{0x00, 0x48}, {0, 0x0D}, 0x4800},
        {{0x00, 0x0E, 0x48}, {0, 0, 0x0D}, 0x4800},
        {{'A', 0x00, 0x3B, 'b'}, {'A', 0, 0x0D, 'b'}, 0x3B00},
        {{0xFF, 0x11}, {0xFF, 0x11}, 0},
    };
    for (const Case& c : cases) {
        reset_runtime();
        SetUp();
        arrive(c.in);
        std::vector<int16_t> got;
        for (size_t i = 0; i < c.in.size(); ++i) got.push_back(sio_getbyte());
        EXPECT_EQ(got, c.out);
        EXPECT_EQ(session.scan_code, c.scan);
        EXPECT_EQ(session.key_source, 2);
        EXPECT_EQ(serial.remote_scan_pending, 0);
        EXPECT_EQ(r_count(), -1);
    }
}

TEST_F(SerialQueue, TakeDownTo32ReleasesTheCallerOnce) {
    arrive(std::vector<uint8_t>(48, 'x'));
    serial.rx_xoff_sent = 1;
    EXPECT_EQ(r_count(), 48);
    for (int i = 0; i < 15; ++i) get_RQUEUE();
    EXPECT_EQ(serial.rx_xoff_sent, 1);
    EXPECT_EQ(queued(), "");
    get_RQUEUE();  // 32 left
    EXPECT_EQ(serial.rx_xoff_sent, 0);
    EXPECT_EQ(queued(), "\x11");
    while (r_count() != -1) get_RQUEUE();
    EXPECT_EQ(queued(), "\x11");
}

TEST_F(SerialQueue, IndicesWrap) {
    for (int round = 0; round < 5; ++round) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 40; ++i) bytes.push_back(uint8_t(round * 40 + i));
        arrive(bytes);
        for (int i = 0; i < 40; ++i) EXPECT_EQ(get_RQUEUE(), round * 40 + i);
    }
    EXPECT_EQ(serial.rq_tail, (5 * 40) & kRqueueMask);
}

TEST_F(SerialQueue, FullTransmitQueueRefusesAndCounts) {
    fill_tqueue(4094);
    EXPECT_EQ(tqueue_free(), 1);
    put_TQUEUE('z');
    EXPECT_EQ(tqueue_len(), 4095);
    EXPECT_EQ(tqueue_free(), 0);
    uint16_t head = serial.tq_head;
    put_TQUEUE('!');
    EXPECT_EQ(tqueue_len(), 4095);
    EXPECT_EQ(serial.tx_overflow, 1);
    EXPECT_EQ(serial.tq_head, head);
    transmit_char('!');  // dropped without a further overflow count
    EXPECT_EQ(serial.tx_overflow, 1);
    EXPECT_EQ(tqueue_len(), 4095);
}

TEST_F(SerialQueue, PushGoesInFront) {
    put_TQUEUE('a');
    put_TQUEUE('b');
    {
        bool f = irq_save();
        push_TQUEUE(kXoff);
        irq_restore(f);
    }
    EXPECT_EQ(queued(),
              "\x13"
              "ab");
}

// The slot beyond 4095 holds one flow-control byte; a second one must not
// overwrite queued output, and the caller must end in the state asked for.
TEST_F(SerialQueue, SecondFlowByteWithEverySlotInUse) {
    fill_tqueue(4095);
    std::string before = queued();
    bool f = irq_save();
    push_TQUEUE(kXoff);
    irq_restore(f);
    EXPECT_EQ(tqueue_len(), 4096);
    EXPECT_EQ(queued(), "\x13" + before);
    f = irq_save();
    push_TQUEUE(kXon);  // never sent XOFF, now XON: nothing to send at all
    irq_restore(f);
    EXPECT_EQ(tqueue_len(), 4095);
    EXPECT_EQ(queued(), before);
    f = irq_save();
    push_TQUEUE(kXoff);
    push_TQUEUE(kXoff);  // the same byte twice is sent once
    irq_restore(f);
    EXPECT_EQ(queued(), "\x13" + before);
}

TEST_F(SerialQueue, UnsentXonIsNotOvertakenByXoff) {
    put_TQUEUE('a');
    bool f = irq_save();
    push_TQUEUE(kXon);
    push_TQUEUE(kXoff);  // the caller stays held: drop the pending XON
    irq_restore(f);
    EXPECT_EQ(queued(), "a");
}

TEST_F(SerialQueue, FlushTransmitQueue) {
    fill_tqueue(3000);
    flush_TQUEUE();
    EXPECT_EQ(tqueue_len(), 0);
    EXPECT_EQ(serial.tq_head, 0);
    EXPECT_EQ(serial.tq_tail, 0);
    EXPECT_EQ(serial.tx_busy, 0);
    EXPECT_EQ(session.abort_output, 1);
}

TEST_F(SerialQueue, FlushKeepsAnUnsentXon) {
    fill_tqueue(100);
    bool f = irq_save();
    push_TQUEUE(kXon);
    irq_restore(f);
    flush_TQUEUE();
    EXPECT_EQ(queued(), "\x11");
    EXPECT_EQ(session.abort_output, 1);
}

TEST_F(SerialQueue, FlushReceiveQueueReleasesAHeldCaller) {
    arrive(std::vector<uint8_t>(48, 'x'));
    serial.rx_xoff_sent = 1;
    flush_RQUEUE();
    EXPECT_EQ(r_count(), -1);
    EXPECT_EQ(serial.rq_head, 0);
    EXPECT_EQ(serial.rq_tail, 0);
    EXPECT_EQ(serial.rx_xoff_sent, 0);
    EXPECT_EQ(queued(), "\x11");
    flush_RQUEUE();  // not held: nothing more is sent
    EXPECT_EQ(queued(), "\x11");
}

TEST_F(SerialQueue, NothingIsQueuedWithoutAPort) {
    struct Case {
        uint8_t com_open;
        int16_t local;
    };
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{0, 1}}) {
        serial.com_open = c.com_open;
        session.local = c.local;
        transmit_char('x');
        transmit_string("hello");
        EXPECT_EQ(tqueue_len(), 0);
    }
    serial.com_open = 0;
    EXPECT_EQ(tqueue_free(), 0);
}

}  // namespace
