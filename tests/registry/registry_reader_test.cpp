// The registry file reader: what a regedit text file yields through RegistryOpenKey,
// RegistryOpenSubKey and RegistryQueryValue.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "counting_open.h"
#include "support/sandbox.h"

namespace tavmux {
namespace {

using platform::Error;
using platform::RegistryKey;
using std::string_literals::operator""s;

constexpr const char* kV4 = "REGEDIT4\r\n\r\n";
constexpr const char* kV5 = "Windows Registry Editor Version 5.00\r\n\r\n";
constexpr const char* kKeyPath = "HKEY_LOCAL_MACHINE\\Software\\Acme\\Tool";

// What one lookup found: whether the key opened, and the value's result, type and bytes.
struct Lookup {
  // The defaults describe a key that did not open, which lets Query return the object untouched in
  // that case.
  bool keyFound = false;
  Error error = Error::NotFound;
  uint32_t type = 0;
  std::string data;
};

// Opens the key, asks for one value and closes the key again, so that outside a batch each call
// sees the file as it is at that moment. A value of more than 256 bytes would come back as an
// error with empty data, not cut short.
Lookup Query(const std::string& keyPath, const std::string& valueName) {
  Lookup found;
  RegistryKey* key = platform::RegistryOpenKey(keyPath);
  if (key == nullptr) return found;
  found.keyFound = true;
  char buffer[256];
  uint32_t size = sizeof(buffer);
  found.error = platform::RegistryQueryValue(key, valueName, &found.type, buffer, &size);
  // On success size holds the number of bytes copied. Assigning by length keeps NUL bytes inside
  // and at the end of the data, which the expected values include.
  if (found.error == Error::None) found.data.assign(buffer, size);
  platform::RegistryCloseKey(key);
  return found;
}

// The least significant byte comes first, whatever the byte order of the machine: 300 is 0x12c and
// becomes 2c 01 00 00.
std::string Dword(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// Writes the byte order mark FF FE, then every character as its own byte followed by a zero byte.
// That is correct UTF-16 for ASCII input only; a byte above 0x7F would turn into a different
// character.
std::string Utf16Le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// One file and one lookup in it. When keyFound is false the three fields after it are not
// compared, and when error is not None the type and data are not compared either.
struct ReaderCase {
  const char* name;
  std::string file;
  std::string keyPath;
  std::string valueName;
  bool keyFound;
  Error error;
  uint32_t type;
  std::string data;
};

// GoogleTest finds this overload by the argument's type and prints the row's name in place of a
// dump of the object's bytes.
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

const std::string kSection = "[HKEY_LOCAL_MACHINE\\Software\\Acme\\Tool]\r\n";

// Each row builds a complete file. Expected data with NUL bytes needs the s suffix: "A\0\0\0"s is
// four bytes, while the plain literal would stop after the A. Strings are expected with one
// terminating NUL, so "ab" is read back as three bytes and an empty string as one.
std::vector<ReaderCase> ReaderCases() {
  const std::string v4 = kV4;
  const std::string v5 = kV5;
  // Several rows ask for a neighbour of the line they are about. With ten bad values between A and
  // B, reading B as 2 shows that the reader picks up again after each of them, including those
  // with an open quote. In LaterDefinitionWins "V" and "v" are one value, so the second line
  // replaces the type as well as the data: a dword becomes the single byte aa.
  return {
      {"Dword", v4 + kSection + "\"Count\"=dword:0000012c\r\n", kKeyPath, "Count", true, Error::None,
       platform::kRegDword, Dword(300)},
      {"DwordShortDigits", v5 + kSection + "\"Count\"=dword:7\r\n", kKeyPath, "Count", true,
       Error::None, platform::kRegDword, Dword(7)},
      {"DwordUpperCaseHex", v5 + kSection + "\"Count\"=DWORD:DEADBEEF\r\n", kKeyPath, "Count", true,
       Error::None, platform::kRegDword, Dword(0xDEADBEEF)},
      {"VersionFiveHeader", v5 + kSection + "\"Count\"=dword:00000001\n", kKeyPath, "Count", true,
       Error::None, platform::kRegDword, Dword(1)},
      {"Binary", v4 + kSection + "\"Blob\"=hex:00,7f,80,ff\r\n", kKeyPath, "Blob", true, Error::None,
       platform::kRegBinary, "\x00\x7f\x80\xff"s},
      {"BinaryEmpty", v4 + kSection + "\"Blob\"=hex:\r\n", kKeyPath, "Blob", true, Error::None,
       platform::kRegBinary, ""},
      {"BinaryContinued",
       v5 + kSection + "\"Blob\"=hex:01,02,\\\r\n  03,04,\\\r\n  05\r\n\"After\"=dword:00000009\r\n",
       kKeyPath, "Blob", true, Error::None, platform::kRegBinary, "\x01\x02\x03\x04\x05"},
      {"ContinuationEndsTheValue",
       v5 + kSection + "\"Blob\"=hex:01,02,\\\r\n  03\r\n\"After\"=dword:00000009\r\n", kKeyPath,
       "After", true, Error::None, platform::kRegDword, Dword(9)},
      {"TypedHex", v5 + kSection + "\"Path\"=hex(2):41,00,00,00\r\n", kKeyPath, "Path", true,
       Error::None, 2, "A\0\0\0"s},
      {"TypedHexTwoDigitType", v5 + kSection + "\"Big\"=hex(b):01,00,00,00,00,00,00,00\r\n",
       kKeyPath, "Big", true, Error::None, 0xb, "\x01\0\0\0\0\0\0\0"s},
      {"String", v4 + kSection + "\"Name\"=\"Hello world\"\r\n", kKeyPath, "Name", true, Error::None,
       platform::kRegString, "Hello world\0"s},
      {"StringEscapes", v4 + kSection + "\"Name\"=\"C:\\\\dir \\\"q\\\"\"\r\n", kKeyPath, "Name",
       true, Error::None, platform::kRegString, "C:\\dir \"q\"\0"s},
      {"QuotedNameWithEscapes", v4 + kSection + "\"a\\\"b\\\\c\"=dword:00000002\r\n", kKeyPath,
       "a\"b\\c", true, Error::None, platform::kRegDword, Dword(2)},
      {"EmptyString", v4 + kSection + "\"Name\"=\"\"\r\n", kKeyPath, "Name", true, Error::None,
       platform::kRegString, "\0"s},
      {"DefaultValue", v4 + kSection + "@=\"dflt\"\r\n", kKeyPath, "", true, Error::None,
       platform::kRegString, "dflt\0"s},
      {"DefaultValueByEmptyName", v4 + kSection + "\"\"=\"dflt\"\r\n", kKeyPath, "", true, Error::None,
       platform::kRegString, "dflt\0"s},
      {"BlanksAroundEquals", v4 + kSection + "\"Count\" = dword:00000003 \r\n", kKeyPath, "Count",
       true, Error::None, platform::kRegDword, Dword(3)},
      {"ValueNameIgnoresCase", v4 + kSection + "\"PacketTimeout\"=dword:00001f40\r\n", kKeyPath,
       "PACKETTIMEOUT", true, Error::None, platform::kRegDword, Dword(8000)},
      {"KeyPathIgnoresCase", v4 + "[hkey_local_machine\\SOFTWARE\\acme\\TOOL]\r\n\"V\"=dword:1\r\n",
       kKeyPath, "V", true, Error::None, platform::kRegDword, Dword(1)},
      {"RootAbbreviation", v4 + "[HKLM\\Software\\Acme\\Tool]\r\n\"V\"=dword:00000004\r\n", kKeyPath,
       "V", true, Error::None, platform::kRegDword, Dword(4)},
      {"AbbreviationWhenOpening", v4 + kSection + "\"V\"=dword:00000004\r\n",
       "HKLM\\Software\\Acme\\Tool", "V", true, Error::None, platform::kRegDword, Dword(4)},
      {"LaterDefinitionWins",
       v4 + kSection + "\"V\"=dword:00000001\r\n\"v\"=hex:aa\r\n", kKeyPath, "V", true, Error::None,
       platform::kRegBinary, "\xaa"},
      {"SectionRepeatedMerges",
       v4 + kSection + "\"A\"=dword:00000001\r\n[HKLM\\Other]\r\n" + kSection +
           "\"B\"=dword:00000002\r\n",
       kKeyPath, "A", true, Error::None, platform::kRegDword, Dword(1)},
      {"ValueDeleted", v4 + kSection + "\"V\"=dword:00000001\r\n\"V\"=-\r\n", kKeyPath, "V", true,
       Error::NotFound, 0, ""},
      {"ValueDeletedThenRedefined",
       v4 + kSection + "\"V\"=dword:00000001\r\n\"V\"=-\r\n\"V\"=dword:00000002\r\n", kKeyPath, "V",
       true, Error::None, platform::kRegDword, Dword(2)},
      {"KeyDeleted", v4 + kSection + "\"V\"=dword:00000001\r\n[-HKEY_LOCAL_MACHINE\\Software\\Acme]\r\n",
       kKeyPath, "V", false, Error::NotFound, 0, ""},
      {"KeyDeletedThenRecreatedIsEmpty",
       v4 + kSection + "\"V\"=dword:00000001\r\n[-HKLM\\Software\\Acme\\Tool]\r\n" + kSection +
           "\"W\"=dword:00000002\r\n",
       kKeyPath, "V", true, Error::NotFound, 0, ""},
      {"ParentExistsWithChild", v4 + kSection + "\"V\"=dword:00000001\r\n",
       "HKEY_LOCAL_MACHINE\\Software\\Acme", "V", true, Error::NotFound, 0, ""},
      {"OtherKeyNotFound", v4 + kSection + "\"V\"=dword:00000001\r\n",
       "HKEY_LOCAL_MACHINE\\Software\\Acme\\Tools", "V", false, Error::NotFound, 0, ""},
      {"CommentIsNoValue", v4 + kSection + ";\"V\"=dword:00000001\r\n  ; indented comment\r\n",
       kKeyPath, "V", true, Error::NotFound, 0, ""},
      {"CommentDoesNotContinue",
       v4 + kSection + "; a comment ending in a backslash \\\r\n\"V\"=dword:00000005\r\n", kKeyPath,
       "V", true, Error::None, platform::kRegDword, Dword(5)},
      {"MalformedLinesAmongGoodOnes",
       v4 + kSection +
           "\"A\"=dword:00000001\r\n"
           "\"Bad1\"=dword:xyz\r\n"
           "\"Bad2\"=dword:123456789\r\n"
           "\"Bad3\"=hex:1,2g\r\n"
           "\"Bad4\"=hex:100\r\n"
           "\"Bad5\"=\"unterminated\r\n"
           "\"Bad6\"=\"bad escape \\n\"\r\n"
           "\"Bad7\"=\"trailing\" junk\r\n"
           "\"Bad8\"=qword:1\r\n"
           "\"Bad9\"=hex(zz):01\r\n"
           "\"Bad10\"\r\n"
           "just some words\r\n"
           "\"Unterminated=dword:00000001\r\n"
           "\"B\"=dword:00000002\r\n",
       kKeyPath, "B", true, Error::None, platform::kRegDword, Dword(2)},
      {"MalformedDwordIsMissing", v4 + kSection + "\"V\"=dword:12345678Z\r\n", kKeyPath, "V", true,
       Error::NotFound, 0, ""},
      {"MalformedDoesNotReplaceEarlier",
       v4 + kSection + "\"V\"=dword:00000001\r\n\"V\"=dword:nothex\r\n", kKeyPath, "V", true,
       Error::None, platform::kRegDword, Dword(1)},
      {"ValueBeforeAnySectionIgnored", v4 + "\"V\"=dword:00000001\r\n" + kSection, kKeyPath, "V",
       true, Error::NotFound, 0, ""},
      {"ValuesUnderBadSectionGoNowhere",
       v4 + kSection + "\"A\"=dword:00000001\r\n[HKEY_NOWHERE\\Software\\Acme\\Tool]\r\n"
                       "\"V\"=dword:00000001\r\n",
       kKeyPath, "V", true, Error::NotFound, 0, ""},
      {"UnclosedSectionGoesNowhere",
       v4 + kSection + "[HKLM\\Software\\Acme\\Tool\r\n\"V\"=dword:00000001\r\n", kKeyPath, "V",
       true, Error::NotFound, 0, ""},
      {"EmptyPathComponentRefused", v4 + "[HKLM\\Software\\\\Acme\\Tool]\r\n\"V\"=dword:1\r\n",
       kKeyPath, "V", false, Error::NotFound, 0, ""},
      {"NoHeaderIsEmpty", kSection + "\"V\"=dword:00000001\r\n", kKeyPath, "V", false,
       Error::NotFound, 0, ""},
      {"WrongHeaderIsEmpty", "REGEDIT5\r\n" + kSection + "\"V\"=dword:00000001\r\n", kKeyPath, "V",
       false, Error::NotFound, 0, ""},
      {"Utf8ByteOrderMark", "\xEF\xBB\xBF" + v5 + kSection + "\"V\"=dword:00000006\r\n", kKeyPath,
       "V", true, Error::None, platform::kRegDword, Dword(6)},
      {"Utf16LittleEndian", Utf16Le(v5 + kSection + "\"V\"=dword:00000007\r\n\"S\"=\"ab\"\r\n"),
       kKeyPath, "S", true, Error::None, platform::kRegString, "ab\0"s},
      {"TruncatedInsideString",
       v4 + kSection + "\"A\"=dword:00000001\r\n\"S\"=\"no end", kKeyPath, "S", true,
       Error::NotFound, 0, ""},
      {"TruncatedKeepsWhatCameBefore", v4 + kSection + "\"A\"=dword:00000001\r\n\"S\"=\"no end",
       kKeyPath, "A", true, Error::None, platform::kRegDword, Dword(1)},
      {"TruncatedSection", v4 + "[HKLM\\Software\\Ac", kKeyPath, "A", false, Error::NotFound, 0, ""},
      {"LastLineWithoutNewline", v4 + kSection + "\"A\"=dword:0000000a", kKeyPath, "A", true,
       Error::None, platform::kRegDword, Dword(10)},
      {"HeaderOnly", "REGEDIT4", kKeyPath, "A", false, Error::NotFound, 0, ""},
      {"EmptyFile", "", kKeyPath, "A", false, Error::NotFound, 0, ""},
      {"NulBytesInLines",
       v4 + kSection + "\"A\0B\"=dword:00000001\r\n\"C\"=dword:0000\0" "001\r\n\"D\"=dword:2\r\n"s,
       kKeyPath, "D", true, Error::None, platform::kRegDword, Dword(2)},
  };
}

// The fixture holds no state. The sandbox is made in the test body, so each row starts with a
// registry file of its own.
class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, ReadsWhatTheFileSays) {
  test::Sandbox sandbox;
  const ReaderCase& c = GetParam();
  sandbox.WriteRegistry(c.file);
  const Lookup found = Query(c.keyPath, c.valueName);
  EXPECT_EQ(found.keyFound, c.keyFound);
  // No value could be looked up without the key, so the remaining fields of the row have no
  // meaning here.
  if (!c.keyFound) return;
  EXPECT_EQ(found.error, c.error);
  // Type and data are defined for a successful query only; the rows that expect an error carry 0
  // and an empty string as fillers.
  if (c.error != Error::None) return;
  EXPECT_EQ(found.type, c.type);
  EXPECT_EQ(found.data, c.data);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderTable, ::testing::ValuesIn(ReaderCases()),
                         [](const ::testing::TestParamInfo<ReaderCase>& param) {
                           // GoogleTest puts this into the test's name, so row names must be
                           // unique and consist of letters, digits and underscores.
                           return std::string(param.param.name);
                         });

TEST(RegistryReader, MissingFileIsAnEmptyRegistry) {
  test::Sandbox sandbox;  // names a registry file that is never written
  // Confirms the premise first: if the file existed, the checks below would test something else.
  ASSERT_NE(access(sandbox.RegistryPath().c_str(), F_OK), 0);
  EXPECT_EQ(platform::RegistryOpenKey(kKeyPath), nullptr);
  // The root itself always opens, and holds nothing.
  RegistryKey* root = platform::RegistryOpenKey("HKEY_LOCAL_MACHINE");
  // An assertion and not an expectation, because the calls below use the handle.
  ASSERT_NE(root, nullptr);
  uint32_t size = 0;
  // A null buffer asks for the size alone. The answer for a value that does not exist is still
  // NotFound, not an argument error.
  EXPECT_EQ(platform::RegistryQueryValue(root, "", nullptr, nullptr, &size), Error::NotFound);
  EXPECT_EQ(platform::RegistryOpenSubKey(root, "Software"), nullptr);
  platform::RegistryCloseKey(root);
}

// The file holds a good key, so a null result comes from the path and not from an empty registry.
// The last two paths differ from that key only by a doubled and by a trailing backslash: an empty
// component is refused wherever it stands, not skipped.
TEST(RegistryReader, UnknownRootOrBadPathDoesNotOpen) {
  test::Sandbox sandbox;
  sandbox.WriteRegistry(std::string(kV4) + kSection + "\"V\"=dword:00000001\r\n");
  for (const char* path : {"", "\\", "HKEY_NOWHERE\\Software", "Software\\Acme\\Tool",
                           "HKEY_LOCAL_MACHINE\\Software\\\\Acme\\Tool",
                           "HKEY_LOCAL_MACHINE\\Software\\Acme\\Tool\\"}) {
    // Printing the path tells which round of the loop failed, since they all share this line.
    EXPECT_EQ(platform::RegistryOpenKey(path), nullptr) << "path \"" << path << "\"";
  }
}

TEST(RegistryReader, GarbageBytesReadWithoutFailing) {
  test::Sandbox sandbox;
  // The fixed seed gives the same bytes on every run and platform, so a failure can be repeated.
  // The 200000 bytes stay far below the size at which a file is refused whole, which
  // OversizedFileIsNotRead covers.
  std::mt19937 random(12345);
  std::string garbage;
  for (int i = 0; i < 200000; ++i) garbage.push_back(static_cast<char>(random()));
  // Garbage alone: not a registry file.
  sandbox.WriteRegistry(garbage);
  // The first line is not one of the known headers, so nothing in the file counts, whatever it
  // contains.
  EXPECT_EQ(platform::RegistryOpenKey(kKeyPath), nullptr);
  // Garbage between good lines: the good ones still read. The garbage may have opened keys
  // of its own, so the good section is repeated after it; the empty line ends any
  // continuation the garbage's last line started.
  sandbox.WriteRegistry(std::string(kV5) + kSection + "\"A\"=dword:00000001\r\n" + garbage +
                        "\r\n\r\n" + kSection + "\"B\"=dword:00000002\r\n");
  // A stands before the garbage and B after it. A shows that the garbage does not undo what was
  // already read, B that the reader recovers behind it.
  EXPECT_EQ(Query(kKeyPath, "A").data, Dword(1));
  EXPECT_EQ(Query(kKeyPath, "B").data, Dword(2));
}

TEST(RegistryReader, OversizedFileIsNotRead) {
  test::Sandbox sandbox;
  // The good value comes first on purpose: a reader that took the beginning of an oversized file
  // and dropped the rest would find it, and the check below would fail.
  std::string file = std::string(kV4) + kSection + "\"A\"=dword:00000001\r\n";
  // A filler line is a comment of 1024 bytes, ';' and 1022 letters and the newline, so it adds
  // size without adding keys or values.
  const std::string filler = ";" + std::string(1022, 'x') + "\n";
  while (file.size() <= (1u << 20)) file += filler;
  sandbox.WriteRegistry(file);
  // The loop stops at the first size above 1048576 bytes, so the file passes the bound by at most
  // one filler line.
  EXPECT_EQ(platform::RegistryOpenKey(kKeyPath), nullptr);
  // The same content cut to below the bound reads.
  file.resize((1u << 20) - 2048);
  // The cut can fall in the middle of a filler comment; the newline closes that line. The file now
  // has 1046529 bytes, 2047 below the bound.
  file += "\n";
  sandbox.WriteRegistry(file);
  EXPECT_EQ(Query(kKeyPath, "A").data, Dword(1));
}

TEST(RegistryReader, OverlongLineIsSkipped) {
  test::Sandbox sandbox;
  // One hex value continued over 300000 bytes of text: longer than any line is allowed.
  std::string file = std::string(kV5) + kSection + "\"Long\"=hex:";
  // Each round writes five bytes, of which three remain once the backslash and newline are joined
  // away: 500000 bytes in the file, 300000 in the joined line. The file as a whole stays below the
  // size bound, so it is the line's length that is tested.
  for (int i = 0; i < 100000; ++i) file += "00,\\\n";
  file += "00\n\"After\"=dword:00000003\n";
  sandbox.WriteRegistry(file);
  // NotFound tells a skipped value from one that was read: the 100001 bytes would not fit the
  // buffer in Query, which would give Full instead.
  EXPECT_EQ(Query(kKeyPath, "Long").error, Error::NotFound);
  // The skip has to run to the end of the continued value and no further, or this line would be
  // lost with it.
  EXPECT_EQ(Query(kKeyPath, "After").data, Dword(3));
}

TEST(RegistryReader, NonRegularFileIsAnEmptyRegistry) {
  test::Sandbox sandbox;
  // A FIFO with no writer: opening or reading it must not wait.
  ASSERT_EQ(mkfifo(sandbox.RegistryPath().c_str(), 0600), 0);
  // With a plain blocking open this call would hang, and the test would stop here without an
  // answer.
  EXPECT_EQ(platform::RegistryOpenKey(kKeyPath), nullptr);
  // A directory.
  ASSERT_EQ(unlink(sandbox.RegistryPath().c_str()), 0);
  // The directory takes the place of the FIFO under the same path, which is why the FIFO had to be
  // unlinked first.
  ASSERT_EQ(mkdir(sandbox.RegistryPath().c_str(), 0700), 0);
  EXPECT_EQ(platform::RegistryOpenKey(kKeyPath), nullptr);
  ASSERT_EQ(rmdir(sandbox.RegistryPath().c_str()), 0);
}

// A read that fails after part of the file came: the part must not be taken for the whole.
int readCalls = 0;
// Stands in for read in the system call table. The first call goes to the real one but yields at
// most 64 bytes, and each later call fails with EIO, so a file longer than that is never read to
// its end.
ssize_t ReadThenFail(int fd, void* buffer, size_t count) {
  if (readCalls++ == 0) {
    // The table's entry for read is this function while the test runs, so the real call has to be
    // fetched separately; going through the table would call this function again.
    auto* original = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(platform::OriginalSyscall("read"));
    return original(fd, buffer, count < 64 ? count : 64);
  }
  errno = EIO;
  return -1;
}

TEST(RegistryReader, FailingReadIsAnEmptyRegistry) {
  test::Sandbox sandbox;
  // The first 64 bytes hold the header (12), the section line (41) and the start of the value, up
  // to "A"=dword:0. Taken for a whole file they would be well formed: the key would open and A
  // would be 0 instead of 1.
  sandbox.WriteRegistry(std::string(kV4) + kSection + "\"A\"=dword:00000001\r\n" +
                        std::string(200, ';') + "\r\n");
  // Shows that the file is good as long as reads work, so the failure below can only come from the
  // replaced call.
  ASSERT_EQ(Query(kKeyPath, "A").data, Dword(1));
  readCalls = 0;
  ASSERT_TRUE(platform::SetSyscallTo("read", &ReadThenFail));
  RegistryKey* key = platform::RegistryOpenKey(kKeyPath);
  // Taken at once, before another platform call can change the last error.
  const Error error = platform::LastError();
  // The real call goes back in before the checks, so that nothing after this point runs with a
  // failing read.
  platform::ResetSyscalls();
  const bool found = key != nullptr;
  // The key is null when the test passes, so this also relies on closing null being allowed; if a
  // key did open, it is released before the check reports it.
  platform::RegistryCloseKey(key);
  EXPECT_FALSE(found);
  EXPECT_EQ(error, Error::NotFound);
  // At least two calls prove that the failing one was reached. If the reader had stopped after the
  // first, the test would say nothing about errors.
  EXPECT_GE(readCalls, 2);
  // With the real call back, the file reads again.
  EXPECT_EQ(Query(kKeyPath, "A").data, Dword(1));
}

// Walks through the in and out meaning of the size argument with one value of five bytes: on entry
// it is the room in the buffer, on return the size of the data.
TEST(RegistryReader, QueryValueBufferRules) {
  test::Sandbox sandbox;
  sandbox.WriteRegistry(std::string(kV4) + kSection + "\"Blob\"=hex:01,02,03,04,05\r\n");
  RegistryKey* key = platform::RegistryOpenKey(kKeyPath);
  ASSERT_NE(key, nullptr);

  // Too small: Full, nothing copied, size tells what is needed.
  unsigned char buffer[8];
  // The fill byte does not occur in the value, so a single byte written by mistake would show.
  std::memset(buffer, 0xEE, sizeof(buffer));
  uint32_t size = 4;
  uint32_t type = 0;
  EXPECT_EQ(platform::RegistryQueryValue(key, "Blob", &type, buffer, &size), Error::Full);
  EXPECT_EQ(size, 5u);
  for (unsigned char byte : buffer) EXPECT_EQ(byte, 0xEE);

  // Size only.
  size = 0;
  // Cleared so that the type checked below must come from this call and not from the one before.
  type = 0;
  EXPECT_EQ(platform::RegistryQueryValue(key, "Blob", &type, nullptr, &size), Error::None);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(type, platform::kRegBinary);

  // Large enough: copied, size is the data size, the rest of the buffer untouched.
  size = sizeof(buffer);
  // The type is optional: null is accepted when the caller does not need it.
  EXPECT_EQ(platform::RegistryQueryValue(key, "Blob", nullptr, buffer, &size), Error::None);
  EXPECT_EQ(size, 5u);
  // Six bytes are compared, one more than the value has. The sixth must still be the fill byte,
  // which shows that the copy stopped at the end of the data.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "\x01\x02\x03\x04\x05\xEE");

  // Missing value; a buffer without size; no key.
  size = sizeof(buffer);
  // The buffer and size are good here, so NotFound concerns the name alone. The next two calls
  // name an existing value and break one argument each, which gives Invalid instead.
  EXPECT_EQ(platform::RegistryQueryValue(key, "Nope", &type, buffer, &size), Error::NotFound);
  EXPECT_EQ(platform::RegistryQueryValue(key, "Blob", &type, buffer, nullptr), Error::Invalid);
  EXPECT_EQ(platform::RegistryQueryValue(nullptr, "Blob", &type, buffer, &size), Error::Invalid);
  platform::RegistryCloseKey(key);
}

// An open key answers from the reading made when it was opened, while opening a subkey through it
// reads the file again. Outside a batch the two can therefore show different states of the file,
// as they do here: V from the first version, Sub from the second.
TEST(RegistryReader, OpenKeyIsASnapshotAndSubKeyReadsAgain) {
  test::Sandbox sandbox;
  sandbox.WriteRegistry(std::string(kV4) + kSection + "\"V\"=dword:00000001\r\n");
  RegistryKey* key = platform::RegistryOpenKey(kKeyPath);
  ASSERT_NE(key, nullptr);

  // Both changes matter: the new V would show if the open key looked at the file again, and Sub
  // exists in this version only.
  sandbox.WriteRegistry(std::string(kV4) + kSection + "\"V\"=dword:00000002\r\n" +
                        "[HKLM\\Software\\Acme\\Tool\\Sub]\r\n\"W\"=dword:00000003\r\n");
  // The open key keeps what it saw.
  unsigned char data[4];
  uint32_t size = sizeof(data);
  ASSERT_EQ(platform::RegistryQueryValue(key, "V", nullptr, data, &size), Error::None);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), Dword(1));
  // A subkey opened now sees the file as it is now, name case ignored.
  RegistryKey* sub = platform::RegistryOpenSubKey(key, "SUB");
  ASSERT_NE(sub, nullptr);
  size = sizeof(data);
  // The value is stored as "W"; value names ignore case under a subkey too.
  ASSERT_EQ(platform::RegistryQueryValue(sub, "w", nullptr, data, &size), Error::None);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), Dword(3));
  // Three ways to get null: a name the file does not have, an empty name, which does not mean the
  // parent itself, and no parent at all.
  EXPECT_EQ(platform::RegistryOpenSubKey(key, "Other"), nullptr);
  EXPECT_EQ(platform::RegistryOpenSubKey(key, ""), nullptr);
  EXPECT_EQ(platform::RegistryOpenSubKey(nullptr, "Sub"), nullptr);
  platform::RegistryCloseKey(sub);
  platform::RegistryCloseKey(key);
  // Opening again sees the new value.
  EXPECT_EQ(Query(kKeyPath, "V").data, Dword(2));
}

