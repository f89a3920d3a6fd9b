// libkestra: the DB* functions and the admin calls on a real SQLite file per test.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavmux/kestra.h>

#include "support/sandbox.h"

namespace {

using tavmux::test::Sandbox;

// Carries two bits, 0x40000000 and 0x20. The matching tests depend on that: an entry with only one
// of the two is outside this class.
constexpr uint32_t kClass = 0x40000020;  // the class of the MLC transport
// Shares the high bit with kClass but lacks 0x20, so a filter that accepted any common bit,
// instead of all bits of the mask, would let these entries into a kClass walk.
constexpr uint32_t kOtherClass = 0x40000000;

// Sets an environment variable for one scope and puts back what was there.
class ScopedVariable {
 public:
  // A null value means the variable is unset for the scope. The old text is copied into old_
  // before setenv or unsetenv runs, because the pointer from getenv may no longer be valid after
  // the environment changes.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    hadValue_ = old != nullptr;
    if (hadValue_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Nested scopes on one variable unwind correctly because locals are destroyed in reverse order,
  // each putting back what it found.
  ~ScopedVariable() {
    if (hadValue_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // A copy would restore the variable a second time, at the end of some other scope, so copying is
  // ruled out.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::string old_;
  // Keeps a variable that was set to the empty string apart from one that was not set at all; old_
  // is empty in both cases.
  bool hadValue_ = false;
};

// The enumeration's database walk: one call whose entry is not looked at, then calls while
// the cursor is not 0, each entry examined. Bounded so a broken cursor cannot hang the test.
std::vector<uint32_t> ModuleWalk(uint32_t classMask) {
  // May hold a 0 if the remaining entries vanish between two calls, since a call made with a live
  // cursor is recorded whatever it returns.
  std::vector<uint32_t> examined;
  uint32_t cursor = 0;
  // The result is dropped without losing an entry: the starting call leaves the cursor in front of
  // the first entry, so the next call returns that one again. With entries a and b the calls
  // return a, a, b.
  DBGetEntry(classMask, &cursor);
  while (cursor != 0 && examined.size() < 1000) {
    examined.push_back(DBGetEntry(classMask, &cursor));
  }
  return examined;
}

// Asks for the count with no array, then fetches that many records and expects the same count
// again. Nothing may add or remove entries in between, so tests with several writers call it after
// the writers have ended.
std::vector<KestraEntryInfo> List() {
  const int32_t count = KestraAdminList(nullptr, 0);
  EXPECT_GE(count, 0) << KestraLastError();
  // A failed count is -1; clamping it to 0 keeps the cast from asking for an enormous vector.
  std::vector<KestraEntryInfo> entries(static_cast<size_t>(std::max(count, 0)));
  EXPECT_EQ(KestraAdminList(entries.data(), static_cast<uint32_t>(entries.size())), count);
  return entries;
}

// A missing entry is a non-fatal failure: the test goes on with a zeroed record, so later checks
// on its fields may fail too. Look at the "not listed" message first.
KestraEntryInfo Find(uint32_t entry) {
  for (const KestraEntryInfo& info : List()) {
    if (info.entry == entry) return info;
  }
  ADD_FAILURE() << "entry " << entry << " not listed";
  return {};
}

std::string Name(uint32_t entry, uint32_t kind) {
  char name[KESTRA_NAME_LENGTH];
  // Filled with a visible letter so that text the call did not write shows up in the comparison.
  std::memset(name, 'x', sizeof(name));
  EXPECT_EQ(DBGetNameEx(entry, kind, name), 1) << KestraLastError();
  return name;
}

std::string Port(uint32_t entry) {
  char port[32] = "";
  // Goes in as the room in the buffer and comes back as the length of the name with its
  // terminating zero, so "LPT2" gives 5.
  uint32_t size = sizeof(port);
  EXPECT_EQ(DBGetLocalPort(entry, port, &size), 1) << KestraLastError();
  EXPECT_EQ(size, std::strlen(port) + 1);
  return port;
}

// ---------------------------------------------------------------------------------------
// The walk.

struct WalkCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // letters and digits only, as GoogleTest demands.
  const char* label;
  int ofClass;       // entries of kClass
  int foreign;       // entries of another class, added before each of ours in turn
};

// GoogleTest finds this overload by argument lookup and uses it in its messages; without it a case
// would be shown as raw bytes.
void PrintTo(const WalkCase& c, std::ostream* out) {
  *out << c.ofClass << " of the class, " << c.foreign << " foreign";
}

class WalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkTest, VisitsEveryEntryOfTheClassOnceInHandleOrder) {
  Sandbox sandbox;
  const WalkCase& c = GetParam();
  std::vector<uint32_t> ours;
  // Runs to the larger of the two numbers so that either kind may run out first. One of the class
  // with two foreign gives foreign, ours, foreign; three of each alternate, starting with a
  // foreign one.
  for (int i = 0; i < std::max(c.ofClass, c.foreign); ++i) {
    if (i < c.foreign) {
      ASSERT_NE(KestraAdminAdd("LPT3", "foreign", kOtherClass, 0x20), 0u);
    }
    if (i < c.ofClass) {
      const std::string model = "model " + std::to_string(i);
      // Collected in the order of adding, which is also the expected order of the walk, as handles
      // grow with each addition.
      ours.push_back(DBAddEntryEx(model.c_str(), "LPT1", kClass));
      ASSERT_NE(ours.back(), 0u) << KestraLastError();
    }
  }

