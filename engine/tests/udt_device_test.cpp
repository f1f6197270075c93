// The reliable UDP transport on the manual clock: set-up, segmentation,
// acknowledgements, timers, the receive window, resets and the safety caps.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "engine/tests/udt_fixture.h"

namespace {

using namespace udttest;

// Three properties are pinned: characters past the sixteenth change nothing, an embedded
// terminator ends the hash early, and a byte is added as a signed char. For "\x80" the sum starts
// as -128, or 0xFFFFFF80; the top nibble shifted down by 24 is 0xF0, the XOR gives 0xFFFFFF70, and
// clearing the top nibble leaves 0x0FFFFF70.
TEST(UdtHash, ElfHashOfThePeerIdStopsAtSixteenOrATerminator) {
  EXPECT_EQ(0x0B2E9D66u, udt_hash_peerid("0123456789AB003V"));
  EXPECT_EQ(udt_hash_peerid("0123456789AB003V"), udt_hash_peerid("0123456789AB003VXYZ"));
  // The explicit length 7 keeps the embedded zero and the DEF behind it in the string, so the hash
  // really has something to stop before.
  EXPECT_EQ(udt_hash_peerid("ABC"), udt_hash_peerid(std::string("ABC\0DEF", 7).c_str()));
  // Bytes above 0x7F count as negative.
  EXPECT_EQ(0x0FFFFF70u, udt_hash_peerid("\x80"));
}

// The first sample sets the time-out to 100 but leaves the smoothed value at 0. The second brings
// the smoothed value to 12, which is 100 / 8 rounded down, and the time-out to 412, which is 12 +
// 4 * 100.
TEST(UdtRtt, UnseededSmoothedRttGives100Then412) {
  udt_rtt r{};
  rtt_init(&r);
  EXPECT_EQ(3000u, rtt_get_retransmit_timeout(&r));
  rtt_update(&r, 100);
  EXPECT_EQ(100u, rtt_get_retransmit_timeout(&r));
  EXPECT_EQ(0u, rtt_get(&r));
  rtt_update(&r, 100);
  EXPECT_EQ(412u, rtt_get_retransmit_timeout(&r));
  EXPECT_EQ(12u, rtt_get(&r));
  udt_rtt tiny{};
  rtt_init(&tiny);
  rtt_update(&tiny, 0);
  EXPECT_EQ(30u, rtt_get_retransmit_timeout(&tiny)) << "a sample of 0 counts as 1, RTO at least 30";
  // r goes on from the samples above; forty long ones push its time-out against the ceiling of
  // 15000 ms.
  for (int i = 0; i < 40; ++i) rtt_update(&r, 60000);
  EXPECT_EQ(15000u, rtt_get_retransmit_timeout(&r));
}

// The multiplier starts at 2 and stays there for ten rounds; the eleventh gives 4. Eight more
// doublings reach 1024, so the twenty rounds that follow also show that it holds there.
TEST(UdtRtt, BackOffDoublesFromTheEleventhRoundUpTo1024) {
  udt_rtt r{};
  rtt_init(&r);
  for (int i = 0; i < 10; ++i) rtt_handle_retransmit(&r);
  EXPECT_EQ(2u, r._backoff);
  rtt_handle_retransmit(&r);
  EXPECT_EQ(4u, r._backoff);
  for (int i = 0; i < 20; ++i) rtt_handle_retransmit(&r);
  EXPECT_EQ(1024u, r._backoff);
  // The round count has to go back along with the multiplier; if it stayed high, the next single
  // retransmission would double the back-off at once.
  rtt_reset_rounds(&r);
  EXPECT_EQ(2u, r._backoff);
  EXPECT_EQ(0u, r._rounds);
}

// The second argument of udt_handle_package_lost tells a time-out (1) from a loss seen through
// duplicate acknowledgements (0). Both set the threshold to 7/8 of the window; a time-out then
// takes the window down to 3/4, while the other loss sets it to the threshold.
TEST(UdtCca, SlowStartAvoidanceAndLoss) {
  udt_cca c{};
  udt_init_slow_start_cca(&c, UDT_MSS);
  EXPECT_EQ(UDT_MSS, udt_get_cur_congestion_window(&c));
  udt_cca_on_ack(&c);
  EXPECT_EQ(2 * UDT_MSS, c._cwnd);
  c._cwnd = 320 * UDT_MSS;
  udt_cca_on_ack(&c);
  EXPECT_EQ(320 * UDT_MSS, c._cwnd) << "never beyond the ceiling";
  // With packets of 1407 bytes the window is 450,240, so the threshold becomes 393,960 and the
  // window 337,680. The window ends below the threshold, which is why the next acknowledgement
  // still adds a whole packet.
  udt_handle_package_lost(&c, 1);
  EXPECT_EQ(320 * UDT_MSS * 7 / 8, c._ssthresh);
  EXPECT_EQ(320 * UDT_MSS * 3 / 4, c._cwnd);
  const uint32_t before = c._cwnd;
  udt_cca_on_ack(&c);
  EXPECT_EQ(before + UDT_MSS, c._cwnd) << "still below the threshold";
  // Above the threshold growth is one packet squared over the window: 1407 * 1407 / 393,970 is 5
  // bytes for this acknowledgement, not 1407.
  c._cwnd = c._ssthresh + 10;
  udt_cca_on_ack(&c);
  EXPECT_EQ(c._ssthresh + 10 + UDT_MSS * UDT_MSS / (c._ssthresh + 10), c._cwnd);
  // 7/8 of two packets would be less than the threshold's floor of 16 packets. As the window
  // follows the threshold here, this loss raises it from 2 packets to 16.
  c._cwnd = 2 * UDT_MSS;
  udt_handle_package_lost(&c, 0);
  EXPECT_EQ(16 * UDT_MSS, c._ssthresh);
  EXPECT_EQ(16 * UDT_MSS, c._cwnd);
  c._cwnd = UDT_MSS;
  udt_handle_package_lost(&c, 1);
  EXPECT_EQ(UDT_MSS, c._cwnd) << "window floor";
  // The window handed out is rounded down to whole packets: 4226 bytes give 4221, although _cwnd
  // itself keeps the odd 5.
  c._cwnd = 3 * UDT_MSS + 5;
  EXPECT_EQ(3 * UDT_MSS, udt_get_cur_congestion_window(&c));
}

using UdtSetUp = UdtTest;

// The peer's ISN is 77777, so the final acknowledgement must carry 77778. The request carries our
// own peer hash, while the device was created with the remote one: each side puts its own identity
// in what it sends and looks connections up by the other's.
TEST_F(UdtSetUp, ActiveRequestThenAnswerThenAcknowledgement) {
  udt_device* d = connected_device(77777);
  // No wait is needed, because connected_device ends with an empty frame task behind which the
  // posted connect notice has already run.
  ASSERT_EQ(1u, events("connect").size());
  EXPECT_EQ(0, events("connect")[0].result);
  const auto syns = sent(SYN);
  ASSERT_EQ(1u, syns.size());
  const udt_syn_cmd req = parse_syn(syns[0]);
  EXPECT_EQ(0u, req._answer);
  EXPECT_EQ(0u, req._ack);
  EXPECT_EQ(0x1111, req._src_port);
  EXPECT_EQ(0, req._dst_port);
  EXPECT_EQ(udt_local_peerid_hashcode(), req._peer_hash);
  EXPECT_EQ(UDT_OWN_WINDOW, req._window);
  EXPECT_EQ(kLoopback, syns[0].ip);
  EXPECT_EQ(kRemotePort, syns[0].port);
  const auto acks = sent(ADVANCED_ACK);
  ASSERT_EQ(1u, acks.size());
  EXPECT_EQ(77778u, parse_ack(acks[0])._ack);
  EXPECT_EQ(req._isn + 1, parse_ack(acks[0])._next_send_seq) << "the SYN counts as one byte";
  EXPECT_EQ(UDT_STATE_CONNECTED, d->_state);
}

TEST_F(UdtSetUp, AnAnswerThatDoesNotAcknowledgeOurRequestIsIgnored) {
  udt_device* d = nullptr;
  ASSERT_TRUE(on_frame([&] {
    ptl_device* h = new_handle();
    ASSERT_EQ(0, udt_device_create(&d, 0x2222, 0, remote_hash_, h));
    h->_device = d;
    udt_add_device(d);
    udt_device_connect(d, kLoopback, kRemotePort);
  }));
  // One too high is refused just as a stale value would be: the answer has to acknowledge exactly
  // _isn + 1, the request's own sequence number plus the one it uses up.
  inject(syn_bytes(1, 0, 0x2222, remote_hash_, 10, d->_isn + 2));
  EXPECT_EQ(UDT_STATE_REQUESTING, d->_state);
  inject(syn_bytes(1, 0, 0x2222, remote_hash_, 10, d->_isn + 1));
  EXPECT_EQ(UDT_STATE_CONNECTED, d->_state);
}

// The request comes from port 0x3333 to port 0, so the device it creates through fake_accept has
// the ports swapped and is found under the key {0, 0x3333, remote hash}. It stays in ANSWERING,
// with no event to the owner, until the third step arrives.
TEST_F(UdtSetUp, PassiveAnswerConnectsOnTheMatchingAcknowledgement) {
  ASSERT_EQ(0, inject(syn_bytes(0, 0x3333, 0, remote_hash_, 9000, 0, 65536)));
  const auto syns = sent(SYN);
  ASSERT_EQ(1u, syns.size());
  const udt_syn_cmd ans = parse_syn(syns[0]);
  EXPECT_EQ(1u, ans._answer);
  EXPECT_EQ(9001u, ans._ack);
  EXPECT_EQ(0, ans._src_port);
  EXPECT_EQ(0x3333, ans._dst_port);
  const udt_conn_key key{0, 0x3333, remote_hash_};
  udt_device* d = nullptr;
  ASSERT_TRUE(on_frame([&] { d = udt_find_device(&key); }));
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(UDT_STATE_ANSWERING, d->_state);
  EXPECT_EQ(65536u, d->_peer_window);
  // A repeated request is answered again.
  inject(syn_bytes(0, 0x3333, 0, remote_hash_, 9000, 0, 65536));
  // The repeat must find the device made by the first request; the second SYN is that device's
  // answer sent again, as the peer may have lost the first one.
  EXPECT_EQ(2u, sent(SYN).size());
  // Only the acknowledgement of our own ISN + 1 completes the set-up.
  inject(ack_bytes(0x3333, 0, remote_hash_, UDT_OWN_WINDOW, 9001, ans._isn, 9000, 1));
  EXPECT_TRUE(events("connect").empty());
  inject(ack_bytes(0x3333, 0, remote_hash_, UDT_OWN_WINDOW, 9001, ans._isn + 1, 9000, 1));
  ASSERT_TRUE(log_.wait_for(1));
  EXPECT_EQ(0, events("connect")[0].result);
  EXPECT_EQ(UDT_STATE_CONNECTED, d->_state);
}

TEST_F(UdtSetUp, DataAcknowledgingTheAnswerStandInForALostAcknowledgement) {
  inject(syn_bytes(0, 0x3434, 0, remote_hash_, 100, 0));
  const udt_syn_cmd ans = parse_syn(sent(SYN).at(0));
  // The data start at 101, right after the peer's ISN of 100, and acknowledge our ISN + 1, which
  // is all the missing acknowledgement would have said. Five bytes of payload move the next
  // expected sequence to 106.
  inject(data_bytes(0x3434, 0, remote_hash_, 101, ans._isn + 1, UDT_OWN_WINDOW, 1, "hello"));
  ASSERT_TRUE(log_.wait_for(1));
  EXPECT_EQ(0, events("connect")[0].result);
  const udt_conn_key key{0, 0x3434, remote_hash_};
  udt_device* d = nullptr;
  ASSERT_TRUE(on_frame([&] { d = udt_find_device(&key); }));
  EXPECT_EQ(106u, d->_next_expected_seq) << "the data were kept";
}

// The connect sends the first SYN at once and ten repeats follow at 4, 8 and so on up to 40
// seconds. The eleventh time-out, at 44 seconds, sends nothing and reports the failure instead.
TEST_F(UdtSetUp, ElevenSynsFourSecondsApartThenFailure) {
  ASSERT_TRUE(on_frame([&] {
    ptl_device* h = new_handle();
    udt_device* d = nullptr;
    ASSERT_EQ(0, udt_device_create(&d, 0x4444, 0, remote_hash_, h));
    h->_device = d;
    udt_add_device(d);
    udt_device_connect(d, kLoopback, kRemotePort);
  }));
  EXPECT_EQ(1u, sent(SYN).size());
  for (int i = 2; i <= 11; ++i) {
    advance_quiet(3900);
    ASSERT_EQ(size_t(i - 1), sent(SYN).size()) << "not before 4 s";
    // The device isn't connected yet and has no ticks to wait for, so the SYN time-out counter
    // shows that the timer ran.
    advance(100, &udt_counters::_syn_timeouts);
    ASSERT_EQ(size_t(i), sent(SYN).size());
    EXPECT_EQ(0u, parse_syn(sent(SYN).back())._answer);
  }
  EXPECT_TRUE(events("connect").empty());
  advance(4000, &udt_counters::_syn_timeouts);
  ASSERT_TRUE(log_.wait_for(1));
  EXPECT_EQ(PTL_ERR_CONNECT_FAILED, events("connect")[0].result);
  EXPECT_EQ(11u, sent(SYN).size());
}

TEST_F(UdtSetUp, PunchHoleSuccessStartsTheConnectOfAnIdleDeviceOnly) {
  udt_device* d = nullptr;
  ASSERT_TRUE(on_frame([&] {
    ptl_device* h = new_handle();
    ASSERT_EQ(0, udt_device_create(&d, 0x4545, 0, remote_hash_, h));
    h->_device = d;
    udt_add_device(d);
    // Both calls return 0, but only the first finds the device idle. The addresses differ in the
    // last octet (3 and 4) and the ports differ too, so the single SYN below shows which call it
    // came from.
    EXPECT_EQ(0, udt_device_notify_punch_hole_success(d, 0x0300007F, 7100));
    EXPECT_EQ(0, udt_device_notify_punch_hole_success(d, 0x0400007F, 7200));
  }));
  const auto syns = sent(SYN);
  ASSERT_EQ(1u, syns.size()) << "the second success finds it connecting";
  EXPECT_EQ(0x0300007Fu, syns[0].ip);
  EXPECT_EQ(7100, syns[0].port);
  EXPECT_EQ(UDT_STATE_REQUESTING, d->_state);
}

using UdtSend = UdtTest;

// d's window opens to `window` packets and it sends `packets` full ones.
void send_packets(udt_device* d, uint32_t window, uint32_t packets) {
  // Both limits have to be opened, since the congestion window and the send limit each hold
  // packets back. The length passed includes the 33 bytes of header room: four packets make 5628 +
  // 33 = 5661. A fatal failure in here only leaves the helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(on_frame([&] {
    d->_cca->_cwnd = window * UDT_MSS;
    d->_send_limit = window * UDT_MSS;
    EXPECT_EQ(0, udt_device_send(d, owner_buffer(pattern(packets * UDT_MSS)), 33 + packets * UDT_MSS));
  }));
}

