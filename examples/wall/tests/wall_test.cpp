// The wall door on the test kit's virtual PC: a caller on COM1 reads the
// wall and adds lines; the wall file and PCBOARD.SYS are looked at after.
#include <gtest/gtest.h>
#include <tarnwell/door.h>
#include <tarnwell/testkit.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

using namespace tarnwell::testkit;

namespace {

CurrentLayout remote_caller() {
    CurrentLayout f;
    f.baud_rate = "28800";
    f.bps_open = "38400";
    f.port = '1';
    f.fullname = "ALICE WALKER";
    f.firstname = "ALICE";
    return f;
}

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// A node with the wall beside the door and a caller on COM1.
struct Node {
    explicit Node(const CurrentLayout& f = remote_caller()) {
        pc.write_file("PCBOARD.SYS", pcboard_sys(f));
    }
    int run() { return run_door(pc, {"wall", "PCBOARD.SYS"}); }
    std::string wall() const { return VirtualPc::read_file(pc.dir() / "WALL.TXT"); }
    std::string drop_file() const { return VirtualPc::read_file(pc.dir() / "PCBOARD.SYS"); }
    std::string sent() const { return com1.line.received_text(); }
    // Bytes from the caller from `seconds` of door time on, one every 5 ms
    // (a paste at about 2400 bps).
    void caller_sends(double seconds, const std::string& bytes) {
        com1.line.send_at(uint64_t(seconds * double(kSec)), bytes, 5 * kMs);
    }

