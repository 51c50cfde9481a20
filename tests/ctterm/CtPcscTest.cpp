// The CT-API terminal library (ctpcsc) on its own, against the fake PC/SC library: the
// terminal's commands byte for byte with their status words, the address swap, lenr too
// small (a guarded buffer shows nothing is written past it), unknown terminals, classes,
// instructions and addresses, the card taken out, the reader gone, the PC/SC service lost and
// back, and what the library asks of PC/SC (shared mode, dispositions, the reader it names, the
// waits it polls).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ctapi_platform.h"
#include "dynlib.h"
#if defined(_WIN32) && !defined(_WIN64)
#include "checked_call.h"
#endif

using ctapi_platform::IS8;
using ctapi_platform::IU16;
using ctapi_platform::IU8;

namespace {

// CT_init, CT_data and CT_close return these in a signed byte. EntryPointsAreStdcall reads the raw
// register instead and so has to compare ERR_INVALID as the unsigned byte 255.
constexpr IS8 OK = 0;
constexpr IS8 ERR_INVALID = -1;
constexpr IS8 ERR_CT = -8;
constexpr IS8 ERR_TRANS = -10;
constexpr IS8 ERR_MEMORY = -11;
constexpr IS8 ERR_HOST = -127;

// Addresses for dad and sad. ICC1 and CT are destinations, the card in slot 1 and the terminal
// itself; HOST and REMOTE_HOST stand for the caller. A call that answers returns with dad and sad
// exchanged.
constexpr IU8 ICC1 = 0;
constexpr IU8 CT = 1;
constexpr IU8 HOST = 2;
constexpr IU8 REMOTE_HOST = 5;

// PC/SC values, the same in pcsc-lite and WinSCard.
constexpr std::int64_t kStatePresent = 0x22;  // SCARD_STATE_PRESENT | SCARD_STATE_CHANGED
constexpr std::int64_t kStateEmpty = 0x12;    // SCARD_STATE_EMPTY | SCARD_STATE_CHANGED
constexpr std::int64_t kStateUnknown = 0x06;  // SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED
// The return codes are held in 64 bits because a value such as 0x8010000A does not fit a signed
// 32-bit integer. stateFrame sends the low 32 bits on.
constexpr std::int64_t kTimeout = 0x8010000A;
constexpr std::int64_t kUnknownReader = 0x80100009;
constexpr std::int64_t kSharingViolation = 0x8010000B;
constexpr std::int64_t kNoSmartcard = 0x8010000C;
constexpr std::int64_t kInsufficientBuffer = 0x80100008;
constexpr std::int64_t kNotTransacted = 0x80100016;
constexpr std::int64_t kReaderUnavailable = 0x80100017;
constexpr std::int64_t kNoService = 0x8010001D;
constexpr std::int64_t kServiceStopped = 0x8010001E;
constexpr std::int64_t kInvalidHandle = 0x80100003;
constexpr std::int64_t kCommError = 0x80100013;
constexpr std::int64_t kNoReaders = 0x8010002E;
constexpr std::int64_t kRemovedCard = 0x80100069;
constexpr std::int64_t kShareShared = 2;
constexpr std::int64_t kAnyProtocol = 3;
constexpr std::int64_t kLeaveCard = 0;
constexpr std::int64_t kResetCard = 1;
constexpr std::int64_t kUnpowerCard = 2;

constexpr const char* kAtr = "3B951381018073FF01000B";
// These are the five bytes of kAtr before its last one, so a change to one constant needs the same
// change in the other.
constexpr const char* kHistorical = "8073FF0100";
constexpr const char* kReader = "Fake Reader 0";
constexpr const char* kSelectMf = "00A4000C023F00";

// Spaces are dropped first, then the digits are read in pairs. An odd last digit is left out
// ("201" gives the single byte 20), and an empty text gives no bytes.
std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  // Written as i + 1 < size, not i < size - 1, because size is unsigned and the subtraction would
  // wrap for an empty text.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Output is upper case without spaces, so two byte strings can be compared as text and a failing
// test prints them readably.
std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// The copy into unsigned bytes comes first: a char above 7F may be negative, and its shift would
// then index outside the digit table.
std::string hexOf(const std::string& text) { return hexOf(std::vector<std::uint8_t>(text.begin(), text.end())); }

// An empty variant gives the full fake, with which SetUp starts every test. A variant such as
// "no_SCardTransmit" gives the base name fakepcsc_no_SCardTransmit between the build's prefix and
// suffix.
std::string fakePath(const std::string& variant) {
  const std::string name = variant.empty() ? "fakepcsc" : "fakepcsc_" + variant;
  return std::string(CTPCSC_TEST_FAKE_DIR) + "/" + CTPCSC_TEST_FAKE_PREFIX + name + CTPCSC_TEST_FAKE_SUFFIX;
}

// Must run before the CT_init it is meant for. InitWithoutAUsablePcscLibraryIsErrHost changes the
// value between calls, with no terminal open, and expects each new value to be taken up.
void usePcscLibrary(const std::string& path) {
#if defined(_WIN32)
  SetEnvironmentVariableA("TALVORIC_CTPCSC_PCSC_LIBRARY", path.c_str());
#else
  setenv("TALVORIC_CTPCSC_PCSC_LIBRARY", path.c_str(), 1);
#endif
}

// The library under test, bound by name through the types the CT-API bridge calls it with.
struct Library {
  // The pointers start as null, so a library that did not load and a symbol that was not found
  // both show up in ok().
  ctapi_platform::CtInitFn init = nullptr;
  ctapi_platform::CtDataFn data = nullptr;
  ctapi_platform::CtCloseFn close = nullptr;

  Library() {
    // The handle is not kept and the module is not unloaded, so the pointers stay valid until the
    // process ends.
    dynlib::Handle module = dynlib::load(CTPCSC_TEST_LIBRARY);
    if (module == nullptr) return;
    init = reinterpret_cast<ctapi_platform::CtInitFn>(dynlib::symbol(module, "CT_init"));
    data = reinterpret_cast<ctapi_platform::CtDataFn>(dynlib::symbol(module, "CT_data"));
    close = reinterpret_cast<ctapi_platform::CtCloseFn>(dynlib::symbol(module, "CT_close"));
  }
  bool ok() const { return init && data && close; }
};

// Loaded on the first call and shared by all tests. The language makes this initialisation happen
// once even if several threads arrive together.
Library& ctpcsc() {
  static Library library;
  return library;
}

// The full fake's control functions, from the file the library is pointed at.
struct Fake {
  // These signatures must match what the fake exports: the casts in the constructor take their
  // type from here, and nothing checks it against the library.
  int (*set_)(const char*, std::int64_t) = nullptr;
  std::int64_t (*get_)(const char*) = nullptr;
  int (*setBytes_)(const char*, const std::uint8_t*, std::int32_t) = nullptr;
  std::int32_t (*getBytes_)(const char*, std::uint8_t*, std::int32_t) = nullptr;
  void (*reset_)() = nullptr;

  Fake() {
    // This is the same file ctpcsc is pointed at, and the loader holds one instance per file, so
    // settings made here reach the functions ctpcsc calls. As the handle is not released, the fake
    // and its counters outlive CT_close, and tests can read them after the last terminal is
    // closed.
    dynlib::Handle module = dynlib::load(fakePath("").c_str());
    if (module == nullptr) return;
    set_ = reinterpret_cast<decltype(set_)>(dynlib::symbol(module, "fake_pcsc_set"));
    get_ = reinterpret_cast<decltype(get_)>(dynlib::symbol(module, "fake_pcsc_get"));
    setBytes_ = reinterpret_cast<decltype(setBytes_)>(dynlib::symbol(module, "fake_pcsc_set_bytes"));
    getBytes_ = reinterpret_cast<decltype(getBytes_)>(dynlib::symbol(module, "fake_pcsc_get_bytes"));
    reset_ = reinterpret_cast<decltype(reset_)>(dynlib::symbol(module, "fake_pcsc_reset"));
  }
  bool ok() const { return set_ && get_ && setBytes_ && getBytes_ && reset_; }

