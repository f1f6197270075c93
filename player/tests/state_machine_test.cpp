// The command table: every (state, command) pair, and how pending commands
// are applied.
#include <gtest/gtest.h>

#include <map>

#include "test_dirs.h"
#include "player/ura/ura_player/ura_internal.h"
#include "scripted.h"

namespace {

using uratest::recorder;

// The transitions, as the table lists them: state -> {command -> next}.
const std::map<int, std::map<int, int>> kTransitions = {
    {1, {{1, 2}}},
    {2, {{2, 1}, {3, 11}}},
    {3, {{4, 14}, {5, 4}, {6, 5}, {7, 15}}},
    {4, {{4, 14}, {6, 5}, {7, 15}, {8, 13}}},
    {5, {{4, 14}, {5, 4}, {7, 15}}},
    {11, {{3, 3}, {4, 14}, {5, 4}, {6, 5}, {7, 15}}},
    {12, {{4, 14}, {5, 4}, {6, 5}, {7, 15}, {8, 13}}},
    {13, {{4, 14}, {8, 5}}},
    {14, {{4, 2}}},
    {15, {{4, 14}, {5, 4}, {6, 5}, {7, 4}}},
};

// Yields 0 when the row has no entry for the command, which cannot be mistaken for a target
// because no state in the table is 0. at() throws for a state without a row, so callers pass only
// listed states.
int next_of(int state, int command) {
  const auto& row = kTransitions.at(state);
  auto it = row.find(command);
  return it == row.end() ? 0 : it->second;
}

// Splits the table into the resting states 1 to 5 and the passing states 11 to 15. The
// expectations depend on it: send_cmd enters a passing target at once, while a resting target is
// reached only when handle_cmd applies the pending command.
bool transient(int s) { return s >= 10; }

class UraStateMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    uratest::use_scripted_backend();
    uratest::use_recording_evm();
    ASSERT_EQ(0, ura_init(dirs_.path().c_str()));
    uratest::record_everything();
  }
  void TearDown() override {
    // The tests write straight into the library's globals, which outlive the fixture. The command
    // and state are reset while the scripted backend and recording EVM calls are still installed,
    // so the next test starts from idle.
    ura_g().pending.store(0);
    ura_g().state.store(URA_STATE_IDLE);
    decoder_proxy_set_ops_for_test(nullptr);
    ura_set_evm_calls_for_test(nullptr);
  }
  uratest::TestDirs dirs_;
};

TEST_F(UraStateMachine, EveryStateAndCommand) {
  ura_globals& g = ura_g();
  for (const auto& [state, row] : kTransitions) {
    for (int command = 1; command <= 8; ++command) {
      g.state.store(state);
      // Every pair starts from a resume state of 1, so a refused command that touched it would
      // show up below.
      g.resume_state.store(1);
      g.pending.store(0);
      {
        std::lock_guard<std::mutex> lock(recorder().mu);
        recorder().changes.clear();
      }
      const int next = next_of(state, command);
      int want_result = 0;
      int want_state = state;
      int want_resume = 1;
      bool taken = false;
      // Comes first because state 14 answers 514 to everything, even to command 4, for which the
      // table lists a next state of 2. That entry describes how the close ends, not a command that
      // can be sent.
      if (state == 14) {
        want_result = 514;
      } else if (next == 0) {
        want_result = 1;
      } else if (next == state) {
        want_result = 515;
      } else if (transient(state) && command != 4 && (state == 13 || state == 15)) {
        // States 13 and 15 accept only a close. In 13, command 8 has the table entry 5, yet
        // sending it gives 514; that entry serves handle_cmd when the pending 8 completes.
        want_result = 514;
      } else {
        taken = true;
        // A command accepted in 11 or 12 takes its resume state from row 12, whichever of the two
        // is current. Command 6 in state 11 gives 5, and command 3 there gives 0 because row 12
        // has no 3. Command 7 in 12 is the exception: 4, not the table's 15.
        if (transient(state) && command != 4) want_resume = (state == 12 && command == 7) ? 4 : next_of(12, command);
        if (command == 7 && state == 3) want_resume = 3;
        want_result = command == 4 ? 2 : 0;  // a close with no I/O handle
        // From 3, command 4 moves to 14 during the call, whereas command 5 leaves the state at 3
        // with 5 pending.
        if (transient(next)) want_state = next;
      }
      const int result = send_cmd(command, 0);
      SCOPED_TRACE(::testing::Message() << "state " << state << " command " << command);
      EXPECT_EQ(want_result, result);
      EXPECT_EQ(want_state, g.state.load());
      EXPECT_EQ(taken ? command : 0, g.pending.load());
      EXPECT_EQ(want_resume, g.resume_state.load());
      const auto changes = recorder().copy();
      if (want_state != state) {
        ASSERT_EQ(1u, changes.size());
        EXPECT_EQ(state, changes[0].old_state);
        EXPECT_EQ(want_state, changes[0].new_state);
      } else {
        EXPECT_TRUE(changes.empty());
      }
    }
  }
}