TEST(RegistryReader, SubKeyPathWithSeveralComponents) {
  test::Sandbox sandbox;
  // The file names just the deepest key. Software, Acme, Tool and A exist because of it, which is
  // why Software can be opened next.
  sandbox.WriteRegistry(std::string(kV4) + "[HKLM\\Software\\Acme\\Tool\\A\\B]\r\n\"V\"=dword:8\r\n");
  RegistryKey* key = platform::RegistryOpenKey("HKEY_LOCAL_MACHINE\\Software");
  ASSERT_NE(key, nullptr);
  // A relative path may cross several levels in one call, and each component is compared without
  // regard to case.
  RegistryKey* sub = platform::RegistryOpenSubKey(key, "acme\\tool\\a\\b");
  ASSERT_NE(sub, nullptr);
  unsigned char data[4];
  uint32_t size = sizeof(data);
  EXPECT_EQ(platform::RegistryQueryValue(sub, "V", nullptr, data, &size), Error::None);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), Dword(8));
  // The doubled backslash makes an empty component, which is refused here as it is in a full path.
  EXPECT_EQ(platform::RegistryOpenSubKey(key, "acme\\\\tool"), nullptr);
  platform::RegistryCloseKey(sub);
  platform::RegistryCloseKey(key);
}

// A key of many components: read in one pass, its parents with it, and deleted with them.
TEST(RegistryReader, KeyOfTwentyThousandComponents) {
  test::Sandbox sandbox;
  std::string path = "HKEY_LOCAL_MACHINE\\Software";
  // The path grows to about 129000 characters on one line. That is still below the length at which
  // a line is skipped, so the key must be read. Code that went one call deeper for each component
  // would need 20000 nested calls.
  for (int k = 0; k < 20000; ++k) path += "\\k" + std::to_string(k);
  sandbox.WriteRegistry(std::string(kV4) + "[" + path + "]\r\n\"Deep\"=dword:00000011\r\n" + kSection +
                        "\"V\"=dword:00000001\r\n");
  EXPECT_EQ(Query(path, "Deep").data, Dword(0x11));
  // The section after the long one is not affected by it.
  EXPECT_EQ(Query(kKeyPath, "V").data, Dword(1));
  // Cutting at the last backslash gives the path ending in k19998. It exists as a parent but holds
  // no value of its own, so the key is found and the query gives NotFound.
  const std::string parent = path.substr(0, path.rfind('\\'));
  EXPECT_TRUE(Query(parent, "Deep").keyFound);
  EXPECT_EQ(Query(parent, "Deep").error, Error::NotFound);

  // The deletion names a key near the top. Everything below k1 must go with it, down to the value
  // set 19998 levels deeper, while k0 above it stays.
  sandbox.WriteRegistry(std::string(kV4) + "[" + path + "]\r\n\"Deep\"=dword:00000011\r\n" +
                        "[-HKLM\\Software\\k0\\k1]\r\n");
  EXPECT_FALSE(Query(path, "Deep").keyFound);
  EXPECT_TRUE(Query("HKLM\\Software\\k0", "Deep").keyFound);
}