  // A key the fake refuses is reported as a failure with its name, but the test runs on, as with
  // the other helpers that use EXPECT.
  void set(const char* key, std::int64_t value) const { EXPECT_EQ(0, set_(key, value)) << key; }
  std::int64_t get(const char* key) const {
    // INT64_MIN is the fake's answer for a key it does not know, so a misspelt key fails the test
    // instead of passing for a count.
    const std::int64_t value = get_(key);
    EXPECT_NE(INT64_MIN, value) << "unknown key " << key;
    return value;
  }
  void setBytes(const char* key, const std::vector<std::uint8_t>& bytes) const {
    EXPECT_EQ(0, setBytes_(key, bytes.data(), static_cast<std::int32_t>(bytes.size()))) << key;
  }
  std::string text(const char* key) const {
    std::vector<std::uint8_t> out(4096);
    const std::int32_t n = getBytes_(key, out.data(), static_cast<std::int32_t>(out.size()));
    EXPECT_GE(n, 0) << "unknown key " << key;
    // An unknown key gives a negative length. It is taken as 0 here so that the range stays valid
    // and the result is an empty string.
    return std::string(out.begin(), out.begin() + (n < 0 ? 0 : n));
  }
};

Fake& fake() {
  static Fake control;
  return control;
}

// A frame of out.readerStateQueue: a return code, then the event state.
std::vector<std::uint8_t> stateFrame(std::int64_t rv, std::int64_t state) {
  // Ten bytes in all: the return code in four bytes, high byte first, then 00 04 as the length of
  // what follows, then the state in four bytes. stateFrame(kTimeout, 0) gives 80 10 00 0A 00 04 00
  // 00 00 00.
  std::vector<std::uint8_t> frame;
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(rv >> shift));
  frame.push_back(0);
  frame.push_back(4);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(state >> shift));
  return frame;
}

// The frames are used up in order, one for each SCardGetStatusChange call. Once they are gone the
// fake answers from rv.SCardGetStatusChange and out.readerState again.
std::vector<std::uint8_t> stateQueue(std::initializer_list<std::vector<std::uint8_t>> frames) {
  std::vector<std::uint8_t> all;
  for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// One CT_data call into a buffer of lenr bytes followed by guard bytes, which must stay as
// they were whatever the call does.
struct Exchange {
  IS8 result = 0;
  IU8 dad = 0;
  IU8 sad = 0;
  // Goes in as the size of the buffer and comes back as the length of the response. After a
  // refused call it must still be the size.
  IU16 lenr = 0;
  std::vector<std::uint8_t> buffer;  // the lenr bytes the library was given
  // Only the first lenr bytes count as the answer, the rest being fill: a two-byte status word in
  // a buffer of 512 gives "9000", not 512 bytes. Meaningful after a call that answered.
  std::string response() const { return hexOf(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + lenr)); }
  // Looks at the whole buffer the library was given, not just at lenr bytes of it. With a buffer
  // of size 0 it is true, and the guard check in exchange does the work.
  bool untouched() const {
    for (std::uint8_t b : buffer)
      if (b != kFill) return false;
    return true;
  }
  // A value other than zero, so that a library that clears the buffer before refusing the call is
  // noticed too.
  static constexpr std::uint8_t kFill = 0xA5;
};

// An overrun is seen as far as 64 bytes past lenr.
constexpr std::size_t kGuardBytes = 64;

// Fills the buffer and its guard, makes the call, checks the guard and returns what came back. It
// does not judge the result; expectAnswer and expectRefused do that.
Exchange exchange(IU16 ctn, IU8 dad, const std::string& command, IU16 lenr = 512, IU8 sad = HOST) {
  std::vector<std::uint8_t> bytes = hex(command);
  // For lenr 512 this is 576 bytes. The guard also keeps the pointer non-null for lenr 0, so that
  // such a call tests a buffer that is too small and not a missing one.
  std::vector<std::uint8_t> buffer(std::size_t{lenr} + kGuardBytes, Exchange::kFill);
  Exchange e;
  e.dad = dad;
  e.sad = sad;
  e.lenr = lenr;
  // An empty command goes in as length 0 with a null pointer. The terminal answers that with 6700,
  // whereas a null command with length 4 is ERR_INVALID.
  e.result = ctpcsc().data(ctn, &e.dad, &e.sad, static_cast<IU16>(bytes.size()), bytes.empty() ? nullptr : bytes.data(),
                           &e.lenr, buffer.data());
  for (std::size_t i = lenr; i < buffer.size(); ++i) {
    EXPECT_EQ(Exchange::kFill, buffer[i]) << "written past lenr " << lenr << " at " << i;
  }
  // The library may lower lenr to the length of its answer but not raise it, even to tell the
  // caller how much room would be needed.
  EXPECT_LE(e.lenr, lenr) << "lenr grew";
  // Copied by the lenr passed in, not the one that came back, so that untouched can see writes
  // beyond a shortened length.
  e.buffer.assign(buffer.begin(), buffer.begin() + lenr);
  return e;
}

// A call that answered: OK, the addresses swapped, and the response.
void expectAnswer(const Exchange& e, IU8 unit, const std::string& response, IU8 caller = HOST) {
  EXPECT_EQ(OK, e.result);
  EXPECT_EQ(caller, e.dad) << "dad is the caller on return";
  EXPECT_EQ(unit, e.sad) << "sad is the unit that answered";
  // The expected text is turned into bytes and back, so it may be written with spaces or in lower
  // case.
  EXPECT_EQ(hexOf(hex(response)), e.response());
}

// A call that did not answer: the result, the addresses and lenr as they were.
void expectRefused(const Exchange& e, IS8 result, IU8 dad, IU16 lenr, IU8 sad = HOST) {
  EXPECT_EQ(result, e.result);
  EXPECT_EQ(dad, e.dad);
  EXPECT_EQ(sad, e.sad);
  EXPECT_EQ(lenr, e.lenr);
}

class CtPcsc : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test calls through a null
  // pointer.
  void SetUp() override {
    ASSERT_TRUE(ctpcsc().ok()) << "cannot bind CT_init, CT_data and CT_close of " << CTPCSC_TEST_LIBRARY;
    ASSERT_TRUE(fake().ok()) << "cannot open the control functions of " << fakePath("");
    // The fake's settings and counters are shared by the whole process. They go back to their
    // defaults, with a card in the reader, before a test makes its own settings.
    fake().reset_();
    // Set again for each test, since some tests point the variable at other files.
    usePcscLibrary(fakePath(""));
  }

  void TearDown() override {
    // Runs after a failed ASSERT as well. A terminal left open would make the next test's CT_init
    // with the same number fail with ERR_INVALID.
    for (IU16 ctn : opened_) ctpcsc().close(ctn);
  }

  // Only a successful open is recorded for TearDown. A test that closes its terminal itself clears
  // opened_ afterwards.
  IS8 open(IU16 ctn, IU16 pn) {
    const IS8 result = ctpcsc().init(ctn, pn);
    if (result == OK) opened_.push_back(ctn);
    return result;
  }

  // Terminal 1 on the first reader, its card activated.
  void openActive() {
    // A failed ASSERT leaves this helper, not the test that called it; the test goes on and fails
    // further down.
    ASSERT_EQ(OK, open(1, 1));
    expectAnswer(exchange(1, CT, "20120100"), CT, "9001");
  }

  std::vector<IU16> opened_;
};