    RuntimePc pc;
    ScriptedPort com1{pc, 1};
};

const std::string kOldWall = "BOB OAKES: first!\r\nCAROL: hello all\r\n";

TEST(Wall, ShowsTheWallAddsTheLineAndWritesTheDropFileBack) {
    Node node;
    node.pc.write_file("WALL.TXT", kOldWall);
    node.caller_sends(1, "Y\r");
    node.caller_sends(2, "Merry Christmas, wall\r");
    node.caller_sends(210, "\r");  // three and a half minutes later: Enter is no
    EXPECT_EQ(node.run(), 0);

    EXPECT_EQ(node.wall(), kOldWall + "ALICE WALKER: Merry Christmas, wall\r\n");
    std::string sent = node.sent();
    EXPECT_NE(sent.find("BOB OAKES: first!\r\nCAROL: hello all\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Add a line to the wall? "), std::string::npos);
    EXPECT_NE(sent.find("Your line is on the wall."), std::string::npos);
    // The time left, in colour: the figures between the colour changes.
    EXPECT_NE(sent.find("0 used, "), std::string::npos) << "the time left is shown";
    EXPECT_NE(sent.find("45 left"), std::string::npos);
    EXPECT_NE(sent.find("3 used, "), std::string::npos);
    EXPECT_NE(sent.find("42 left"), std::string::npos);
    EXPECT_NE(sent.rfind("Returning to system, Please wait..."), std::string::npos);
    EXPECT_EQ(word_at(node.drop_file(), kPcbMinutesLeftAt), 42) << "PCBOARD.SYS written back";
}

// A board on Linux writes DOOR32.SYS: the same wall, nothing written back.
TEST(Wall, ACallerFromADoor32Board) {
    RuntimePc pc;
    ScriptedPort com1(pc, 1);
    Door32Fields f;
    f.real_name = "DAVE NODE";
    f.minutes_left = 20;
    f.emulation = 0;  // plain text: no colour sequences
    const std::string drop = door32_sys(f);
    pc.write_file("DOOR32.SYS", drop);
    pc.write_file("WALL.TXT", kOldWall);
    com1.line.send_at(1 * kSec, "Y\rfrom a door32 board\r\r", 5 * kMs);
    EXPECT_EQ(run_door(pc, {"wall", "DOOR32.SYS"}), 0);
    EXPECT_EQ(VirtualPc::read_file(pc.dir() / "WALL.TXT"),
              kOldWall + "DAVE NODE: from a door32 board\r\n");
    std::string sent = com1.line.received_text();
    EXPECT_NE(sent.find("(0 used, 20 left)"), std::string::npos) << sent;
    EXPECT_EQ(sent.find('\x1b'), std::string::npos) << "an ASCII caller gets no ANSI";
    EXPECT_EQ(VirtualPc::read_file(pc.dir() / "DOOR32.SYS"), drop) << "read only";
}

// A caller who waits for each question before answering, a telnet client's
// DEL for Backspace, and both screens looked at while the door runs.
TEST(Wall, ACallerAnswersWhatTheyAreAsked) {
    RuntimePc pc;
    pc.write_file("PCBOARD.SYS", pcboard_sys(remote_caller()));
    pc.write_file("WALL.TXT", kOldWall);
    Caller caller(pc);
    caller.expect("Add a line to the wall? ")
        .send("Y\r")
        .expect("Your line: ")
        .send(
            "worlx\x7f"
            "d\r")
        .expect("Your line is on the wall.")
        .expect("Add a line to the wall? ")
        .wait(30 * kSec)
        .send("\r");
    // Halfway through the caller's thirty seconds: the sysop's screen and
    // the caller's show the same.
    Screen local, remote;
    pc.at(20 * kSec, [&] {
        local = pc.local_screen();
        remote = caller.screen();
    });
    EXPECT_EQ(run_door(pc, {"wall", "PCBOARD.SYS"}), 0);
    EXPECT_EQ(caller.failure(), "");

    EXPECT_EQ(VirtualPc::read_file(pc.dir() / "WALL.TXT"), kOldWall + "ALICE WALKER: world\r\n");
    for (const Screen* s : {&local, &remote}) {
        SCOPED_TRACE(s == &local ? "local" : "caller");
        int line = s->find_row("Your line: world");
        ASSERT_GE(line, 0) << s->text();
        int done = s->find_row("Your line is on the wall.");
        ASSERT_EQ(done, line + 1) << s->text();
        EXPECT_EQ(s->attr(done, 0), 0x0A) << "bright green";
        EXPECT_EQ(s->attr(line, 0), 0x0E) << "the prompt in bright yellow";
        EXPECT_EQ(s->attr(line, 11), 0x07) << "the line as typed, plain";
    }
}

// Two nodes, one wall: each node's door adds its caller's line to the wall
// the board's nodes share.
TEST(Wall, TwoNodesShareOneWall) {
    const std::filesystem::path shared =
        std::filesystem::temp_directory_path() / ("wall-nodes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(shared);
    const std::string wall = (shared / "WALL.TXT").string();
    const char* names[] = {"ALICE WALKER", "BOB OAKES"};
    for (int node = 1; node <= 2; ++node) {
        SCOPED_TRACE(node);
        CurrentLayout f = remote_caller();
        f.fullname = names[node - 1];
        f.node = uint8_t(node);
        RuntimePc pc;
        pc.write_file("PCBOARD.SYS", pcboard_sys(f));
        Caller caller(pc);
        caller.expect("Add a line to the wall? ")
            .send("Y\r")
            .expect("Your line: ")
            .send("hello from node " + std::to_string(node) + "\r")
            .expect("Add a line to the wall? ")
            .send("\r");
        EXPECT_EQ(run_door(pc, {"wall", "PCBOARD.SYS", wall}), 0);
        EXPECT_EQ(caller.failure(), "");
    }
    EXPECT_EQ(VirtualPc::read_file(wall),
              "ALICE WALKER: hello from node 1\r\nBOB OAKES: hello from node 2\r\n");
    std::filesystem::remove_all(shared);
}

TEST(Wall, AnswersTypedAheadAreTaken) {
    Node node;
    node.pc.write_file("WALL.TXT", kOldWall);
    // The answer, the line and the next answer, all sent before the first
    // question's line is even read.
    node.caller_sends(1, "yes\rtyped ahead\r\r");
    EXPECT_EQ(node.run(), 0);
    EXPECT_EQ(node.wall(), kOldWall + "ALICE WALKER: typed ahead\r\n");
    EXPECT_EQ(count_of(node.sent(), "Add a line to the wall? "), 2);
}

TEST(Wall, AMissingWallIsMadeWithTheFirstLine) {
    Node node;
    node.caller_sends(1, "Y\r");
    node.caller_sends(2, "first on the wall\r");
    node.caller_sends(3, "Y\r");
    node.caller_sends(4, "and second\r");
    node.caller_sends(5, "N\r");
    EXPECT_EQ(node.run(), 0);
    EXPECT_NE(node.sent().find("The wall is empty. Be the first to write on it!"),
              std::string::npos);
    EXPECT_EQ(node.wall(), "ALICE WALKER: first on the wall\r\nALICE WALKER: and second\r\n");
}

TEST(Wall, BadLinesGetASoundAnswer) {
    const std::string longest(79 - 12 - 2, 'a');  // the name and ": " take the rest
    struct Case {
        const char* what;
        std::string typed;
        std::string added;  // empty: nothing
        const char* answer;
    } cases[] = {
        {"empty line", "", "", "Nothing was added."},
        {"blanks only", "     ", "", "Nothing was added."},
        {"control characters", "\x01\x1b[31mhi\t there  ", "[31mhi there",
         "Your line is on the wall."},
        // Backspace from a telnet client: worlx, DEL, d.
        {"DEL rubs out",
         "worlx\x7f"
         "d",
         "world", "Your line is on the wall."},
        {"longer than the editor takes", std::string(100, 'a'), longest,
         "Your line is on the wall."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Node node;
        node.pc.write_file("WALL.TXT", kOldWall);
        node.caller_sends(1, "Y\r");
        node.caller_sends(2, c.typed + "\r");
        node.caller_sends(3, "\r");
        EXPECT_EQ(node.run(), 0);
        EXPECT_NE(node.sent().find(c.answer), std::string::npos) << node.sent();
        EXPECT_EQ(node.wall(),
                  c.added.empty() ? kOldWall : kOldWall + "ALICE WALKER: " + c.added + "\r\n");
    }
    // Every character past the editor's limit rang the bell and was dropped.
    Node node;
    node.caller_sends(1, "Y\r");
    node.caller_sends(2, std::string(100, 'a') + "\r\r");
    EXPECT_EQ(node.run(), 0);
    EXPECT_EQ(count_of(node.sent(), "\a"), 100 - int(longest.size()));
}

// The name is the board's: control bytes in it neither split the wall's
// line nor reach the next caller's terminal.
TEST(Wall, ControlBytesInTheCallersNameStayOffTheWall) {
    CurrentLayout f = remote_caller();
    f.fullname = "EVE\r\nMALLORY\x1b[2J";
    Node node(f);
    node.pc.write_file("WALL.TXT", kOldWall);
    node.caller_sends(1, "Y\rhi\r\r");
    EXPECT_EQ(node.run(), 0);
    EXPECT_EQ(node.wall(), kOldWall + "EVEMALLORY[2J: hi\r\n");
}

TEST(Wall, AWallEditedByHandStillGetsWholeLines) {
    Node node;
    node.pc.write_file("WALL.TXT", "no line end here");
    node.caller_sends(1, "Y\rnext\r\r");
    EXPECT_EQ(node.run(), 0);
    EXPECT_EQ(node.wall(), "no line end here\r\nALICE WALKER: next\r\n");
}

TEST(Wall, AnUnreadableWallIsSaidSoAndNothingIsLost) {
    Node node;
    // A directory where the wall should be: neither readable nor writable
    // as a file, whoever runs the test.
    std::filesystem::create_directory(node.pc.dir() / "WALL.TXT");
    node.caller_sends(1, "Y\rhello\r\r");
    EXPECT_EQ(node.run(), 0);
    std::string sent = node.sent();
    EXPECT_NE(sent.find("The wall cannot be read just now."), std::string::npos) << sent;
    EXPECT_NE(sent.find("The wall cannot be written just now; your line was not added."),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(node.pc.dir() / "WALL.TXT"));
}

TEST(Wall, AHugeWallIsPagedAndCanBeStopped) {
    Node node;
    std::string huge;
    for (int i = 1; i <= 5000; ++i) huge += "SOMEONE: line " + std::to_string(i) + "\r\n";
    node.pc.write_file("WALL.TXT", huge);
    node.caller_sends(1, "N\r");  // at the first "More: "
    node.caller_sends(2, "Y\rstill here\r\r");
    EXPECT_EQ(node.run(), 0);
    std::string sent = node.sent();
    EXPECT_NE(sent.find("line 23\r\n"), std::string::npos);
    EXPECT_NE(sent.find("More: "), std::string::npos);
    EXPECT_EQ(sent.find("line 24\r\n"), std::string::npos) << "stopped at the first page";
    EXPECT_EQ(node.wall(), huge + "ALICE WALKER: still here\r\n");
}

// A caller who asked for no pauses (page length 0, as a USERS record or a
// DOOR.SYS leaves it) still gets pauses in a wall too long to sit through.
TEST(Wall, NoPausesAskedForAreKeptUntilTheWallIsHuge) {
    for (int lines : {100, 5000}) {
        SCOPED_TRACE(lines);
        Node node;
        std::string wall;
        for (int i = 1; i <= lines; ++i) wall += "SOMEONE: line " + std::to_string(i) + "\r\n";
        node.pc.write_file("WALL.TXT", wall);
        session.page_length = 0;
        node.caller_sends(1, "N\r");  // at the first "More: ", if there is one
        node.caller_sends(2, "\r");
        EXPECT_EQ(node.run(), 0);
        std::string sent = node.sent();
        bool huge = wall.size() > 32 * 1024;
        EXPECT_EQ(sent.find("More: ") != std::string::npos, huge) << wall.size() << " bytes";
        EXPECT_EQ(sent.find("line 24\r\n") != std::string::npos, !huge);
        EXPECT_EQ(session.page_length, 0) << "the caller's choice is given back";
        EXPECT_EQ(node.wall(), wall);
    }
}

// A wall past what a DOS file position holds (4 GB) cannot be appended to
// safely: the caller is told, and not a byte of it changes.
TEST(Wall, AWallPastFourGigabytesIsLeftAlone) {
    Node node;
    auto path = node.pc.write_file("WALL.TXT", kOldWall);
    const uint64_t size = (uint64_t(1) << 32) + 100;
    std::filesystem::resize_file(path, size);  // sparse: no disk taken
    node.caller_sends(5, "N\r");               // at the first "More: "
    node.caller_sends(6, "Y\rhello\r\r");
    EXPECT_EQ(node.run(), 0);
    EXPECT_NE(node.sent().find("The wall cannot be written just now; your line was not added."),
              std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(path), size);
    std::string head(kOldWall.size() + 200, '\0');
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    head.resize(std::fread(head.data(), 1, head.size(), f));
    std::fclose(f);
    EXPECT_EQ(head, kOldWall + std::string(200, '\0'));
}

// Another node holds the writers' turn for longer than a caller waits.
TEST(Wall, ABusyWallKeepsTheCallerInformed) {
    Node node;
    node.pc.write_file("WALL.TXT", kOldWall);
    int16_t other = -1;
    ASSERT_EQ(shared_open("WALL.TXT", kAccessReadWrite, kShareDenyNone, 0, &other), 0);
    ASSERT_EQ(shared_lock(other, 0, 0xFFFFFFFF), 0) << "the whole file and all past it";

    node.caller_sends(1, "Y\rwaiting\r");
    node.caller_sends(60, "\r");
    EXPECT_EQ(node.run(), 0);
    EXPECT_NE(node.sent().find("The wall is busy; your line was not added. Please try again."),
              std::string::npos);
    EXPECT_EQ(node.wall(), kOldWall);
    EXPECT_EQ(shared_close(other), 0);
}

TEST(Wall, EndsAsEveryDoorDoes) {
    struct Case {
        const char* what;
        int16_t min_left;
        uint8_t option;           // the logoff reason close_door chose
        const char* caller_sees;  // nullptr: the caller is gone
    } cases[] = {
        {"carrier lost while typing", 45, 1, nullptr},
        {"five idle minutes at the question", 45, 2, "Automatic disconnect, Keyboard Timeout!"},
        {"the sysop sends the caller back", 45, 3, "Sysop has requested your return"},
        {"time used up while typing", 2, 4, "Returning to system, time Expired!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CurrentLayout f = remote_caller();
        f.min_left = c.min_left;
        Node node(f);
        node.pc.write_file("WALL.TXT", kOldWall);
        switch (c.option) {
            case 1:
                node.caller_sends(1, "Y\rhalf a li");
                node.com1.line.carrier_at(3 * kSec, false);
                break;
            case 2:
                break;
            case 3:
                node.pc.key_at(2 * kSec, keys::F4);  // the page bell, written back too
                node.pc.key_at(3 * kSec, keys::F8);
                break;
            case 4:
                node.caller_sends(1, "Y\rtoo slow");
                break;
        }
        EXPECT_EQ(node.run(), 0);
        EXPECT_EQ(session.option, c.option);
        EXPECT_EQ(node.wall(), kOldWall) << "an unfinished line is not added";
        if (c.caller_sees) {
            EXPECT_NE(node.sent().find(c.caller_sees), std::string::npos) << node.sent();
        }
        if (c.option == 3) {
            EXPECT_EQ(node.drop_file().substr(4, 2), " 0") << "F4 turned the page bell off";
        }
    }
}

}  // namespace