// What the reader skips, line by line: every malformed line names its line, its key, the
// value it tried to set and why it was skipped; lines that were taken are not reported.
struct SkipCase {
  // The row's name is more than a label: the test compares it to find the one case that produces
  // two skipped lines.
  const char* name;
  std::string lines;    // after the header, an empty line and kSection (line 4 on)
  uint32_t line;        // the line reported
  std::string key;      // canonical, "" for none
  std::string valueName;
  std::string because;  // part of the reason
};
void PrintTo(const SkipCase& c, std::ostream* out) { *out << c.name; }

// The form in which reports name keys: lower case, with the root key written out in full. Expected
// value names in the rows are lower case for the same reason.
const std::string kCanonicalKey = "hkey_local_machine\\software\\acme\\tool";

// The key column tells how far the reader got. A bad value line still has the key it stands under,
// while a key line that could not be understood leaves it empty, and so does a value below such a
// line.
std::vector<SkipCase> SkipCases() {
  const std::string& k = kCanonicalKey;
  return {
      {"CommentAfterDword", "\"Enumerate\"=dword:00000001 ; on\r\n", 4, k, "enumerate",
       "a comment goes on a line of its own"},
      {"CommentAfterString", "\"LPT1\"=\"sim:/run/a.sock\" ; the sim\r\n", 4, k, "lpt1",
       "a comment goes on a line of its own"},
      {"CommentAfterHex", "\"B\"=hex:01,02 ; two\r\n", 4, k, "b", "a comment goes on a line of its own"},
      {"WordsAfterString", "\"S\"=\"x\" y\r\n", 4, k, "s", "text after the value"},
      {"NotAHexDigit", "\"Enumerate\"=dword:0000000g\r\n", 4, k, "enumerate", "'g' is not a hexadecimal digit"},
      {"TooManyDigits", "\"A\"=dword:123456789\r\n", 4, k, "a", "more than 8 hexadecimal digits"},
      {"NoDigits", "\"A\"=dword:\r\n", 4, k, "a", "without digits"},
      {"NotAByte", "\"A\"=hex:01,zz\r\n", 4, k, "a", "\"zz\" is not a byte"},
      {"BadTypedHex", "\"A\"=hex(zz):01\r\n", 4, k, "a", "hex(N): needs"},
      {"UnknownType", "\"A\"=qword:1\r\n", 4, k, "a", "not a value"},
      {"NoClosingQuote", "\"A\"=\"open\r\n", 4, k, "a", "no closing quote"},
      {"UnknownEscape", "\"A\"=\"a\\qb\"\r\n", 4, k, "a", "the escape \\q"},
      {"UnquotedName", "Enumerate=dword:1\r\n", 4, k, "", "not a value line"},
      {"NoEquals", "\"A\" dword:1\r\n", 4, k, "a", "no '=' after the value name"},
      {"DefaultValueBad", "@=dword:x\r\n", 4, k, "@", "'x' is not a hexadecimal digit"},
      {"UnclosedKeyLine", "[HKLM\\Software\\Acme\r\n", 4, "", "", "must end in ']'"},
      {"UnknownRoot", "[HKEY_NOWHERE\\Software]\r\n", 4, "", "", "unknown root key \"HKEY_NOWHERE\""},
      {"EmptyComponent", "[HKLM\\Software\\\\Acme]\r\n", 4, "", "", "an empty key name"},
      {"RootDeletion", "[-HKLM]\r\n", 4, "hkey_local_machine", "", "a root key cannot be deleted"},
      {"ValueUnderSkippedKey", "[HKEY_NOWHERE\\X]\r\n\"A\"=dword:1\r\n", 5, "", "a",
       "under the key line 4, which was skipped"},
      // Line numbers count physical lines: a value continued over three lines is one.
      {"AfterAContinuation", "\"B\"=hex:01,\\\r\n 02,\\\r\n 03\r\n\"C\"=dword:z\r\n", 7, k, "c",
       "'z' is not a hexadecimal digit"},
  };
}

