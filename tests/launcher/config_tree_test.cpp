/*
 * Checks a JSON tree that is read and changed by paths of keys. A read gives an optional value, a
 * write creates the missing objects on its way, an erase tells whether there was something to
 * remove, and a snapshot gives the whole tree. Where key order or number kinds matter, the
 * snapshot's text is compared. The last test sets four readers against one writer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "launcher/config_tree.h"

using live::ConfigTree;
using live::Json;

namespace {

TEST(ConfigTree, NestedReadWriteAndErase) {
  ConfigTree cfg(Json::parse(R"({"a":1,"alert_type_settings":{"face_verify":{"sound":"global"}}})"));
  EXPECT_EQ(cfg.get({"alert_type_settings", "face_verify", "sound"}), Json("global"));
  EXPECT_FALSE(cfg.get({"alert_type_settings", "violation", "sound"}));
  EXPECT_FALSE(cfg.get({"a", "b"}));  // through a number: absent, not a failure

  cfg.set({"alert_type_settings", "violation", "sound"}, "off");
  EXPECT_EQ(cfg.get({"alert_type_settings", "violation"}), Json::parse(R"({"sound":"off"})"));
  // The first erase finds the key, the second doesn't. The parent emptied by it stays as {}, as
  // the snapshot shows.
  EXPECT_TRUE(cfg.erase({"alert_type_settings", "face_verify", "sound"}));
  EXPECT_FALSE(cfg.erase({"alert_type_settings", "face_verify", "sound"}));
  EXPECT_EQ(cfg.snapshot().dump(), R"({"a":1,"alert_type_settings":{"face_verify":{},"violation":{"sound":"off"}}})");
}

TEST(ConfigTree, KeepsInsertionOrderAndNumberKinds) {
  ConfigTree cfg;
  cfg.set({"z"}, 1);
  cfg.set({"a"}, 1.0);
  cfg.set({"m"}, Json::object());
  EXPECT_EQ(cfg.snapshot().dump(), R"({"z":1,"a":1.0,"m":{}})");
}

TEST(ConfigTree, RefusesToWriteThroughANonObject) {
  ConfigTree cfg(Json::parse(R"({"alert_type_settings":"garbage"})"));
  // The path leads through a text. Replacing it by an object would lose the stored value, so the
  // write throws and changes nothing.
  EXPECT_THROW(cfg.set({"alert_type_settings", "face_verify"}, Json::object()), live::ConfigShapeError);
  EXPECT_EQ(cfg.get({"alert_type_settings"}), Json("garbage"));  // untouched
  ConfigTree null_root(Json(nullptr));
  null_root.set({"x"}, 2);  // a null root becomes an object: nothing is lost
  EXPECT_EQ(null_root.snapshot(), Json::parse(R"({"x":2})"));
}

// Readers on worker threads while the UI thread rewrites nested rows: every
// read sees a whole value, never a torn one.
TEST(ConfigTree, ReadsAndWritesAreIndivisible) {
  ConfigTree cfg(Json::parse(R"({"alert_type_settings":{}})"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto row = cfg.get({"alert_type_settings", "face_verify"});
        // Both members are written from the same i, so a row such as {"a":5,"b":4} would be a mix
        // of two writes. An absent row is fine: readers may run before the first write.
        if (row && !(row->is_object() && row->size() == 2 && (*row)["a"] == (*row)["b"])) ++bad;
        auto snapshot = cfg.snapshot();
        if (!snapshot.is_object()) ++bad;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    cfg.set({"alert_type_settings", "face_verify"}, Json{{"a", i}, {"b", i}});
    // The first seven rounds add keys to the root, later ones overwrite them, so snapshots are
    // taken while the root itself changes.
    cfg.set({"remote_delay_" + std::to_string(i % 7)}, i);
  }
  // The readers loop until this is set; joining them first would wait forever.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