// --- The terminal's commands, byte for byte

enum class Before { Absent, Present, Active };

// The name becomes part of the test's name, so it must be unique in the table and consist of
// letters and digits.
struct CommandCase {
  const char* name;
  Before before;
  const char* command;
  std::string answer;  // data and status word
};

// googletest prints this for a failing case in place of the raw bytes of the struct. It has to
// stay in the namespace of CommandCase to be found.
std::ostream& operator<<(std::ostream& os, const CommandCase& c) { return os << c.name; }

// Tag 46 and length 1C, which is 28: 15 characters of the maker's text and 13 of kReader. A change
// to either text needs a new length byte. It must be defined above kCommandCases, which copies it
// during static initialisation.
const std::string kMakerObject = "461C" + hexOf(std::string("ZZTLVPCSC 01.00")) + hexOf(std::string(kReader));

// A command is class, instruction, P1 and P2, then optionally a length with its data and an Le
// byte. In 2012010106500141800100 the length is 06, and the data holds the object 50 01 41, which
// is passed over, and the wait object 80 01 00, no wait. The first four digits pick the command,
// so a row with another class or instruction tests the refusal alone.
const CommandCase kCommandCases[] = {
    // RESET CT: the terminal, and the card in slot 1 (P2: nothing, the ATR, the historical bytes).
    {"resetTerminal", Before::Active, "20110000", "9000"},
    {"resetTerminalWithLe", Before::Active, "2011000000", "9000"},
    {"resetTerminalAskingForData", Before::Active, "20110001", "9000"},
    {"resetCardNoData", Before::Present, "20110100", "9001"},
    {"resetCardAtr", Before::Present, "20110101", std::string(kAtr) + "9001"},
    {"resetCardHistorical", Before::Present, "20110102", std::string(kHistorical) + "9001"},
    {"resetCardWithLe", Before::Present, "2011010100", std::string(kAtr) + "9001"},
    {"resetActiveCard", Before::Active, "20110101", std::string(kAtr) + "9001"},
    {"resetWithoutCard", Before::Absent, "20110101", "6400"},
    {"resetSlot2", Before::Present, "20110200", "6A00"},
    {"resetP2Unknown", Before::Present, "20110103", "6A00"},
    {"resetWithData", Before::Present, "201101000100", "6700"},
    // REQUEST ICC, with and without the wait object 80 01 tt.
    {"requestAtr", Before::Present, "20120101", std::string(kAtr) + "9001"},
    {"requestNoData", Before::Present, "20120100", "9001"},
    {"requestHistorical", Before::Present, "20120102", std::string(kHistorical) + "9001"},
    {"requestNoWaitWithLe", Before::Present, "201201010380010000", std::string(kAtr) + "9001"},
    {"requestOtherObjectSkipped", Before::Present, "2012010106500141800100", std::string(kAtr) + "9001"},
    {"requestAlreadyActive", Before::Active, "20120101", "6201"},
    {"requestNoCard", Before::Absent, "20120101", "6200"},
    {"requestNoCardNoWait", Before::Absent, "2012010103800100", "6200"},
    {"requestSlot0", Before::Present, "20120001", "6A00"},
    {"requestSlot2", Before::Present, "20120201", "6A00"},
    {"requestP2Unknown", Before::Present, "20120103", "6A00"},
    {"requestWaitObjectCut", Before::Present, "20120101028001", "6700"},
    {"requestWaitObjectTwoBytes", Before::Present, "201201010480020001", "6700"},
    {"requestLcTooLong", Before::Present, "2012010105800100", "6700"},
    {"requestLcZero", Before::Present, "201201010000", "6700"},
    // GET STATUS: the card-status object (bit 0 in, bit 2 active) and the maker's object.
    {"statusNoCard", Before::Absent, "20130080", "8001009000"},
    {"statusCardIn", Before::Present, "20130080", "8001019000"},
    {"statusCardActive", Before::Active, "20130080", "8001059000"},
    {"statusWithLe", Before::Active, "2013008000", "8001059000"},
    {"statusMaker", Before::Absent, "20130046", kMakerObject + "9000"},
    {"statusP2Unknown", Before::Present, "20130081", "6A00"},
    {"statusP1NotZero", Before::Present, "20130180", "6A00"},
    {"statusWithData", Before::Present, "201300800100", "6700"},
    // EJECT ICC, with and without a wait for the card to be taken out.
    {"ejectActive", Before::Active, "20150100", "9000"},
    {"ejectInactive", Before::Present, "20150100", "9000"},
    {"ejectNoWaitCardStillIn", Before::Active, "2015010003800100", "6200"},
    {"ejectNoWaitCardOut", Before::Absent, "2015010003800100", "9000"},
    {"ejectSlot0", Before::Active, "20150000", "6A00"},
    {"ejectWaitObjectCut", Before::Active, "2015010002800100", "6700"},
    // Length, class and instruction, checked in that order.
    {"empty", Before::Present, "", "6700"},
    {"twoBytes", Before::Present, "2013", "6700"},
    {"threeBytes", Before::Present, "201300", "6700"},
    {"classZero", Before::Present, "00130080", "6E00"},
    {"classEighty", Before::Present, "80130080", "6E00"},
    {"classBeforeInstruction", Before::Present, "00FF0000", "6E00"},
    {"instructionUnknown", Before::Present, "20140000", "6D00"},
    {"instructionZero", Before::Present, "20000000", "6D00"},
    {"instructionBeforeLength", Before::Present, "2014000001", "6D00"},
};

// WithParamInterface is not itself a Test, so CtPcsc remains the only fixture base and its SetUp
// and TearDown apply to each row.
class TerminalCommand : public CtPcsc, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(TerminalCommand, AnswersWithItsBytesAndStatusWord) {
  const CommandCase& c = GetParam();
  ASSERT_EQ(OK, open(1, 1));
  // Done while the fake still has its default card in; the row's reader state is set afterwards.
  if (c.before == Before::Active) expectAnswer(exchange(1, CT, "20120100"), CT, "9001");
  // Present and Active share this reader state. They differ in whether REQUEST ICC was sent first,
  // which is why GET STATUS gives 01 for one and 05 for the other.
  fake().set("out.readerState", c.before == Before::Absent ? kStateEmpty : kStatePresent);
  expectAnswer(exchange(1, CT, c.command), CT, c.answer);
}