TEST_F(UdtSend, LongBuffersAreCutShortOnesGoWithoutCopy) {
  udt_device* d = connected_device();
  char* owner = nullptr;
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(0, udt_device_send(d, owner_buffer(pattern(3000)), 3033));
  }));
  std::vector<uint32_t> lens;
  // Walking the sent queue before the waiting one gives the packets in sequence order, wherever
  // the window happens to divide them.
  ASSERT_TRUE(on_frame([&] {
    for (udt_send_buffer* p = d->_sent._head; p; p = p->_next) lens.push_back(p->_data_len);
    for (udt_send_buffer* p = d->_waiting._head; p; p = p->_next) lens.push_back(p->_data_len);
  }));
  EXPECT_EQ((std::vector<uint32_t>{1407, 1407, 186}), lens);
  // One packet fits the first window; the rest wait for the tick.
  const auto data = sent(ADVANCED_DATA);
  ASSERT_EQ(1u, data.size());
  const udt_advanced_data_cmd c = parse_data(data[0]);
  EXPECT_EQ(1407u, c._data_len);
  EXPECT_EQ(d->_isn + 1, c._seq);
  EXPECT_EQ(1u, c._packet);
  EXPECT_EQ(pattern(3000).substr(0, 1407), std::string(c._data, c._data_len));
  ASSERT_TRUE(log_.wait_for(2));
  EXPECT_EQ(3033u, events("send").at(0).bytes) << "three packets: confirmed at once";

  // The limits are raised so that the next buffer can leave behind the packets still queued. Its
  // 1440 bytes are 33 of header room and exactly one packet of 1407, so there is nothing to cut
  // and the queue holds the owner's own pointer.
  ASSERT_TRUE(on_frame([&] {
    d->_peer_window = UDT_OWN_WINDOW;
    d->_send_limit = 100 * UDT_MSS;
    owner = owner_buffer(pattern(1407, 2));
  }));
  ASSERT_TRUE(on_frame([&] {
    // Last in line after the three packets above.
    EXPECT_EQ(0, udt_device_send(d, owner, 1440)) << "the first send is confirmed already";
  }));
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(owner, d->_sent._tail->_buffer) << "sent from the owner's buffer"; }));
}