// Like ReaderTable it keeps no state between rows; the file is written and checked within the test
// body.
class SkipReport : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipReport, NamesTheLineAndWhy) {
  test::Sandbox sandbox;
  const SkipCase& c = GetParam();
  // The key again after the case, so that the good line after it is always taken.
  sandbox.WriteRegistry(std::string(kV4) + kSection + c.lines + kSection + "\"Good\"=dword:00000001\r\n");
  // The report describes the file as it is now, without a key having to be opened first.
  const platform::RegistryReport report = platform::RegistryCheck();
  EXPECT_EQ(report.path, sandbox.RegistryPath());
  EXPECT_EQ(report.state, platform::RegistryFileState::Read);
  // These pointers lead into report.notes. They stay valid because the report is const and lives
  // to the end of the test.
  std::vector<const platform::RegistryNote*> skipped;
  for (const platform::RegistryNote& note : report.notes) {
    if (note.skipped) skipped.push_back(&note);
  }
  ASSERT_EQ(skipped.size(), c.name == std::string("ValueUnderSkippedKey") ? 2u : 1u);
  // With two entries the later one is the value line, which is what the row describes.
  const platform::RegistryNote& note = *skipped.back();
  EXPECT_EQ(note.line, c.line);
  EXPECT_EQ(note.key, c.key);
  EXPECT_EQ(note.valueName, c.valueName);
  EXPECT_NE(note.reason.find(c.because), std::string::npos) << note.reason;
  // The skipped line's own text must come along, since the explanation of an absent value quotes
  // it.
  EXPECT_FALSE(note.text.empty());
  // The key line the reader took is reported as read, on line 3.
  ASSERT_FALSE(report.notes.empty());
  // This guards the other half of the report: a line that was accepted gets a note too, but one
  // not marked as skipped.
  EXPECT_FALSE(report.notes[0].skipped);
  EXPECT_EQ(report.notes[0].line, 3u);
  EXPECT_EQ(report.notes[0].key, kCanonicalKey);
}