// handle_cmd finishes what send_cmd left pending, using the same table: 15 with 7 pending goes to
// 4. A pending command without an entry, such as 5 in state 4, gives 516 and leaves the state
// alone. The error passed in travels on to the state change callback.
TEST_F(UraStateMachine, PendingCommandsApplied) {
  ura_globals& g = ura_g();
  struct Case {
    int state, pending, error;
    int want_result, want_state;
  } cases[] = {
      {11, 3, 0, 0, 3},      // analysis done
      {15, 7, 0, 0, 4},      // seek done: playing
      {13, 8, 519, 0, 5},    // end of media: paused with 519
      {11, 6, 0, 0, 5},      // paused while opening
      {4, 0, 0, 0, 4},       // nothing pending
      {4, 4, 0, 0, 4},       // a close is left to the exit
      {4, 5, 0, 516, 4},     // no transition
      {3, 3, 0, 516, 3},
  };
  for (const Case& c : cases) {
    g.state.store(c.state);
    g.pending.store(c.pending);
    {
      std::lock_guard<std::mutex> lock(recorder().mu);
      recorder().changes.clear();
    }
    SCOPED_TRACE(::testing::Message() << "state " << c.state << " pending " << c.pending);
    EXPECT_EQ(c.want_result, handle_cmd(c.error));
    EXPECT_EQ(c.want_state, g.state.load());
    const auto changes = recorder().copy();
    if (c.want_state != c.state) {
      ASSERT_EQ(1u, changes.size());
      EXPECT_EQ(c.error, changes[0].error);
    }
  }
}

TEST_F(UraStateMachine, LoadRefusals) {
  EXPECT_EQ(1, ura_close());  // nothing open
  ura_g().state.store(URA_STATE_PLAYING);
  EXPECT_EQ(1, ura_load("/x.mp4"));
  ura_g().state.store(URA_STATE_UNINITIALISED);
  EXPECT_EQ(515, ura_load("/x.mp4"));
  ura_movie_info info{};
  EXPECT_EQ(515, ura_load_by_movie_info(&info));
  // Back to idle, so that the refusal of the null record comes from the argument and not from the
  // state.
  ura_g().state.store(URA_STATE_IDLE);
  EXPECT_EQ(1, ura_load_by_movie_info(nullptr));
  uratest::script().fail_create = true;
  EXPECT_EQ(1, ura_load("/x.mp4"));
  EXPECT_EQ(URA_STATE_IDLE, ura_g().state.load());
}

TEST_F(UraStateMachine, QueriesBeforePrepared) {
  // The 42s are markers: a query refused with 517 must leave the caller's variable as it was.
  int64_t v64 = 42;
  int v = 42;
  for (int state : {1, 2, 11, 14}) {
    ura_g().state.store(state);
    EXPECT_EQ(517, ura_get_play_pos_by_second(&v64));
    EXPECT_EQ(517, ura_get_file_len_by_second(&v64));
    EXPECT_EQ(517, ura_get_video_width(&v));
    EXPECT_EQ(517, ura_get_audio_num_of_channels(&v));
  }
  EXPECT_EQ(42, v);
  EXPECT_EQ(42, v64);
  ura_g().state.store(URA_STATE_PREPARED);
  EXPECT_EQ(0, ura_get_video_width(&v));
  EXPECT_EQ(42, v);  // no decoder: unchanged
}

TEST_F(UraStateMachine, DefaultPathFallsBackToInitPath) {
  char buf[1024];
  int len = 0;
  ASSERT_EQ(0, ura_get_default_path(buf, sizeof buf, &len));
  EXPECT_EQ(dirs_.path(), std::string(buf));
  EXPECT_EQ(static_cast<int>(dirs_.path().size()), len);
  // A buffer of len + 1 would hold the text and its terminator exactly, and is still refused.
  EXPECT_EQ(1, ura_get_default_path(buf, len + 1, &len));  // no room for more than the text
  uratest::evm_log().download_path = "/downloads/";
  ASSERT_EQ(0, ura_get_default_path(buf, sizeof buf, nullptr));
  EXPECT_STREQ("/downloads/", buf);
}

}  // namespace