// A send counts as done for its owner once at most seven packets are outstanding, not when all are
// acknowledged. Eight packets therefore stay unconfirmed until the first is acknowledged.
TEST_F(UdtSend, ASendIsConfirmedOnlyAtSevenPacketsOrFewer) {
  udt_device* d = connected_device();
  const uint32_t eight = 33 + 8 * UDT_MSS;
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, udt_device_send(d, owner_buffer(pattern(8 * UDT_MSS)), eight)); }));
  // An empty frame task gives a wrongly posted notice the chance to run, so that the empty event
  // list below means something.
  ASSERT_TRUE(on_frame([] {}));
  EXPECT_TRUE(events("send").empty());
  // The first packet acknowledged: seven left.
  const uint32_t first = d->_isn + 1;
  inject(ack_bytes(0, 0x1111, remote_hash_, UDT_OWN_WINDOW, 5001, first + UDT_MSS, 5000, 2));
  // The log counts events of every kind: the connect is the first and this send the second. The
  // byte count reported is the one passed in, 33 + 8 * 1407 = 11,289, header room included.
  ASSERT_TRUE(log_.wait_for(2));
  ASSERT_EQ(1u, events("send").size());
  EXPECT_EQ(eight, events("send")[0].bytes);
  // Seven packets at once: confirmed straight away (through a posted notice).
  const uint32_t seven = 33 + 7 * UDT_MSS;
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(-1, udt_device_send(nullptr, owner_buffer("x"), 34));
  }));
  // The first device is still registered, so this one needs a port of its own; together the two
  // make four events, a connect and a send each.
  udt_device* e = connected_device(6000, 0x1212);
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, udt_device_send(e, owner_buffer(pattern(7 * UDT_MSS)), seven)); }));
  ASSERT_TRUE(log_.wait_for(4));
  EXPECT_EQ(seven, events("send").back().bytes);
}