  // Comparing whole vectors catches a missed entry, a repeated one, a foreign one and a wrong
  // order at once.
  EXPECT_EQ(ModuleWalk(kClass), ours);

  // The starting call: the first entry (or 0), and a cursor that is 0 only without entries.
  uint32_t cursor = 0;
  const uint32_t first = DBGetEntry(kClass, &cursor);
  // The starting call already returns the first entry, although the walk ignores it there and gets
  // it again from the following call.
  EXPECT_EQ(first, ours.empty() ? 0u : ours.front());
  EXPECT_EQ(cursor != 0, !ours.empty());

  // The cursor turns 0 on the call that returns the last entry, not one call later.
  uint32_t last = first;
  while (cursor != 0) last = DBGetEntry(kClass, &cursor);
  // With no entries the loop above does not run and the value is still the 0 of the starting call.
  // With one entry it runs once and returns that same entry.
  EXPECT_EQ(last, ours.empty() ? 0u : ours.back());
}

INSTANTIATE_TEST_SUITE_P(Entries, WalkTest,
                         ::testing::Values(WalkCase{"none", 0, 0}, WalkCase{"one", 1, 0},
                                           WalkCase{"two", 2, 0}, WalkCase{"three", 3, 0},
                                           WalkCase{"onlyForeign", 0, 2},
                                           WalkCase{"oneAmongForeign", 1, 2},
                                           WalkCase{"mixed", 3, 3}),
                         [](const auto& test) { return std::string(test.param.label); });

TEST(KestraWalk, EntriesRemovedDuringTheWalkAreSkipped) {
  Sandbox sandbox;
  const uint32_t a = DBAddEntryEx("A", "LPT1", kClass);
  const uint32_t b = DBAddEntryEx("B", "LPT2", kClass);
  const uint32_t c = DBAddEntryEx("C", "LPT3", kClass);
  ASSERT_TRUE(a != 0 && b != 0 && c != 0);

  uint32_t cursor = 0;
  // Only sets the cursor; the call after it is the one that yields a.
  DBGetEntry(kClass, &cursor);
  EXPECT_EQ(DBGetEntry(kClass, &cursor), a);
  // b is removed after the cursor has moved past a but before b is reached. The next call must
  // find the next entry that still exists, c, and since c is the last one it must also set the
  // cursor to 0.
  ASSERT_EQ(KestraAdminRemove(b), 1);
  EXPECT_EQ(DBGetEntry(kClass, &cursor), c);
  EXPECT_EQ(cursor, 0u);

  // The rest of the walk gone: the next call ends it with entry 0.
  cursor = 0;
  DBGetEntry(kClass, &cursor);
  EXPECT_EQ(DBGetEntry(kClass, &cursor), a);
  // Not 0 because c still exists at this moment. Removing c afterwards leaves a live cursor with
  // nothing behind it, the one case in which a call with a nonzero cursor returns entry 0.
  ASSERT_NE(cursor, 0u);
  ASSERT_EQ(KestraAdminRemove(c), 1);
  EXPECT_EQ(DBGetEntry(kClass, &cursor), 0u);
  EXPECT_EQ(cursor, 0u);
}

// ---------------------------------------------------------------------------------------
// Classes and connection types.

TEST(KestraClass, CountHoldsTheEntriesWithEveryBitOfTheMask) {
  Sandbox sandbox;
  // Four entries whose bits overlap, so that the counts below tell "all bits of the mask" from
  // "any bit" and from "equal to the mask".
  for (uint32_t mask : {kClass, kOtherClass, 0x20u, 0x60000020u}) {
    ASSERT_NE(DBAddEntryEx("m", "LPT1", mask), 0u) << KestraLastError();
  }
  // Worked out from the four entries: 0x40000020 is contained in itself and in 0x60000020, so 2;
  // 0x20 is in all but 0x40000000, so 3; 0x60000000 is only in 0x60000020, so 1. A mask of 0 asks
  // for no bits and so matches all 4.
  const struct {
    uint32_t mask;
    uint32_t count;
  } cases[] = {{kClass, 2}, {0x20, 3}, {kOtherClass, 3}, {0x60000000, 1}, {0x1, 0}, {0, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(DBGetCount(c.mask), c.count) << std::hex << c.mask;
    // A count of 0 is also what a failed call returns; the empty error text shows that the 0 for
    // mask 0x1 is a real answer.
    EXPECT_STREQ(KestraLastError(), "");
    EXPECT_EQ(ModuleWalk(c.mask).size(), c.count) << std::hex << c.mask;
  }
}

TEST(KestraClass, AddedEntriesOfTheTransportClassHaveConnectionType0x20) {
  Sandbox sandbox;
  // The type is 0x20 only when both bits of kClass are present. 0x60000020 has them plus another
  // bit and qualifies; 0x20 and 0x40000000 have one each and get 0.
  const struct {
    uint32_t mask;
    uint32_t connectionType;
  } cases[] = {{kClass, 0x20}, {0x60000020, 0x20}, {0x20, 0}, {kOtherClass, 0}};
  for (const auto& c : cases) {
    const uint32_t entry = DBAddEntryEx("m", "LPT2", c.mask);
    ASSERT_NE(entry, 0u);
    EXPECT_EQ(DBGetConnectionTypeEx(entry), c.connectionType) << std::hex << c.mask;
    EXPECT_EQ(Find(entry).classMask, c.mask);
  }
  // KestraAdminAdd takes the connection type from its caller, so 0x10 must survive here even
  // though DBAddEntryEx would derive 0x20 from the same class.
  const uint32_t leftAlone = KestraAdminAdd("LPT3", "m", kClass, 0x10);
  EXPECT_EQ(DBGetConnectionTypeEx(leftAlone), 0x10u);
}

// ---------------------------------------------------------------------------------------
// Ports.

TEST(KestraPort, LookupIgnoresCaseAndATrailingColon) {
  Sandbox sandbox;
  const uint32_t lpt1 = DBAddEntryEx("one", "LPT1", kClass);
  // Stored in lower case and with a colon, so the lookups below show that the stored name is
  // normalised for the comparison as well as the name asked for.
  const uint32_t lpt2 = DBAddEntryEx("two", "lpt2:", kClass);
  ASSERT_TRUE(lpt1 != 0 && lpt2 != 0);
  // Just one trailing colon is ignored, so "LPT1::" finds nothing, and the match is on the whole
  // name, so "LPT" finds nothing either.
  const struct {
    const char* port;
    uint32_t entry;
  } cases[] = {{"LPT1", lpt1}, {"lpt1", lpt1}, {"LpT1:", lpt1}, {"LPT2", lpt2},
               {"lpt2:", lpt2}, {"LPT3", 0},   {"LPT1::", 0},  {"LPT", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(DBGetPeripheralByPort(c.port), c.entry) << c.port;
    // The error text must be empty exactly when an entry was found, because the returned 0 alone
    // carries no reason.
    EXPECT_EQ(std::strlen(KestraLastError()) == 0, c.entry != 0) << c.port;
  }
  // The stored name comes back as it was given.
  EXPECT_EQ(Port(lpt2), "lpt2:");
}

TEST(KestraPort, LeaveAloneThenTransportEntriesWinAmongEntriesOfOnePort) {
  Sandbox sandbox;
  // Connection type 0 has the lowest rank, yet it is still found while it is the only entry of the
  // port.
  const uint32_t plain = KestraAdminAdd("LPT1", "plain", kClass, 0);
  EXPECT_EQ(DBGetPeripheralByPort("LPT1"), plain);
  const uint32_t ours = DBAddEntryEx("ours", "LPT1", kClass);
  const uint32_t second = DBAddEntryEx("second", "LPT1", kClass);
  EXPECT_EQ(DBGetPeripheralByPort("LPT1"), ours);  // the oldest of this transport
  ASSERT_NE(second, 0u);
  // Added last, with class 0 and the port in lower case: type 0x10 must win by its type alone,
  // against both age and class, and port names that differ only in case must count as one port.
  const uint32_t leftAlone = KestraAdminAdd("lpt1", "hands off", 0, 0x10);
  EXPECT_EQ(DBGetPeripheralByPort("LPT1"), leftAlone);
  ASSERT_EQ(KestraAdminRemove(leftAlone), 1);
  ASSERT_EQ(KestraAdminRemove(ours), 1);
  // With the 0x10 entry and the older 0x20 entry gone, the remaining 0x20 entry still beats plain,
  // which is older than both.
  EXPECT_EQ(DBGetPeripheralByPort("LPT1"), second);
}

TEST(KestraPort, LocalPortHonoursTheCallersSize) {
  Sandbox sandbox;
  const uint32_t entry = DBAddEntryEx("m", "LPT3:", kClass);
  ASSERT_NE(entry, 0u);
  char port[32];
  // "LPT3:" has five characters and needs six bytes with its zero, so 5 is the largest size that
  // must fail and 6 the smallest that must work. Size 0 allows no write at all, not even of the
  // terminator.
  const struct {
    uint32_t size;
    int32_t result;
  } cases[] = {{0, 0}, {1, 0}, {5, 0}, {6, 1}, {32, 1}};
  for (const auto& c : cases) {
    std::memset(port, '#', sizeof(port));
    uint32_t size = c.size;
    EXPECT_EQ(DBGetLocalPort(entry, port, &size), c.result) << c.size;
    // Reported on failure as well as on success, so a caller can learn the needed size from a
    // refused call and try again.
    EXPECT_EQ(size, 6u) << "the size the name needs, with its zero";
    if (c.result == 1) {
      EXPECT_STREQ(port, "LPT3:");
    } else {
      EXPECT_NE(std::strlen(KestraLastError()), 0u);
      if (c.size > 0) {
        EXPECT_EQ(port[0], '\0');
      }
      // The byte just after the stated size still has its fill character. For size 0 that is the
      // very first byte of the buffer.
      EXPECT_EQ(port[c.size], '#') << "nothing written beyond the caller's size";
    }
  }
}

TEST(KestraPort, PortNamesBeyond31CharactersAndEmptyOnesAreRefused) {
  Sandbox sandbox;
  // 31 characters and the terminating zero fill exactly the 32 bytes that Port() offers.
  const std::string longest(31, 'P');
  const uint32_t entry = DBAddEntryEx("m", longest.c_str(), kClass);
  ASSERT_NE(entry, 0u) << KestraLastError();
  EXPECT_EQ(Port(entry), longest);
  EXPECT_EQ(DBAddEntryEx("m", (longest + "P").c_str(), kClass), 0u);
  EXPECT_NE(std::strlen(KestraLastError()), 0u);
  EXPECT_EQ(DBAddEntryEx("m", "", kClass), 0u);
  // Only the first entry is there: the refused calls left no half-made entry behind.
  EXPECT_EQ(KestraAdminList(nullptr, 0), 1);
}

// ---------------------------------------------------------------------------------------
// Names.

TEST(KestraName, NamesUpTo127CharactersAreKeptWholeAndLongerOnesRefused) {
  Sandbox sandbox;
  // 127 characters plus the zero make 128, the full name buffer, so this is the last length that
  // fits and 128 the first that does not.
  const std::string longest(127, 'M');
  const std::string tooLong(128, 'M');

  const uint32_t entry = DBAddEntryEx(longest.c_str(), "LPT1", kClass);
  ASSERT_NE(entry, 0u) << KestraLastError();
  // One byte longer than the library may use; the extra byte at index 128 acts as a guard against
  // an overrun.
  char name[KESTRA_NAME_LENGTH + 1];
  std::memset(name, 'x', sizeof(name));
  ASSERT_EQ(DBGetNameEx(entry, KESTRA_NAME_MODEL, name), 1);
  EXPECT_EQ(std::string(name), longest);
  EXPECT_EQ(name[127], '\0');
  EXPECT_EQ(name[128], 'x') << "written beyond the 128-character buffer";
  EXPECT_EQ(std::string(Find(entry).modelName), longest);

  EXPECT_EQ(DBAddEntryEx(tooLong.c_str(), "LPT1", kClass), 0u);
  EXPECT_NE(std::string(KestraLastError()).find("127"), std::string::npos) << KestraLastError();
  // The limit has to hold on each way in: both functions that add an entry and the setter.
  EXPECT_EQ(KestraAdminAdd("LPT1", tooLong.c_str(), kClass, 0x20), 0u);
  EXPECT_EQ(DBSetNameEx(entry, KESTRA_NAME_MODEL, tooLong.c_str()), 0);
  EXPECT_EQ(Name(entry, KESTRA_NAME_MODEL), longest) << "a refused name changes nothing";
  EXPECT_EQ(KestraAdminList(nullptr, 0), 1) << "a refused entry is not added";
}

TEST(KestraName, HostileTextIsStoredAndReadBackExactly) {
  Sandbox sandbox;
  // Quotes, comment marks, SQL parameter markers, printf formats and bytes that are not valid
  // UTF-8. The literal with the umlaut is split in two because a following "e" would otherwise be
  // read as part of the hexadecimal escape.
  const char* const texts[] = {
      "Robert'); DROP TABLE peripherals;--\"",
      "'; DELETE FROM names; SELECT '",
      "x' OR '1'='1",
      "?1 ?2 :name @v $x %s %n \\ \\0 ; --",
      "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xff\xfe raw bytes",
  };
  std::vector<uint32_t> entries;
  for (const char* text : texts) {
    entries.push_back(DBAddEntryEx(text, "LPT1'--", kClass));
    ASSERT_NE(entries.back(), 0u) << KestraLastError();
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(Name(entries[i], KESTRA_NAME_MODEL), texts[i]);
    EXPECT_EQ(Port(entries[i]), "LPT1'--");
    // And through the setter, onto another entry's name.
    const uint32_t other = entries[(i + 1) % entries.size()];
    // Kind 7 is separate from the model name, so the model checks in later rounds still hold for
    // an entry already written to here. The index wraps: the fifth text goes onto the first entry.
    ASSERT_EQ(DBSetNameEx(other, 7, texts[i]), 1) << KestraLastError();
    EXPECT_EQ(Name(other, 7), texts[i]);
  }
  EXPECT_EQ(DBGetCount(kClass), entries.size());
  // All entries share this port and the same connection type, so the oldest one is the answer.
  EXPECT_EQ(DBGetPeripheralByPort("lpt1'--"), entries.front());
  EXPECT_EQ(ModuleWalk(kClass), entries);
}

TEST(KestraName, EveryKindIsKeptApartAndAMissingKindFails) {
  Sandbox sandbox;
  const uint32_t entry = DBAddEntryEx("model", "LPT1", kClass);
  ASSERT_NE(entry, 0u);
  ASSERT_EQ(DBSetNameEx(entry, 1, "friendly"), 1);
  // The largest 32-bit kind shows that the whole unsigned range is kept and does not collide with
  // another kind.
  ASSERT_EQ(DBSetNameEx(entry, 0xFFFFFFFF, "last kind"), 1);
  EXPECT_EQ(Name(entry, KESTRA_NAME_MODEL), "model");
  EXPECT_EQ(Name(entry, 1), "friendly");
  EXPECT_EQ(Name(entry, 0xFFFFFFFF), "last kind");

  char name[KESTRA_NAME_LENGTH];
  std::memset(name, 'x', sizeof(name));
  // Kind 3 was not set for this entry. The call must fail, empty the buffer and name the kind,
  // rather than fall back to the model name.
  EXPECT_EQ(DBGetNameEx(entry, 3, name), 0);
  EXPECT_EQ(name[0], '\0');
  EXPECT_NE(std::string(KestraLastError()).find("kind 3"), std::string::npos);

  // An empty name is a stored value, not a missing one: Name() expects the read to succeed,
  // whereas the kind that was not set fails.
  ASSERT_EQ(DBSetNameEx(entry, KESTRA_NAME_MODEL, ""), 1);
  EXPECT_EQ(Name(entry, KESTRA_NAME_MODEL), "");
  EXPECT_STREQ(Find(entry).modelName, "");
}

// ---------------------------------------------------------------------------------------
// Setters and the admin calls.

TEST(KestraSetters, DeviceIdClassAndModelNameLandOnTheirEntryOnly) {
  Sandbox sandbox;
  const uint32_t entry = DBAddEntryEx("old model", "LPT2", kClass);
  const uint32_t other = DBAddEntryEx("other", "LPT3", kClass);
  ASSERT_TRUE(entry != 0 && other != 0);
  EXPECT_EQ(Find(entry).deviceId, 0u);
  EXPECT_EQ(Find(entry).deviceClass, 0u);

  // A new entry starts with device class 0, so it is set to 7 first; otherwise the later change to
  // 0 could do nothing and still pass.
  ASSERT_EQ(DBSetDeviceClass(entry, 7), 1);
  // The order of the offline recheck.
  ASSERT_EQ(DBSetDeviceID(entry, 255), 1);
  ASSERT_EQ(DBSetDeviceClass(entry, 0), 1);
  ASSERT_EQ(DBSetNameEx(entry, KESTRA_NAME_MODEL, "new model"), 1);
  EXPECT_STREQ(KestraLastError(), "");

  const KestraEntryInfo info = Find(entry);
  EXPECT_EQ(info.deviceId, 255u);
  EXPECT_EQ(info.deviceClass, 0u);
  EXPECT_STREQ(info.modelName, "new model");
  EXPECT_EQ(Name(entry, KESTRA_NAME_MODEL), "new model");
  EXPECT_EQ(info.connectionType, 0x20u);
  EXPECT_STREQ(info.portName, "LPT2");

  const KestraEntryInfo untouched = Find(other);
  EXPECT_EQ(untouched.deviceId, 0u);
  EXPECT_STREQ(untouched.modelName, "other");

  // The top value of the range must come back unsigned and whole.
  ASSERT_EQ(DBSetDeviceID(entry, 0xFFFFFFFF), 1);
  EXPECT_EQ(Find(entry).deviceId, 0xFFFFFFFFu);
}

TEST(KestraAdmin, ListRemoveAndHandlesThatAreNeverReused) {
  Sandbox sandbox;
  EXPECT_EQ(KestraAdminList(nullptr, 0), 0);
  const uint32_t a = KestraAdminAdd("LPT1", "a", kClass, 0x20);
  const uint32_t b = KestraAdminAdd("LPT2", "b", kOtherClass, 0x10);
  const uint32_t c = KestraAdminAdd("LPT3", "c", 0, 0);
  ASSERT_TRUE(a != 0 && b != 0 && c != 0);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  // A short array: the count of all, only `capacity` records written.
  KestraEntryInfo two[3];
  // The pattern makes an unwritten handle read as 0xABABABAB, which shows below that the third
  // record was not touched although the count returned is 3.
  std::memset(two, 0xAB, sizeof(two));
  EXPECT_EQ(KestraAdminList(two, 2), 3);
  EXPECT_EQ(two[0].entry, a);
  EXPECT_EQ(two[1].entry, b);
  EXPECT_EQ(two[1].classMask, kOtherClass);
  EXPECT_EQ(two[1].connectionType, 0x10u);
  EXPECT_STREQ(two[1].portName, "LPT2");
  EXPECT_STREQ(two[1].modelName, "b");
  EXPECT_EQ(two[2].entry, 0xABABABABu);

  // c is the highest handle when it is removed. That is the case that matters for reuse: numbering
  // by "highest present plus one" would give c's number to d, and a caller still holding c would
  // then reach the wrong entry.
  EXPECT_EQ(KestraAdminRemove(c), 1);
  EXPECT_EQ(KestraAdminRemove(c), 0);
  EXPECT_NE(std::strlen(KestraLastError()), 0u);
  // 0 serves as the answer for an unknown entry as well as a valid type, as with c itself while it
  // existed.
  EXPECT_EQ(DBGetConnectionTypeEx(c), 0u);
  char name[KESTRA_NAME_LENGTH];
  EXPECT_EQ(DBGetNameEx(c, KESTRA_NAME_MODEL, name), 0) << "names go with their entry";

  const uint32_t d = KestraAdminAdd("LPT3", "d", 0, 0);
  EXPECT_GT(d, c) << "the removed highest handle is not given again";
  const std::vector<KestraEntryInfo> all = List();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].entry, d);
}

// ---------------------------------------------------------------------------------------
// Bad input and failures.

TEST(KestraBadInput, UnknownEntriesFailWithAReason) {
  Sandbox sandbox;
  ASSERT_NE(DBAddEntryEx("m", "LPT1", kClass), 0u);
  // 0 is what failed calls return as a handle, 999999 was not given out, and 0xFFFFFFFF is the
  // upper end of the range.
  for (uint32_t entry : {0u, 999999u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(entry);
    // Starts with text in it so that the check after DBGetLocalPort proves the buffer was emptied
    // on failure, not merely left alone.
    char text[KESTRA_NAME_LENGTH] = "untouched";
    uint32_t size = 32;
    EXPECT_EQ(DBGetConnectionTypeEx(entry), 0u);
    EXPECT_NE(std::strlen(KestraLastError()), 0u);
    EXPECT_EQ(DBGetLocalPort(entry, text, &size), 0);
    EXPECT_STREQ(text, "");
    EXPECT_NE(std::strlen(KestraLastError()), 0u);
    EXPECT_EQ(DBGetNameEx(entry, KESTRA_NAME_MODEL, text), 0);
    EXPECT_NE(std::strlen(KestraLastError()), 0u);
    EXPECT_EQ(DBSetDeviceID(entry, 255), 0);
    EXPECT_NE(std::strlen(KestraLastError()), 0u);
    EXPECT_EQ(DBSetDeviceClass(entry, 0), 0);
    EXPECT_NE(std::strlen(KestraLastError()), 0u);
    EXPECT_EQ(DBSetNameEx(entry, KESTRA_NAME_MODEL, "x"), 0);
    EXPECT_NE(std::strlen(KestraLastError()), 0u);
    EXPECT_EQ(KestraAdminRemove(entry), 0);
    EXPECT_NE(std::strlen(KestraLastError()), 0u);
  }
  const std::vector<KestraEntryInfo> all = List();
  // A setter that created a missing row would pass most checks in the loop; the count exposes it.
  ASSERT_EQ(all.size(), 1u) << "no name or entry made for an unknown entry";
  EXPECT_STREQ(all[0].modelName, "m");
}

TEST(KestraBadInput, NullPointersFailWithAReason) {
  Sandbox sandbox;
  const uint32_t entry = DBAddEntryEx("m", "LPT1", kClass);
  ASSERT_NE(entry, 0u);
  char text[32];
  uint32_t size = sizeof(text);
  KestraEntryInfo info{};
  // The calls run while the array is being initialised, in the order written, and the loop
  // afterwards only reports them. The error text checked after the loop is therefore that of the
  // last call, KestraAdminList.
  const struct {
    const char* call;
    bool failed;
  } cases[] = {
      {"DBGetEntry", DBGetEntry(kClass, nullptr) == 0},
      {"DBGetLocalPort buffer", DBGetLocalPort(entry, nullptr, &size) == 0},
      {"DBGetLocalPort size", DBGetLocalPort(entry, text, nullptr) == 0},
      {"DBGetPeripheralByPort", DBGetPeripheralByPort(nullptr) == 0},
      {"DBGetNameEx", DBGetNameEx(entry, KESTRA_NAME_MODEL, nullptr) == 0},
      {"DBAddEntryEx model", DBAddEntryEx(nullptr, "LPT1", kClass) == 0},
      {"DBAddEntryEx port", DBAddEntryEx("m", nullptr, kClass) == 0},
      {"DBSetNameEx", DBSetNameEx(entry, KESTRA_NAME_MODEL, nullptr) == 0},
      {"KestraAdminAdd", KestraAdminAdd(nullptr, "m", kClass, 0) == 0},
      {"KestraAdminList", KestraAdminList(nullptr, 1) == -1},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.failed) << c.call;
  EXPECT_NE(std::strlen(KestraLastError()), 0u);
  EXPECT_EQ(KestraAdminList(&info, 1), 1) << KestraLastError();
  EXPECT_STREQ(KestraLastError(), "") << "a success clears the last error";
  EXPECT_EQ(Name(entry, KESTRA_NAME_MODEL), "m");
}

TEST(KestraFailure, NoDatabasePossibleFailsEveryCall) {
  // Two ways in which no file can be opened: the parent directory is absent, or the path itself is
  // a directory.
  Sandbox sandbox;
  const std::string missingDirectory = sandbox.Directory() + "/absent/peripherals.db";
  const std::string directory = sandbox.Directory() + "/a-directory";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  for (const std::string& path : {missingDirectory, directory}) {
    SCOPED_TRACE(path);
    ScopedVariable database("TAVMUX_PERIPHERAL_DB", path.c_str());
    // Not 0, so DBGetEntry is tried here as if in the middle of a walk.
    uint32_t cursor = 5;
    char text[KESTRA_NAME_LENGTH];
    uint32_t size = 32;
    EXPECT_EQ(DBGetCount(kClass), 0u);
    EXPECT_NE(std::string(KestraLastError()).find(path), std::string::npos) << KestraLastError();
    EXPECT_EQ(DBGetEntry(kClass, &cursor), 0u);
    EXPECT_EQ(DBAddEntryEx("m", "LPT1", kClass), 0u);
    EXPECT_NE(std::strlen(KestraLastError()), 0u);
    EXPECT_EQ(DBGetLocalPort(1, text, &size), 0);
    EXPECT_EQ(DBGetNameEx(1, KESTRA_NAME_MODEL, text), 0);
    EXPECT_EQ(DBGetPeripheralByPort("LPT1"), 0u);
    EXPECT_EQ(DBSetNameEx(1, KESTRA_NAME_MODEL, "m"), 0);
    // The list reports failure as -1 because 0 is its proper answer for an empty database.
    EXPECT_EQ(KestraAdminList(nullptr, 0), -1);
    EXPECT_NE(std::strlen(KestraLastError()), 0u);
  }
  struct stat status {};
  EXPECT_NE(stat((sandbox.Directory() + "/absent").c_str(), &status), 0)
      << "no directory made for a path the user chose";
}

TEST(KestraFailure, ACorruptFileIsReportedAndLeftAsItIs) {
  Sandbox sandbox;
  // Two blocks of 4096 bytes without the header that SQLite files begin with, so the file cannot
  // be taken for an empty or new database.
  const std::string junk(8192, 'J');
  {
    // The inner block closes the stream, which flushes the junk to disk before the library opens
    // the file.
    std::ofstream out(sandbox.DatabasePath(), std::ios::binary);
    out << junk;
  }
  EXPECT_EQ(DBGetCount(kClass), 0u);
  EXPECT_NE(std::strlen(KestraLastError()), 0u);
  EXPECT_EQ(DBAddEntryEx("m", "LPT1", kClass), 0u);
  EXPECT_NE(std::strlen(KestraLastError()), 0u);
  EXPECT_EQ(KestraAdminList(nullptr, 0), -1);
  std::ifstream in(sandbox.DatabasePath(), std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A library that recreated or repaired the file would destroy what a user might still recover,
  // so every byte must be the same.
  EXPECT_EQ(after, junk);
}

// ---------------------------------------------------------------------------------------
// Where the file is, and several users of it.

TEST(KestraFile, DefaultFileUnderTheDataDirectoryIsPrivate) {
  Sandbox sandbox;
  const std::string dataHome = sandbox.Directory() + "/data";
  const std::string home = sandbox.Directory() + "/home";
  // With the variable unset the library falls back to the data directory, which the cases below
  // steer through XDG_DATA_HOME and HOME.
  ScopedVariable noDatabase("TAVMUX_PERIPHERAL_DB", nullptr);
  ScopedVariable homeVariable("HOME", home.c_str());
  const struct {
    const char* xdgDataHome;
    std::string directory;
  } cases[] = {{dataHome.c_str(), dataHome + "/tavmux"},
               {nullptr, home + "/.local/share/tavmux"},
               {"relative/ignored", home + "/.local/share/tavmux"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    // Lives for one round, so each case starts from the same environment. The relative path must
    // be ignored, as the XDG base directory rules demand, and give the same place as no value.
    ScopedVariable xdg("XDG_DATA_HOME", c.xdgDataHome);
    const uint32_t entry = DBAddEntryEx("m", "LPT1", kClass);
    ASSERT_NE(entry, 0u) << KestraLastError();
    struct stat status {};
    ASSERT_EQ(stat(c.directory.c_str(), &status), 0);
    // Neither directory was made by the test, so the mode is the library's own doing: access for
    // the owner only, and for the file below likewise without the execute bit.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((c.directory + "/peripherals.db").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(Find(entry).entry, entry);
  }
  // Needed because the loop's own setting has ended; unset, it selects the file under HOME, to
  // which the second and third case added one entry each.
  ScopedVariable noXdg("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(DBGetCount(kClass), 2u) << "the last two cases share one file";
}

TEST(KestraFile, ChangingTheVariableSwitchesFiles) {
  Sandbox sandbox;
  const std::string first = sandbox.Directory() + "/first.db";
  const std::string second = sandbox.Directory() + "/second.db";
  // Declared outside the blocks because the handle is used again after the switch back to the
  // first file.
  uint32_t entry = 0;
  {
    ScopedVariable database("TAVMUX_PERIPHERAL_DB", first.c_str());
    entry = DBAddEntryEx("first", "LPT1", kClass);
    ASSERT_NE(entry, 0u);
  }
  {
    ScopedVariable database("TAVMUX_PERIPHERAL_DB", second.c_str());
    // The library must look at the variable again on later calls; a connection kept from the first
    // file would give 1 here.
    EXPECT_EQ(DBGetCount(kClass), 0u);
    EXPECT_EQ(DBGetPeripheralByPort("LPT1"), 0u);
  }
  // Back on the first file, the handle obtained before the switch must still lead to its entry.
  ScopedVariable database("TAVMUX_PERIPHERAL_DB", first.c_str());
  EXPECT_EQ(DBGetCount(kClass), 1u);
  EXPECT_EQ(Name(entry, KESTRA_NAME_MODEL), "first");
}

TEST(KestraFile, AFileRemovedAndMadeAgainIsOpenedAgain) {
  Sandbox sandbox;
  ASSERT_NE(DBAddEntryEx("gone", "LPT1", kClass), 0u);
  // SQLite keeps a write-ahead log and its shared-memory index beside the database under these
  // suffixes. They go too, so that nothing of the old content is left at the path; a file that
  // does not exist is no problem, so the results are not looked at.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    unlink((sandbox.DatabasePath() + suffix).c_str());
  }
  // On a POSIX system an unlinked file stays usable through an open descriptor, so a kept
  // connection would still count 1. The 0 shows that the library noticed the change.
  EXPECT_EQ(DBGetCount(kClass), 0u);
  EXPECT_STREQ(KestraLastError(), "");
  ASSERT_NE(DBAddEntryEx("new", "LPT2", kClass), 0u);
  struct stat status {};
  EXPECT_EQ(stat(sandbox.DatabasePath().c_str(), &status), 0);
  EXPECT_EQ(List().size(), 1u);
}

TEST(KestraConcurrency, TwoProcessesAddingAtOnceLoseNothing) {
  Sandbox sandbox;
  constexpr int kEach = 200;
  const std::string adder = tavmux::test::BuiltProgram("tests/kestra/kestra_adder");
  tavmux::test::Child first = tavmux::test::Spawn({adder, "first", std::to_string(kEach)});
  // Both children are started before either is waited for, so that their writes can overlap.
  tavmux::test::Child second = tavmux::test::Spawn({adder, "second", std::to_string(kEach)});
  // The program prints "failed" and the reason if an entry cannot be added, so a mismatch here
  // shows the cause, such as a locked database.
  EXPECT_EQ(tavmux::test::ReadLine(first, 60000), "done");
  EXPECT_EQ(tavmux::test::ReadLine(second, 60000), "done");
  EXPECT_EQ(tavmux::test::WaitExit(first, 10000), 0);
  EXPECT_EQ(tavmux::test::WaitExit(second, 10000), 0);

  const std::vector<KestraEntryInfo> all = List();
  ASSERT_EQ(all.size(), 2u * kEach);
  // Sets drop duplicates: 400 different handles from 400 records prove that no handle was given to
  // both processes.
  std::set<uint32_t> handles;
  std::set<std::string> models;
  for (const KestraEntryInfo& info : all) {
    handles.insert(info.entry);
    models.insert(info.modelName);
    EXPECT_EQ(info.connectionType, 0x20u);
  }
  EXPECT_EQ(handles.size(), 2u * kEach);
  EXPECT_EQ(handles.count(0), 0u);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(models.count("first-" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(models.count("second-" + std::to_string(i)), 1u) << i;
  }
  // The 400 entries stay below the limit of 1000 at which ModuleWalk stops, so the full count is
  // reachable; raising kEach to 500 or more would hit it.
  EXPECT_EQ(ModuleWalk(kClass).size(), 2u * kEach);
}

TEST(KestraConcurrency, ThreadsOfOneProcessEachUseTheFile) {
  Sandbox sandbox;
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only to its own index, so no lock is
  // needed and no element moves.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::string> reasons(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures, &reasons] {
      for (int i = 0; i < kEach; ++i) {
        const std::string model = "t" + std::to_string(t) + "-" + std::to_string(i);
        const uint32_t entry = DBAddEntryEx(model.c_str(), "LPT2", kClass);
        char name[KESTRA_NAME_LENGTH];
        // The order of the conditions matters: name has no content of its own and is compared only
        // after DBGetNameEx has succeeded.
        if (entry == 0 || DBGetNameEx(entry, KESTRA_NAME_MODEL, name) != 1 || model != name) {
          ++failures[t];
          // Taken inside the thread, right after the failing call. A later failure overwrites it,
          // so the message shows the last reason, and it is empty if the call succeeded but
          // returned the wrong name.
          reasons[t] = KestraLastError();
        }
      }
    });
  }
  // Joining first makes the results of all threads visible to the checks below and ends all
  // writing before the final count of 4 times 50, or 200.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t << ": " << reasons[t];
  EXPECT_EQ(DBGetCount(kClass), static_cast<uint32_t>(kThreads * kEach));
}

}  // namespace