INSTANTIATE_TEST_SUITE_P(Cases, SkipReport, ::testing::ValuesIn(SkipCases()),
                         [](const ::testing::TestParamInfo<SkipCase>& param) {
                           // Same rule as for the reader's rows: the name becomes part of the
                           // test's name and must be unique.
                           return std::string(param.param.name);
                         });

// To a lookup all these files look alike, since no key opens. The state keeps the causes apart, so
// each step puts a different obstacle under the same path.
TEST(RegistryReader, CheckTellsWhyAWholeFileReadsAsEmpty) {
  test::Sandbox sandbox;
  using State = platform::RegistryFileState;
  // Nothing has been written yet; the sandbox supplies just the path.
  EXPECT_EQ(platform::RegistryCheck().state, State::Missing);

  sandbox.WriteRegistry(kSection + "\"V\"=dword:00000001\r\n");
  platform::RegistryReport report = platform::RegistryCheck();
  EXPECT_EQ(report.state, State::NotRegistry);
  // There is one note although the file has two lines: without a header the first line is reported
  // and the rest is not gone through.
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_EQ(report.notes[0].line, 1u);
  EXPECT_NE(report.notes[0].reason.find("REGEDIT4"), std::string::npos);

  sandbox.WriteRegistry("");
  // A file of no bytes exists, so it counts as lacking the header and not as missing.
  EXPECT_EQ(platform::RegistryCheck().state, State::NotRegistry);

  std::string large = std::string(kV4) + kSection;
  while (large.size() <= (1u << 20)) large += ";" + std::string(1000, 'x') + "\n";
  sandbox.WriteRegistry(large);
  // The header and key line are good, so size is the only thing wrong with this file.
  EXPECT_EQ(platform::RegistryCheck().state, State::TooLarge);

  ASSERT_EQ(unlink(sandbox.RegistryPath().c_str()), 0);
  // The regular file had to be removed first, since mkdir fails on a path that exists.
  ASSERT_EQ(mkdir(sandbox.RegistryPath().c_str(), 0700), 0);
  EXPECT_EQ(platform::RegistryCheck().state, State::NotRegular);
  ASSERT_EQ(rmdir(sandbox.RegistryPath().c_str()), 0);

  if (geteuid() != 0) {  // root reads a file of mode 0 all the same
    sandbox.WriteRegistry(std::string(kV4) + kSection);
    ASSERT_EQ(chmod(sandbox.RegistryPath().c_str(), 0), 0);
    // The file is there and is a regular one, but it cannot be opened for reading, which must not
    // be reported as missing.
    EXPECT_EQ(platform::RegistryCheck().state, State::Unreadable);
  }
}