// The answer to the SYN already acknowledged base with this same window, so even the first
// injected copy says nothing new and counts. The window goes up to 16 packets because 7/8 of 10
// lies below the threshold's floor.
TEST_F(UdtSend, FastRetransmitAtTheThirdDuplicateOnly) {
  udt_device* d = connected_device();
  ASSERT_NO_FATAL_FAILURE(send_packets(d, 10, 4));
  ASSERT_EQ(4u, sent(ADVANCED_DATA).size());
  const uint32_t base = d->_isn + 1;
  const std::string dup = ack_bytes(0, 0x1111, remote_hash_, UDT_OWN_WINDOW, 5001, base, 5000, 1);
  inject(dup);
  inject(dup);
  EXPECT_EQ(1u, copies_sent(base));
  inject(dup);
  EXPECT_EQ(2u, copies_sent(base)) << "resent at the third";
  EXPECT_EQ(16 * UDT_MSS, d->_cca->_cwnd) << "a loss without time-out: the window becomes the threshold";
  inject(dup);
  EXPECT_EQ(2u, copies_sent(base)) << "not at the fourth";
  EXPECT_EQ(1u, udt_get_counters()._fast_retransmits);
}

// On a link that loses nothing the peer's data and its acknowledgements that
// open the window repeat the base as well: only acknowledgements that say
// nothing new count towards a resend.
TEST_F(UdtSend, DataAndWindowUpdatesAreNoDuplicates) {
  udt_device* d = connected_device();
  ASSERT_NO_FATAL_FAILURE(send_packets(d, 10, 4));
  const uint32_t base = d->_isn + 1;
  // Each packet carries ten bytes, so the sequences are 5001, 5011 and 5021. That is why the
  // acknowledgements further down give 5031 as the peer's next sequence, 5021 as the highest seen
  // and 4 as the next packet.
  for (uint32_t i = 0; i < 3; ++i) {
    inject(data_bytes(0, 0x1111, remote_hash_, 5001 + 10 * i, base, UDT_OWN_WINDOW, 1 + i, "request!!!"));
  }
  EXPECT_EQ(1u, copies_sent(base)) << "data carrying the same base";
  for (uint32_t i = 1; i <= 3; ++i) inject(ack_bytes(0, 0x1111, remote_hash_, UDT_OWN_WINDOW + i, 5031, base, 5021, 4));
  EXPECT_EQ(1u, copies_sent(base)) << "the window opening";
  // The window equals that of the last update above, so these three differ in nothing from what
  // the device already knows.
  const std::string dup = ack_bytes(0, 0x1111, remote_hash_, UDT_OWN_WINDOW + 3, 5031, base, 5021, 4);
  for (int i = 0; i < 3; ++i) inject(dup);
  EXPECT_EQ(2u, copies_sent(base)) << "three acknowledgements saying nothing new";
  EXPECT_EQ(1u, udt_get_counters()._fast_retransmits);
}

