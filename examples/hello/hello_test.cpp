// The hello door's test, as the guide shows it: a caller on COM1 who waits
// for the question and answers it.
#include <gtest/gtest.h>
#include <tarnwell/door.h>
#include <tarnwell/testkit.h>

using namespace tarnwell::testkit;

TEST(Hello, SaysTheWordBack) {
    RuntimePc pc;           // fresh runtime, a temporary directory
    Caller caller(pc);      // the caller on COM1
    CurrentLayout f;        // PCBOARD.SYS from a few fields
    f.baud_rate = "38400";  // not "Local": a caller on the line
    f.port = '1';
    f.firstname = "ALICE";
    pc.write_file("PCBOARD.SYS", pcboard_sys(f));
    caller.expect("Say a word: ").send("marmot\r").expect("You said: marmot");

    EXPECT_EQ(run_door(pc, {"hello", "PCBOARD.SYS"}), 0);
    EXPECT_EQ(caller.failure(), "");  // else: what came instead
}
