/*
 * Exercises the buffered streams that carry frames and records from a server to a consumer, and
 * the session state around them. A producer puts items in, and the consumer looks with a cursor
 * and is told to take an item, wait, or stop for a stated reason. Most tests drive this on one
 * thread through drain(), which stops at a wait instead of blocking. The threaded tests near the
 * end use the real waits with a one-hour limit, so a missed wake-up shows as a hang. Flow control
 * is tested as a separate decision made from the buffered, consumed and total counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "core/session/session.hpp"

using namespace std::chrono_literals;
using orvex::session::Cursor;
using orvex::session::End;
using orvex::session::Flow;
using orvex::session::Next;
using orvex::session::Session;
using orvex::session::Start;

using Frames = orvex::session::FrameStream<std::deque<int>>;
using Records = orvex::session::RecordStream<std::deque<int>>;

namespace {

// What a consumer of `frames` gets, one look at a time, until the sequence ends: the items
// taken, then the reason it ended (or "waits" when it would have to wait).
struct Outcome {
    std::vector<int> items;
    std::optional<End> end;
    // False together with an empty end means that the stream answered Next::over: it had already
    // ended, and no reason is given again.
    bool waits = false;
};

// Repeats the look for as long as it yields items. The cursor is taken by reference because it
// carries the consumer's position from one look to the next.
template <class Stream, class Look>
Outcome drain(Stream& stream, Cursor& cursor, Look look) {
    Outcome outcome;
    for (;;) {
        auto step = look(stream, cursor);
        if (step.next == Next::take) {
            outcome.items.push_back(step.item);
        } else if (step.next == Next::end) {
            outcome.end = step.end;
            return outcome;
        } else {
            outcome.waits = step.next == Next::wait;
            return outcome;
        }
    }
}

// The cursor is a copy, so the caller's own does not move. The default one stands for a consumer
// that has not looked yet.
Outcome frames_of(Frames& frames, long long total, bool connected = true, Cursor cursor = {}) {
    return drain(frames, cursor, [&](Frames& s, Cursor& c) { return s.next(c, total, connected); });
}

Outcome records_of(Records& records, bool connected = true, Cursor cursor = {}) {
    return drain(records, cursor, [&](Records& s, Cursor& c) { return s.next(c, connected); });
}

}  // namespace

// With a total of 3 and four frames put, the looks yield 1, 2 and 3, and the fourth look ends the
// sequence. That look also counts frame 3 as consumed, while frame 4 stays in the buffer, hence
// consumed() 3 and buffered() 1.
TEST(FrameStream, HandsOutOnlyOnceStartedInOrderAndEndsAfterTheLastFrame) {
    Frames frames;
    frames.put(1);
    frames.put(2);
    Cursor cursor;
    auto before = frames.next(cursor, 3, true);
    EXPECT_EQ(before.next, Next::wait);  // detections before the video is loaded stay buffered
    frames.start();
    frames.put(3);
    frames.put(4);  // one more than the video has frames: never handed out
    Outcome outcome = frames_of(frames, 3, true, cursor);
    EXPECT_EQ(outcome.items, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(outcome.end, End::exhausted);
    EXPECT_EQ(frames.consumed(), 3);  // the last frame counts when one more is asked for
    EXPECT_EQ(frames.buffered(), 1u);
}

// Taking 7 leaves consumed() at 0, since the consumer may still be working on it. The second look
// finds nothing to hand out, yet it shows that the consumer is done with 7, so the count becomes
// 1.
TEST(FrameStream, AFrameCountsOnlyWhenTheNextOneIsAskedFor) {
    Frames frames;
    frames.start();
    frames.put(7);
    Cursor cursor;
    EXPECT_EQ(frames.next(cursor, 5, true).item, 7);
    EXPECT_EQ(frames.consumed(), 0);
    EXPECT_EQ(frames.next(cursor, 5, true).next, Next::wait);
    EXPECT_EQ(frames.consumed(), 1);
}

struct FrameCase {
    const char* name;
    std::function<void(Frames&)> script;
    long long total;
    bool connected;
    std::vector<int> items;
    // Empty when the stream should be left waiting; the test derives the expected waits flag from
    // this.
    std::optional<End> end;
};

class FrameEnds : public testing::TestWithParam<FrameCase> {};

// The script sets up the whole state before the first look, so each case shows what a late
// consumer still gets: buffered items first, then the reason for the end.
TEST_P(FrameEnds, WhatIsBufferedComesFirst) {
    const FrameCase& c = GetParam();
    Frames frames;
    c.script(frames);
    Outcome outcome = frames_of(frames, c.total, c.connected);
    EXPECT_EQ(outcome.items, c.items);
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.waits, !c.end.has_value());
}

// Two cases hold an item back although it is buffered: a failure before start() ends the stream
// without handing it out, and a total of 0 is exhausted at the first look. In the others the
// buffer is emptied before the failure, the lost connection or the early finish is told.
INSTANTIATE_TEST_SUITE_P(
    Session, FrameEnds,
    testing::Values(
        FrameCase{"server_error_keeps_the_first_message",
                  [](Frames& f) { f.start(), f.put(1), f.fail("first"), f.fail("second"); }, 9, true, {1}, End::failed},
        FrameCase{"server_error_before_the_start", [](Frames& f) { f.put(1), f.fail("no such video"); }, 9, true, {},
                  End::failed},
        FrameCase{"connection_lost", [](Frames& f) { f.start(), f.put(1), f.put(2); }, 9, false, {1, 2}, End::lost},
        FrameCase{"no_frames_at_all", [](Frames& f) { f.start(), f.put(1); }, 0, true, {}, End::exhausted},
        FrameCase{"waiting_for_more", [](Frames& f) { f.start(), f.put(1); }, 9, true, {1}, std::nullopt},
        // The server's end of a video shorter than its header says: what came is all there is.
        FrameCase{"video_ended_early", [](Frames& f) { f.start(), f.put(1), f.put(2), f.finish(); }, 9, true, {1, 2},
                  End::exhausted}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST(FrameStream, FailureIsKeptFromTheFirstReport) {
    Frames frames;
    frames.fail("first");
    frames.fail("second");
    EXPECT_EQ(frames.failure(), "first");
}

// One decision of flow(): items is how many frames are buffered, limit is the bound they are
// compared with, and consumed and total tell whether the video is through.
struct FlowCase {
    int items;
    long long limit, consumed, total;
    bool closed;
    Flow decision;
};

class FlowControl : public testing::TestWithParam<FlowCase> {};

TEST_P(FlowControl, DecidesAtTheBufferBounds) {
    const FlowCase& c = GetParam();
    Frames frames;
    for (int i = 0; i < c.items; ++i) frames.put(i);
    frames.set_consumed(c.consumed);
    // The reason is arbitrary here; it matters just that the stream is closed.
    if (c.closed) frames.close(End::thrown);
    EXPECT_EQ(frames.flow(c.limit, c.total), c.decision);
}

// The limit itself is still allowed: 150 buffered frames against 150 resume, 151 pause. Stop
// outranks pause, as the rows with 9 frames against a limit of 3 show once the video is consumed
// or the stream is closed.
INSTANTIATE_TEST_SUITE_P(Session, FlowControl,
                         testing::Values(FlowCase{150, 150, 0, 300, false, Flow::resume},
                                         FlowCase{151, 150, 0, 300, false, Flow::pause},
                                         FlowCase{0, 3, 0, 12, false, Flow::resume},
                                         FlowCase{9, 3, 12, 12, false, Flow::stop},  // the last frame consumed
                                         FlowCase{0, 3, 0, 0, false, Flow::stop},    // a video without frames
                                         FlowCase{9, 3, 0, 12, true, Flow::stop}));

// Both drains begin with a fresh cursor, yet the second one gets just record 3, because records
// leave the buffer when they are taken. The stop() does not discard that record; the end is told
// after it.
TEST(RecordStream, HandsOutEveryRecordThenEndsWithTheRun) {
    Records records;
    records.start();
    records.put(1);
    records.put(2);
    Outcome running = records_of(records);
    EXPECT_EQ(running.items, (std::vector<int>{1, 2}));
    EXPECT_TRUE(running.waits);
    records.put(3);
    records.stop();  // the run is over, a record is still buffered
    Outcome over = records_of(records);
    EXPECT_EQ(over.items, (std::vector<int>{3}));
    EXPECT_EQ(over.end, End::exhausted);
}

// The loss is noticed by the look that finds the buffer empty, and that look also marks the run as
// not running.
TEST(RecordStream, ALostConnectionEndsTheRunForThisClientAfterTheBuffer) {
    Records records;
    records.start();
    records.put(1);
    Outcome outcome = records_of(records, false);
    EXPECT_EQ(outcome.items, (std::vector<int>{1}));
    EXPECT_EQ(outcome.end, End::lost);
    EXPECT_FALSE(records.running());
}

// The first look finds no run and ends the sequence. Starting a run and adding a record afterwards
// does not revive it for the same cursor: the answer is then over, not take.
TEST(RecordStream, AnEndedSequenceStaysEnded) {
    Records records;
    Cursor cursor;
    EXPECT_EQ(records.next(cursor, true).next, Next::end);  // no run in progress
    records.start();
    records.put(1);
    EXPECT_EQ(records.next(cursor, true).next, Next::over);
}

// An empty optional means that no failure was reported, which differs from a failure with an empty
// text: the last row expects that one to count as failed. A failure also outranks a lost
// connection, as in the row that has both.
struct StartCase {
    std::optional<std::string> failure;
    bool connected;
    Start found;
};

class Starting : public testing::TestWithParam<StartCase> {};

TEST_P(Starting, TheWaitEndsOnAFailureOrALostConnection) {
    Session session;
    if (GetParam().failure) session.fail(*GetParam().failure);
    EXPECT_EQ(session.starting(GetParam().connected), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(Session, Starting,
                         testing::Values(StartCase{std::nullopt, true, Start::waiting},
                                         StartCase{std::nullopt, false, Start::lost},
                                         StartCase{"could not send", false, Start::failed},
                                         StartCase{"", true, Start::failed}));

struct FileCase {
    const char* name;
    std::function<void(Session&)> before;
    // True when nothing in the script ended the session, so that the disconnection itself has to.
    bool lost;
};

class FileSession : public testing::TestWithParam<FileCase> {};

// disconnected() is called in each case, but it turns into a loss just where over() was still
// false. After a finish, a failure followed by a finish, or an interrupt, it changes nothing that
// is checked here.
TEST_P(FileSession, TheEndOfTheConnectionIsALossOnlyBeforeTheRunEnded) {
    Session session;
    GetParam().before(session);
    // What releases the caller: the server's last event or an interrupt, else the disconnection.
    EXPECT_EQ(session.over(), !GetParam().lost);
    session.disconnected();
    EXPECT_TRUE(session.over());
    EXPECT_EQ(session.lost(), GetParam().lost);
}

TEST(Session, TheStartAndTheRequestAreLatchedWhateverFollows) {
    Session session;
    EXPECT_FALSE(session.started() || session.request_sent());
    // Kept to compare with later: a waiter that remembers this number can tell that something
    // changed since its last look.
    auto since = session.generation();
    session.start();
    session.sent();
    session.stop();  // an end reported at once does not undo the start
    EXPECT_TRUE(session.started() && session.request_sent() && !session.running());
    EXPECT_NE(session.generation(), since);  // each change wakes a waiter
}

INSTANTIATE_TEST_SUITE_P(
    Session, FileSession,
    testing::Values(FileCase{"video_ended", [](Session& s) { s.finish(); }, false},
                    FileCase{"start_failed", [](Session& s) { s.fail("cannot write"), s.finish(); }, false},
                    FileCase{"interrupted", [](Session& s) { s.interrupt(); }, false},
                    FileCase{"server_went_away", [](Session&) {}, true}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// Every end reaches the one close, from whichever thread: the consumer waiting for an item
// and the flow control resting between decisions both wake (else this test would not end),
// the first reason is kept, and nothing is handed out afterwards.
std::string end_name(End why) {
    // GoogleTest accepts only letters, digits and underscores in parameter names, so each reason
    // is spelled out as a word.
    switch (why) {
        case End::exhausted: return "exhausted";
        case End::failed: return "failed";
        case End::lost: return "lost";
        case End::thrown: return "thrown";
        case End::collected: return "collected";
        case End::exit: return "exit";
        case End::interrupted: return "interrupted";
    }
    // Reached just for a value outside the listed reasons; GoogleTest would reject this as a test
    // name.
    return "?";
}

class EveryEnd : public testing::TestWithParam<End> {};

TEST_P(EveryEnd, ClosesOnceAndWakesEveryWaiter) {
    Frames frames;
    frames.start();
    Cursor cursor;
    std::thread consumer([&] {
        for (;;) {
            auto look = frames.next(cursor, 100, true);
            if (look.next == Next::over) return;
            // Passing on the number that came with the look closes the gap between looking and
            // waiting: a close() that lands in between has changed it already, so the wait need
            // not sleep out its hour.
            frames.wait(look.since, 1h);
        }
    });
    // Starts as true so that the later check proves that rest() itself returned false, its sign
    // that the stream was closed.
    bool rested = true;
    std::thread flow([&] { rested = frames.rest(1h); });
    // True tells the caller that its close was the one that took effect. The second close below
    // returns false and leaves the first reason in place.
    EXPECT_TRUE(frames.close(GetParam()));
    consumer.join();
    flow.join();
    EXPECT_FALSE(rested);
    EXPECT_FALSE(frames.close(End::exit));  // at exit, an ended session is left alone
    EXPECT_EQ(frames.end(), GetParam());
    // Accepted without an error but not handed out, since the stream is closed.
    frames.put(1);
    EXPECT_EQ(frames.next(cursor, 100, true).next, Next::over);
    EXPECT_EQ(frames.flow(0, 100), Flow::stop);
}

INSTANTIATE_TEST_SUITE_P(Session, EveryEnd,
                         testing::Values(End::exhausted, End::failed, End::lost, End::thrown, End::collected,
                                         End::exit, End::interrupted),
                         [](const testing::TestParamInfo<End>& info) { return end_name(info.param); });

// Three threads share the stream: one puts, one polls the flow decision, and this one consumes.
// The producer ignores the decision, so the buffer may grow past 100 and no item is lost to a
// pause.
TEST(FrameStream, ItemsFromAnotherThreadArriveWholeAndInOrder) {
    constexpr int kItems = 20000;
    Frames frames;
    std::thread handler([&] {
        frames.start();
        for (int i = 0; i < kItems; ++i) frames.put(i);
    });
    // Ends when consumed() reaches kItems, which takes the consumer's final look after the last
    // item. Leaving the loop below before that look would keep this thread running and block its
    // join.
    std::thread flow([&] {
        while (frames.flow(100, kItems) != Flow::stop) frames.rest(1ms);
    });
    Cursor cursor;
    std::vector<int> taken;
    for (;;) {
        auto look = frames.next(cursor, kItems, true);
        if (look.next == Next::take) taken.push_back(look.item);
        else if (look.next == Next::wait) frames.wait(look.since, 1h);
        else break;
    }
    handler.join();
    flow.join();
    ASSERT_EQ(taken.size(), static_cast<size_t>(kItems));
    // Stops at the first mismatch instead of reporting up to 20000 of them.
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(taken[i], i);
    EXPECT_EQ(frames.consumed(), kItems);
}