// While the reader takes what came before a gap, the window opens between
// the acknowledgements of the data beyond it: those still show the gap.
TEST_F(UdtSend, AcknowledgementsShowingAGapCountWhileTheWindowOpens) {
  udt_device* d = connected_device();
  ASSERT_NO_FATAL_FAILURE(send_packets(d, 10, 4));
  const uint32_t base = d->_isn + 1;
  // The window grows each time, which alone would keep these from counting. The bitmap 0x20 has
  // bit 2 set, counted from the top bit, so packet 1 + 2 = 3 has arrived while packet 1 is
  // missing.
  for (uint32_t i = 1; i <= 3; ++i) {
    inject(ack_bytes(0, 0x1111, remote_hash_, UDT_OWN_WINDOW + i, 5001, base, 5000, 1, 3, std::string(1, '\x20')));
  }
  EXPECT_EQ(2u, copies_sent(base));
  EXPECT_EQ(1u, udt_get_counters()._fast_retransmits);
}

// Every out-of-order packet of a window is acknowledged at once, so one loss
// brings dozens of acknowledgements that left before the resent packet could
// arrive: they must neither resend it again nor cut the window again.
TEST_F(UdtSend, OneLossIsResentAndCutOnceUntilTheResendCouldHaveArrived) {
  udt_device* d = connected_device();
  // Twenty packets rather than ten keep the cut visible: 7/8 of 28,140 is 24,622, still above the
  // floor of 16 packets (22,512). A second cut would therefore show as a different window.
  ASSERT_NO_FATAL_FAILURE(send_packets(d, 20, 4));
  const uint32_t base = d->_isn + 1;
  const std::string dup = ack_bytes(0, 0x1111, remote_hash_, UDT_OWN_WINDOW, 5001, base, 5000, 1);
  for (int i = 0; i < 3; ++i) inject(dup);
  ASSERT_EQ(2u, copies_sent(base));
  uint32_t cut = 0;
  ASSERT_TRUE(on_frame([&] { cut = d->_cca->_cwnd; }));
  EXPECT_EQ(20 * UDT_MSS * 7 / 8, cut);
  for (int i = 0; i < 6; ++i) inject(dup);
  EXPECT_EQ(2u, copies_sent(base)) << "acknowledgements older than the resend";
  // Half the RTO (3000 ms before any sample) later, the resend itself counts as lost.
  advance(1530);
  // Three fresh duplicates are needed after the wait as well. The ordinary time-out of twice the
  // RTO, 6000 ms, is still far off, so a third copy can only come from them.
  for (int i = 0; i < 3; ++i) inject(dup);
  EXPECT_EQ(3u, copies_sent(base));
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(cut, d->_cca->_cwnd) << "the same loss: no second cut"; }));
  EXPECT_EQ(2u, udt_get_counters()._fast_retransmits);
}

// Bits count from the top of each byte: 0x28 is 00101000, which marks bits 2 and 4 and so packets
// 1 + 2 = 3 and 1 + 4 = 5. Unmarked packets stay queued, since they may still have to be resent.
TEST_F(UdtSend, SelectiveAcknowledgementReleasesTheMarkedPacketsOnly) {
  udt_device* d = connected_device();
  ASSERT_NO_FATAL_FAILURE(send_packets(d, 10, 5));
  const uint32_t base = d->_isn + 1;
  // Packet 1 missing; 3 and 5 received (bits 2 and 4 from packet 1).
  inject(ack_bytes(0, 0x1111, remote_hash_, UDT_OWN_WINDOW, 5001, base, 5000, 1, 5, std::string(1, char(0x28))));
  std::vector<uint32_t> left;
  ASSERT_TRUE(on_frame([&] {
    for (udt_send_buffer* p = d->_sent._head; p; p = p->_next) left.push_back(p->_packet);
  }));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 4}), left);
  // A bit count beyond the bitmap's bytes is refused by the parser.
  std::string short_map = ack_bytes(0, 0x1111, remote_hash_, UDT_OWN_WINDOW, 5001, base, 5000, 1, 9, "\xff\xff");
  // Nine bits need two bytes; dropping the last one after the datagram is built leaves a count
  // that claims more than is there.
  short_map.pop_back();
  EXPECT_EQ(-1, inject(short_map));
}

TEST_F(UdtSend, TimedOutPacketsAreResentAndTheWindowShrinks) {
  udt_device* d = connected_device();
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, udt_device_send(d, owner_buffer(pattern(100)), 133)); }));
  EXPECT_EQ(1u, sent(ADVANCED_DATA).size());
  // RTO 3000 with the multiplier 2.
  advance(5990);
  EXPECT_EQ(1u, sent(ADVANCED_DATA).size());
  advance(30);
  ASSERT_EQ(2u, sent(ADVANCED_DATA).size());
  EXPECT_EQ(1u, d->_sent._head->_retransmit_count);
  EXPECT_EQ(1u, d->_rtt->_rounds);
  // The window was one packet to begin with, and a time-out doesn't take it below that.
  EXPECT_EQ(UDT_MSS, d->_cca->_cwnd);
}

using UdtRecv = UdtTest;

