// The events on their way to the page: newest-only kinds replace what has not gone yet, the
// rest keep their order, what waits stays bounded under a flood, and the page's pace decides
// when the next ones go.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/page_mailbox.h"

namespace varnolt::webview {
namespace {

using nlohmann::ordered_json;

// The third member is left empty; WhatAReplacedEventHoldsIsReleased fills it with a shared_ptr
// that the event keeps alive.
PageEvent event(std::string name, ordered_json payload = nullptr) { return {std::move(name), std::move(payload), {}}; }
PageEvent request(const std::string& id) {
  // Request, sharing and ended payloads carry a sessionId, which label prints and by which the
  // cases below pair an end with the request or share it belongs to.
  return event("agent://request", {{"sessionId", id}, {"technician", "T"}, {"viewOnly", false}});
}
PageEvent sharing(const std::string& id) {
  return event("agent://sharing", {{"sessionId", id}, {"technician", "T"}, {"viewOnly", false}});
}
PageEvent ended(const std::string& id) { return event("agent://ended", {{"reason", nullptr}, {"sessionId", id}}); }

// One event as a short text: its name, and its session or text payload.
std::string label(const PageEvent& e) {
  std::string text = e.name;
  if (e.payload.is_object() && e.payload.contains("sessionId")) text += " " + e.payload["sessionId"].get<std::string>();
  if (e.payload.is_string()) text += " " + e.payload.get<std::string>();
  return text;
}

// Everything that waits, in the order the page would get it (the page handles each at once).
std::vector<std::string> drain(PageMailbox& box) {
  std::vector<std::string> delivered;
  // take gives nothing once the box is empty or the page has its limit in flight; calling handled
  // after each take frees the slot, so the loop only ends when nothing waits.
  while (auto e = box.take()) {
    delivered.push_back(label(*e));
    box.handled();
  }
  return delivered;
}

struct OrderCase {
  const char* name;
  std::vector<PageEvent> delivered_first;  // taken by the page before the rest arrive
  std::vector<PageEvent> sent;
  std::vector<std::string> expected;
};

class MailboxOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(MailboxOrder, DeliversWhatTheSequenceLeavesInOrder) {
  PageMailbox box;
  // Draining delivered_first makes those events count as already shown, which decides whether a
  // later end for the same session is kept or dropped along with a replaced one.
  for (const PageEvent& e : GetParam().delivered_first) box.put(e);
  drain(box);
  for (const PageEvent& e : GetParam().sent) box.put(e);
  EXPECT_EQ(drain(box), GetParam().expected);
}

// Traced examples: status a, welcome, status b leaves welcome then status b, because the welcome
// clears the older status. Request r1, its end, share s, request r2 leaves share s then r2,
// because r2 replaces r1 and takes r1's unshown end with it. Of four session ends (a, none, b,
// empty), only b and the empty one reach the page.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailboxOrder,
    ::testing::Values(OrderCase{"KeptKindsKeepTheirOrder",
                                {},
                                {event("console://waiting"), event("console://frame"), event("console://keepalive"),
                                 event("console://frame"), event("console://closed")},
                                {"console://waiting", "console://frame", "console://keepalive", "console://frame",
                                 "console://closed"}},
                      OrderCase{"TheNewestStatusGoesBehindTheWelcomeThatClearsIt",
                                {},
                                {event("agent://status", "a"), event("agent://welcome"), event("agent://status", "b")},
                                {"agent://welcome", "agent://status b"}},
                      OrderCase{"ANewerWelcomeComesAfterTheStatusItClears",
                                {},
                                {event("agent://welcome"), event("agent://status", "a"), event("agent://welcome")},
                                {"agent://status a", "agent://welcome"}},
                      OrderCase{"ANewerRequestReplacesTheOneNotShownAndItsWithdrawal",
                                {},
                                {request("r1"), ended("r1"), sharing("s"), request("r2")},
                                {"agent://sharing s", "agent://request r2"}},
                      OrderCase{"TheWithdrawalOfARequestShownStaysBeforeTheNextRequest",
                                {request("r1")},
                                {ended("r1"), request("r2"), ended("r2"), request("r3")},
                                {"agent://ended r1", "agent://request r3"}},
                      OrderCase{"TheEndOfAnotherSessionStays",
                                {},
                                {request("r1"), ended("s-live"), request("r2")},
                                {"agent://ended s-live", "agent://request r2"}},
                      OrderCase{"AShareReplacedByAShareTakesItsEndAlong",
                                {},
                                {sharing("s1"), ended("s1"), sharing("s2")},
                                {"agent://sharing s2"}},
                      OrderCase{"TheEndOfAShareShownIsKept",
                                {sharing("s1")},
                                {ended("s1"), sharing("s2"), ended("s2"), sharing("s3")},
                                {"agent://ended s1", "agent://sharing s3"}},
                      OrderCase{"AnEndWithoutTextNeverReplacesOneWithText",
                                {},
                                {event("session://ended", "a"), event("session://ended"), event("session://ended", "b"),
                                 event("session://ended", "")},
                                {"session://ended b", "session://ended "}},
                      OrderCase{"TheConsolesReadyAndErrorAreNewestOnly",
                                {},
                                {event("console://ready", {{"sessionId", "v1"}}), event("console://error", "x"),
                                 event("console://ready", {{"sessionId", "v2"}}), event("console://error", "y")},
                                {"console://ready v2", "console://error y"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageMailbox, AFloodFromOutsideWaitsInABoundedSpaceAndTheNewestComesThrough) {
  // The argument is how many events may be in flight at once, as
  // ThePagesPaceDecidesWhenTheNextEventsGo shows.
  PageMailbox box(2);
  // The page has two events in flight and handles nothing while the flood lasts.
  box.put(event("agent://welcome"));
  box.put(sharing("s-live"));
  // With both slots taken and no handled call, nothing more can leave, so every put in the loop
  // has to wait in the box.
  ASSERT_TRUE(box.take());
  ASSERT_TRUE(box.take());
  std::size_t most = 0;
  for (int i = 0; i < 30000; ++i) {
    const std::string id = "r" + std::to_string(i);
    box.put(request(id));
    // Every third request is withdrawn at once; for the last one, 29999 % 3 is 2, so r29999 has no
    // end and is expected to survive.
    if (i % 3 == 0) box.put(ended(id));  // the requester left again
    box.put(event("agent://status", "senha inválida " + std::to_string(i)));
    box.put(event("session://ended", "outra " + std::to_string(i)));
    box.put(event("console://error", "erro " + std::to_string(i)));
    // Across 130000 puts, the waiting count must never pass six, because newest-only kinds replace
    // what waits rather than queue behind it.
    most = std::max(most, box.waiting());
  }
  EXPECT_LE(most, 6u);
  // The two handled calls free both slots, so drain can take again.
  box.handled();
  box.handled();
  // Only the newest of each kind is left; withdrawn requests and their ends are gone.
  EXPECT_EQ(drain(box), (std::vector<std::string>{"agent://request r29999", "agent://status senha inválida 29999",
                                                  "session://ended outra 29999", "console://error erro 29999"}));
}

TEST(PageMailbox, ThePagesPaceDecidesWhenTheNextEventsGo) {
  PageMailbox box(2);
  // put returns true when the caller should schedule a drain; while that drain is still due,
  // further puts return false.
  EXPECT_TRUE(box.put(event("console://waiting"))) << "the first event asks for a drain";
  EXPECT_FALSE(box.put(event("console://frame"))) << "one drain is asked for at a time";
  EXPECT_TRUE(box.take());
  EXPECT_TRUE(box.take());
  EXPECT_FALSE(box.put(event("console://closed")));
  // The limit of two is reached, so take refuses the third event even though it waits.
  EXPECT_FALSE(box.take()) << "two in flight: the third waits";
  EXPECT_EQ(box.in_flight(), 2u);
  EXPECT_FALSE(box.put(event("console://frame"))) << "nothing goes while the page has enough";
  // handled opens a slot while two events wait, so it asks for a drain; the next handled does not
  // ask again.
  EXPECT_TRUE(box.handled()) << "room again: a drain is due";
  EXPECT_FALSE(box.handled()) << "and asked for only once";
  EXPECT_TRUE(box.take());
  EXPECT_TRUE(box.take());
  EXPECT_FALSE(box.take());
  EXPECT_EQ(box.waiting(), 0u);
  // With an empty box, handled asks for nothing, and the next put asks for a drain again.
  EXPECT_FALSE(box.handled()) << "nothing waits";
  EXPECT_TRUE(box.put(event("console://frame")));
}

TEST(PageMailbox, WhatAReplacedEventHoldsIsReleased) {
  PageMailbox box;
  // The weak_ptr shows that the held int is freed as soon as status b replaces status a, before
  // any drain.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  box.put({"agent://status", "a", std::move(held)});
  box.put(event("agent://status", "b"));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(drain(box), std::vector<std::string>{"agent://status b"});
}

}  // namespace
}  // namespace varnolt::webview
