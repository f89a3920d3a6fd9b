// The device ID: the parse of the text, the check of the escape's answer, and the query
// against a port whose escape answer a test sets.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "applet/applet.h"
#include "imports/port_io.h"

namespace tavmux::test {
namespace {

// Checks the device ID in three layers: the parser that turns text into a model and a flag, the
// check that decides whether an escape's answer may be parsed at all, and the query that fetches
// the answer through the port table. The first two run from case tables, and the last uses a fake
// escape that shares one global record with the tests. Outputs mostly start with junk values, so a
// path that forgets to write them is noticed.
struct ParseCase {
  const char* name;
  std::string text;
  std::string model;
  uint32_t mlc;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ModelAndFlag) {
  const ParseCase& c = GetParam();
  char model[kModelNameSize];
  // The filler leaves no terminator in the array, and 7 is neither flag value, so the parser has
  // to write both outputs even for an empty text.
  std::memset(model, 'x', sizeof(model));
  uint32_t mlc = 7;
  ParseDeviceId(c.text.c_str(), model, &mlc);
  EXPECT_EQ(std::string(model), c.model);
  EXPECT_EQ(mlc, c.mlc);
}

// As long as the longest model that is kept, so the delimiter after it falls just past the cut. It
// lacks the product word, hence a flag of 0.
const std::string k127(127, 'T');

// The flag needs both MLC in the command set and the product word in the model. COMMAND SET is
// preferred to CMD and MODEL to MDL, wherever they stand in the text. Values are cut to 127
// characters before the search: after 124 filler characters MLC takes places 125 to 127 and
// counts, after 127 it is cut off and does not.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    ::testing::Values(
        ParseCase{"MlcTrelmark", "MFG:X;CMD:PCL,PJL,MLC;MDL:Trelmark 5;DES:Y;", "Trelmark 5", 1},
        ParseCase{"OtherModel", "MFG:X;CMD:PCL,PJL,MLC;MDL:Other 5;DES:Y;", "Other 5", 0},
        ParseCase{"CommandSetFirstInText", "COMMAND SET:MLC;CMD:PCL;MDL:Trelmark 5;", "Trelmark 5", 1},
        ParseCase{"CommandSetLaterInText", "CMD:PCL;COMMAND SET:MLC;MDL:Trelmark 5;", "Trelmark 5", 1},
        ParseCase{"CmdOnlyWithoutMlc", "CMD:PCL;COMMANDS:MLC;MDL:Trelmark 5;", "Trelmark 5", 0},
        ParseCase{"ModelKeyBeforeMdl", "CMD:MLC;MDL:Trelmark 1;MODEL:Trelmark 2;", "Trelmark 2", 1},
        ParseCase{"SpacesAfterColonAndComma", "CMD:MLC;MDL:   Trelmark 4 Plus,extra;",
                  "Trelmark 4 Plus", 1},
        ParseCase{"EveryByteOfTheSpaceClass", "CMD:\t\n\v\f\r MLC;MDL:\t\n\v\f\r Trelmark;",
                  "Trelmark", 1},
        ParseCase{"HighByteIsNoSpace", "CMD:MLC;MDL:\xA0Trelmark 5;", "\xA0Trelmark 5", 1},
        ParseCase{"HighBytesKept", "CMD:MLC;MDL:Trelmark \xC3\xA9\xFF;", "Trelmark \xC3\xA9\xFF", 1},
        ParseCase{"EmptyCommandSetRunsOn", "CMD:;MDL:Trelmark 5;", "Trelmark 5", 0},
        ParseCase{"MlcxCounts", "CMD:PCL,MLCX;MDL:Trelmark;", "Trelmark", 1},
        ParseCase{"XmlcCounts", "CMD:XMLC;MDL:Trelmark;", "Trelmark", 1},
        ParseCase{"LowerCaseMlcDoesNot", "CMD:mlc;MDL:Trelmark;", "Trelmark", 0},
        ParseCase{"LowerCaseKeysAreNoKeys", "cmd:MLC;mdl:Trelmark;", "", 0},
        ParseCase{"NoColonAfterCmd", "CMD MLC", "", 0},
        ParseCase{"ColonOfALaterKey", "CMD;MLC;MDL:Trelmark;", "Trelmark", 0},
        ParseCase{"NoModelKeepsFlag", "CMD:MLC;", "", 1},
        ParseCase{"ProductWordIsCaseSensitive", "CMD:MLC;MDL:trelmark 5;", "trelmark 5", 0},
        ParseCase{"ProductWordAnywhere", "CMD:MLC;MDL:NewTrelmarkX;", "NewTrelmarkX", 1},
        ParseCase{"LeadingDelimitersStay", "CMD:MLC;MDL:;,Trelmark;x", ";,Trelmark", 1},
        ParseCase{"OnlyDelimitersStayWhole", "CMD:MLC;MDL:;;,", ";;,", 0},
        ParseCase{"ModelWithoutEnd", "CMD:MLC;MDL:Trelmark 9", "Trelmark 9", 1},
        ParseCase{"ModelCutTo127", "CMD:MLC;MDL:Trelmark" + std::string(200, 'x') + ";",
                  "Trelmark" + std::string(119, 'x'), 1},
        ParseCase{"CutBeforeDelimiter", "CMD:MLC;MDL:" + k127 + ";", k127, 0},
        ParseCase{"CommandSetCutTo127",
                  "CMD:" + std::string(127, 'P') + "MLC;MDL:Trelmark;", "Trelmark", 0},
        ParseCase{"CommandSetMlcAtTheEdge",
                  "CMD:" + std::string(124, 'P') + "MLC;MDL:Trelmark;", "Trelmark", 1},
        ParseCase{"Empty", "", "", 0}),
    [](const auto& param) { return std::string(param.param.name); });

