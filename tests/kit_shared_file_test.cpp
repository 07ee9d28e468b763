// The door's helpers for files that several nodes share: each result a DOS
// error a door can print, the sharing modes and locks between two openers
// (as two nodes' doors), and the bounded wait for a turn.
#include <gtest/gtest.h>
#include <tarnwell/door.h>
#include <tarnwell/testkit.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

using namespace tarnwell::testkit;

TEST(KitSharedFile, ReadWriteSeekAndCutOneFile) {
    RuntimePc pc;
    int16_t h = -1;
    EXPECT_EQ(shared_open("SCORES.DAT", kAccessReadWrite, kShareDenyNone, 0, &h), kDosFileNotFound);
    EXPECT_EQ(h, -1);
    ASSERT_EQ(shared_open("scores.dat", kAccessReadWrite, kShareDenyNone, 1, &h), 0)
        << "made when missing, by its DOS name";
    EXPECT_EQ(shared_write(h, "ALICE 120\r\nBOB 80\r\n", 19), 0);
    uint32_t at = 0;
    EXPECT_EQ(shared_seek(h, -8, 2, &at), 0);
    EXPECT_EQ(at, 11u);
    char buf[16] = {};
    uint16_t got = 0;
    EXPECT_EQ(shared_read(h, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "BOB 80\r\n");
    EXPECT_EQ(shared_read(h, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 0) << "the end";
    EXPECT_EQ(shared_seek(h, 11, 0, nullptr), 0);
    EXPECT_EQ(shared_write(h, "", 0), 0) << "a count of 0 cuts the file";
    EXPECT_EQ(shared_close(h), 0);
    EXPECT_EQ(VirtualPc::read_file(pc.dir() / "scores.dat"), "ALICE 120\r\n");
    EXPECT_EQ(shared_close(h), kDosInvalidHandle) << "closed already";
}

TEST(KitSharedFile, TwoNodesMeetAsDosSaysTheyShould) {
    RuntimePc pc;
    pc.write_file("SCORES.DAT", "0123456789");
    std::filesystem::create_directory(pc.dir() / "ADIR");
    int16_t one = -1, two = -1;
    ASSERT_EQ(shared_open("SCORES.DAT", kAccessReadWrite, kShareDenyAll, 0, &one), 0);
    EXPECT_EQ(shared_open("SCORES.DAT", kAccessRead, kShareDenyNone, 0, &two),
              kDosSharingViolation);
    EXPECT_STREQ(shared_error_text(kDosSharingViolation), "the file is in use by another node");
    shared_close(one);

    ASSERT_EQ(shared_open("SCORES.DAT", kAccessReadWrite, kShareDenyNone, 0, &one), 0);
    ASSERT_EQ(shared_open("SCORES.DAT", kAccessReadWrite, kShareDenyNone, 0, &two), 0);
    EXPECT_EQ(shared_lock(one, 2, 4), 0);
    EXPECT_EQ(shared_lock(two, 4, 1), kDosLockViolation) << "an overlapping region";
    EXPECT_EQ(shared_lock(two, 6, 2), 0) << "the bytes beside it";
    EXPECT_EQ(shared_unlock(two, 0, 1), kDosLockViolation) << "nothing of its own there";
    EXPECT_EQ(shared_unlock(one, 2, 4), 0);
    EXPECT_EQ(shared_lock(two, 4, 1), 0) << "free once given back";
    shared_close(one);
    shared_close(two);

    int16_t h = -1;
    EXPECT_EQ(shared_open("ADIR", kAccessReadWrite, kShareDenyNone, 1, &h), kDosAccessDenied);
    EXPECT_EQ(shared_open("NOWHERE\\SCORES.DAT", kAccessRead, kShareDenyNone, 1, &h),
              kDosPathNotFound);
    EXPECT_STREQ(shared_error_text(kDosPathNotFound), "path not found");
}

TEST(KitSharedFile, ATurnIsWaitedForABoundedTime) {
    RuntimePc pc;
    pc.write_file("WALL.TXT", "");
    int16_t other = -1, mine = -1;
    ASSERT_EQ(shared_open("WALL.TXT", kAccessReadWrite, kShareDenyNone, 0, &other), 0);
    ASSERT_EQ(shared_open("WALL.TXT", kAccessReadWrite, kShareDenyNone, 0, &mine), 0);
    ASSERT_EQ(shared_take_turn(other, kTurnByte, 1, 0), 0) << "free: taken at once";

    uint64_t from = pc.now();
    EXPECT_EQ(shared_take_turn(mine, kTurnByte, 1, 3000), kDosLockViolation);
    EXPECT_GE(pc.now() - from, 3 * kSec);
    EXPECT_LT(pc.now() - from, 3 * kSec + 200 * kMs) << "waited three seconds, no more";
    EXPECT_STREQ(shared_error_text(kDosLockViolation), "the file is busy: another node holds it");

    session.DUMP_USER = 1;  // a caller being dropped waits for nothing
    from = pc.now();
    EXPECT_EQ(shared_take_turn(mine, kTurnByte, 1, 60000), kDosLockViolation);
    EXPECT_LT(pc.now() - from, 200 * kMs);

    EXPECT_EQ(shared_unlock(other, kTurnByte, 1), 0);
    EXPECT_EQ(shared_take_turn(mine, kTurnByte, 1, 3000), 0);
    shared_close(other);
    shared_close(mine);
}

TEST(KitSharedFile, EveryErrorHasWordsOfItsOwn) {
    std::set<std::string> seen;
    for (int16_t e : {kDosFileNotFound, kDosPathNotFound, kDosTooManyOpenFiles, kDosAccessDenied,
                      kDosInvalidHandle, kDosInvalidAccess, kDosSeekError, kDosSharingViolation,
                      kDosLockViolation, kDosDiskFull, kDosFileExists})
        EXPECT_TRUE(seen.insert(shared_error_text(e)).second) << e;
    EXPECT_STREQ(shared_error_text(99), "file error");
}

}  // namespace