INSTANTIATE_TEST_SUITE_P(Ctbcs, TerminalCommand, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// --- What the commands ask of PC/SC

TEST_F(CtPcsc, RequestIccConnectsSharedToItsReaderWithEitherProtocol) {
  // The in.* keys hold the arguments PC/SC was last called with, so they are read straight after
  // the command under test.
  ASSERT_EQ(OK, open(1, 1));
  expectAnswer(exchange(1, CT, "20120101"), CT, std::string(kAtr) + "9001");
  EXPECT_EQ(1, fake().get("calls.SCardConnect"));
  EXPECT_EQ(kReader, fake().text("in.reader"));
  // Shared mode leaves the reader open to other programs while this terminal holds its card.
  EXPECT_EQ(kShareShared, fake().get("in.shareMode"));
  EXPECT_EQ(kAnyProtocol, fake().get("in.preferredProtocols"));
  EXPECT_EQ(kReader, fake().text("in.stateReader"));
  EXPECT_EQ(0, fake().get("in.timeout")) << "no wait object: no wait";
}

TEST_F(CtPcsc, ResetOfTheSlotResetsTheCardInSharedMode) {
  openActive();
  expectAnswer(exchange(1, CT, "20110101"), CT, std::string(kAtr) + "9001");
  // The reset goes through SCardReconnect on the existing connection; a disconnect and a new
  // connect would show as a second SCardConnect.
  EXPECT_EQ(1, fake().get("calls.SCardReconnect"));
  EXPECT_EQ(kResetCard, fake().get("in.initialization"));
  EXPECT_EQ(kShareShared, fake().get("in.shareMode"));
  EXPECT_EQ(kAnyProtocol, fake().get("in.preferredProtocols"));
  EXPECT_EQ(1, fake().get("calls.SCardConnect")) << "the connection is kept";
}

TEST_F(CtPcsc, ResetOfAnInactiveCardConnectsAndResets) {
  ASSERT_EQ(OK, open(1, 1));
  expectAnswer(exchange(1, CT, "20110100"), CT, "9001");
  EXPECT_EQ(1, fake().get("calls.SCardConnect"));
  // Connecting alone would not reset a card that another program already powered up, so the reset
  // is asked for as well. The SELECT that follows shows the card is then active without a REQUEST
  // ICC.
  EXPECT_EQ(kResetCard, fake().get("in.initialization"));
  expectAnswer(exchange(1, ICC1, kSelectMf), ICC1, "9000");
}

TEST_F(CtPcsc, EjectAndTerminalResetPowerTheCardDown) {
  for (const char* command : {"20150100", "20110000"}) {
    SCOPED_TRACE(command);
    // Both rounds expect counts that start from zero, so the second must not see the first one's
    // calls.
    fake().reset_();
    openActive();
    expectAnswer(exchange(1, CT, command), CT, "9000");
    EXPECT_EQ(1, fake().get("calls.SCardDisconnect"));
    EXPECT_EQ(kUnpowerCard, fake().get("in.disposition"));
    // 01 and not 05: the card is still in the slot but no longer active.
    expectAnswer(exchange(1, CT, "20130080"), CT, "8001019000");
    // A card powered down on command counts as not activated, hence ERR_INVALID. ERR_TRANS is kept
    // for a card that was lost.
    expectRefused(exchange(1, ICC1, kSelectMf), ERR_INVALID, ICC1, 512);
    expectAnswer(exchange(1, CT, "20120100"), CT, "9001");
    EXPECT_EQ(2, fake().get("calls.SCardConnect")) << "a new activation";
    ASSERT_EQ(OK, ctpcsc().close(1));
    opened_.clear();
  }
}

TEST_F(CtPcsc, FailedActivationsAnswer6400Or6200) {
  struct Row {
    const char* what;
    const char* key;
    std::int64_t value;
    const char* sw;
  };
  // Each row makes one step of the activation fail. The first two fail at the connect, where the
  // return code decides between 6400 and 6200; the last two fail after it, and the connection must
  // not be left usable. The protocol value 4 is neither 1 nor 2.
  const Row rows[] = {
      {"connect refused", "rv.SCardConnect", kSharingViolation, "6400"},
      {"card gone before the connect", "rv.SCardConnect", kNoSmartcard, "6200"},
      {"no ATR", "rv.SCardStatus", kRemovedCard, "6400"},
      {"neither T=0 nor T=1", "out.activeProtocol", 4, "6400"},
  };
  // The card as it was stays so: not yet activated (card commands ERR_INVALID), or lost
  // under an exchange (ERR_TRANS).
  for (bool lostBefore : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (lostBefore ? ", card lost before" : ""));
      fake().reset_();
      ASSERT_EQ(OK, open(1, 1));
      if (lostBefore) {
        expectAnswer(exchange(1, CT, "20120100"), CT, "9001");
        // Both calls must fail for the card to count as lost. With SCardStatus still succeeding,
        // the library would keep the connection, as CardThatFailsAnExchangeStaysActive shows.
        fake().set("rv.SCardTransmit", kRemovedCard);
        fake().set("rv.SCardStatus", kRemovedCard);
        expectRefused(exchange(1, ICC1, kSelectMf), ERR_TRANS, ICC1, 512);
        // Cleared again, so that the row's own failure is the only one left in the activation that
        // follows.
        fake().set("rv.SCardTransmit", 0);
        fake().set("rv.SCardStatus", 0);
      }
      // The base count is 0 in the first pass and 1 in the second, where the card was lost in an
      // exchange. Comparing with it shows that the command after the failed activation is not
      // sent.
      const std::int64_t transmits = fake().get("calls.SCardTransmit");
      fake().set(row.key, row.value);
      expectAnswer(exchange(1, CT, "20120101"), CT, row.sw);
      // A failed activation leaves the earlier state alone, so the error code still tells a card
      // never activated from one that was lost.
      expectRefused(exchange(1, ICC1, kSelectMf), lostBefore ? ERR_TRANS : ERR_INVALID, ICC1, 512);
      EXPECT_EQ(transmits, fake().get("calls.SCardTransmit"));
      ASSERT_EQ(OK, ctpcsc().close(1));
      opened_.clear();
    }
  }
}

// A reset that fails leaves the card lost, not merely inactive: the next card command gets
// ERR_TRANS and does not reach SCardTransmit.
TEST_F(CtPcsc, FailedResetLosesTheCard) {
  openActive();
  fake().set("rv.SCardReconnect", kRemovedCard);
  expectAnswer(exchange(1, CT, "20110101"), CT, "6400");
  expectRefused(exchange(1, ICC1, kSelectMf), ERR_TRANS, ICC1, 512);
  EXPECT_EQ(0, fake().get("calls.SCardTransmit"));
}

// --- Waiting for the card by polling

TEST_F(CtPcsc, RequestIccPollsUntilTheCardComes) {
  ASSERT_EQ(OK, open(1, 1));
  // The first look finds the slot empty, the second call times out, the third reports a change
  // that is still an empty slot, and the fourth has the card. The upper half of a state is PC/SC's
  // event counter, here 1 and then 2.
  fake().setBytes("out.readerStateQueue", stateQueue({stateFrame(0, kStateEmpty), stateFrame(kTimeout, 0),
                                                      stateFrame(0, 0x10012), stateFrame(0, 0x20022)}));
  expectAnswer(exchange(1, CT, "201201010380010200"), CT, std::string(kAtr) + "9001");
  EXPECT_EQ(4, fake().get("calls.SCardGetStatusChange"));
  // The wait of two seconds is cut into polls of 100 ms, so three polls after the first look are
  // well within it.
  EXPECT_EQ(100, fake().get("in.timeout"));
  // The third call returned 0x10012. Without the changed bit 0x02 that is 0x10010, handed to the
  // fourth call with its counter, so that PC/SC reports what happened since then and not the same
  // state again.
  EXPECT_EQ(0x10010, fake().get("in.currentState")) << "the state seen last, without the changed bit";
}

TEST_F(CtPcsc, RequestIccGivesUpAfterTheWait) {
  ASSERT_EQ(OK, open(1, 1));
  fake().set("out.readerState", kStateEmpty);
  expectAnswer(exchange(1, CT, "201201010380010100"), CT, "6200");
  // The wait object 80 01 01 asks for one second, which is ten polls of 100 ms after a first look
  // that does not wait: 11 calls.
  EXPECT_EQ(1 + 10, fake().get("calls.SCardGetStatusChange")) << "one look, then ten polls of 100 ms";
  EXPECT_EQ(0, fake().get("calls.SCardConnect"));
}