// The answer check: a length prefix not below the count, more than 2 bytes, a call that
// succeeded.
struct AnswerCase {
  const char* name;
  int32_t callResult;
  // The number of bytes the escape claims to have delivered, the two prefix bytes included.
  uint32_t count;
  uint16_t prefix;
  int32_t found;
};

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, UsedOrNot) {
  const AnswerCase& c = GetParam();
  unsigned char answer[kDeviceIdAnswerSize];
  std::memset(answer, 'x', sizeof(answer));
  // The prefix is stored high byte first: 0x0180 becomes 1 and 0x80, or 384, which is not below a
  // count of 255.
  answer[0] = static_cast<unsigned char>(c.prefix >> 8);
  answer[1] = static_cast<unsigned char>(c.prefix);
  const char text[] = "CMD:MLC;MDL:Trelmark 5;";
  // The text's own terminator is left out, so the filler follows it directly. With a count of 40
  // the text ends at byte 24, filler runs to byte 39, and the checked function puts its zero at
  // byte 40.
  std::memcpy(answer + 2, text, sizeof(text) - 1);
  char model[kModelNameSize] = "stale";
  uint32_t mlc = 9;
  EXPECT_EQ(UseDeviceIdAnswer(c.callResult, c.count, answer, model, &mlc), c.found);
  if (c.found == 1) {
    // The text runs to the zero byte stored at the count, so the filler after the model
    // key's value is cut by the delimiter and nothing past the count is read.
    EXPECT_STREQ(model, "Trelmark 5");
    EXPECT_EQ(mlc, 1u);
    // Keeps the index inside the array whatever count a case gives.
    if (c.count < kDeviceIdAnswerSize) {
      EXPECT_EQ(answer[c.count], 0);
    }
  } else {
    // A refused answer must clear both outputs; the old model and flag may not survive.
    EXPECT_STREQ(model, "");
    EXPECT_EQ(mlc, 0u);
  }
}

// With a count of 40 a prefix of 40 is accepted and 39 is not. A count of 256 is refused although
// its prefix is large enough, because it exceeds the 255 bytes asked for. Two bytes are the bare
// prefix without text.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(AnswerCase{"PrefixLongerThanDelivered", 1, 255, 0x0180, 1},
                      AnswerCase{"PrefixEqualsCount", 1, 40, 40, 1},
                      AnswerCase{"PrefixBelowCount", 1, 40, 10, 0},
                      AnswerCase{"PrefixOneBelowCount", 1, 40, 39, 0},
                      AnswerCase{"CallFailed", 0, 40, 40, 0},
                      AnswerCase{"NothingDelivered", 1, 0, 0x100, 0},
                      AnswerCase{"OneByte", 1, 1, 0x100, 0},
                      AnswerCase{"TwoBytes", 1, 2, 0x100, 0},
                      AnswerCase{"CountAboveRequest", 1, 256, 0xFFFF, 0},
                      AnswerCase{"CountFarAboveRequest", 1, 0xFFFFFFFFu, 0xFFFF, 0}),
    [](const auto& param) { return std::string(param.param.name); });

// The smallest answer that passes the check: prefix 3 equals the count. Its single character holds
// no key, so the result is still 0.
TEST(DeviceIdAnswer, ThreeBytesParseTheirOneCharacter) {
  unsigned char answer[kDeviceIdAnswerSize] = {0, 3, 'M'};
  char model[kModelNameSize];
  uint32_t mlc = 5;
  EXPECT_EQ(UseDeviceIdAnswer(1, 3, answer, model, &mlc), 0);
  EXPECT_EQ(answer[3], 0);
  EXPECT_STREQ(model, "");
  EXPECT_EQ(mlc, 0u);
}