TEST(RegistryReader, CanonicalPathIsTheReportsForm) {
  EXPECT_EQ(platform::RegistryCanonicalPath("HKLM\\Software\\TAVMUX\\Ports"),
            "hkey_local_machine\\software\\tavmux\\ports");
  // An unknown root and an empty component have no canonical form; an empty string says so.
  EXPECT_EQ(platform::RegistryCanonicalPath("HKEY_NOWHERE\\X"), "");
  EXPECT_EQ(platform::RegistryCanonicalPath("HKLM\\\\X"), "");
}

// Why a value is not there, as a person needs to hear it.
TEST(RegistryReader, ExplainsAnAbsentValue) {
  struct Case {
    const char* name;
    std::string file;  // "" leaves the file missing
    const char* valueName;
    std::vector<std::string> says;  // every one of these, in the explanation
  };
  const std::string head = std::string(kV4) + kSection;
  const std::vector<Case> cases = {
      {"NoFile", "", "V", {"registry.reg: there is no such file"}},
      {"NoHeader", kSection + "\"V\"=dword:1\r\n", "V", {"not a registry file", "line 1: ", "REGEDIT4"}},
      {"CommentOnTheLine", head + "\"V\"=dword:00000001 ; on\r\n", "V",
       {"registry.reg line 4 was skipped: ", "a comment goes on a line of its own", "\"V\"=dword:00000001 ; on"}},
      {"BadDigit", head + "\"V\"=dword:0000000g\r\n", "V", {"line 4 was skipped: 'g' is not a hexadecimal digit"}},
      {"KeyTypo", std::string(kV4) + "[HKLM\\Software\\Acme\\Tol]\r\n\"V\"=dword:1\r\n", "V",
       {"has no key [" + std::string(kKeyPath) + "]", "line 3 has [HKLM\\Software\\Acme\\Tol]: a typo?"}},
      {"NoKeyNothingNear", std::string(kV4) + "[HKLM\\Elsewhere\\Entirely]\r\n", "V", {"has no key ["}},
      {"ValueTypo", head + "\"Vee\"=dword:1\r\n", "V", {"sets no value \"V\" under [", "line 4 has \"Vee\"=dword:1: a typo?"}},
      {"Deleted", head + "\"V\"=dword:1\r\n\"V\"=-\r\n", "V", {"line 5 deletes it"}},
      {"KeyDeleted", head + "\"V\"=dword:1\r\n[-HKEY_LOCAL_MACHINE\\Software\\Acme\\Tool]\r\n", "V",
       {"line 5 deletes the key: [-HKEY_LOCAL_MACHINE\\Software\\Acme\\Tool]"}},
      {"KeyAboveDeleted", head + "\"V\"=dword:1\r\n[-HKLM\\Software\\Acme]\r\n", "V", {"line 5 deletes the key"}},
      {"DeletedThenMadeAgainWithout", head + "\"V\"=dword:1\r\n[-HKLM\\Software\\Acme]\r\n" + kSection, "V",
       {"sets no value \"V\" under ["}},
      // A value named "@" in quotes is not the default value, nor the other way round.
      {"QuotedAtIsNotTheDefault", head + "\"@\"=dword:1\r\n", "", {"sets no value \"\" under ["}},
      {"DefaultIsNotQuotedAt", head + "@=dword:1\r\n", "@", {"sets no value \"@\" under ["}},
      {"EmptyNameIsNotQuotedAt", head + "\"\"=dword:1\r\n", "@", {"sets no value \"@\" under ["}},
      {"EmptyNameDeletesTheDefault", head + "@=dword:1\r\n\"\"=-\r\n", "", {"line 5 deletes it"}},
  };
  for (const Case& c : cases) {
    // A new sandbox for every case, so that a case without a file does not find the previous
    // one's.
    test::Sandbox sandbox;
    if (!c.file.empty()) sandbox.WriteRegistry(c.file);
    const std::string why = platform::RegistryExplainAbsence(platform::RegistryCheck(), kKeyPath, c.valueName);
    // The parts are looked for one by one, so their order and the words between them are left
    // open.
    for (const std::string& part : c.says) EXPECT_NE(why.find(part), std::string::npos) << c.name << ": " << why;
  }
  // Present, also when a later line that would replace it is malformed: nothing to explain.
  test::Sandbox sandbox;
  sandbox.WriteRegistry(std::string(kV4) + kSection + "\"V\"=dword:1\r\n\"V\"=dword:x\r\n");
  EXPECT_EQ(platform::RegistryExplainAbsence(platform::RegistryCheck(), kKeyPath, "v"), "");
  // The abbreviated root leads to the same key as the full path does.
  EXPECT_EQ(platform::RegistryExplainAbsence(platform::RegistryCheck(), "HKLM\\Software\\Acme\\Tool", "V"), "");
  // Present again after its key was deleted and made anew; the default value beside one named "@".
  sandbox.WriteRegistry(std::string(kV4) + kSection + "[-HKLM\\Software\\Acme]\r\n" + kSection +
                        "\"V\"=dword:1\r\n@=\"d\"\r\n\"@\"=\"a\"\r\n");
  // An empty explanation means the value is there. The next two lines show that the default value
  // and the one named "@" are found separately when both exist.
  EXPECT_EQ(platform::RegistryExplainAbsence(platform::RegistryCheck(), kKeyPath, "V"), "");
  EXPECT_EQ(platform::RegistryExplainAbsence(platform::RegistryCheck(), kKeyPath, ""), "");
  EXPECT_EQ(platform::RegistryExplainAbsence(platform::RegistryCheck(), kKeyPath, "@"), "");
  sandbox.WriteRegistry(std::string(kV4) + kSection + "\"\"=\"d\"\r\n");
  // An empty name in quotes sets the default value, just as a bare @ does.
  EXPECT_EQ(platform::RegistryExplainAbsence(platform::RegistryCheck(), kKeyPath, ""), "");
}