TEST_F(CtPcsc, EjectWaitsForTheCardToBeTakenOut) {
  openActive();
  fake().setBytes("out.readerStateQueue",
                  stateQueue({stateFrame(0, kStatePresent), stateFrame(0, kStatePresent), stateFrame(0, kStateEmpty)}));
  // The REQUEST ICC in openActive has already asked for the reader state, so the calls are counted
  // from here.
  const std::int64_t before = fake().get("calls.SCardGetStatusChange");
  // The object allows five seconds, but the third call finds the slot empty and the command
  // answers at once.
  expectAnswer(exchange(1, CT, "2015010003800105"), CT, "9000");
  EXPECT_EQ(before + 3, fake().get("calls.SCardGetStatusChange"));
}

TEST_F(CtPcsc, EjectSaysWhenTheCardStayedIn) {
  openActive();
  const std::int64_t before = fake().get("calls.SCardGetStatusChange");
  // No frames are queued, so the fake's default state, a card in the slot, answers every poll
  // until the second is over.
  expectAnswer(exchange(1, CT, "2015010003800101"), CT, "6200");
  EXPECT_EQ(before + 1 + 10, fake().get("calls.SCardGetStatusChange"));
  EXPECT_EQ(kUnpowerCard, fake().get("in.disposition")) << "released all the same";
}

// --- Card commands

std::string sent() { return hexOf(fake().text("in.send")); }

TEST_F(CtPcsc, CardCommandGoesToTheCardWithTheActiveProtocol) {
  for (std::int64_t protocol : {1, 2}) {
    SCOPED_TRACE(protocol);
    fake().reset_();
    // Set after the reset, which would undo it, and before openActive, because the protocol is
    // settled when the card is connected.
    fake().set("out.activeProtocol", protocol);
    openActive();
    fake().setBytes("out.recv", hex("0102039000"));
    expectAnswer(exchange(1, ICC1, "00B0000003", 300), ICC1, "0102039000");
    EXPECT_EQ("00B0000003", sent());
    EXPECT_EQ(protocol, fake().get("in.sendPci")) << "1: T=0's structure, 2: T=1's";
    // The full 300 is passed on, so how long an answer may be is decided by the caller's lenr and
    // not by a limit of the library's own.
    EXPECT_EQ(300, fake().get("in.recvLenIn")) << "the caller's buffer, by its size";
    EXPECT_EQ(0, fake().get("in.recvPci"));
    ASSERT_EQ(OK, ctpcsc().close(1));
    opened_.clear();
  }
}

TEST_F(CtPcsc, AddressesAreSwappedOnEveryAnswer) {
  openActive();
  for (IU8 caller : {HOST, REMOTE_HOST}) {
    SCOPED_TRACE(int{caller});
    expectAnswer(exchange(1, ICC1, kSelectMf, 512, caller), ICC1, "9000", caller);
    expectAnswer(exchange(1, CT, "20130080", 512, caller), CT, "8001059000", caller);
    // Class 00 is refused with 6E00, and the addresses are swapped for this answer as for a good
    // one.
    expectAnswer(exchange(1, CT, "00000000", 512, caller), CT, "6E00", caller);
  }
}

TEST_F(CtPcsc, CardCommandBeforeRequestIccIsRefused) {
  ASSERT_EQ(OK, open(1, 1));
  // The exchange is kept so that its buffer can be checked as well: a refusal must leave no
  // partial answer behind.
  const Exchange e = exchange(1, ICC1, kSelectMf);
  expectRefused(e, ERR_INVALID, ICC1, 512);
  EXPECT_TRUE(e.untouched());
  // The library does not connect on its own when a card command arrives; activation is left to
  // REQUEST ICC or a reset.
  EXPECT_EQ(0, fake().get("calls.SCardConnect"));
  EXPECT_EQ(0, fake().get("calls.SCardTransmit"));
}

TEST_F(CtPcsc, CardCommandShorterThanAHeaderIsRefused) {
  openActive();
  // Lengths 0, 1 and 3, all below the four bytes of a header. The terminal answers such lengths
  // with 6700 when they are addressed to it, but for the card the call itself fails.
  for (const char* command : {"", "00", "00A400"}) {
    SCOPED_TRACE(command);
    expectRefused(exchange(1, ICC1, command), ERR_INVALID, ICC1, 512);
  }
  EXPECT_EQ(0, fake().get("calls.SCardTransmit"));
}

// --- lenr too small: ERR_MEMORY, nothing past lenr, addresses and lenr as they were

TEST_F(CtPcsc, TerminalAnswerLongerThanLenrWritesNothing) {
  ASSERT_EQ(OK, open(1, 1));
  const std::string maker = kMakerObject + "9000";
  // Two hex digits make a byte: 2 for tag and length, 28 of text and 2 of status word give 32.
  const IU16 needed = static_cast<IU16>(maker.size() / 2);
  // The sizes include 2, where a bare status word would fit, and 31, one byte short. In neither
  // case may the library send a shortened answer.
  for (IU16 lenr : {IU16{0}, IU16{1}, IU16{2}, static_cast<IU16>(needed - 1)}) {
    SCOPED_TRACE(lenr);
    const Exchange e = exchange(1, CT, "20130046", lenr);
    expectRefused(e, ERR_MEMORY, CT, lenr);
    EXPECT_TRUE(e.untouched());
  }
  expectAnswer(exchange(1, CT, "20130046", needed), CT, maker);
  // The card-status answer 8001019000 has five bytes: 4 is refused and 5 is exactly enough.
  expectRefused(exchange(1, CT, "20130080", 4), ERR_MEMORY, CT, 4);
  expectAnswer(exchange(1, CT, "20130080", 5), CT, "8001019000");
}

TEST_F(CtPcsc, CardAnswerLongerThanLenrIsErrMemory) {
  openActive();
  // Ten bytes with the status word, one more than the lenr of 9 used below.
  fake().setBytes("out.recv", hex("00112233445566779000"));
  // The fake writes what fits and reports the whole length; a library may also refuse.
  expectRefused(exchange(1, ICC1, "00B0000008", 9), ERR_MEMORY, ICC1, 9);
  // The second way to learn of the overflow: SCardTransmit itself fails. The caller must see the
  // same ERR_MEMORY.
  fake().set("rv.SCardTransmit", kInsufficientBuffer);
  expectRefused(exchange(1, ICC1, "00B0000008", 9), ERR_MEMORY, ICC1, 9);
  fake().set("rv.SCardTransmit", 0);
  const std::int64_t transmits = fake().get("calls.SCardTransmit");
  // With no room for two bytes the command is stopped before SCardTransmit, since a card that had
  // carried it out could not report the outcome.
  expectRefused(exchange(1, ICC1, "00B0000008", 1), ERR_MEMORY, ICC1, 1);
  EXPECT_EQ(transmits, fake().get("calls.SCardTransmit")) << "no room for a status word: not sent";
  expectAnswer(exchange(1, ICC1, "00B0000008", 10), ICC1, "00112233445566779000");
}

// --- Parameters that name nothing

TEST_F(CtPcsc, UnknownTerminalAndAddressesAreErrInvalid) {
  openActive();
  struct Row {
    const char* what;
    IU16 ctn;
    IU8 dad;
  };
  // Terminal 1 is open throughout, so each row has one thing wrong: a number that is not open, or
  // a dad other than 0 and 1.
  const Row rows[] = {{"unknown ctn, card", 2, ICC1}, {"unknown ctn, terminal", 2, CT}, {"slot 2", 1, 2},
                      {"slot 14", 1, 14},              {"dad 15", 1, 15},               {"dad 255", 1, 255}};
  // Taken after openActive, which makes PC/SC calls of its own.
  const std::int64_t calls = fake().get("calls.total");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Exchange e = exchange(row.ctn, row.dad, "20130080");
    expectRefused(e, ERR_INVALID, row.dad, 512);
    EXPECT_TRUE(e.untouched());
  }
  EXPECT_EQ(calls, fake().get("calls.total")) << "nothing asked of PC/SC";
  EXPECT_EQ(ERR_INVALID, ctpcsc().close(2));
}