// The wait is the smaller of a third of the RTO and 200 ms: 300 gives 100, while 900 would give
// 300 and is held to 200.
TEST_F(UdtRecv, DelayedAcknowledgementWaitsRtoThirdOr200) {
  struct Case {
    uint32_t rto;
    uint32_t wait;
  };
  for (const Case c : {Case{300, 100}, Case{900, 200}}) {
    SCOPED_TRACE(c.rto);
    udt_device* d = connected_device();
    ASSERT_TRUE(on_frame([&] { d->_rtt->_rto = c.rto; }));
    advance(30);  // the first tick after the set-up
    clear_sent();
    inject(from_remote(d, d->_next_expected_seq, 1, "abc"));
    EXPECT_TRUE(sent(ADVANCED_ACK).empty());
    advance(c.wait - 30);
    EXPECT_TRUE(sent(ADVANCED_ACK).empty()) << "not yet";
    advance(30);
    ASSERT_EQ(1u, sent(ADVANCED_ACK).size());
    EXPECT_EQ(d->_next_expected_seq, parse_ack(sent(ADVANCED_ACK)[0])._ack);
    // The next round connects with the same port and peer, so this device has to give up its key
    // first.
    ASSERT_TRUE(on_frame([&] { udt_device_close(d); }));
  }
}

TEST_F(UdtRecv, SecondInOrderPacketAndOutOfOrderPacketsAreAcknowledgedAtOnce) {
  udt_device* d = connected_device();
  clear_sent();
  const uint32_t s = d->_next_expected_seq;
  inject(from_remote(d, s, 1, std::string(100, 'a')));
  EXPECT_TRUE(sent(ADVANCED_ACK).empty());
  inject(from_remote(d, s + 100, 2, std::string(100, 'b')));
  ASSERT_EQ(1u, sent(ADVANCED_ACK).size());
  // Packet 3, at s + 200, is left out. The acknowledgement stays at the gap and its bitmap starts
  // with the missing packet itself: bit 0 for packet 3 is clear and bit 1 for packet 4 is set,
  // which makes 01000000 or 0x40. The highest seen is where packet 4 starts, not where it ends.
  inject(from_remote(d, s + 300, 4, std::string(100, 'd')));
  const auto acks = sent(ADVANCED_ACK);
  ASSERT_EQ(2u, acks.size());
  const udt_advanced_ack_cmd a = parse_ack(acks[1]);
  EXPECT_EQ(s + 200, a._ack);
  EXPECT_EQ(3u, a._next_packet);
  EXPECT_EQ(2u, a._bit_count);
  EXPECT_EQ(0x40, a._bitmap[0]) << "packet 4 is bit 1 from packet 3";
  EXPECT_EQ(s + 300, a._highest_seen);
  // The reader gets the in-order bytes only, through a posted notice.
  std::string got(200, '\0');
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, udt_device_recv(d, UDT_RECV_DATA, got.data(), 200)); }));
  ASSERT_TRUE(log_.wait_for(2));
  EXPECT_EQ(200u, events("recv_data").at(0).bytes);
  EXPECT_EQ(std::string(100, 'a') + std::string(100, 'b'), got);
}

TEST_F(UdtRecv, DataBeyondTheWindowAreRefusedAndAcknowledged) {
  udt_device* d = connected_device();
  clear_sent();
  const uint32_t s = d->_next_expected_seq;
  // Ends one byte beyond next expected + 327,680.
  inject(from_remote(d, s + UDT_OWN_WINDOW - 1406, 300, std::string(1407, 'z')));
  EXPECT_EQ(1u, sent(ADVANCED_ACK).size());
  EXPECT_EQ(0u, set_size(&d->_recv_set));
  // Ending exactly at the edge is taken.
  inject(from_remote(d, s + UDT_OWN_WINDOW - 1407, 300, std::string(1407, 'z')));
  EXPECT_EQ(1u, set_size(&d->_recv_set));
  // A packet before the next expected sequence too.
  inject(from_remote(d, s - 10, 1, std::string(5, 'y')));
  // One acknowledgement for each of the three: the refused packet, the stored one that leaves a
  // gap, and the old one. Only the middle one is in the set.
  EXPECT_EQ(3u, sent(ADVANCED_ACK).size());
  EXPECT_EQ(1u, set_size(&d->_recv_set));
}

TEST_F(UdtRecv, WhileBuffersAreLowOnlyInOrderDataAreStored) {
  udt_device* d = connected_device();
  ASSERT_TRUE(on_frame([] { udt_set_udp_buffer_low(1); }));
  clear_sent();
  const uint32_t s = d->_next_expected_seq;
  // This packet leaves a gap and is dropped, but still acknowledged so that the peer learns where
  // the gap is. Because it wasn't kept, the packet that fills the gap moves the next expected
  // sequence only to s + 10, not s + 20.
  inject(from_remote(d, s + 10, 2, std::string(10, 'b')));
  EXPECT_EQ(0u, set_size(&d->_recv_set));
  EXPECT_EQ(1u, sent(ADVANCED_ACK).size());
  inject(from_remote(d, s, 1, std::string(10, 'a')));
  EXPECT_EQ(1u, set_size(&d->_recv_set));
  EXPECT_EQ(s + 10, d->_next_expected_seq);
}

using UdtLife = UdtTest;