using test::CountingOpen;
using test::registryOpens;

// The file is edited in the middle of a batch, and the lookups before and after the edit must
// agree. Counting the opens shows that they agree because the file was read once, not by luck of
// timing.
TEST(RegistryReader, ABatchReadsTheFileOnceAndSeesOneState) {
  test::Sandbox sandbox;
  const std::string sub = "[HKLM\\Software\\Acme\\Tool\\Sub]\r\n";
  sandbox.WriteRegistry(std::string(kV4) + kSection + "\"V\"=dword:00000001\r\n" + sub + "\"W\"=dword:1\r\n");
  registryOpens = 0;
  // The counter is cleared and the counting call installed before the batch starts, so the batch's
  // own reading is included.
  ASSERT_TRUE(platform::SetSyscallTo("open", &CountingOpen));
  platform::RegistryBeginBatch();
  platform::RegistryBeginBatch();  // batches nest
  RegistryKey* key = platform::RegistryOpenKey(kKeyPath);
  // This version changes V and drops Sub, so either lookup below would give itself away if it read
  // the file again.
  sandbox.WriteRegistry(std::string(kV4) + kSection + "\"V\"=dword:00000002\r\n");
  RegistryKey* inner = platform::RegistryOpenSubKey(key, "Sub");
  // This ends the inner batch only; the lookup after it must still answer from the first reading.
  platform::RegistryEndBatch();
  const Lookup stillInBatch = Query(kKeyPath, "V");
  platform::RegistryEndBatch();
  // Saved here because the next lookup is outside the batch and raises the counter again.
  const int opensInBatch = registryOpens;
  const Lookup afterBatch = Query(kKeyPath, "V");
  platform::ResetSyscalls();
  EXPECT_NE(key, nullptr);
  EXPECT_NE(inner, nullptr) << "the subkey comes from the batch's reading, made before the edit";
  EXPECT_EQ(stillInBatch.data, Dword(1));
  EXPECT_EQ(opensInBatch, 1);
  EXPECT_EQ(afterBatch.data, Dword(2));
  // One open for the whole batch and one for the lookup after it.
  EXPECT_EQ(registryOpens, 2);
  platform::RegistryCloseKey(inner);
  platform::RegistryCloseKey(key);
  // An end without a begin changes nothing.
  platform::RegistryEndBatch();
  // The surplus end must not leave anything behind: the lookup still reads the current file and
  // finds 2.
  EXPECT_EQ(Query(kKeyPath, "V").data, Dword(2));
}

}  // namespace
}  // namespace tavmux