TEST_F(CtPcsc, NullPointersAreErrInvalid) {
  openActive();
  IU8 dad = CT;
  IU8 sad = HOST;
  // A GET STATUS that would be answered, so the null pointer is the one reason for each refusal.
  IU8 command[] = {0x20, 0x13, 0x00, 0x80};
  IU8 response[16];
  IU16 lenr = sizeof response;
  EXPECT_EQ(ERR_INVALID, ctpcsc().data(1, nullptr, &sad, 4, command, &lenr, response));
  EXPECT_EQ(ERR_INVALID, ctpcsc().data(1, &dad, nullptr, 4, command, &lenr, response));
  EXPECT_EQ(ERR_INVALID, ctpcsc().data(1, &dad, &sad, 4, nullptr, &lenr, response));
  EXPECT_EQ(ERR_INVALID, ctpcsc().data(1, &dad, &sad, 4, command, nullptr, response));
  EXPECT_EQ(ERR_INVALID, ctpcsc().data(1, &dad, &sad, 4, command, &lenr, nullptr));
  // After five refused calls the addresses and lenr must still hold what the caller put in.
  EXPECT_EQ(CT, dad);
  EXPECT_EQ(HOST, sad);
  EXPECT_EQ(sizeof response, lenr);
}

// --- Opening and closing

TEST_F(CtPcsc, InitTakesTheReadersInListOrder) {
  // PC/SC lists readers as names that each end in a zero, with one more zero to close the list.
  fake().setBytes("out.readers", std::vector<std::uint8_t>({'R', 'e', 'a', 'd', 'e', 'r', ' ', 'A', 0,
                                                            'R', 'e', 'a', 'd', 'e', 'r', ' ', 'B', 0, 0}));
  // Opened in reverse, with numbers unlike the ports, so that neither the terminal number nor the
  // order of opening can pass for the reader's position.
  ASSERT_EQ(OK, open(7, 2));
  ASSERT_EQ(OK, open(8, 1));
  expectAnswer(exchange(7, CT, "20120100"), CT, "9001");
  EXPECT_EQ("Reader B", fake().text("in.reader"));
  expectAnswer(exchange(8, CT, "20120100"), CT, "9001");
  EXPECT_EQ("Reader A", fake().text("in.reader"));
  EXPECT_EQ(ERR_CT, open(9, 3)) << "no third reader";
  EXPECT_EQ(ERR_CT, open(9, 0)) << "ports count from 1";
}

// A PC/SC library that reports more than it wrote: the rest reads as zeros, never as what
// happened to be in the terminal library's buffers.
TEST_F(CtPcsc, LengthsBeyondWhatPcscWroteReadAsZeros) {
  // One name of eight letters with its zero, nine bytes, and no closing zero. The fake claims 64,
  // so the library has to supply the other 55 as zeros, the first of which closes the list.
  fake().setBytes("out.readers", std::vector<std::uint8_t>({'R', 'e', 'a', 'd', 'e', 'r', ' ', 'A', 0}));
  fake().set("out.readers.queryLen", 64);
  fake().set("out.readers.fillLen", 64);
  EXPECT_EQ(ERR_CT, open(2, 2)) << "the list ends where the library stopped writing";
  ASSERT_EQ(OK, open(1, 1));
  // The fake's ATR has 11 bytes; a claimed length of 16 must add five zero bytes to the answer.
  fake().set("out.atrLen", 16);
  expectAnswer(exchange(1, CT, "20120101"), CT, std::string(kAtr) + "0000000000" + "9001");
}

TEST_F(CtPcsc, CtnInUseIsErrInvalid) {
  ASSERT_EQ(OK, open(1, 1));
  EXPECT_EQ(ERR_INVALID, ctpcsc().init(1, 1));
  ASSERT_EQ(OK, open(2, 1)) << "another terminal on the same reader";
  // Two terminals are open and three CT_init calls were made, so the refused one did not reach
  // SCardEstablishContext.
  EXPECT_EQ(2, fake().get("calls.SCardEstablishContext")) << "a context each";
}