TEST_F(UdtLife, ResetReachesTheOwnerAs17408) {
  udt_device* d = connected_device();
  std::string buf(10, '\0');
  // The read for 10 bytes is still open when the reset comes, having received 4. The reset ends it
  // with the error and that partial count.
  ASSERT_TRUE(on_frame([&] { udt_device_recv(d, UDT_RECV_CMD, buf.data(), 10); }));
  inject(from_remote(d, d->_next_expected_seq, 1, "1234"));
  inject(port_bytes(RESET, 0, 0x1111, remote_hash_));
  ASSERT_TRUE(log_.wait_for(2));
  ASSERT_EQ(1u, events("recv_cmd").size());
  EXPECT_EQ(UDT_ERR_RESET, events("recv_cmd")[0].result);
  EXPECT_EQ(4u, events("recv_cmd")[0].bytes) << "with the bytes delivered so far";
  EXPECT_EQ(UDT_STATE_CLOSED, d->_state);
  // While connecting, through the connect function.
  ASSERT_TRUE(on_frame([&] {
    ptl_device* h = new_handle();
    udt_device* e = nullptr;
    udt_device_create(&e, 0x5555, 0, remote_hash_, h);
    h->_device = e;
    udt_add_device(e);
    udt_device_connect(e, kLoopback, kRemotePort);
  }));
  inject(port_bytes(RESET, 0, 0x5555, remote_hash_));
  ASSERT_TRUE(log_.wait_for(3));
  EXPECT_EQ(PTL_ERR_CONNECT_FAILED, events("connect").back().result);
}

// Ticks come every 30 ms, so 14,970 is the last one before the limit and 30 more reaches 15,000. A
// keepalive is itself a send and starts the interval anew, hence the same two steps again.
TEST_F(UdtLife, KeepaliveAfterFifteenSecondsWithoutSending) {
  udt_device* d = connected_device();
  (void)d;
  // The acknowledgement that completed the set-up was the last send.
  advance(14970);
  EXPECT_TRUE(sent(NAT_KEEPALIVE).empty());
  advance(30);
  ASSERT_EQ(1u, sent(NAT_KEEPALIVE).size());
  udt_port_cmd k{};
  ASSERT_EQ(0, udt_extract_keepalive_cmd(sent(NAT_KEEPALIVE)[0].bytes.data(), 13, &k));
  EXPECT_EQ(0x1111, k._src_port);
  EXPECT_EQ(0, k._dst_port);
  EXPECT_EQ(udt_local_peerid_hashcode(), k._peer_hash);
  advance(14970);
  EXPECT_EQ(1u, sent(NAT_KEEPALIVE).size());
  advance(30);
  EXPECT_EQ(2u, sent(NAT_KEEPALIVE).size());
}

// At 180 seconds after the set-up only 10 have passed since the keepalive, so nothing is reported;
// 170 more complete the silence. The report arrives as a recv_cmd event although no read is open,
// and repeats until the owner closes the device.
TEST_F(UdtLife, SilenceOf180SecondsIsReportedOnEveryTick) {
  udt_device* d = connected_device();
  advance(170000);
  // A keepalive from the peer counts as hearing from it.
  inject(port_bytes(NAT_KEEPALIVE, 0, 0x1111, remote_hash_));
  advance(10000);
  EXPECT_TRUE(events("recv_cmd").empty());
  advance(170000);
  ASSERT_TRUE(log_.wait_for(2));
  EXPECT_EQ(UDT_ERR_SILENT, events("recv_cmd")[0].result);
  advance(30);
  ASSERT_TRUE(log_.wait_for(3));
  EXPECT_EQ(2u, events("recv_cmd").size());
  ASSERT_TRUE(on_frame([&] { udt_device_close(d); }));
  EXPECT_EQ(1u, sent(RESET).size()) << "closing tells the peer";
}

TEST_F(UdtLife, DatagramsFromAnotherAddressOrPortAreIgnored) {
  udt_device* d = connected_device();
  // These carry the right ports and hash for the device, so the key lookup alone would accept
  // them; only the source address or port gives them away. The last reset has the same bytes from
  // the right source and does close the device.
  inject(port_bytes(RESET, 0, 0x1111, remote_hash_), kRemotePort + 1);
  inject(port_bytes(RESET, 0, 0x1111, remote_hash_), kRemotePort, 0x0200007F);
  inject(from_remote(d, d->_next_expected_seq, 1, "zz"), kRemotePort + 1);
  EXPECT_EQ(UDT_STATE_CONNECTED, d->_state);
  EXPECT_EQ(0u, set_size(&d->_recv_set));
  inject(port_bytes(RESET, 0, 0x1111, remote_hash_));
  EXPECT_EQ(UDT_STATE_CLOSED, d->_state);
}

TEST_F(UdtLife, SynFloodIsCapped) {
  // One source address: a few half-open devices.
  for (uint16_t i = 0; i < 10; ++i) inject(syn_bytes(0, uint16_t(100 + i), 0, remote_hash_, 1, 0), uint16_t(9000 + i));
  EXPECT_EQ(UDT_MAX_HALF_OPEN_PER_ADDRESS, sent(SYN).size());
  // Many addresses: the pool's worth in all.
  for (uint32_t i = 0; i < 80; ++i) {
    inject(syn_bytes(0, 200, 0, remote_hash_ + i, 1, 0), 9000, htonl(0x0A000000u + i + 1));
  }
  EXPECT_EQ(UDT_MAX_HALF_OPEN, sent(SYN).size());
  // The expression adds up two phases: the ten requests from one address less those answered, then
  // the eighty others less what the pool had left. In all that is 90 less UDT_MAX_HALF_OPEN.
  EXPECT_EQ(10u - UDT_MAX_HALF_OPEN_PER_ADDRESS + 80u + UDT_MAX_HALF_OPEN_PER_ADDRESS - UDT_MAX_HALF_OPEN,
            udt_get_counters()._syn_dropped);
}