TEST(DeviceIdAnswer, ModelCutAtTheDeliveredCount) {
  // The text goes on in the buffer, but only `count` bytes were delivered.
  unsigned char answer[kDeviceIdAnswerSize] = {};
  // The literal is split because the C of CMD is a hex digit and would be read as part of the
  // escape before it. The prefix is 0x0100, or 256.
  const char text[] = "\x01\x00" "CMD:MLC;MDL:Trelmark LongName;";
  std::memcpy(answer, text, sizeof(text) - 1);
  // 2 prefix bytes and 20 characters give 22. Byte 22 is the space before LongName, so the zero
  // stored there ends the model at Trelmark.
  const uint32_t count = 2 + static_cast<uint32_t>(std::strlen("CMD:MLC;MDL:Trelmark"));
  char model[kModelNameSize];
  uint32_t mlc = 0;
  EXPECT_EQ(UseDeviceIdAnswer(1, count, answer, model, &mlc), 1);
  EXPECT_STREQ(model, "Trelmark");
  EXPECT_EQ(mlc, 1u);
}

// QueryDeviceId through the port table: what it asks the library and what it makes of the
// answer.
struct Escape {
  int32_t result = 1;
  // The whole answer as the port would deliver it, prefix included.
  std::vector<unsigned char> bytes;
  int32_t port = 0;
  uint32_t function = 0;
  uint32_t countAsked = 0;
  int calls = 0;
};
Escape escape;

// Saves the count asked for before overwriting it with the count delivered. It copies the bytes
// without looking at the room available, so a test must not set more than the caller's buffer
// holds.
int32_t FakeEscape(int32_t port, uint32_t function, void* in, void* out) {
  ++escape.calls;
  escape.port = port;
  escape.function = function;
  auto* count = static_cast<uint32_t*>(in);
  escape.countAsked = *count;
  std::memcpy(out, escape.bytes.data(), escape.bytes.size());
  *count = static_cast<uint32_t>(escape.bytes.size());
  return escape.result;
}

// The null entries mean that the query may use nothing but the escape; the port must already be
// open.
const PortIo kEscapeOnly = {nullptr, nullptr, nullptr, nullptr, FakeEscape, nullptr, nullptr};

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    escape = Escape{};
    SetPortIo(&kEscapeOnly);
  }
  // Takes the fake out again, so that later tests do not reach it.
  void TearDown() override { SetPortIo(nullptr); }
  // The prefix counts itself: the 8 characters of CMD:MLC; give 10, stored as 0 and 10.
  // extraPrefix makes it claim more than is delivered.
  static void Answer(const std::string& text, int extraPrefix = 0) {
    const auto length = static_cast<uint16_t>(text.size() + 2 + extraPrefix);
    escape.bytes = {static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    escape.bytes.insert(escape.bytes.end(), text.begin(), text.end());
  }
};

TEST_F(QueryTest, AsksFor255BytesWithEscape18) {
  Answer("MFG:X;CMD:PCL,MLC;MDL:Trelmark 5;");
  char model[kModelNameSize];
  uint32_t mlc = 0;
  EXPECT_EQ(QueryDeviceId(42, model, &mlc), 1);
  EXPECT_EQ(escape.calls, 1);
  EXPECT_EQ(escape.port, 42);
  EXPECT_EQ(escape.function, 18u);
  EXPECT_EQ(escape.countAsked, 255u);
  EXPECT_STREQ(model, "Trelmark 5");
  EXPECT_EQ(mlc, 1u);
}

TEST_F(QueryTest, FullAnswerOf255BytesWithALongerPrefix) {
  std::string text = "CMD:MLC;MDL:Trelmark ";
  // The text so far has 21 characters, so 232 are added to reach 253, and the prefix makes 255.
  // The prefix value is 255 + 128 = 383. The model has no delimiter and 241 characters, which are
  // cut to 127.
  text += std::string(253 - text.size(), 'z');
  Answer(text, 0x80);
  ASSERT_EQ(escape.bytes.size(), 255u);
  char model[kModelNameSize];
  uint32_t mlc = 0;
  EXPECT_EQ(QueryDeviceId(1, model, &mlc), 1);
  EXPECT_EQ(std::strlen(model), 127u);
  EXPECT_EQ(mlc, 1u);
}

// The return value speaks of the model alone, so a 0 does not mean that the flag was cleared.
TEST_F(QueryTest, NoModelGivesZeroButKeepsTheFlag) {
  Answer("CMD:MLC;");
  char model[kModelNameSize] = "old";
  uint32_t mlc = 0;
  EXPECT_EQ(QueryDeviceId(1, model, &mlc), 0);
  EXPECT_STREQ(model, "");
  EXPECT_EQ(mlc, 1u);
}

TEST_F(QueryTest, FailedEscapeWritesEmptyOutputs) {
  Answer("CMD:MLC;MDL:Trelmark 5;");
  // The bytes are a good answer; the failed call alone must make the query discard them.
  escape.result = 0;
  char model[kModelNameSize] = "old";
  uint32_t mlc = 1;
  EXPECT_EQ(QueryDeviceId(1, model, &mlc), 0);
  EXPECT_STREQ(model, "");
  EXPECT_EQ(mlc, 0u);
}

}  // namespace
}  // namespace tavmux::test