TEST_F(CtPcsc, InitFailsWhenPcscCannotGiveTheReader) {
  struct Row {
    const char* what;
    const char* key;
    std::int64_t value;
    std::int64_t releases;  // a context made is released
  };
  // The reader list is fetched in two calls, one for the length and one for the names, and either
  // can fail. Where the context was never made there is nothing to release, hence the 0.
  const Row rows[] = {{"no service", "rv.SCardEstablishContext", kNoService, 0},
                      {"no readers", "rv.SCardListReaders.query", kNoReaders, 1},
                      {"list fails", "rv.SCardListReaders.fill", kNoService, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake().reset_();
    fake().set(row.key, row.value);
    EXPECT_EQ(ERR_CT, open(1, 1));
    EXPECT_EQ(row.releases, fake().get("calls.SCardReleaseContext"));
  }
}

TEST_F(CtPcsc, InitWithoutAUsablePcscLibraryIsErrHost) {
  // A value of 4096 bytes or more is refused as a file that cannot be loaded would be, not
  // taken as unset: the system's library is not what the caller asked for.
  const std::string tooLong = fakePath("") + std::string(4096, 'x');
  // Four ways to fail: a file that is not there, variants of the fake, a directory, and a value
  // that is too long. All give ERR_HOST, apart from ERR_CT, which means PC/SC was reached but gave
  // no reader.
  const std::string values[] = {fakePath("no_such_library"), fakePath("no_SCardTransmit"),
                                fakePath("no_SCardConnect"), fakePath("no_g_rgSCardT1Pci"),
                                CTPCSC_TEST_FAKE_DIR,  // a directory
                                tooLong};
  for (const std::string& value : values) {
    // Cut to 200 characters so that the overlong value does not flood a failure message.
    SCOPED_TRACE(value.substr(0, 200));
    usePcscLibrary(value);
    EXPECT_EQ(ERR_HOST, open(1, 1));
  }
  usePcscLibrary(fakePath(""));
  EXPECT_EQ(OK, open(1, 1)) << "a failed load leaves nothing behind";
}

#if !defined(_WIN32)
// The longest value taken, 4095 bytes: the fake's path, lengthened with "./" steps.
TEST_F(CtPcsc, VariableOf4095BytesIsTaken) {
  const std::string path = fakePath("");
  // fakePath puts a slash before the file name, so one is found.
  const std::size_t slash = path.rfind('/');
  std::string padded = path.substr(0, slash + 1);
  while (padded.size() + 2 + (path.size() - slash - 1) <= 4095) padded += "./";
  padded += path.substr(slash + 1);
  // Steps of two bytes stop at 4094 or 4095. In the first case one more slash after the directory
  // fills the gap, and the system reads a double slash as one.
  if (padded.size() < 4095) padded.insert(slash + 1, "/");  // an odd remainder: one "//"
  ASSERT_EQ(4095u, padded.size());
  usePcscLibrary(padded);
  EXPECT_EQ(OK, open(1, 1));
}
#endif

TEST_F(CtPcsc, CloseLeavesTheCardAndReleasesTheContext) {
  openActive();
  ASSERT_EQ(OK, ctpcsc().close(1));
  opened_.clear();
  // Closing leaves the card powered, unlike EJECT ICC, so another program that shares it is not
  // disturbed.
  EXPECT_EQ(kLeaveCard, fake().get("in.disposition"));
  EXPECT_EQ(1, fake().get("calls.SCardReleaseContext"));
  // 0x1234 is the context the fake hands out by default; the one released must be the one
  // established.
  EXPECT_EQ(0x1234, fake().get("in.context"));
  EXPECT_EQ(ERR_INVALID, ctpcsc().close(1));
  expectRefused(exchange(1, CT, "20130080"), ERR_INVALID, CT, 512);
  EXPECT_EQ(OK, open(1, 1)) << "the number is free again";
}

// --- The card taken out, the reader gone

TEST_F(CtPcsc, CardTakenOutIsErrTransUntilTheNextRequest) {
  openActive();
  // All three settings together make a card that was pulled out: the exchange fails, the
  // connection is found dead, and the reader reports an empty slot.
  fake().set("rv.SCardTransmit", kRemovedCard);
  fake().set("rv.SCardStatus", kRemovedCard);
  fake().set("out.readerState", kStateEmpty);
  expectRefused(exchange(1, ICC1, kSelectMf), ERR_TRANS, ICC1, 512);
  EXPECT_EQ(kLeaveCard, fake().get("in.disposition")) << "the dead connection is released";
  // The loss is remembered. The second command fails the same way without another SCardTransmit,
  // so the count stays at 1.
  expectRefused(exchange(1, ICC1, kSelectMf), ERR_TRANS, ICC1, 512);
  EXPECT_EQ(1, fake().get("calls.SCardTransmit")) << "a lost card is not sent to";
  expectAnswer(exchange(1, CT, "20130080"), CT, "8001009000");
  expectAnswer(exchange(1, CT, "20120101"), CT, "6200");

  // Put back.
  fake().set("rv.SCardTransmit", 0);
  fake().set("rv.SCardStatus", 0);
  fake().set("out.readerState", kStatePresent);
  // The card is in again but not active: 01, not 05. A card put back needs a new REQUEST ICC
  // before it can be used.
  expectAnswer(exchange(1, CT, "20130080"), CT, "8001019000");
  expectAnswer(exchange(1, CT, "20120101"), CT, std::string(kAtr) + "9001");
  expectAnswer(exchange(1, ICC1, kSelectMf), ICC1, "9000");
}

TEST_F(CtPcsc, GetStatusNoticesACardTakenOutAndPutBack) {
  openActive();
  // The connection fails as after a card exchange, though a card is in.
  fake().set("rv.SCardStatus", kRemovedCard);
  // The reader state alone would still suggest an active card. The answer drops to 01 because GET
  // STATUS also checks the connection, and that marks the card as lost for the next command.
  expectAnswer(exchange(1, CT, "20130080"), CT, "8001019000");
  expectRefused(exchange(1, ICC1, kSelectMf), ERR_TRANS, ICC1, 512);
  fake().set("rv.SCardStatus", 0);
  expectAnswer(exchange(1, CT, "20120100"), CT, "9001");
  expectAnswer(exchange(1, CT, "20130080"), CT, "8001059000");
}

TEST_F(CtPcsc, CardThatFailsAnExchangeStaysActive) {
  openActive();
  // SCardStatus keeps succeeding here, so the connection is still good and the next command goes
  // through without a REQUEST ICC.
  fake().set("rv.SCardTransmit", kNotTransacted);
  expectRefused(exchange(1, ICC1, kSelectMf), ERR_TRANS, ICC1, 512);
  fake().set("rv.SCardTransmit", 0);
  fake().setBytes("out.recv", hex("9000"));
  expectAnswer(exchange(1, ICC1, kSelectMf), ICC1, "9000");
  // An answer of one byte cannot hold a status word, so it counts as a failed exchange, although
  // SCardTransmit succeeded.
  fake().set("out.recvLen", 1);
  expectRefused(exchange(1, ICC1, kSelectMf), ERR_TRANS, ICC1, 512);
}

TEST_F(CtPcsc, ReaderGoneIsErrCt) {
  struct Row {
    const char* what;
    std::int64_t rv;
    std::int64_t state;
  };
  // The first two rows fail the call itself; in the third it succeeds and the flag 0x04 in the
  // state tells that the reader is unknown.
  const Row rows[] = {{"unknown to the service", kUnknownReader, kStatePresent},
                      {"service gone", kNoService, kStatePresent},
                      {"state unknown", 0, kStateUnknown}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake().reset_();
    openActive();
    fake().set("rv.SCardGetStatusChange", row.rv);
    fake().set("out.readerState", row.state);
    fake().set("rv.SCardTransmit", kReaderUnavailable);
    fake().set("rv.SCardStatus", kReaderUnavailable);
    // The reader's absence outranks the card's: ERR_CT here, where a card taken out of a working
    // reader gives ERR_TRANS.
    expectRefused(exchange(1, ICC1, kSelectMf), ERR_CT, ICC1, 512);
    // GET STATUS, REQUEST ICC, RESET CT and an eject with a wait object all need the reader state,
    // so none of them may answer with a status word.
    for (const char* command : {"20130080", "20120101", "20110101", "2015010003800100"}) {
      SCOPED_TRACE(command);
      expectRefused(exchange(1, CT, command), ERR_CT, CT, 512);
    }
    // The maker's object needs no reader.
    expectAnswer(exchange(1, CT, "20130046"), CT, kMakerObject + "9000");
    ASSERT_EQ(OK, ctpcsc().close(1));
    opened_.clear();
  }
}

// --- The PC/SC service stopped, or restarted under an open terminal

TEST_F(CtPcsc, ALostContextIsEstablishedAgainAndTheCardIsLost) {
  // pcsc-lite answers every call on a context of a daemon that restarted with
  // SCARD_E_NO_SERVICE; the others are how WinSCard and a broken connection say it.
  for (std::int64_t lost : {kNoService, kServiceStopped, kInvalidHandle, kCommError}) {
    SCOPED_TRACE(lost);
    fake().reset_();
    openActive();
    // Set after openActive, so the first context is 0x1234 and the second can be told from it.
    fake().set("out.context", 0x4321);
    // Just one call fails. The repeat on the new context finds the queue empty and gets the
    // default state, a card in the slot.
    fake().setBytes("out.readerStateQueue", stateQueue({stateFrame(lost, 0)}));
    expectAnswer(exchange(1, CT, "20130080"), CT, "8001019000");
    EXPECT_EQ(0x4321, fake().get("in.context")) << "asked again, on a new context";
    EXPECT_EQ(2, fake().get("calls.SCardEstablishContext"));
    EXPECT_EQ(1, fake().get("calls.SCardReleaseContext")) << "the old context given up";
    // A card handle belongs to the context it was made on, so the card has to be activated again
    // even though it never left the reader.
    expectRefused(exchange(1, ICC1, kSelectMf), ERR_TRANS, ICC1, 512);
    EXPECT_EQ(0, fake().get("calls.SCardTransmit")) << "the card's connection went with the old context";
    expectAnswer(exchange(1, CT, "20120100"), CT, "9001");
    EXPECT_EQ(0x4321, fake().get("in.context")) << "connected on the new context";
    expectAnswer(exchange(1, ICC1, kSelectMf), ICC1, "9000");
    ASSERT_EQ(OK, ctpcsc().close(1));
    opened_.clear();
    EXPECT_EQ(0x4321, fake().get("in.context")) << "the new context released at the close";
  }
}

TEST_F(CtPcsc, WhileTheServiceIsAwayTheReaderIsGoneAndThenBack) {
  openActive();
  fake().set("rv.SCardGetStatusChange", kNoService);
  // With this failing too, no new context can be made, which separates this test from the one
  // above.
  fake().set("rv.SCardEstablishContext", kNoService);
  for (const char* command : {"20130080", "20120101", "20110101"}) {
    SCOPED_TRACE(command);
    expectRefused(exchange(1, CT, command), ERR_CT, CT, 512);
  }
  // The terminal's commands report ERR_CT, but the card's connection was already given up with the
  // context, so a card command fails as it does for a lost card.
  expectRefused(exchange(1, ICC1, kSelectMf), ERR_TRANS, ICC1, 512);
  EXPECT_EQ(1, fake().get("calls.SCardReleaseContext")) << "the lost context given up once";

  fake().set("rv.SCardGetStatusChange", 0);
  fake().set("rv.SCardEstablishContext", 0);
  // The terminal was not reopened: its next command establishes a context by itself once the
  // service is back.
  expectAnswer(exchange(1, CT, "20130080"), CT, "8001019000");
  expectAnswer(exchange(1, CT, "20120101"), CT, std::string(kAtr) + "9001");
  expectAnswer(exchange(1, ICC1, kSelectMf), ICC1, "9000");
}

#if defined(_WIN32) && !defined(_WIN64)
// --- Windows x86: stdcall, as the CT-API bridge calls the entry points

// The call as a 32-bit caller makes it: the words pushed, the callee pops them.
std::uint32_t stdcall(void* function, const std::vector<std::uint32_t>& words, const char* name) {
  // The record holds the stack pointer before and after the call. They agree only if the callee
  // removed its arguments: 8 bytes for CT_init, 28 for CT_data, 4 for CT_close.
  CheckedCallRecord record{};
  checked_call_x86(function, words.data(), static_cast<std::uint32_t>(words.size()), &record);
  EXPECT_EQ(record.espBefore, record.espAfter) << name << " did not pop its " << words.size() * 4 << " bytes";
  // EBX, ESI, EDI and EBP belong to the caller on x86, so each must come back with the marker it
  // held before the call.
  EXPECT_EQ(checked_call::kEbx, record.ebx) << name << ": EBX clobbered";
  EXPECT_EQ(checked_call::kEsi, record.esi) << name << ": ESI clobbered";
  EXPECT_EQ(checked_call::kEdi, record.edi) << name << ": EDI clobbered";
  EXPECT_EQ(checked_call::kEbp, record.ebp) << name << ": EBP clobbered";
  // The entry points return one byte, and the rest of EAX is undefined, so it is masked off.
  return record.eax & 0xFF;
}

std::uint32_t word(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

TEST_F(CtPcsc, EntryPointsAreStdcall) {
  // The upper halves of the 16-bit words carry garbage, as a caller may leave them.
  EXPECT_EQ(0u, stdcall(reinterpret_cast<void*>(ctpcsc().init), {0xABCD0003, 0x12340001}, "CT_init"));
  // This call went past open(), so the number is recorded by hand for TearDown, in case the test
  // stops before its own close.
  opened_.push_back(3);
  IU8 dad = CT;
  IU8 sad = HOST;
  IU8 command[] = {0x20, 0x13, 0x00, 0x80};
  IU8 response[8] = {};
  IU16 lenr = sizeof response;
  EXPECT_EQ(0u, stdcall(reinterpret_cast<void*>(ctpcsc().data),
                        {0xFFFF0003, word(&dad), word(&sad), 0x55550004, word(command), word(&lenr), word(response)},
                        "CT_data"));
  EXPECT_EQ("8001019000", hexOf(std::vector<std::uint8_t>(response, response + lenr)));
  EXPECT_EQ(HOST, dad);
  EXPECT_EQ(CT, sad);
  EXPECT_EQ(0u, stdcall(reinterpret_cast<void*>(ctpcsc().close), {0x00010003}, "CT_close"));
  opened_.clear();
  // -1 becomes 255 as an unsigned byte, matching the masked register. Widening the signed value
  // directly would give 0xFFFFFFFF.
  EXPECT_EQ(static_cast<std::uint32_t>(static_cast<IU8>(ERR_INVALID)),
            stdcall(reinterpret_cast<void*>(ctpcsc().close), {3}, "CT_close"));
}
#endif

// --- Threads

TEST_F(CtPcsc, TerminalsOfSeveralThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  // Each thread writes only to its own element, so no lock is needed. The counts are compared in
  // the main thread after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &failures] {
      // Numbers 100 to 107, one per thread, all on the first reader: the threads share the library
      // and the reader but no terminal.
      const IU16 ctn = static_cast<IU16>(100 + i);
      for (int round = 0; round < kRounds; ++round) {
        IU8 dad = CT;
        IU8 sad = HOST;
        IU8 request[] = {0x20, 0x12, 0x01, 0x00};
        IU8 response[64];
        IU16 lenr = sizeof response;
        if (ctpcsc().init(ctn, 1) != OK) ++failures[i];
        // REQUEST ICC with P2 00 answers with the status word alone, hence a length of 2.
        if (ctpcsc().data(ctn, &dad, &sad, sizeof request, request, &lenr, response) != OK || lenr != 2) ++failures[i];
        if (ctpcsc().close(ctn) != OK) ++failures[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(0, failures[i]) << "thread " << i;
  // 8 threads with 200 rounds make 1600 contexts. Fewer releases would mean that a terminal was
  // lost or a context left behind.
  EXPECT_EQ(kThreads * kRounds, fake().get("calls.SCardReleaseContext"));
}

#if defined(_WIN32)
// The library ignores its variable in an elevated process, and Wine runs every program
// elevated: the tests then run again in a child with the token's limited twin, as a CT-API
// program of a user without raised privileges runs. The child's exit status is the program's.
// -1: the process is not elevated, the tests run here.
int runWithoutElevation() {
  // Passed on through the environment. It keeps a child that is still elevated from starting a
  // child of its own, and so on without end.
  constexpr const char* kChildMark = "CTPCSC_TEST_LIMITED_CHILD";
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return -1;
  TOKEN_ELEVATION elevation{};
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  const bool elevated =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
  // Asked for only when elevated. On success linked.LinkedToken is a handle this function owns and
  // closes after the child has ended.
  const bool limited = elevated && GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size);
  CloseHandle(token);
  if (!elevated) return -1;
  // With no buffer the call returns the size needed, which is above 0 when the variable is set.
  if (!limited || GetEnvironmentVariableA(kChildMark, nullptr, 0) > 0) {
    std::fprintf(stderr, "ctpcsc_test: cannot run without an elevated token\n");
    return 1;
  }
  SetEnvironmentVariableA(kChildMark, "1");
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 1;
  // A copy, because CreateProcessAsUserW may write to the command line it is given. It carries the
  // program's arguments, such as a test filter, to the child.
  std::wstring commandLine = GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // The environment argument is null, so the child inherits this one with the mark in it.
  // Inheritable handles are passed on as well.
  if (!CreateProcessAsUserW(linked.LinkedToken, self, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &child)) {
    std::fprintf(stderr, "ctpcsc_test: CreateProcessAsUserW failed (%lu)\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(child.hProcess, INFINITE);
  // Starts as a failure, so that a status which cannot be read does not pass for success.
  DWORD status = 1;
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  CloseHandle(linked.LinkedToken);
  return static_cast<int>(status);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  const int childStatus = runWithoutElevation();
  // A status of 0 or more is the child's result, or 1 when no child could be started. With -1 the
  // process is not elevated and the tests run below.
  if (childStatus >= 0) return childStatus;
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