// Two devices of this layer talk through a queue that the test pumps: one
// megabyte whose sequence numbers cross 2^32.
TEST_F(UdtLife, OneMegabyteAcrossTheSequenceWrap) {
  // The state shared by the lambdas is static so that they need no captures, as the send function
  // takes a plain function. Statics outlive the test, so each is reset before use.
  static std::deque<Datagram> queue;
  queue.clear();
  static std::string received;
  received.clear();
  static std::string payload;
  payload = pattern(1 << 20, 7);
  static size_t offset = 0;
  offset = 0;
  static udt_device* sender = nullptr;
  static udt_device* receiver = nullptr;
  static std::string unit;
  constexpr uint16_t kA = 1000;
  constexpr uint16_t kB = 2000;
  constexpr uint32_t kChunk = 200000;
  auto send_next = [] {
    if (offset >= payload.size()) return;
    const uint32_t n = uint32_t(std::min<size_t>(kChunk, payload.size() - offset));
    udt_device_send(sender, owner_buffer(payload.substr(offset, n)), n + 33);
    offset += n;
  };
  auto read_next = [] {
    unit.assign(65536, '\0');
    udt_device_recv(receiver, UDT_RECV_DATA, unit.data(), 65536);
  };
  // The hook keeps both ends going: a confirmed send starts the next chunk, and a finished read is
  // appended before unit is reused for the next. On the first connect event the passive device
  // already exists; both ends have the same peer hash, so only the swapped ports tell their keys
  // apart.
  owner_hook() = [send_next, read_next](const Event& e) {
    if (e.kind == "send" && e.user_data == sender->_owner) send_next();
    if (e.kind == "recv_data") {
      received += unit.substr(0, e.bytes);
      if (received.size() < payload.size()) read_next();
    }
    if (e.kind == "connect" && receiver == nullptr) {
      const udt_conn_key key{0, 0x6666, udt_local_peerid_hashcode()};
      receiver = udt_find_device(&key);
    }
  };
  ASSERT_TRUE(on_frame([] {
    udt_set_sendto_func([](const char* b, uint32_t len, uint32_t ip, uint16_t port) {
      queue.push_back(Datagram{std::string(b, len), ip, port});
      return 0;
    });
    ptl_device* h = new_handle();
    udt_device_create(&sender, 0x6666, 0, udt_local_peerid_hashcode(), h);
    h->_device = sender;
    // Both directions start just below 2^32.
    sender->_isn = sender->_next_send_seq = 0xFFFFF000u;
    udt_add_device(sender);
    udt_device_connect(sender, kLoopback, kB);
    receiver = nullptr;
  }));
  auto pump = [] {
    while (!queue.empty()) {
      Datagram g = queue.front();
      queue.pop_front();
      // The receiver's ISN too, set the moment it exists.
      if (g.type() == SYN && parse_syn(g)._answer == 0) {
        // Injecting the request creates the receiver, which at once queues an answer with its own
        // ISN. That answer is thrown away, the ISN replaced and the request handled again, so that
        // the peer only sees an answer with the new number. The check on _isn keeps this to one
        // time.
        inject_now(g.bytes, kLoopback, kA);
        const udt_conn_key key{0, 0x6666, udt_local_peerid_hashcode()};
        udt_device* r = udt_find_device(&key);
        if (r && r->_state == UDT_STATE_ANSWERING && r->_isn != 0xFFFFF800u) {
          r->_isn = r->_next_send_seq = 0xFFFFF800u;
          queue.clear();
          udt_handle_syn_cmd(g.bytes.data(), uint32_t(g.bytes.size()), kLoopback, kA, nullptr);
        }
        continue;
      }
      // A queued datagram holds its destination port, while the dispatch wants the source, so what
      // goes to kB is delivered as coming from kA and the other way round.
      inject_now(g.bytes, kLoopback, g.port == kB ? kA : kB);
    }
  };
  ASSERT_TRUE(on_frame(pump));
  ASSERT_TRUE(log_.wait_for(2));
  ASSERT_TRUE(on_frame([&] {
    ASSERT_NE(nullptr, receiver);
    EXPECT_EQ(0xFFFFF801u, receiver->_send_base);
    EXPECT_EQ(0xFFFFF001u, sender->_send_base);
    // The read is opened before the first chunk is sent, and from then on the hook keeps one open
    // until everything has arrived.
    read_next();
    send_next();
  }));
  for (int i = 0; i < 3000 && received.size() < payload.size(); ++i) {
    ASSERT_TRUE(on_frame(pump));
    advance(30);
  }
  // The data may be complete before the last acknowledgements are delivered; 20 more ticks let
  // them reach the sender, whose base is checked below.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(on_frame(pump));
    advance(30);
  }
  EXPECT_EQ(payload.size(), received.size());
  EXPECT_TRUE(received == payload);
  EXPECT_LT(sender->_send_base, 0xFFFFF001u) << "the sequence wrapped";
  // 0xFFFFF001 + 0x100000 passes 2^32 and leaves 0x000FF001, hence the cast back to 32 bits.
  EXPECT_EQ(uint32_t(0xFFFFF001u + payload.size()), sender->_send_base);
  // The teardown may still send and report; with the hook cleared and capture back in place,
  // nothing of that runs this test's lambdas or lands in its queue.
  ASSERT_TRUE(on_frame([] {
    owner_hook() = nullptr;
    udt_set_sendto_func(capture);
  }));
}

}  // namespace
