// The exact texts of the live messages.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "state/live_messages.h"

using namespace pelmod::server;

// Whole strings are compared, so key order and spacing count too: the keys come out in
// alphabetical order, without spaces.
TEST(LiveMessages, Probes) {
  EXPECT_EQ(probes_message(1700000000123, {}, {}), R"({"now":1700000000123,"results":[],"sent":[],"type":"probes"})");
  // A missing time and an infinite one are both written as null, since JSON has no number for
  // infinity.
  std::vector<ResultSample> results = {
      {7, true, 1.23, 1700000000001},
      {8, false, std::nullopt, 1700000000002},
      {9, true, std::numeric_limits<double>::infinity(), 3},
      {10, true, 2.5, 4},
  };
  // 4294967295 is the largest unsigned 32-bit id; passing through a signed 32-bit type would
  // change it.
  std::vector<SentSample> sent = {{7, 1699999999999}, {4294967295U, 0}};
  EXPECT_EQ(probes_message(5, results, sent),
            R"({"now":5,"results":[[7,true,1.23,1700000000001],[8,false,null,1700000000002],)"
            R"([9,true,null,3],[10,true,2.5,4]],"sent":[[7,1699999999999],[4294967295,0]],"type":"probes"})");
}

TEST(LiveMessages, StatusChanged) {
  EXPECT_EQ(status_changed_message(1700000000, 42, "up", 3, "down"),
            R"({"at":1700000000,"event_id":42,"from":"up","id":3,"to":"down","type":"status_changed"})");
  // Without an event id the key stays in the message with the value null.
  EXPECT_EQ(status_changed_message(0, std::nullopt, "unknown", 3, "up"),
            R"({"at":0,"event_id":null,"from":"unknown","id":3,"to":"up","type":"status_changed"})");
}

TEST(LiveMessages, SnmpPolled) {
  // The quotes inside the system name must come out escaped, or the message would not parse as
  // JSON.
  EXPECT_EQ(snmp_polled_message(1700000000, 85, std::nullopt, 4, 12, std::string("core-\"1\"")),
            R"({"at":1700000000,"duration_ms":85,"error":null,"id":4,"interfaces":12,"sys_name":"core-\"1\"",)"
            R"("type":"snmp_polled"})");
  // The reverse of the poll above: an error text is given and the system name is null.
  EXPECT_EQ(snmp_polled_message(0, 6000, std::string("timeout"), 4, 0, std::nullopt),
            R"({"at":0,"duration_ms":6000,"error":"timeout","id":4,"interfaces":0,"sys_name":null,)"
            R"("type":"snmp_polled"})");
}

TEST(LiveMessages, ChangedAndAcks) {
  EXPECT_EQ(changed_message(true, false), R"({"devices":true,"maps":false,"type":"changed"})");
  EXPECT_EQ(changed_message(false, true), R"({"devices":false,"maps":true,"type":"changed"})");
  EXPECT_EQ(acks_message(), R"({"type":"acks"})");
}
