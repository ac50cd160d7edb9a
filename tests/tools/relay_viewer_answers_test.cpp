// What the relay tells a viewer page whose session cannot be served: a
// session that ended (410, "ended": the page stops retrying), a detector
// that is offline (503 at once, "offline": the page tries again later), and
// that an online detector still gets the whole offer wait.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/relay_process.h"

namespace relay_test {
namespace {

Json offer_body(const std::string& sid, const std::string& view) {
  return {{"sid", sid}, {"view", view}, {"quality", "balance"}, {"offer", description("offer", "v=0")}};
}

// A relay whose held offers wait long: any reply but the held one's 504
// within the client's read timeout came without waiting for a detector.
class RelayViewerAnswers : public RelayTest {
 protected:
  void SetUp() override { start({"--offer-wait", "60"}); }

  Reply offer(const Session& session) { return post("/rd/offer", offer_body(session.sid, session.view), 20s); }
};

TEST_F(RelayViewerAnswers, AnEndedSessionIsToldApartFromAWrongToken) {
  detector_online("pc-1");
  const Session stopped = start_session("pc-1");
  ASSERT_EQ(post("/rd/stop", room_body({{"sid", stopped.sid}})).body, OK);
  std::string wrong_view = stopped.view;
  wrong_view[0] = wrong_view[0] == 'a' ? 'b' : 'a';

  const struct {
    const char* what;
    std::string sid;
    std::string view;
    int status;
    Json body;
  } cases[] = {
      {"the ended session with its own view token", stopped.sid, stopped.view, 410, SESSION_ENDED},
      // Only the page that held the session learns that it ended.
      {"the ended session with another view token", stopped.sid, wrong_view, 403, BAD_SESSION},
      {"a sid that never was", "0123456789abcdef0123456789abcdef", stopped.view, 403, BAD_SESSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = post("/rd/offer", offer_body(c.sid, c.view), 20s);
    EXPECT_EQ(reply.status, c.status) << reply;
    EXPECT_EQ(reply.body, c.body);
  }
  // Nothing of it reached the detector but the stop.
  EXPECT_EQ(poll_detector("pc-1", 0).body["events"],
            Json::array({Json{{"type", "stop"}, {"sid", stopped.sid}}}));
}

TEST_F(RelayViewerAnswers, AnOfferWaitingWhenTheSessionEndsHearsThatItEnded) {
  detector_online("pc-1");
  const Session session = start_session("pc-1");
  auto viewer = offer_async(session, "v=0\r\n");
  ASSERT_EQ(poll_detector("pc-1", 10).body["events"].size(), 1u);
  ASSERT_EQ(post("/rd/stop", room_body({{"sid", session.sid}})).body, OK);
  const Reply waiting = viewer.get();
  EXPECT_EQ(waiting.status, 410) << waiting;
  EXPECT_EQ(waiting.body, SESSION_ENDED);
}

// The record of ended sessions is bounded by count: the oldest are
// forgotten first and then read as unknown sessions.
TEST_F(RelayViewerAnswers, TheRecordOfEndedSessionsKeepsTheNewestThousand) {
  detector_online("pc-1");
  constexpr int KEPT = 1000;
  std::vector<Session> ended;
  for (int i = 0; i < KEPT + 1; ++i) {
    ended.push_back(start_session("pc-1"));
    ASSERT_EQ(post("/rd/stop", room_body({{"sid", ended.back().sid}})).body, OK) << i;
  }
  const Reply forgotten = offer(ended.front());
  EXPECT_EQ(forgotten.status, 403) << forgotten;
  EXPECT_EQ(forgotten.body, BAD_SESSION);
  for (const Session* kept : {&ended[1], &ended[KEPT / 2], &ended.back()}) {
    const Reply reply = offer(*kept);
    EXPECT_EQ(reply.status, 410) << reply;
    EXPECT_EQ(reply.body, SESSION_ENDED);
  }
}

// A session's detector that stopped polling more than 10 s ago is offline:
// the offer is refused at once, nothing is queued for it, and once the
// detector polls again the next offer reaches it.
TEST_F(RelayViewerAnswers, AnOfferForAnOfflineDetectorIsRefusedAtOnce) {
  detector_online("pc-1");
  const Session session = start_session("pc-1");
  // Offers made while the detector still counts as online are held (up to
  // the whole 60 s offer wait); each is withdrawn here by the one after it
  // or, for the last, by leaving. So this waits with offers that the relay
  // answers only when the detector has gone offline, without a sleep.
  Reply refused;
  ASSERT_TRUE(test_support::wait_until([&] {
    refused = post("/rd/offer", offer_body(session.sid, session.view), 2s);
    return refused.status == 503;
  }, 40s, 100ms)) << refused;
  EXPECT_EQ(refused.body, DETECTOR_OFFLINE);

  // The detector is back: its poll brings no refused offer, and the next
  // offer waits for its answer and gets it.
  EXPECT_EQ(poll_detector("pc-1", 0).body["events"], Json::array());
  auto viewer = offer_async(session, "v=0\r\nback\r\n");
  const Reply polled = poll_detector("pc-1", 10);
  ASSERT_EQ(polled.body["events"].size(), 1u) << polled;
  EXPECT_EQ(polled.body["events"][0]["offer"]["sdp"], "v=0\r\nback\r\n");
  EXPECT_EQ(answer("pc-1", session.sid, "v=0\r\nanswer\r\n").body, OK);
  EXPECT_EQ(viewer.get().body, (Json{{"ok", true}, {"answer", description("answer", "v=0\r\nanswer\r\n")}}));
}

// A detector that is polling right now is online however long ago its poll
// began: its viewer's offer is delivered, not refused.
TEST_F(RelayViewerAnswers, ADetectorHoldingAPollIsOnline) {
  detector_online("pc-1");
  const Session session = start_session("pc-1");
  auto held = std::async(std::launch::async, [&] { return poll_detector("pc-1", 25); });
  ASSERT_TRUE(relay_->wait_held(1));
  auto viewer = offer_async(session, "v=0\r\nheld\r\n");
  const Reply polled = held.get();
  ASSERT_EQ(polled.body["events"].size(), 1u) << polled;
  EXPECT_EQ(answer("pc-1", session.sid, "v=0\r\nanswer\r\n").body, OK);
  EXPECT_EQ(viewer.get().status, 200);
}

}  // namespace
}  // namespace relay_test
